#pragma once
// In-process notifications ("VEXA.connectionRoutesChanged" and friends). Delivery is synchronous on the
// posting thread; an observer may filter on the posting object's identity. Each settings store owns one
// (UserDefaults::notifications()), so that one application's changes reach only its own observers. A
// subscription may outlive its centre.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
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
    struct State {
        std::mutex mutex;
        std::uint64_t nextId = 0;
        std::vector<Observer> observers;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vexa
