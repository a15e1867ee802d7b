#pragma once
// The stored screen-quality choices: what this computer asks for as a viewer (quality and minimum frame
// rate) and the highest quality it sends as a host. Writers post "vexa.screenQualityDidChange" when a
// value really changes; readers read the store every time.
#include "base/user_defaults.h"
#include "protocol/screen_video_preference.h"

namespace vexa::screen {

struct ScreenQualityPreferences {
    enum class Direction { receive, send };

    static constexpr const char* receiveQualityKey = "screen.video.receiveQuality";
    static constexpr const char* sendQualityLimitKey = "screen.video.sendQualityLimit";
    static constexpr const char* receiveMinimumFPSKey = "screen.video.receiveMinimumFPS";
    static constexpr const char* didChangeNotification = "vexa.screenQualityDidChange";
    static constexpr double defaultMinimumFPS = 10;

    // Missing or unknown text: high.
    static protocol::GuestVideoQuality quality(const UserDefaults& defaults, Direction direction);
    static void setQuality(UserDefaults& defaults, protocol::GuestVideoQuality quality, Direction direction);
    // Normalised; missing, not a number or not finite: 10.
    static double minimumFPS(const UserDefaults& defaults);
    static void setMinimumFPS(UserDefaults& defaults, double fps);
    static protocol::ScreenVideoPreference receivePreference(const UserDefaults& defaults);
};

}  // namespace vexa::screen
