// The shell's side of the session hooks: terminal alerts, local terminals on request, personal pairing,
// and what peers and agents ask to show. Alerts about this computer's own tabs, and live alerts from a
// host, become desktop notifications (or the banner) that show the tab when opened. A peer's request for a
// shell opens it in the main window's workspace, in the user's home folder.
#include <glib.h>

#include "app/app_delegate.h"
#include "workspace/session_link.h"
#include "workspace/terminal_workspace.h"

namespace vexa::app {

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
    // Opening it shows the tab, when it is still there.
    std::function<void()> open = [weak, tab = notice.tab] {
        auto self = weak.lock();
        if (!self || !tab) return;
        if (auto holding = self->terminalWorkspace()->workspaceHolding(*tab)) holding->selectTab(*tab);
    };
    Task<void> posting = notifications::TerminalNotifications::postLocal(notices, std::move(*wire), std::nullopt,
                                                                          std::move(open));
    co_await std::move(posting);
}

void VEXAAppDelegate::liveTerminalAlert(const routes::OutgoingConnections::Link& link,
                                        const notifications::TerminalNotice& notice) {
    if (!link.model || !notice.tab) return;
    auto wire = notifications::wireNotice(notice);
    if (!wire) return;
    const std::string name = link.model->peerDisplayName().get().value_or(link.fallbackName);
    // Opening it reveals the host's tab, while the channel that carried the alert is still the live one.
    const auto session = workspace::SessionLink::of(link.model);
    const Uuid channel = session->liveAlertChannel();
    std::weak_ptr<VEXAAppDelegate> weak = weak_from_this();
    std::function<void()> open = [weak, session, channel, name, shell = *notice.tab] {
        auto self = weak.lock();
        if (!self) return;
        spawn(workspace::TerminalWorkspace::openAlertShell(self->terminalWorkspace(), shell, session, channel, name));
    };
    spawn(notifications::TerminalNotifications::postLocal(terminalNotifications_, std::move(*wire), name,
                                                          std::move(open)));
}

void VEXAAppDelegate::incomingPersonalPairing() {}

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
    peerPresenter_.show(**request);
}

void VEXAAppDelegate::presentForAgent(const agent::MCPCommonOperations::Presentation& presentation) {
    if (const auto* pairing = std::get_if<agent::MCPCommonOperations::Pairing>(&presentation)) {
        navigation_.commandPairing.set(pairing->id);
    }
}

}  // namespace vexa::app
