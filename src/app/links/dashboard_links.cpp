// The dashboard's faces over terminal sharing, the registered screen feature, the guest model and the
// workspace's session link. It keeps no state: each call reads the object it is handed.
#include "app/links/dashboard_links.h"

#include "app/links/session_links.h"
#include "app/links/workspace_link.h"
#include "files/session/file_connection.h"
#include "guest/guest_connection_model.h"
#include "screen/peer_screen_hosting.h"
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

// The screen a host shares: watched, or controlled while it permits remote control.
SharedScreen sharedScreenOf(bool isHost, const screen::ScreenSession& screen) {
    if (!isHost || !screen.media.isSharing.get()) return SharedScreen::none;
    return screen.control.permitsRemoteControl.get() ? SharedScreen::controlled : SharedScreen::watched;
}

// Each change of the screen `hosting` runs, of its sharing and of its control, while the result lives.
Subscription observeHostedScreen(screen::PeerScreenHosting& hosting, std::function<void()> handler) {
    struct Watch {
        std::vector<Subscription> screen;
        Subscription hosted;
    };
    auto watch = std::make_shared<Watch>();
    auto follow = [weak = std::weak_ptr<Watch>(watch), handler](const std::shared_ptr<screen::HostedScreen>& hosted) {
        auto w = weak.lock();
        if (!w) return;
        w->screen.clear();
        if (auto shown = hosted ? hosted->session() : nullptr) {
            w->screen.push_back(shown->media.isSharing.observe([handler](bool) { handler(); }));
            w->screen.push_back(shown->control.permitsRemoteControl.observe([handler](bool) { handler(); }));
        }
    };
    follow(hosting.hostedScreen.get());
    watch->hosted = hosting.hostedScreen.observe([follow, handler](const std::shared_ptr<screen::HostedScreen>& hosted) {
        follow(hosted);
        handler();
    });
    return Subscription([watch] {
        watch->hosted.cancel();
        watch->screen.clear();
    });
}

class Uses final : public dashboard::PeerUses {
public:
    bool terminalAttached(const session::LinkStatus& session) const override {
        const auto* model = modelOf(session);
        auto* sharing = model ? session::TerminalSharing::of(*model) : nullptr;
        return sharing && sharing->remoteTerminalAttached().get();
    }
    std::vector<Subscription> observe(session::LinkStatus& session, std::function<void()> handler) const override {
        std::vector<Subscription> subscriptions;
        auto* model = modelOf(session);
        if (!model) return subscriptions;
        if (auto* sharing = session::TerminalSharing::of(*model)) {
            subscriptions.push_back(sharing->remoteTerminalAllowed().observe([handler](bool) { handler(); }));
            subscriptions.push_back(sharing->terminalChannelReady().observe([handler](bool) { handler(); }));
        }
        // The files tile names the folders the peer shares.
        if (auto* files = files::FileConnection::of(*model))
            subscriptions.push_back(files->viewer().sharedFolders.observe([handler](const auto&) { handler(); }));
        if (auto hosting = screenHosting(session)) subscriptions.push_back(observeHostedScreen(*hosting, handler));
        return subscriptions;
    }
    // The screen this Mac hosts for the session's peer.
    SharedScreen sharedScreen(const session::LinkStatus& session) const override {
        if (auto hosting = screenHosting(session))
            if (auto hosted = hosting->hostedScreen.get())
                if (auto screen = hosted->session()) return sharedScreenOf(screen->isHost(), *screen);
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
        if (auto terminal = guest.connection.terminalSession.get())
            if (auto* model = modelOf(*terminal))
                if (auto* files = files::FileConnection::of(*model))
                    subscriptions.push_back(files->viewer().sharedFolders.observe([handler](const auto&) { handler(); }));
        return subscriptions;
    }
};

}  // namespace

std::shared_ptr<dashboard::PeerUses> dashboardUses() { return std::make_shared<Uses>(); }

}  // namespace vexa::app::links
