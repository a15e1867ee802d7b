// Answering an offer that came through the push gateway and passed the gate: the published exchange
// record, the answer from the transport, signed and forwarded through the gateway, and the deadline that
// ends a concurrent session's answer that takes too long.
#include "base/debug_log.h"
#include "base/strings.h"
#include "protocol/text_rules.h"
#include "session/session_model.h"

namespace vexa::session {

using settings::ConnectionRoute;
using Failure = signaling::PushProgressStage::Failure;
using Plain = signaling::PushProgressStage::Plain;
using Exchange = signaling::IncomingPushExchange;

namespace {
std::string wholeMilliseconds(Duration elapsed) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}
}  // namespace

Task<bool> PushExchange::answerOffer(std::weak_ptr<SessionModel> weak, pairing::VerifiedOffer offer, std::string peer,
                                     std::shared_ptr<pairing::PairingIdentity> identity, signaling::APNSRoute route,
                                     Date receivedAt, Bytes signalDigest, Uuid progressID) {
    auto self = weak.lock();
    if (!self) co_return false;
    if (self->phase.get() == Phase::ended) {
        self->generation = Uuid::random();
        self->pushExchange().cancelIncoming();
        self->resetExchangeState();
        self->setPhase(Phase::idle);
    }
    const auto owner = SessionModel::exchangeOwner(self);
    const Uuid answerGeneration = self->generation;
    auto clock = self->clock();
    auto progress = self->pushExchange().state_.pushProgress;
    auto advance = [progress, progressID, clock](signaling::PushProgressStage stage) {
        progress->advance(stage, progressID, clock->now());
    };

    self->pushExchange().state_.activePushProgressID = progressID;
    advance(Plain::offerVerified);
    self->cloudExchange().stopListening();
    self->pushExchange().exchangeState_.registeredConnectionRoute = ConnectionRoute::apns;
    self->pushExchange().state_.pushBusy.set(true);
    Exchange published;
    published.id = offer.id;
    published.peerFingerprint = peer;
    published.receivedAt = receivedAt;
    published.generation = answerGeneration;
    published.signalDigest = signalDigest;
    self->pushExchange().state_.incomingPushExchange.set(published);
    if (self->incomingPeerFingerprint) {
        self->pushExchange().state_.incomingPushDeadline.cancel();
        self->pushExchange().state_.incomingPushDeadline =
            spawn(watchIncomingDeadline(weak, answerGeneration, offer.deadline));
    }
    self->pushExchange().state_.pushStatus.set(localized("connection.response.preparing"));
    DebugLogStore::log("push.offer.verified session=" + offer.id.string() + " attempt=" + progressID.string());
    const Duration preparationStart = clock->continuousNow();
    auto setAnswer = [](SessionModel& m, Exchange::Answer answer) {
        if (m.pushExchange().state_.incomingPushExchange.get())
            m.pushExchange().state_.incomingPushExchange.modify([&](auto& exchange) { exchange->answer = answer; });
    };

    std::exception_ptr failure;
    try {
        std::optional<std::string> stunURL;
        if (self->usesSTUN()) {
            stunURL = protocol::checkedSTUNURL(self->stunAddress());
            if (!stunURL) throw SettingsError();
        }
        self.reset();
        auto preparing = SessionModel::prepareAnswer(weak, offer.sdp, offer.id, identity, stunURL, peer, std::nullopt);
        co_await std::move(preparing);

        // Forwarding.
        if (!owner.relock(self)) co_return false;
        if (!settings::isEnabled(ConnectionRoute::apns, *self->cloudPreferences())) {
            // The route went off before the answer left: a failed send, as on the offering side, so
            // that nothing stays busy and the next offer is answered.
            advance(Plain::cancelled);
            setAnswer(*self, Exchange::Cancelled{clock->now()});
            self->pushExchange().state_.pushBusy.set(false);
            self->pushExchange().state_.pushStatus.set(std::nullopt);
            const bool cancelled = self->cancelExchange();
            self.reset();
            if (cancelled) co_await SessionModel::disconnect(weak);
            co_return false;
        }
        if (self->phase.get() != Phase::connecting) {
            advance(Plain::cancelled);
            setAnswer(*self, Exchange::Cancelled{clock->now()});
            co_return false;
        }
        DebugLogStore::log("push.answer.prepared durationMs=" +
                           wholeMilliseconds(clock->continuousNow() - preparationStart));
        self->pushExchange().state_.pushStatus.set(localized("connection.progress.sending.response"));
        const Date sentAt = clock->now();
        advance(Plain::sendingAnswer);
        setAnswer(*self, Exchange::Sending{sentAt});
        auto send = self->pushExchange().state_.sendPushAnswer;
        std::string answer = self->outboundSignal();
        self.reset();
        co_await send(std::move(answer), offer.id, offer.deadline, route, identity);

        // Acceptance.
        if (!owner.relock(self)) co_return false;
        const Date acceptedAt = clock->now();
        advance(Plain::pushAnswerAccepted);
        setAnswer(*self, Exchange::Accepted{sentAt, acceptedAt});
        DebugLogStore::log("push.answer.apns-accepted");
        self->pushExchange().state_.pushStatus.set(std::nullopt);
        self->pushExchange().state_.pushBusy.set(false);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }

    if (!owner.relock(self)) co_return false;
    const std::string message = describeError(failure).text;
    const auto& exchange = self->pushExchange().state_.incomingPushExchange.get();
    if (exchange && std::holds_alternative<Exchange::Sending>(exchange->answer)) {
        const Date sentAt = std::get<Exchange::Sending>(exchange->answer).sentAt;
        advance(signaling::PushProgressStage::failed(Failure::forwardAnswer));
        DebugLogStore::log("push.answer.forward-failed");
        setAnswer(*self, Exchange::Failed{sentAt, clock->now(), message});
    } else {
        advance(signaling::PushProgressStage::failed(Failure::prepareAnswer));
        DebugLogStore::log("push.answer.preparation-failed");
        setAnswer(*self, Exchange::PreparationFailed{clock->now(), message});
    }
    self->pushExchange().state_.pushBusy.set(false);
    self->pushExchange().state_.pushStatus.set(message);
    if (self->phase.get() == Phase::connected) co_return true;
    const bool close = self->phase.get() != Phase::idle && self->phase.get() != Phase::ended;
    self.reset();
    co_await SessionModel::abortExchange(weak, failure, close);
    if (auto again = weak.lock()) again->cloudExchange().refreshListening();
    co_return false;
}

Task<void> PushExchange::watchIncomingDeadline(std::weak_ptr<SessionModel> weak, Uuid generation, Date deadline) {
    std::shared_ptr<Clock> clock;
    if (auto self = weak.lock()) clock = self->clock();
    if (!clock) co_return;
    const Duration left = std::chrono::duration_cast<Duration>(deadline - clock->now());
    try {
        co_await sleepFor(*clock, std::max(left, Duration::zero()));
    } catch (const CancellationError&) {
        co_return;
    }
    auto self = weak.lock();
    if (!self || self->generation != generation) co_return;
    if (self->phase.get() != Phase::preparingAnswer && self->phase.get() != Phase::connecting) co_return;
    if (!self->cancelExchange()) co_return;
    self.reset();
    co_await SessionModel::disconnect(weak);
}

}  // namespace vexa::session
