/*
 * Connects the listed properties of each state part to the model's change signal and clears an
 * exchange that has ended. The observers capture the signal by reference, so it must outlive the
 * subscriptions collected in `into`.
 */
#include "session/session_state.h"

namespace vexa::session {

void ExchangeState::announce(ChangeSignal& signal, std::vector<Subscription>& into) {
    announceEach(signal, into, connectionProgress, peerDisplayName, peerFingerprint, isConnectingToPeer, error,
                 connectionRejectionReason, incomingProtocolIssue, route, messages, sending, draft, outbound, inbound,
                 manualOfferDeadline, useSTUN, stunAddress);
}

// Leaves the progress, the peer's name and fingerprint, and the STUN choice as they are.
void ExchangeState::reset() {
    incomingProtocolIssue.set(std::nullopt);
    outbound.set("");
    inbound.set("");
    draft.set("");
    route.set("");
    messages.set({});
    sending.set(false);
    // A plain optional, so clearing it emits nothing by itself.
    offerID.reset();
    isConnectingToPeer.set(false);
    error.set(std::nullopt);
}

void TerminalPeopleState::announce(ChangeSignal& signal, std::vector<Subscription>& into) {
    announceEach(signal, into, terminalPeople, remoteTerminalPreference);
}

void IncomingState::announce(ChangeSignal& signal, std::vector<Subscription>& into) {
    announceEach(signal, into, incomingRegisteredSessions);
}

}  // namespace vexa::session
