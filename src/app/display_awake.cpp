#include "app/display_awake.h"

#include "settings/settings_keys.h"

namespace vexa::app {

MacDisplayAwakeController& MacDisplayAwakeController::shared() {
    static MacDisplayAwakeController controller;
    return controller;
}

bool MacDisplayAwakeController::hasLid() { return false; }

void MacDisplayAwakeController::start(std::shared_ptr<UserDefaults> preferences) {
    preferences_ = std::move(preferences);
    settings::migrateDisplayAwakeSetting(*preferences_);
    running_ = true;
}

void MacDisplayAwakeController::stop() { running_ = false; }

}  // namespace vexa::app
