#include "session/session_state.h"

namespace vexa::session {

void ExchangeState::announce(ChangeSignal& signal, std::vector<Subscription>& into) {
    announceEach(signal, into, connectionProgress, peerDisplayName, peerFingerprint, isConnectingToPeer, error,
                 connectionRejectionReason, incomingProtocolIssue, route, messages, sending, draft, outbound, inbound,
                 manualOfferDeadline, useSTUN, stunAddress);
}

void ExchangeState::reset() {
    incomingProtocolIssue.set(std::nullopt);
    outbound.set("");
    inbound.set("");
    draft.set("");
    route.set("");
    messages.set({});
    sending.set(false);
    offerID.reset();
    isConnectingToPeer.set(false);
    error.set(std::nullopt);
}

void TerminalPeopleState::announce(ChangeSignal& signal, std::vector<Subscription>& into) {
    announceEach(signal, into, terminalPeople, remoteTerminalPreference);
}

void ScreenState::announce(ChangeSignal& signal, std::vector<Subscription>& into) {
    announceEach(signal, into, remoteScreenGrant, authorizedScreenReturn, registeredScreenDisplayID,
                 registeredScreenError);
}

void ScreenState::reset() {
    pendingScreenReturn.reset();
    if (authorizedScreenReturn.get()) authorizedScreenReturn.set(std::nullopt);
    remoteScreenGrant.set(std::nullopt);
    localScreenGrant.reset();
    registeredScreenDisplayID.set(std::nullopt);
    registeredScreenError.set(std::nullopt);
    dropped.emit();
}

void IncomingState::announce(ChangeSignal& signal, std::vector<Subscription>& into) {
    announceEach(signal, into, incomingRegisteredSessions);
}

}  // namespace vexa::session
