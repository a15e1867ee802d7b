#pragma once
// The model of a registered screen that a viewer watches over its session's peer connection.
#include <functional>
#include <memory>

#include "base/bytes.h"
#include "protocol/screen_video_preference.h"

namespace vexa::session {

class RegisteredScreen {
public:
    virtual ~RegisteredScreen() = default;
    // Ends the screen session; nothing when it has ended.
    virtual void stop() = 0;
    // Once connected, follows the viewer's quality preferences.
    virtual void observeQualitySettings() = 0;
};

// Makes the viewer's screen model for one screen session.
using RegisteredScreenFactory =
    std::function<std::shared_ptr<RegisteredScreen>(const Uuid& id, const protocol::ScreenVideoPreference& preference)>;

// Whether this computer decodes HEVC in hardware.
using HEVCDecodeQuery = std::function<bool()>;

}  // namespace vexa::session
