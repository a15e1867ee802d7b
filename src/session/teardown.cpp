// Taking an exchange apart: cancel, disconnect, abort, and the resets they share. The order of the
// steps matters to the callers, so each function keeps it exactly.
#include "base/debug_log.h"
#include "session/session_model.h"

namespace vexa::session {

using transport::ConnectionRoute;

bool SessionModel::cancelExchange() {
    if (phase.get() == Phase::resetting) return false;
    replacingConnectionID.reset();
    if (hasRegistrationInvite || registrationBusy.get()) cancelRegistration();
    if (registeredConnectionRoute == ConnectionRoute::apns && phase.get() == Phase::awaitingAnswer)
        DebugLogStore::log("push.answer.wait-cancelled");
    registeredConnectionRoute.reset();
    pushStatus.set(std::nullopt);
    resetRegisteredScreenState();
    generation = Uuid::random();
    cancelIncomingPushExchange();
    clearManualOfferDeadline();
    stopCloudListening();
    endCloudExchange(true);
    resetTerminalState();
    setPhase(Phase::resetting);
    return true;
}

Task<void> SessionModel::disconnect(std::weak_ptr<SessionModel> weak) {
    auto self = weak.lock();
    if (!self) co_return;
    self.reset();
    auto closing = closeTransportAndReset(weak);
    self = co_await std::move(closing);
    if (!self) co_return;
    self->setPhase(Phase::idle);
    self->refreshCloudListening();
}

void SessionModel::cancelAndDisconnect(const std::shared_ptr<SessionModel>& model) {
    if (!model) return;
    // A task of its own, so that the caller goes on at once; it holds the model until it is closed.
    spawn([](std::shared_ptr<SessionModel> held) -> Task<void> {
        co_await yieldToMainLoop();
        if (held->cancelExchange()) co_await disconnect(held);
    }(model));
}

Task<void> SessionModel::abortExchange(std::weak_ptr<SessionModel> weak, std::exception_ptr failure, bool close) {
    auto self = weak.lock();
    if (!self) co_return;
    const auto description = describeError(failure);
    std::string message = "connection.action.failed phase=" + std::string(phaseName(self->phase.get()));
    if (self->offerID) message += " session=" + self->offerID->string();
    self->transport_->log(message, description.domain + " (" + std::to_string(description.code) + ")\n" +
                                       description.text);
    self->error.set(description.text);
    if (!close) co_return;
    self->clearManualOfferDeadline();
    self->resetTerminalState();
    self->setPhase(Phase::ended);
    auto closing = closeQuietly(self->transport_);
    self.reset();
    co_await std::move(closing);
}

Task<void> SessionModel::closeQuietly(std::shared_ptr<SessionTransport> transport) {
    try {
        co_await transport->close();
    } catch (const CancellationError&) {
    }
}

Task<std::shared_ptr<SessionModel>> SessionModel::closeTransportAndReset(std::weak_ptr<SessionModel> weak) {
    auto self = weak.lock();
    if (!self) co_return nullptr;
    auto closing = closeQuietly(self->transport_);
    self.reset();
    co_await std::move(closing);
    self = weak.lock();
    if (self) self->resetExchangeState();
    co_return self;
}

void SessionModel::resetExchangeState() {
    incomingProtocolIssue.set(std::nullopt);
    outbound.set("");
    inbound.set("");
    draft.set("");
    route.set("");
    messages.set({});
    sending.set(false);
    offerID.reset();
    awaitingBilateralAnswer = false;
    setIsConnectingToPeer(false);
    authenticatedIncomingTerminalPeer.reset();
    incomingCloudAccount = IncomingCloudAccount::unrelated;
    error.set(std::nullopt);
}

void SessionModel::cancelIncomingPushExchange() {
    const Date now = clock_->now();
    pushProgress->advance(signaling::PushProgressStage::Plain::cancelled, activePushProgressID, now);
    activePushProgressID.reset();
    if (incomingPushExchange.get() && !incomingPushExchange.get()->isSettled())
        incomingPushExchange.modify([&](auto& exchange) { exchange->cancel(now); });
}

void SessionModel::resetTerminalState() {
    pendingTerminalReturn.reset();
    if (authorizedTerminalReturn.get()) authorizedTerminalReturn.set(std::nullopt);
    // A pending remote tab creation ends with the tab creation work of the terminal protocol.
    tabsAwaitingClosure.set({});
    remoteTabClosureError.set(std::nullopt);
    terminalWriter.cancel();
    terminalWriter = {};
    outbox.clear();
    queuedBytes = 0;
    terminalChannelReady.set(false);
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
    for (const auto& attachment : std::vector<Uuid>(hostedTerminals)) detachHostedTerminal(attachment);
    if (isGuestTerminal) hooks().endGuestTerminals();
    remoteTerminalRequested = false;
    remoteAttachmentLimit = 1;
    // The remote attachments (primary, secondary, window terminals) are detached here once they exist.
    remoteTerminalSplitSupported.set(false);
    remoteTerminalTabsAvailable.set(false);
    preferredTerminalTabOnReconnect.reset();
}

}  // namespace vexa::session
