#include "base/notification_center.h"

namespace vexa {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

void NotificationCenter::post(const std::string& name, const void* object, std::any userInfo) {
    std::vector<std::shared_ptr<std::function<void(const Notification&)>>> matching;
    {
        std::lock_guard lock(mutex_);
        for (auto& o : *observers_)
            if (o.name == name && (o.object == nullptr || o.object == object)) matching.push_back(o.handler);
    }
    Notification note{name, object, std::move(userInfo)};
    for (auto& handler : matching) (*handler)(note);
}

Subscription NotificationCenter::observe(const std::string& name, const void* object,
                                         std::function<void(const Notification&)> handler) {
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = ++nextId_;
        observers_->push_back(
            {id, name, object, std::make_shared<std::function<void(const Notification&)>>(std::move(handler))});
    }
    return Subscription([this, id] {
        // Destroyed outside the lock and after the erase: the handler's captures may cancel other observers.
        std::shared_ptr<std::function<void(const Notification&)>> removed;
        std::lock_guard lock(mutex_);
        for (auto it = observers_->begin(); it != observers_->end(); ++it) {
            if (it->id != id) continue;
            removed = std::move(it->handler);
            observers_->erase(it);
            break;
        }
    });
}

}  // namespace vexa
