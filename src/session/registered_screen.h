#pragma once
// The model of a registered screen that a viewer watches over its session's peer connection, and the
// session feature that asks the host for it.
#include <functional>
#include <memory>

#include "base/bytes.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "protocol/screen_video_preference.h"
#include "session/connection_feature.h"

namespace vexa::session {

class RegisteredScreen {
public:
    virtual ~RegisteredScreen() = default;
    // Ends the screen session; nothing when it has ended.
    virtual void stop() = 0;
    // Once connected, follows the viewer's quality preferences.
    virtual void observeQualitySettings() = 0;
};

// The viewer's stored receive quality and minimum frame rate in `defaults`.
protocol::ScreenVideoPreference storedReceivePreference(const UserDefaults& defaults);

class SessionModel;

// Makes the viewer's screen model for one screen session over `model`'s connection; none: a screen with
// nothing behind it.
using RegisteredScreenFactory = std::function<std::shared_ptr<RegisteredScreen>(
    SessionModel& model, const Uuid& id, const protocol::ScreenVideoPreference& preference)>;

// Whether this computer decodes HEVC in hardware.
using HEVCDecodeQuery = std::function<bool()>;

// The viewer's request for the host's screen over a connected registered session. The screen ends
// when the session drops its shared screen (its grant) or the connection ends.
class RegisteredScreenFeature final : public ConnectionFeature,
                                      public std::enable_shared_from_this<RegisteredScreenFeature> {
public:
    // `make` none: a screen with nothing behind it; `decodesHEVC` none: VA-API's decoder.
    static FeatureFactory factory(RegisteredScreenFactory make = {}, HEVCDecodeQuery decodesHEVC = {});
    RegisteredScreenFeature(SessionModel& model, RegisteredScreenFactory make, HEVCDecodeQuery decodesHEVC);

    // Connected as the viewer, with the host's grant.
    bool canRequestPeerScreen() const;
    // Asks the host for its screen over this connection. RegisteredScreenError, or the page's error.
    static Task<void> open(std::weak_ptr<RegisteredScreenFeature> weak);
    // The viewer's stored receive quality and minimum frame rate.
    protocol::ScreenVideoPreference receivePreference() const;

    Published<std::shared_ptr<RegisteredScreen>> registeredScreen;

    void reset() override { stop(); }

private:
    void stop();
    std::shared_ptr<RegisteredScreen> make(const Uuid& id, const protocol::ScreenVideoPreference& preference);

    std::weak_ptr<SessionModel> model_;
    RegisteredScreenFactory make_;
    HEVCDecodeQuery decodesHEVC_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace vexa::session
