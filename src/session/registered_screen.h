#pragma once
// The model of a registered screen that a viewer watches over its session's peer connection, and the
// session feature that asks the host for it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "protocol/screen_video_preference.h"
#include "session/connection_feature.h"
#include "session/feature_host.h"
#include "transport/channel_registry.h"

namespace vexa::session {

class SessionModel;
class SessionTransport;

class RegisteredScreen {
public:
    virtual ~RegisteredScreen() = default;
    // Ends the screen session; nothing when it has ended.
    virtual void stop() = 0;
    // Once connected, follows the viewer's quality preferences.
    virtual void observeQualitySettings() = 0;
};

// The host's model of one registered screen a paired viewer watches.
class HostedScreen : public RegisteredScreen {
public:
    // The viewer may control this computer (its receiver permission), or no longer.
    virtual void setControlRequested(bool requested) = 0;
    // Starts capturing `display` once the viewer's request was accepted.
    virtual void startCapture(std::uint32_t display) = 0;
    // Why the capture failed, once it ended the screen so; none otherwise.
    virtual std::optional<std::string> captureFailure() const = 0;
};

// What the host's model is made for: the screen session, the viewer's video preference, and what it
// calls once when it ends (however it ends).
struct HostedScreenRequest {
    Uuid id;
    protocol::ScreenVideoPreference preference;
    std::function<void()> onEnd;
};
using HostedScreenFactory =
    std::function<std::shared_ptr<HostedScreen>(SessionModel& model, HostedScreenRequest request)>;

// The viewer's stored receive quality and minimum frame rate in `defaults`.
protocol::ScreenVideoPreference storedReceivePreference(const UserDefaults& defaults);

// Makes the viewer's screen model for one screen session over `model`'s connection; none: a screen with
// nothing behind it.
using RegisteredScreenFactory = std::function<std::shared_ptr<RegisteredScreen>(
    SessionModel& model, const Uuid& id, const protocol::ScreenVideoPreference& preference)>;

// Whether this computer decodes HEVC in hardware.
using HEVCDecodeQuery = std::function<bool()>;

// The viewer's request for the host's screen over a connected registered session, and the host's
// grant it is made under: the host announces it (or its withdrawal) and closes the screen session when
// it ends it. The screen ends when the grant changes, the host closes it, the session drops its shared
// screen or the connection ends; ending it here closes it on the transport for the host.
class RegisteredScreenFeature final : public ConnectionFeature,
                                      public transport::RegisteredScreenObserver,
                                      public std::enable_shared_from_this<RegisteredScreenFeature> {
public:
    static const FeatureKey featureKey;
    // `make` none: a screen with nothing behind it; `decodesHEVC` none: VA-API's decoder.
    static FeatureFactory factory(RegisteredScreenFactory make = {}, HEVCDecodeQuery decodesHEVC = {});
    RegisteredScreenFeature(SessionModel& model, RegisteredScreenFactory make, HEVCDecodeQuery decodesHEVC);

    // Connected as the viewer, with the host's grant.
    bool canRequestPeerScreen() const;
    // Asks the host for its screen over this connection. RegisteredScreenError, or the page's error.
    static Task<void> open(std::weak_ptr<RegisteredScreenFeature> weak);
    // The viewer's stored receive quality and minimum frame rate.
    protocol::ScreenVideoPreference receivePreference() const;
    // The screen model `id` ended by itself: its slot is freed and the host told. Nothing for another id.
    void screenEnded(const Uuid& id);

    Published<std::shared_ptr<RegisteredScreen>> registeredScreen;

    const FeatureKey* key() const override { return &featureKey; }
    void attach(SessionCore& core) override;
    void reset() override { stop(false); }
    void registeredScreenGrant(const std::optional<Uuid>& grant) override;
    void registeredScreenClosed(const Uuid& id) override;

private:
    // Ends the running screen; `tellHost`: close it on the transport too.
    void stop(bool tellHost);
    static Task<void> closeQuietly(std::shared_ptr<SessionTransport> transport, Uuid id);
    std::shared_ptr<RegisteredScreen> make(const Uuid& id, const Uuid& grant,
                                           const protocol::ScreenVideoPreference& preference);

    std::weak_ptr<SessionModel> model_;
    RegisteredScreenFactory make_;
    HEVCDecodeQuery decodesHEVC_;
    // The running screen's session and the grant it was asked under.
    std::optional<Uuid> screenID_;
    std::optional<Uuid> screenGrant_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace vexa::session
