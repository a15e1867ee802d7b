// The offering side of the push route: a link model prepares its signed offer, sends it through the push
// gateway on the stored route to the peer and, for a background link, sends the very same offer again
// on a fixed schedule while it waits for the answer.
#include "base/debug_log.h"
#include "base/strings.h"
#include "session/session_model.h"
#include "signaling/gateway.h"

namespace vexa::session {

using namespace std::chrono_literals;
using pairing::APNSGatewayError;
using settings::ConnectionRoute;
using Stage = ConnectionProgress::Stage;
using Failure = signaling::PushProgressStage::Failure;
using Plain = signaling::PushProgressStage::Plain;

std::vector<Duration> PushExchange::retryDelays(bool backgroundLink) {
    if (!backgroundLink) return {};
    return {6s, 12s, 20s};
}

Task<void> PushExchange::connect(std::weak_ptr<SessionModel> weak, std::string peer, Duration started,
                                 std::vector<Duration> retryDelays, std::optional<LocalDirectRoute> fallbackFrom) {
    auto self = weak.lock();
    if (!self) co_return;
    if (!settings::isEnabled(ConnectionRoute::apns, *self->cloudPreferences()) || self->isGuestTerminal ||
        !self->identity)
        co_return;
    if (self->phase.get() != Phase::idle && self->phase.get() != Phase::ended) co_return;
    if (self->phase.get() == Phase::ended && self->cancelExchange()) {
        self.reset();
        co_await SessionModel::disconnect(weak);
        self = weak.lock();
        if (!self) co_return;
    }
    if (!settings::isEnabled(ConnectionRoute::apns, *self->cloudPreferences()) || !self->isReadyForExchange())
        co_return;
    const auto owner = SessionModel::exchangeOwner(self);
    auto clock = self->clock();
    auto progress = self->pushExchange().state_.pushProgress;
    const Uuid attempt = progress->beginAttempt(signaling::PushDirection::outgoing, clock->now());
    self->pushExchange().state_.activePushProgressID = attempt;

    // A failure of the route or the send ends the attempt while it is still this exchange's.
    auto failAttempt = [&](std::exception_ptr failure, Failure reason) -> Task<void> {
        auto m = owner.lock();
        if (!m || (m->phase.get() != Phase::idle && m->phase.get() != Phase::awaitingAnswer)) co_return;
        bool cancelled = false;
        try {
            std::rethrow_exception(failure);
        } catch (const CancellationError&) {
            cancelled = true;
        } catch (...) {}
        progress->advance(
            cancelled ? signaling::PushProgressStage(Plain::cancelled) : signaling::PushProgressStage::failed(reason),
            attempt, clock->now());
        m->pushExchange().state_.pushStatus.set(describeError(failure).text);
        m->pushExchange().state_.pushBusy.set(false);
        const bool close = m->phase.get() == Phase::awaitingAnswer;
        m.reset();
        co_await SessionModel::abortExchange(weak, failure, close);
    };

    signaling::APNSRoute route;
    std::exception_ptr routeFailure;
    try {
        route = self->pushExchange().outgoingRoute(peer);
        // Where the offer goes, for the attempt's record; a grant that says nothing records nothing.
        try {
            const auto grant = signaling::APNSGateway::verifyConnectionAlert(route, *self->identity);
            if (grant && grant->token)
                progress->recordDestination(signaling::APNSGateway::destinationID(*grant->token, grant->environment),
                                            attempt);
        } catch (...) {}
        if (self->outgoingPeerFingerprint) {
            if (*self->outgoingPeerFingerprint != peer)
                throw APNSGatewayError(pairing::APNSGatewayFailure::wrongDevice);
        } else {
            self->identity->selectPeer(peer);
        }
    } catch (...) {
        routeFailure = std::current_exception();
    }
    if (routeFailure) {
        self.reset();
        auto failing = failAttempt(routeFailure, Failure::route);
        co_await std::move(failing);
        co_return;
    }

    self->pushExchange().exchangeState_.peerFingerprint.set(peer);
    self->reloadTerminalPeople();
    self->cloudExchange().stopListening();
    self->pushExchange().state_.pushBusy.set(true);
    self->pushExchange().exchangeState_.registeredConnectionRoute = ConnectionRoute::apns;
    self->pushExchange().exchangeState_.connectionProgress.set(
        ConnectionProgress{OutgoingSignalingMethod::push(), self->usesSTUN(), fallbackFrom, Stage::preparing});
    self->pushExchange().state_.pushConnectStartedAt = started;
    self->pushExchange().state_.pushStatus.set(localized("connection.progress.preparing"));
    self.reset();

    auto preparing = SessionModel::prepareOffer(weak, std::nullopt);
    co_await std::move(preparing);
    if (!owner.relock(self)) co_return;
    if (self->phase.get() != Phase::awaitingAnswer || !self->pushExchange().exchangeState_.manualOfferDeadline.get() ||
        !self->offerID()) {
        progress->advance(signaling::PushProgressStage::failed(Failure::prepareOffer), attempt, clock->now());
        self->pushExchange().state_.pushStatus.set(
            self->exchangeError().value_or(localized("exchange.offer.creation.failed")));
        self->pushExchange().state_.pushBusy.set(false);
        self->pushExchange().exchangeState_.connectionProgress.set(std::nullopt);
        co_return;
    }
    const bool cancelled = co_await isCancelled();
    if (cancelled) co_return;

    const Duration sendTime = clock->continuousNow();
    const Uuid offer = *self->offerID();
    const Date expiry = *self->pushExchange().exchangeState_.manualOfferDeadline.get();
    const std::string signal = self->outboundSignal();
    self->pushExchange().state_.awaitingBilateralAnswer = true;
    self->pushExchange().state_.pushSentAt = sendTime;
    self->pushExchange().state_.pushStatus.set(localized("connection.progress.sending.request"));
    self->advanceConnectionStage(Stage::sendingOffer);
    progress->advance(Plain::sendingPushOffer, attempt, clock->now());
    DebugLogStore::log("push.offer.send session=" + offer.string() + " attempt=" + attempt.string());
    std::exception_ptr sendFailure;
    try {
        if (!settings::isEnabled(ConnectionRoute::apns, *self->cloudPreferences())) throw CancellationError();
        auto send = self->pushExchange().state_.sendPushSignal;
        auto identity = self->identity;
        self.reset();
        const auto delivery = co_await send(signal, expiry, route, identity);
        progress->recordDelivery(delivery, attempt);
    } catch (...) {
        sendFailure = std::current_exception();
    }
    self.reset();
    if (sendFailure) {
        auto failing = failAttempt(sendFailure, Failure::sendOffer);
        co_await std::move(failing);
        co_return;
    }
    if (!owner.relock(self)) co_return;
    DebugLogStore::log(
        "push.offer.accepted durationMs=" +
        std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock->continuousNow() - sendTime).count()));
    if (self->phase.get() != Phase::awaitingAnswer) co_return;
    progress->advance(Plain::waitingForAnswer, attempt, clock->now());
    self->pushExchange().state_.pushStatus.set(localized("connection.progress.waiting.for.mac"));
    self->advanceConnectionStage(Stage::waitingForAnswer);
    if (retryDelays.empty()) co_return;
    Retry retry{std::move(retryDelays), self->generation, offer, expiry, peer, signal, route, self->identity, attempt};
    self->pushExchange().state_.pushOfferRetries = spawn(retryOffer(weak, std::move(retry)));
}

