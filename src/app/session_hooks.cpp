// The shell's side of the session hooks: terminal alerts, local terminals on request, personal pairing,
// and what peers and agents ask to show. Alerts and windows arrive with the notifications and window
// work; until then the hooks that need them do nothing.
#include "app/app_delegate.h"

namespace vexa::app {

Task<void> VEXAAppDelegate::localTerminalAlert(std::weak_ptr<VEXAAppDelegate> weak,
                                               notifications::TerminalNotice notice) {
    (void)weak;
    (void)notice;
    co_return;
}

void VEXAAppDelegate::liveTerminalAlert(const routes::OutgoingConnections::Link& link,
                                        const notifications::TerminalNotice& notice) {
    (void)link;
    (void)notice;
}

void VEXAAppDelegate::incomingPersonalPairing() {}

void VEXAAppDelegate::prepareLocalTerminal() {}

std::optional<Uuid> VEXAAppDelegate::createLocalTerminal() { return std::nullopt; }

void VEXAAppDelegate::closeLocalTerminal(const Uuid& tab) { (void)tab; }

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
