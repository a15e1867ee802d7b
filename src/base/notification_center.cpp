/*
 * Keeps observers in a mutex-guarded list and delivers each post to those whose name and object
 * filter match, in the order they subscribed. Posting copies the matching handlers' shared
 * pointers under the lock and calls them after releasing it, so a handler may post, observe or
 * cancel without deadlock.
 */
#include "base/notification_center.h"

namespace vexa {

void NotificationCenter::post(const std::string& name, const void* object, std::any userInfo) {
    std::vector<std::shared_ptr<std::function<void(const Notification&)>>> matching;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& o : state_->observers)
            if (o.name == name && (o.object == nullptr || o.object == object)) matching.push_back(o.handler);
    }
    Notification note{name, object, std::move(userInfo)};
    // A handler cancelled by an earlier one in this loop still runs, as `matching` keeps it alive.
    for (auto& handler : matching) (*handler)(note);
}

Subscription NotificationCenter::observe(const std::string& name, const void* object,
                                         std::function<void(const Notification&)> handler) {
    std::uint64_t id;
    {
        std::lock_guard lock(state_->mutex);
        id = ++state_->nextId;
        state_->observers.push_back(
            {id, name, object, std::make_shared<std::function<void(const Notification&)>>(std::move(handler))});
    }
    // Weak, so a subscription that outlives the centre cancels to nothing instead of keeping its
    // state alive.
    return Subscription([weak = std::weak_ptr<State>(state_), id] {
        auto state = weak.lock();
        if (!state) return;
        // Destroyed outside the lock and after the erase: the handler's captures may cancel other observers.
        std::shared_ptr<std::function<void(const Notification&)>> removed;
        std::lock_guard lock(state->mutex);
        for (auto it = state->observers.begin(); it != state->observers.end(); ++it) {
            if (it->id != id) continue;
            removed = std::move(it->handler);
            state->observers.erase(it);
            break;
        }
    });
}

}  // namespace vexa