Task<void> PushExchange::retryOffer(std::weak_ptr<SessionModel> weak, Retry retry) {
    std::shared_ptr<Clock> clock;
    if (auto self = weak.lock()) clock = self->clock();
    if (!clock) co_return;
    for (const Duration delay : retry.delays) {
        try {
            co_await sleepFor(*clock, delay);
        } catch (const CancellationError&) {
            co_return;
        }
        auto self = weak.lock();
        if (!self) co_return;
        if (co_await isCancelled()) co_return;
        if (self->generation != retry.generation || self->phase.get() != Phase::awaitingAnswer) co_return;
        if (self->offerID() != retry.offer || !(retry.expiry > clock->now())) co_return;
        bool paired = false;
        try {
            paired = self->registeredFingerprints().contains(retry.peer);
        } catch (...) {
            // An unreadable registry names no peer.
        }
        if (!paired) co_return;
        DebugLogStore::log("push.offer.retry");
        auto progress = self->pushExchange().state_.pushProgress;
        auto send = self->pushExchange().state_.sendPushSignal;
        const bool enabled = settings::isEnabled(ConnectionRoute::apns, *self->cloudPreferences());
        self.reset();
        bool sent = false;
        try {
            if (!enabled) throw CancellationError();
            const auto delivery = co_await send(retry.signal, retry.expiry, retry.route, retry.identity);
            progress->recordDelivery(delivery, retry.attempt);
            sent = true;
        } catch (...) {}
        if (sent) continue;
        if (co_await isCancelled()) co_return;
        DebugLogStore::log("push.offer.retry-failed");
    }
}

}  // namespace vexa::session
