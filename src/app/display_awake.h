#pragma once
// The keep-awake setting's owner: at start it migrates the keep-awake settings, then it tracks whether
// it runs. It takes no screen-saver inhibitor and no closed-lid lease.
#include <memory>

#include "base/user_defaults.h"

namespace vexa::app {

class MacDisplayAwakeController {
public:
    static MacDisplayAwakeController& shared();
    // Whether this computer has a lid; always false, the lid is not read.
    static bool hasLid();

    // Migrates the keep-awake settings of `preferences`, then follows them.
    void start(std::shared_ptr<UserDefaults> preferences);
    // Stops following the settings.
    void stop();
    bool isRunning() const { return running_; }

private:
    std::shared_ptr<UserDefaults> preferences_;
    bool running_ = false;
};

}  // namespace vexa::app
