#pragma once
// The host's side of the registered screen: the display of this computer that the connected paired
// viewer may watch (its receiver permissions choose one), the grant that lets it, and the screen model
// that serves the viewer's accepted request.
//
// Grant states, in `localScreenGrant` and `registeredScreenDisplayID`:
//   none      both none: at start, after every withdrawal, and while no display is chosen for the peer
//   granted   a fresh grant for the chosen display while it is online; it stands until the display
//             changes or the choice is removed. Every change of grant stops the running screen.
//   missing   a display is chosen but not online: no grant; the choice is checked again each second
//             (`displayRetry`) and on every display change, and granted anew once the display is back
// The display changes are watched while a display is chosen for the peer. Each grant change is announced
// by a task of its own, on the next turn of the main loop: it sends only while the connection (the
// session's `generation`) and the grant are still the ones it was started for, so only the latest grant of
// the current connection reaches the transport. A failed announcement of a grant withdraws it; any failed
// announcement publishes its text in `registeredScreenError`.
//
// A viewer's request is accepted only against the current grant, with a display granted and no screen
// running; any other request is closed on the transport and makes no model. An accepted screen captures
// the granted display once the page took the acceptance; a failed acceptance stops it and the grant
// stands. When a screen ends, its session is closed on the transport; a capture failure withdraws the
// grant and publishes the failure, unless the display choice changed meanwhile (then it is followed).
//
// Main thread only. Tasks, the retry and the display watch hold the feature weakly.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "screen/peer_screen_viewer.h"
#include "session/connection_feature.h"
#include "session/feature_host.h"
#include "transport/channel_registry.h"

namespace vexa::screen {

class PeerScreenHosting final : public session::ConnectionFeature,
                                public transport::RegisteredScreenObserver,
                                public std::enable_shared_from_this<PeerScreenHosting> {
public:
    static constexpr std::chrono::seconds displayRetry{1};
    static const session::FeatureKey featureKey;

    // This computer's displays as the hosting sees them.
    struct Displays {
        // The id of the online display that a chosen display's UUID text names; none while it is not
        // online. None: no display is ever online. The session reads it (Configuration::onlineDisplay)
        // for the peer's receiver permissions.
        std::function<std::optional<std::uint32_t>(const std::string&)> onlineDisplay;
        // Calls `changed` on the main thread after each change of the displays (their arrangement, the
        // screens or the system waking) until the result is dropped. None: nothing is watched.
        std::function<std::shared_ptr<void>(std::function<void()> changed)> watch;
    };

    // `make` none: every request is refused.
    static session::FeatureFactory factory(HostedScreenFactory make, Displays displays);
    PeerScreenHosting(session::FeatureHost& host, HostedScreenFactory make, Displays displays);

    const Displays& displays() const { return displays_; }
    // The running screen model; none while none runs.
    Published<std::shared_ptr<HostedScreen>> hostedScreen;
    // The grant that stands, the display it is for, and why the last grant or capture failed.
    const std::optional<Uuid>& localScreenGrant() const { return localScreenGrant_; }
    const Published<std::optional<std::uint32_t>>& registeredScreenDisplayID() const {
        return registeredScreenDisplayID_;
    }
    const Published<std::optional<std::string>>& registeredScreenError() const { return registeredScreenError_; }

    // Follows the display choice for `device`, when it is the session's authenticated peer: grants the
    // chosen display while it is online, withdraws otherwise. `force`: announce an absent grant even when
    // there was none (the connection's first announcement).
    void followDisplayChoice(const std::string& device, bool force);
    // Grants `display` (a fresh grant unless it is granted already and `force` is false) or, with none,
    // withdraws the grant (when there is one, or `force`). Nothing without an authenticated peer.
    void grantDisplay(std::optional<std::uint32_t> display, bool force);

    const session::FeatureKey* key() const override { return &featureKey; }
    void attach(session::SessionCore& core) override;
    void reset() override;
    // The session dropped its shared screen: the hosted one and its grant go with it.
    void clearSharedScreen() override;
    void sharedScreenDropped() override { reset(); }
    bool sharesScreen(bool display) const override {
        return registeredScreenDisplayID_.get() || (!display && localScreenGrant_);
    }
    void peerConnected(const std::string& peer) override { followDisplayChoice(peer, true); }
    void permissionsChanged() override { followPeer(); }
    void inputPermissionChanged() override { followPeer(); }
    void registeredScreenRequested(const Uuid& id, const Uuid& grant,
                                   const protocol::ScreenVideoPreference& preference) override;
    void registeredScreenClosed(const Uuid& id) override;

private:
    friend struct PeerScreenHostingAccess;  // the tests' view of the grant

    void followPeer();
    void stopScreen();
    // The end of the screen `id`, however it ended.
    void screenFinished(const Uuid& id);
    void clearGrant();
    static Task<void> announce(std::weak_ptr<PeerScreenHosting> weak, Uuid generation, std::optional<Uuid> grant);
    static Task<void> accept(std::weak_ptr<PeerScreenHosting> weak, std::shared_ptr<HostedScreen> screen, Uuid id,
                             Uuid grant, std::uint32_t display);
    static Task<void> close(std::shared_ptr<session::SessionTransport> transport, Uuid id);
    static Task<void> retryDisplay(std::weak_ptr<PeerScreenHosting> weak, std::shared_ptr<Clock> clock,
                                   std::string device);

    std::weak_ptr<session::FeatureHost> host_;
    std::optional<Uuid> localScreenGrant_;
    Published<std::optional<std::uint32_t>> registeredScreenDisplayID_;
    Published<std::optional<std::string>> registeredScreenError_;
    std::vector<Subscription> subscriptions_;
    HostedScreenFactory make_;
    Displays displays_;
    std::optional<Uuid> screenID_;
    std::shared_ptr<void> displayWatch_;
    std::optional<ScopedTask> pendingDisplayCheck_;
    ScopedTask announcement_;
    ScopedTask acceptance_;
};

// This X session's displays: RandR's outputs and their changes.
PeerScreenHosting::Displays liveHostedDisplays();

}  // namespace vexa::screen
