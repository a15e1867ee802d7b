// The dashboard's faces over terminal sharing, the registered screen feature, the guest model and the
// workspace's session link. It keeps no state: each call reads the object it is handed.
#include "app/links/dashboard_links.h"

#include "app/links/session_links.h"
#include "app/links/workspace_link.h"
#include "guest/guest_connection_model.h"
#include "screen/peer_screen_viewer.h"
#include "screen/screen_session.h"
#include "session/session_model.h"
#include "session/terminal_sharing.h"

namespace vexa::app::links {

namespace {

using dashboard::SharedScreen;

// The model behind a status face; every session the dashboard lists is one.
const session::SessionModel* modelOf(const session::LinkStatus& status) {
    return dynamic_cast<const session::SessionModel*>(&status);
}
session::SessionModel* modelOf(session::LinkStatus& status) { return dynamic_cast<session::SessionModel*>(&status); }

// The screen a host shares: watched, or controlled under a grant.
SharedScreen sharedScreenOf(bool isHost, const screen::ScreenSession& screen) {
    if (!isHost || !screen.media.isSharing.get()) return SharedScreen::none;
    return screen.control.controlGrant ? SharedScreen::controlled : SharedScreen::watched;
}

class Uses final : public dashboard::PeerUses {
public:
    bool terminalAttached(const session::LinkStatus& session) const override {
        const auto* model = modelOf(session);
        return model && model->terminalSharing().remoteTerminalAttached().get();
    }
    std::vector<Subscription> observeTerminal(session::LinkStatus& session,
                                              std::function<void()> handler) const override {
        std::vector<Subscription> subscriptions;
        auto* model = modelOf(session);
        if (!model) return subscriptions;
        auto& sharing = model->terminalSharing();
        subscriptions.push_back(sharing.remoteTerminalAllowed().observe([handler](bool) { handler(); }));
        subscriptions.push_back(sharing.terminalChannelReady().observe([handler](bool) { handler(); }));
        return subscriptions;
    }
    SharedScreen sharedScreen(const session::LinkStatus& session) const override {
        if (auto feature = screenViewer(session))
            if (auto shown = feature->registeredScreen.get())
                if (auto screen = shown->session()) return sharedScreenOf(screen->isHost(), *screen);
        return SharedScreen::none;
    }
    std::shared_ptr<workspace::PeerSession> workspacePeer(session::LinkStatus& session) const override {
        auto* model = modelOf(session);
        if (!model) return nullptr;
        return WorkspaceLink::of(model->shared_from_this());
    }

    bool isConnected(const guest::GuestConnectionModel& guest) const override {
        return guest.phase.get() == guest::GuestConnectionModel::Phase::connected;
    }
    bool isHost(const guest::GuestConnectionModel& guest) const override { return guest.isHost.get(); }
    std::optional<std::string> peerDisplayName(const guest::GuestConnectionModel& guest) const override {
        return guest.peerDisplayName.get();
    }
    std::shared_ptr<session::LinkStatus> terminalSession(const guest::GuestConnectionModel& guest) const override {
        return guest.connection.terminalSession.get();
    }
    SharedScreen sharedScreen(const guest::GuestConnectionModel& guest) const override {
        return sharedScreenOf(guest.isHost.get(), *guest.screen());
    }
    void stop(guest::GuestConnectionModel& guest) const override { guest.stop(); }
    std::vector<Subscription> observe(guest::GuestConnectionModel& guest,
                                      std::function<void()> handler) const override {
        std::vector<Subscription> subscriptions;
        subscriptions.push_back(guest.phase.observe([handler](const auto&) { handler(); }));
        subscriptions.push_back(guest.connection.terminalSession.observe([handler](const auto&) { handler(); }));
        subscriptions.push_back(guest.peerDisplayName.observe([handler](const auto&) { handler(); }));
        return subscriptions;
    }
};

}  // namespace

std::shared_ptr<dashboard::PeerUses> dashboardUses() { return std::make_shared<Uses>(); }

}  // namespace vexa::app::links
