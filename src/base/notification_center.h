#pragma once
// In-process notifications ("VEXA.connectionRoutesChanged" and friends). Delivery is synchronous on the
// posting thread; an observer may filter on the posting object's identity.
#include <any>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/signal.h"

namespace vexa {

struct Notification {
    std::string name;
    const void* object = nullptr;
    std::any userInfo;
};

class NotificationCenter {
public:
    static NotificationCenter& defaultCenter();

    void post(const std::string& name, const void* object = nullptr, std::any userInfo = {});
    // `object` null: every poster; otherwise only posts with that object.
    [[nodiscard]] Subscription observe(const std::string& name, const void* object,
                                       std::function<void(const Notification&)> handler);

private:
    struct Observer {
        std::uint64_t id;
        std::string name;
        const void* object;
        std::shared_ptr<std::function<void(const Notification&)>> handler;
    };
    std::mutex mutex_;
    std::uint64_t nextId_ = 0;
    std::shared_ptr<std::vector<Observer>> observers_ = std::make_shared<std::vector<Observer>>();
};

}  // namespace vexa
