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
#include "session/session_types.h"
#include "transport/channel_registry.h"

namespace vexa::session {
class SessionTransport;
}

namespace vexa::screen {

class ScreenSession;

class RegisteredScreen {
public:
    virtual ~RegisteredScreen() = default;
    // The screen session behind it, whose media its readers show; none for a screen with nothing behind it.
    virtual std::shared_ptr<ScreenSession> session() const { return nullptr; }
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
    std::function<std::shared_ptr<HostedScreen>(session::FeatureHost& host, HostedScreenRequest request)>;

// The viewer's stored receive quality and minimum frame rate in `defaults`.
protocol::ScreenVideoPreference storedReceivePreference(const UserDefaults& defaults);

// Makes the viewer's screen model for one screen session over `host`'s connection; none: a screen with
// nothing behind it.
using RegisteredScreenFactory = std::function<std::shared_ptr<RegisteredScreen>(
    session::FeatureHost& host, const Uuid& id, const protocol::ScreenVideoPreference& preference)>;

// Whether this computer decodes HEVC in hardware.
using HEVCDecodeQuery = std::function<bool()>;

// The viewer's request for the host's screen over a connected registered session, and the host's
// grant it is made under: the host announces it (or its withdrawal) and closes the screen session when
// it ends it. The screen ends when the grant changes, the host closes it, the session drops its shared
// screen or the connection ends; ending it here closes it on the transport for the host.
//
// It keeps the host's grant and a return to the screen that waits for the host's answer; both are
// announced on the session's change signal, and both go when the session drops its shared screen.
class PeerScreenViewer final : public session::ConnectionFeature,
                               public transport::RegisteredScreenObserver,
                               public std::enable_shared_from_this<PeerScreenViewer> {
public:
    static const session::FeatureKey featureKey;
    // `make` none: a screen with nothing behind it; `decodesHEVC` none: VA-API's decoder.
    static session::FeatureFactory factory(RegisteredScreenFactory make = {}, HEVCDecodeQuery decodesHEVC = {});
    PeerScreenViewer(session::FeatureHost& host, RegisteredScreenFactory make, HEVCDecodeQuery decodesHEVC);

    // Connected as the viewer, with the host's grant.
    bool canRequestPeerScreen() const;
    // Asks the host for its screen over this connection. RegisteredScreenError, or the page's error.
    static Task<void> open(std::weak_ptr<PeerScreenViewer> weak);
    // The viewer's stored receive quality and minimum frame rate.
    protocol::ScreenVideoPreference receivePreference() const;
    // The screen model `id` ended by itself: its slot is freed and the host told. Nothing for another id.
    void screenEnded(const Uuid& id);

    Published<std::shared_ptr<RegisteredScreen>> registeredScreen;
    // The host's grant of its screen to this viewer, announced over the connection; none: not granted.
    Published<std::optional<Uuid>>& remoteScreenGrant() { return remoteScreenGrant_; }
    // A return to the peer's screen that the host's grant allowed.
    Published<std::optional<session::PeerToolReturnPermission>>& authorizedScreenReturn() {
        return authorizedScreenReturn_;
    }

    const session::FeatureKey* key() const override { return &featureKey; }
    void attach(session::SessionCore& core) override;
    void reset() override { stop(false); }
    void clearSharedScreen() override;
    void sharedScreenDropped() override { stop(false); }
    void armPendingReturn(Duration now) override;
    void connectionReplaced() override { pendingScreenReturn_.reset(); }
    void registeredScreenGrant(const std::optional<Uuid>& grant) override;
    void registeredScreenClosed(const Uuid& id) override;

private:
    friend struct PeerScreenViewerAccess;  // the tests' view of the return

    // Ends the running screen; `tellHost`: close it on the transport too.
    void stop(bool tellHost);
    static Task<void> closeQuietly(std::shared_ptr<session::SessionTransport> transport, Uuid id);
    std::shared_ptr<RegisteredScreen> make(const Uuid& id, const Uuid& grant,
                                           const protocol::ScreenVideoPreference& preference);

    std::weak_ptr<session::FeatureHost> host_;
    Published<std::optional<Uuid>> remoteScreenGrant_;
    Published<std::optional<session::PeerToolReturnPermission>> authorizedScreenReturn_;
    std::optional<session::PeerToolReturnPermission> pendingScreenReturn_;
    RegisteredScreenFactory make_;
    HEVCDecodeQuery decodesHEVC_;
    // The running screen's session and the grant it was asked under.
    std::optional<Uuid> screenID_;
    std::optional<Uuid> screenGrant_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace vexa::screen
