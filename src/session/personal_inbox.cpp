// The pairing inbox as discovery sees it: this build answers no exchange from its inbox, so a pass
// finds nothing to show and the route switch has no prompt to clear but the published one.
#include "session/session_model.h"

namespace vexa::session {

bool SessionModel::canRunPersonalPairing() const {
    const auto& d = *personal.discovery;
    return personalDiscoveryRouteOn() && identity && !ownFingerprint->empty() && d.store && !d.action.isRunning();
}

Task<void> SessionModel::checkPersonalInbox(std::weak_ptr<SessionModel> weak) {
    (void)weak;
    co_return;
}

void SessionModel::clearPersonalExchange() {
    auto& d = *personal.discovery;
    d.exchange.reset();
    d.approvedID.reset();
    setPersonalPairing(std::nullopt);
}

}  // namespace vexa::session
