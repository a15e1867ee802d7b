#pragma once
// Keeps the display awake while the application runs or while its screen is shared, as the user chose.
// The inhibitor (org.freedesktop.ScreenSaver / logind) and the closed-lid lease come with the
// keep-awake work; this first cut runs the settings migration at start and tracks its own state.
#include <memory>

#include "base/user_defaults.h"

namespace vexa::app {

class MacDisplayAwakeController {
public:
    static MacDisplayAwakeController& shared();
    // Whether this computer has a lid (read from the power daemon later); false until then.
    static bool hasLid();

    // Migrates the keep-awake settings of `preferences`, then follows them.
    void start(std::shared_ptr<UserDefaults> preferences);
    // Releases the display assertion and ends the closed-lid lease.
    void stop();
    bool isRunning() const { return running_; }

private:
    std::shared_ptr<UserDefaults> preferences_;
    bool running_ = false;
};

}  // namespace vexa::app
