// Taking an exchange apart: cancel, disconnect, abort, and the resets they share. The order of the
// steps matters to the callers, so each function keeps it exactly.
#include "base/debug_log.h"
#include "session/session_model.h"
#include "session/terminal_sharing.h"

namespace vexa::session {

using settings::ConnectionRoute;

// The part of a teardown that runs at once, without waiting: it stops each part in turn, enters
// `resetting` and leaves the transport open for `disconnect` to close. Returns false, changing
// nothing, while a reset is already under way, so a repeated cancel does not renew `generation` or
// start a second `disconnect`.
bool SessionModel::cancelExchange() {
    if (phase.get() == Phase::resetting) return false;
    exchange.replacingConnectionID.reset();
    if (registration_->isUnderWay()) registration_->cancel();
    // Asked before the route is cleared and the phase changes below, since both are needed to tell
    // a push wait from another wait.
    if (exchange.registeredConnectionRoute == ConnectionRoute::apns && phase.get() == Phase::awaitingAnswer)
        DebugLogStore::log("push.answer.wait-cancelled");
    exchange.registeredConnectionRoute.reset();
    push_->setStatus(std::nullopt);
    dropSharedScreen();
    generation = Uuid::random();
    push_->cancelIncoming();
    clearManualOfferDeadline();
    cloudExchange_->stopListening();
    cloudExchange_->end(true);
    resetTerminalState();
    setPhase(Phase::resetting);
    return true;
}

// Holds the model only weakly while the transport closes, so the wait does not keep it alive; when
// it was released meanwhile, the task simply ends.
Task<void> SessionModel::disconnect(std::weak_ptr<SessionModel> weak) {
    auto self = weak.lock();
    if (!self) co_return;
    self.reset();
    auto closing = closeTransportAndReset(weak);
    self = co_await std::move(closing);
    if (!self) co_return;
    self->setPhase(Phase::idle);
    self->cloudExchange().refreshListening();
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
    // The phase goes into the message here, before `setPhase` below turns it into `ended`.
    std::string message = "connection.action.failed phase=" + std::string(phaseName(self->phase.get()));
    if (self->exchange.offerID) message += " session=" + self->exchange.offerID->string();
    self->transport_->log(message,
                          description.domain + " (" + std::to_string(description.code) + ")\n" + description.text);
    self->exchange.error.set(description.text);
    if (!close) co_return;
    self->clearManualOfferDeadline();
    self->resetTerminalState();
    self->setPhase(Phase::ended);
    // The closing task holds the transport itself, so the model can be let go before the wait.
    auto closing = closeQuietly(self->transport_);
    self.reset();
    co_await std::move(closing);
}

// Swallows a cancelled close, so that the reset in `closeTransportAndReset` still runs after it.
// Any other failure passes to the caller.
Task<void> SessionModel::closeQuietly(std::shared_ptr<SessionTransport> transport) {
    try {
        co_await transport->close();
    } catch (const CancellationError&) {}
}

Task<std::shared_ptr<SessionModel>> SessionModel::closeTransportAndReset(std::weak_ptr<SessionModel> weak) {
    auto self = weak.lock();
    if (!self) co_return nullptr;
    auto closing = closeQuietly(self->transport_);
    self.reset();
    co_await std::move(closing);
    // Locked again because the last owner may have let the model go while the transport closed.
    self = weak.lock();
    if (self) self->resetExchangeState();
    co_return self;
}

void SessionModel::resetExchangeState() {
    exchange.reset();
    push_->setAwaitingBilateralAnswer(false);
    exchange.answeredPeer.reset();
    cloudExchange_->forgetIncomingAccount();
    applyTerminalPermissions();
}

void SessionModel::resetTerminalState() {
    if (auto* sharing = TerminalSharing::of(*this)) sharing->reset();
}

// --- the shared screen -----------------------------------------------------------------------------------

void SessionModel::dropSharedScreen() {
    // Every feature's state goes before any of them ends what ran on it.
    eachFeature([](ConnectionFeature& f) { f.clearSharedScreen(); });
    eachFeature([](ConnectionFeature& f) { f.sharedScreenDropped(); });
}

bool SessionModel::sharesScreen(bool display) const {
    for (const auto& feature : features_)
        if (feature->sharesScreen(display)) return true;
    return false;
}

void SessionModel::followPeerChoices(const std::string& fingerprint) {
    // The incoming session that serves this peer is told first. A session that finds itself here
    // must be skipped, or the call would never end.
    if (auto incoming = incomingRegisteredSession(fingerprint); incoming && incoming.get() != this)
        incoming->followPeerChoices(fingerprint);
    eachFeature([&fingerprint](ConnectionFeature& f) { f.peerConnected(fingerprint); });
}

}  // namespace vexa::session
