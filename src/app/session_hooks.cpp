// The shell's side of the session hooks: terminal alerts, local terminals on request, personal pairing,
// and what peers and agents ask to show. Alerts about this computer's own tabs, and live alerts from a
// host, become desktop notifications (or the banner) that show what they point at when opened (the tab, or
// the host's device page, screen or files tool, or a page the host asks to show), or say why it cannot be
// shown: the tab was closed, or the host's connection is no longer the one that raised the alert (a
// reconnection disarms older alerts). A peer's request for a shell opens it in the main window's
// workspace, in the user's home folder; a guest's opens it in a workspace of the guest's own, shown in no
// window, so a guest sees only the shells it opened.
#include <glib.h>

#include "app/app_delegate.h"
#include "app/links/workspace_link.h"
#include "base/strings.h"
#include "workspace/terminal_workspace.h"

namespace vexa::app {

namespace {

// The shells of one guest terminal session, in the host's home folder.
class GuestShells final : public guest::GuestTerminalWorkspace {
public:
    explicit GuestShells(std::shared_ptr<workspace::TerminalWorkspace> workspace)
        : workspace_(std::move(workspace)) {}
    void ensureShell() override { workspace_->ensureShell(g_get_home_dir()); }
    std::optional<Uuid> createShell() override { return workspace_->createShell(g_get_home_dir()); }
    void closeTab(const Uuid& tab) override { workspace_->closeTab(tab); }
    void closeAllTabs() override { workspace_->closeAllTabs(); }

private:
    std::shared_ptr<workspace::TerminalWorkspace> workspace_;
};

}  // namespace

std::shared_ptr<guest::GuestTerminalWorkspace> VEXAAppDelegate::makeGuestShells(
    const std::shared_ptr<session::SessionModel>& session, const std::shared_ptr<UserDefaults>& preferences,
    const std::shared_ptr<terminal::TerminalProfileStore>& profiles) {
    auto workspace = workspace::TerminalWorkspace::make(links::WorkspaceLink::of(session),
                                                        std::make_shared<workspace::TerminalWorkspace::Family>());
    // Not on the trusted list: a guest's shell must not reach this computer's agent tools.
    workspace::TerminalWorkspace::ShellSettings settings;
    settings.defaults = preferences;
    if (profiles) settings.profiles = profiles;
    workspace->setShellSettings(std::move(settings));
    return std::make_shared<GuestShells>(std::move(workspace));
}

void VEXAAppDelegate::installGuestShells() {
    auto& environment = guestReception_->modelEnvironment;
    environment.terminalProfiles = environment_.services.terminalProfiles;
    environment.screen.microphoneHost = environment_.services.microphoneHost;
    environment.makeWorkspace = [preferences = preferences_, profiles = environment_.services.terminalProfiles](
                                    const std::shared_ptr<session::SessionModel>& session) {
        return makeGuestShells(session, preferences, profiles);
    };
}

void VEXAAppDelegate::installSessionHooks() {
    // Holds the delegate weakly: the model may outlive it.
    class DelegateHooks final : public session::SessionHooks {
    public:
        explicit DelegateHooks(std::weak_ptr<VEXAAppDelegate> delegate) : delegate_(std::move(delegate)) {}
        Task<void> localTerminalAlert(const notifications::TerminalNotice& notice) override {
            return VEXAAppDelegate::localTerminalAlert(delegate_, notice);
        }
        void incomingPersonalPairing() override {
            if (auto self = delegate_.lock()) self->incomingPersonalPairing();
        }
        void prepareLocalTerminal() override {
            if (auto self = delegate_.lock()) self->prepareLocalTerminal();
        }
        std::optional<Uuid> createLocalTerminal() override {
            auto self = delegate_.lock();
            return self ? self->createLocalTerminal() : std::nullopt;
        }
        void closeLocalTerminal(const Uuid& tab) override {
            if (auto self = delegate_.lock()) self->closeLocalTerminal(tab);
        }

    private:
        std::weak_ptr<VEXAAppDelegate> delegate_;
    };
    std::weak_ptr<VEXAAppDelegate> weak = weak_from_this();
    model()->setHooks(std::make_shared<DelegateHooks>(weak));
    connections().registered()->onLiveTerminalAlert = [weak](const routes::OutgoingConnections::Link& link,
                                                             const notifications::TerminalNotice& notice) {
        if (auto self = weak.lock()) self->liveTerminalAlert(link, notice);
    };
}

void VEXAAppDelegate::useDesktopNotifications(notifications::TerminalNotifications::Submit submit) {
    terminalNotifications_->setSubmit(std::move(submit));
}

Task<void> VEXAAppDelegate::localTerminalAlert(std::weak_ptr<VEXAAppDelegate> weak,
                                               notifications::TerminalNotice notice) {
    std::shared_ptr<notifications::TerminalNotifications> notices;
    {
        auto self = weak.lock();
        if (!self) co_return;
        notices = self->terminalNotifications_;
    }
    auto wire = notifications::wireNotice(notice);
    if (!wire) co_return;
    std::function<void()> open = [weak, notice] {
        if (auto self = weak.lock()) self->openLocalNotice(notice);
    };
    Task<void> posting = notifications::TerminalNotifications::postLocal(notices, std::move(*wire), std::nullopt,
                                                                          std::move(open));
    co_await std::move(posting);
}

void VEXAAppDelegate::ensureMainWindow() {
    if (environment_.chrome) environment_.chrome->ensureMainWindow();
}

void VEXAAppDelegate::bringMainWindowForward(std::optional<workspace::MacWorkspacePage> page) {
    ensureMainWindow();
    auto workspace = terminalWorkspace();
    // Activating the workspace turns its window to the terminal page; the page asked for, or the one
    // shown before, is put back.
    const auto shown = page.value_or(navigation_.page.get());
    if (workspace->onActivate) workspace->onActivate();
    navigation_.page.set(shown);
}

void VEXAAppDelegate::showHome() {
    if (environment_.chrome && environment_.chrome->showHome()) return;
    bringMainWindowForward(workspace::MacWorkspacePage::home);
}

void VEXAAppDelegate::openLocalNotice(const notifications::TerminalNotice& notice) {
    openingTerminalNotice_.cancel();
    if (!notice.tab) {
        showHome();
        return;
    }
    ensureMainWindow();
    auto workspace = terminalWorkspace();
    if (workspace->revealShell(*notice.tab)) return;
    workspace->tabCreationError.set(localized("terminal.alerts.closed"));
    bringMainWindowForward(std::nullopt);
}

void VEXAAppDelegate::liveTerminalAlert(const routes::OutgoingConnections::Link& link,
                                        const notifications::TerminalNotice& notice) {
    if (!link.model) return;
    const std::string name = link.model->peerDisplayName().get().value_or(link.fallbackName);
    const Uuid channel = links::WorkspaceLink::of(link.model)->terminals().liveAlertChannel();
    spawn(postLiveAlert(weak_from_this(), notice, link.id, channel, name));
}

Task<void> VEXAAppDelegate::postLiveAlert(std::weak_ptr<VEXAAppDelegate> weak, notifications::TerminalNotice notice,
                                          std::string peer, Uuid channel, std::string name) {
    // Posted from the main loop, after the frame that carried it: a reconnection handled meanwhile
    // disarms it.
    co_await yieldToMainLoop();
    std::shared_ptr<notifications::TerminalNotifications> notices;
    {
        auto self = weak.lock();
        if (!self) co_return;
        // The connection that raised it is gone or was replaced: the alert would open nothing.
        const auto current = self->connections().registered()->link(peer);
        if (!current || !current->model ||
            links::WorkspaceLink::of(current->model)->terminals().liveAlertChannel() != channel)
            co_return;
        notices = self->terminalNotifications_;
    }
    auto wire = notifications::wireNotice(notice);
    if (!wire) co_return;
    std::function<void()> open = [weak, notice, peer, channel] {
        auto self = weak.lock();
        if (!self) return;
        // A later opening wins: the earlier one stops before it touches the window again.
        self->openingTerminalNotice_.cancel();
        self->openingTerminalNotice_ = spawn(openRemoteNotice(weak, notice, peer, channel));
    };
    Task<void> posting =
        notifications::TerminalNotifications::postLocal(notices, std::move(*wire), name, std::move(open));
    co_await std::move(posting);
}

Task<void> VEXAAppDelegate::openRemoteNotice(std::weak_ptr<VEXAAppDelegate> weak, notifications::TerminalNotice notice,
                                             std::string peer, Uuid channel) {
    using Destination = notifications::NotificationDestination;
    std::shared_ptr<workspace::TerminalWorkspace> workspace;
    std::shared_ptr<session::SessionModel> model;
    std::shared_ptr<links::WorkspaceLink> session;
    std::string name;
    {
        auto self = weak.lock();
        if (!self) co_return;
        self->ensureMainWindow();
        workspace = self->terminalWorkspace();
        const auto link = self->connections().registered()->link(peer);
        if (link && link->model) {
            model = link->model;
            session = links::WorkspaceLink::of(link->model);
            name = link->model->peerDisplayName().get().value_or(link->fallbackName);
        }
    }
    const bool sameConnection = session && session->terminals().liveAlertChannel() == channel;
    auto showUnavailable = [&](bool devicePage) {
        auto self = weak.lock();
        if (!self) return;
        if (devicePage) self->navigation_.destination.set(workspace::MacDestination::device(peer));
        workspace->tabCreationError.set(localized("terminal.alerts.unavailable"));
        self->bringMainWindowForward(devicePage ? std::optional(workspace::MacWorkspacePage::home) : std::nullopt);
    };
    if (!sameConnection || !session->terminals().isConnectedToPairedPeer()) {
        showUnavailable(false);
        co_return;
    }
    if (notice.tab) {
        auto revealing = workspace::TerminalWorkspace::openAlertShell(workspace, *notice.tab, session, channel, name);
        const bool revealed = co_await std::move(revealing);
        if (revealed) co_return;
    } else if (notice.action) {
        auto self = weak.lock();
        if (!self) co_return;
        switch (notice.action->kind) {
        case Destination::Kind::home:
            self->navigation_.destination.set(workspace::MacDestination::device(peer));
            self->bringMainWindowForward(workspace::MacWorkspacePage::home);
            co_return;
        case Destination::Kind::screen:
        case Destination::Kind::files: {
            const auto kind = notice.action->kind == Destination::Kind::screen ? workspace::MacPeerToolTab::Kind::screen
                                                                                 : workspace::MacPeerToolTab::Kind::files;
            auto tool = workspace->showTool(kind, {session, name, nullptr});
            if (!tool) break;
            // Shown in another window of the family: that window came forward instead.
            if (workspace->selectedTabID.get() == tool->id)
                self->bringMainWindowForward(workspace::MacWorkspacePage::terminal);
            co_return;
        }
        case Destination::Kind::browser: {
            auto request = std::make_shared<files::PeerPresentationRequest>();
            request->id = notice.id;
            request->content = {files::PeerPresentation::Browser{notice.action->url}};
            request->model = model;
            request->connection = model->connectedAt();
            if (!request->isAvailable()) break;
            self->peerPresenter_.show(request);
            co_return;
        }
        }
    }
    // A later opening won: it owns the window now.
    if (co_await isCancelled()) co_return;
    if (session->terminals().liveAlertChannel() == channel) showUnavailable(true);
}

// Another of the user's devices asks to pair: the window comes forward on the page it shows.
void VEXAAppDelegate::incomingPersonalPairing() { bringMainWindowForward(std::nullopt); }

void VEXAAppDelegate::prepareLocalTerminal() { terminalWorkspace()->ensureShell(g_get_home_dir()); }

std::optional<Uuid> VEXAAppDelegate::createLocalTerminal() {
    return terminalWorkspace()->createShell(g_get_home_dir());
}

void VEXAAppDelegate::closeLocalTerminal(const Uuid& tab) {
    if (auto holding = terminalWorkspace()->workspaceHolding(tab)) holding->closeTab(tab);
}

void VEXAAppDelegate::presentPeerRequest(const Notification& notification) {
    const auto* request = std::any_cast<std::shared_ptr<files::PeerPresentationRequest>>(&notification.userInfo);
    if (!request || !*request || (*request)->claimed) return;
    peerPresenter_.show(*request);
}

void VEXAAppDelegate::presentForAgent(const agent::MCPCommonOperations::Presentation& presentation) {
    using Operations = agent::MCPCommonOperations;
    std::optional<workspace::MacWorkspacePage> page;
    if (const auto* pairing = std::get_if<Operations::Pairing>(&presentation)) {
        navigation_.commandPairing.set(pairing->id);
    } else if (const auto* host = std::get_if<Operations::Host>(&presentation)) {
        for (auto method : {guest::GuestExchangeMethod::qr, guest::GuestExchangeMethod::code,
                            guest::GuestExchangeMethod::manual}) {
            if (guest::methodName(method) == host->choice)
                navigation_.destination.set(workspace::MacDestination::guestInvitation(method));
        }
        page = workspace::MacWorkspacePage::home;
    } else if (const auto* join = std::get_if<Operations::Join>(&presentation)) {
        navigation_.joiningGuest.set(join->guest);
    }
    bringMainWindowForward(page);
}

}  // namespace vexa::app
