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

void TerminalState::announce(ChangeSignal& signal, std::vector<Subscription>& into) {
    announceEach(signal, into, terminalChannelReady, remoteTerminalAllowed, remoteTerminalInputAllowed,
                 remoteTerminalSplitSupported, remoteAllowsTabCreation, remoteTerminalTabsAvailable,
                 remoteTabClosureError, tabsAwaitingClosure, authorizedTerminalReturn, allowRemoteTerminal,
                 remoteTerminalAttached, secondaryTerminal, remoteTerminalTabs, tabCreationRequest,
                 remoteTabCreationError, terminalPeople, remoteTerminalPreference);
}

void TerminalState::reset() {
    pendingTerminalReturn.reset();
    if (authorizedTerminalReturn.get()) authorizedTerminalReturn.set(std::nullopt);
    // A pending remote tab creation ends with the channel.
    tabsAwaitingClosure.set({});
    remoteTabClosureError.set(std::nullopt);
    if (sendQueue) sendQueue->reset();
    terminalChannelReady.set(false);
    terminalOpenedBeforeConnected = false;
    remoteTerminalAllowed.set(false);
    remoteTerminalInputAllowed.set(false);
    guestTerminalConsent = false;
    guestTerminalInputConsent = false;
    remoteAllowsTabCreation.set(false);
    acceptsLiveTerminalAlerts = false;
    acceptsNotificationActions = false;
    liveAlertHistory.clear();
    liveAlertChannel = Uuid::random();
    allowRemoteTerminal.set(false);
    allowRemoteTerminalInput = false;
    remoteRequestedTerminalTabs = false;
    viewerWantsTabDetails = false;
    tabDetailSubscriptions.clear();
    lastPublishedTerminalTabs.reset();
    createdTabsByRequest.clear();
    if (pendingTerminalCatalog) pendingTerminalCatalog->cancel();
    pendingRemoteTerminalTabs.reset();
    if (auto cancel = std::exchange(cancelOpenTimeout, nullptr)) cancel();
    remoteTerminalRequested = false;
    remoteAttachmentLimit = 1;
    remoteTerminalSplitSupported.set(false);
    remoteTerminalTabsAvailable.set(false);
    preferredTerminalTabOnReconnect.reset();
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
