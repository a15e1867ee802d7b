/*
 * Lets the dashboard stop a peer's screen or its clipboard sync without knowing which kind of
 * connection carries it. The returned function picks a control for the peer it is given: one over
 * the guest connection, or one that finds the screen through the session's viewer. Both hold their
 * model weakly, so a control that outlives its connection does nothing.
 */
#include "app/views/dashboard_links.h"

#include "guest/guest_connection_model.h"
#include "screen/peer_screen_viewer.h"
#include "screen/screen_session.h"
#include "session/session_model.h"
#include "app/links/workspace_link.h"

namespace vexa::app::views {

namespace {

// A guest connection, whose screen is the connection itself.
class GuestScreen final : public dashboard::views::PeerScreenControl {
public:
    explicit GuestScreen(std::weak_ptr<guest::GuestConnectionModel> guest) : guest_(std::move(guest)) {}
    void stop() override {
        if (auto g = guest_.lock()) g->stop();
    }
    void stopClipboardSync() override {
        if (auto g = guest_.lock()) g->screen()->stopClipboardSync(true);
    }

private:
    std::weak_ptr<guest::GuestConnectionModel> guest_;
};

// A registered peer's screen: the one its session's viewer shows when asked.
class RegisteredScreen final : public dashboard::views::PeerScreenControl {
public:
    explicit RegisteredScreen(std::weak_ptr<session::SessionModel> model) : model_(std::move(model)) {}
    void stop() override {
        if (auto screen = shown()) screen->stop();
    }
    void stopClipboardSync() override {
        if (auto screen = shown())
            if (auto session = screen->session()) session->stopClipboardSync(true);
    }

private:
    // Looked up anew at each call, so a control made before the viewer showed a screen still finds
    // it later. Null if the session is gone, has no viewer, or shows no screen.
    std::shared_ptr<screen::RegisteredScreen> shown() const {
        auto model = model_.lock();
        if (!model) return nullptr;
        auto feature = model->feature<screen::PeerScreenViewer>();
        return feature ? feature->registeredScreen.get() : nullptr;
    }

    std::weak_ptr<session::SessionModel> model_;
};

}  // namespace

dashboard::views::PeerScreenControls peerScreenControls() {
    return [](const workspace::RemotePeer& peer) -> std::shared_ptr<dashboard::views::PeerScreenControl> {
        // The guest is tested first, so a peer that has one is controlled through it and its
        // session is not looked at.
        if (peer.guest) return std::make_shared<GuestScreen>(peer.guest);
        return std::make_shared<RegisteredScreen>(links::WorkspaceLink::modelOf(peer.session.get()));
    };
}

}  // namespace vexa::app::views
