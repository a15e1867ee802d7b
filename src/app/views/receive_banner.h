#pragma once
// Whether this application's desktop notifications can alert, for the permissions page's banner, and
// the desktop's own notification settings that the banner opens. Main thread only.
#include <functional>
#include <optional>
#include <string>

namespace vexa::app::views {

// Alerts are off when GNOME's "show-banners" is off (when that schema is installed) or when nobody owns
// org.freedesktop.Notifications on the session bus. `done` runs later, on the main thread.
void readAlertsDisabled(std::function<void(bool disabled)> done);
// GNOME's "show-banners", none without the schema.
std::optional<bool> gnomeShowsBanners();
// Opens the desktop's notification settings; absent when the settings program is not installed.
std::function<void()> notificationSettingsOpener();

}  // namespace vexa::app::views
