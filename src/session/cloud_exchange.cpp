// Exchanges signalled through the private cloud database: the runner that every such exchange runs
// under (busy flag, deadline, one orderly failure), and the offering side, which writes its signed offer
// into the pair's record and polls it for the answer; and the link models a device's own model makes.
#include <algorithm>

#include "base/debug_log.h"
#include "base/strings.h"
#include "directory/cloud_personal_device_directory.h"
#include "platform/cloud/cloud_database.h"
#include "session/session_model.h"
#include "signaling/cloud_retry.h"

namespace vexa::session {

using namespace std::chrono_literals;
using settings::ConnectionRoute;
using Stage = ConnectionProgress::Stage;

namespace {
constexpr auto longestCloudExchange = 300s;
constexpr auto cloudOfferLifetime = 300s;
constexpr auto answerPollInterval = 1500ms;
}  // namespace

std::shared_ptr<CloudSignalStore> CloudExchange::store() const {
    if (model_.injectedCloudStore()) return model_.injectedCloudStore();
    // The database this model's settings name, as they stand at each operation.
    auto preferences = model_.cloudPreferences();
    auto clock = model_.clock();
    return std::make_shared<PrivateCloudSignalStore>(PrivateCloudSignalStore::Environment{
        [preferences, clock] {
            return platform::cloud::openCloudDatabase(cloudContainerIdentifier(), preferences, clock);
        },
        clock});
}

void CloudExchange::clearRecord(CloudRecord record) { spawn(deleteRecord(std::move(record))); }

// --- the runner -------------------------------------------------------------------------------------------

void CloudExchange::answer(Date deadline, bool outgoing, Work work) {
    auto& m = model_;
    exchangeState_.registeredConnectionRoute = ConnectionRoute::icloud;
    exchangeState_.isConnectingToPeer.set(outgoing);
    m.applyTerminalPermissions();
    busy_.set(true);
    exchangeState_.error.set(std::nullopt);
    status_.set(localized(outgoing ? "cloud.account.checking" : "connection.response.preparing"));
    deadline_ = spawn(runDeadline(m.weak_from_this(), deadline));
    exchange_ = spawn(runExchange(m.weak_from_this(), std::move(work)));
}

Task<void> CloudExchange::runDeadline(std::weak_ptr<SessionModel> weak, Date deadline) {
    std::shared_ptr<Clock> clock;
    if (auto self = weak.lock()) clock = self->clock();
    if (!clock) co_return;
    const Duration left = std::chrono::duration_cast<Duration>(deadline - clock->now());
    const Duration wait = std::clamp<Duration>(left, Duration::zero(), longestCloudExchange);
    try {
        co_await sleepFor(*clock, wait);
    } catch (const CancellationError&) {
        co_return;
    }
    if (!weak.lock()) co_return;
    // Its own task: ending the exchange cancels this one, and the failure must still close the transport.
    spawn(fail(weak, localized("cloud.exchange.timeout")));
}

Task<void> CloudExchange::runExchange(std::weak_ptr<SessionModel> weak, Work work) {
    // Starts on the next turn, once the caller has kept this task's handle.
    try {
        co_await yieldToMainLoop();
    } catch (const CancellationError&) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await work();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    const bool cancelled = co_await isCancelled();
    if (cancelled || !weak.lock()) co_return;
    std::string message;
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        co_return;
    } catch (const CloudFailure& cloudFailure) {
        message = cloudFailure.errorDescription().value_or("");
    } catch (...) {
        message = describeError(failure).text;
    }
    spawn(fail(weak, std::move(message)));
}

Task<void> CloudExchange::fail(std::weak_ptr<SessionModel> weak, std::string message) {
    auto self = weak.lock();
    if (!self || !self->cloudExchange().busy_.get()) co_return;
    self->generation = Uuid::random();
    self->pushExchange().cancelIncoming();
    const Uuid failing = self->generation;
    self->cloudExchange().exchangeState_.error.set(message);
    bool close = false;
    if (self->phase.get() != Phase::idle && self->phase.get() != Phase::ended) {
        self->resetTerminalState();
        close = true;
    }
    self->setPhase(Phase::resetting);
    self->cloudExchange().end(true);
    if (close) {
        auto transport = self->transport();
        self.reset();
        co_await SessionModel::closeQuietly(std::move(transport));
        self = weak.lock();
        if (!self) co_return;
    }
    // A newer exchange started meanwhile is left alone.
    if (self->generation != failing || self->phase.get() != Phase::resetting) co_return;
    self->setPhase(Phase::ended);
    self->cloudExchange().refreshListening();
}

// --- the offering side --------------------------------------------------------------------------------------

std::shared_ptr<SessionModel> SessionModel::makeOutgoingSession(const std::string& peer) {
    if (outgoingPeerFingerprint || !identity || !registeredFingerprints().contains(peer)) return nullptr;
    Configuration c;
    c.role = role;
    auto copy = identity->sessionCopy(false);
    c.identityProvider = [copy] { return copy; };
    c.cloudStore = injectedCloudStore_;
    c.cloudPollInterval = cloudPollInterval_;
    c.cloudPreferences = cloudPreferences_;
    c.terminalProfiles = terminalProfiles_;
    c.personalDirectory = [preferences = cloudPreferences_] {
        return std::make_shared<directory::CloudPersonalDeviceDirectory>(preferences);
    };
    c.outgoingPeerFingerprint = peer;
    c.pushRouteStore = pushRouteStore_;
    c.gateway = gateway_;
    c.sendPushAnswer = push_->sendAnswer();
    c.sendPushSignal = push_->sendSignal();
    c.makeTransport = makeTransport_;
    c.clock = clock_;
    c.hooks = hooks_;
    c.features = featureFactories_;
    c.onlineDisplay = onlineDisplay_;
    c.cloudListener = cloudExchange_->starter_;
    auto link = create(std::move(c));
    link->pushExchange().adoptRegistration(*push_);
    link->pushExchange().shareProgress(*push_);
    link->deviceListOwner = weak_from_this();
    return link;
}

void CloudExchange::connect(std::optional<LocalDirectRoute> fallbackFrom) {
    auto& m = model_;
    if (!settings::isEnabled(ConnectionRoute::icloud, *m.cloudPreferences()) || !m.isReadyForExchange()) return;
    const auto peer = m.peerFingerprint().get();
    if (!peer || m.ownFingerprint->empty()) return;
    auto store = this->store();
    std::string pair = m.ownFingerprint.get() + "-" + *peer;
    // A link must not pick up its own records.
    stopListening();
    exchangeState_.connectionProgress.set(
        ConnectionProgress{OutgoingSignalingMethod::cloud(), m.usesSTUN(), fallbackFrom, Stage::preparing});
    std::weak_ptr<SessionModel> weak = m.weak_from_this();
    answer(m.clock()->now() + longestCloudExchange, true,
           [weak, pair, store] { return runOutgoing(weak, pair, store); });
}

Task<void> CloudExchange::runOutgoing(std::weak_ptr<SessionModel> weak, std::string pair,
                                      std::shared_ptr<CloudSignalStore> store) {
    DebugLogStore::log("icloud.offer.preparing");
    co_await store->checkAvailability();
    co_await checkCancellation();
    auto self = weak.lock();
    if (!self) throw CancellationError();
    self->cloudExchange().status_.set(localized("connection.progress.preparing"));
    self.reset();

    auto preparing = SessionModel::prepareOffer(weak, std::nullopt);
    co_await std::move(preparing);
    co_await checkCancellation();
    self = weak.lock();
    if (!self) throw CancellationError();
    if (self->phase.get() != Phase::awaitingAnswer || !self->offerID())
        throw CloudFailure(self->exchangeError().value_or(localized("exchange.offer.creation.failed")));
    const Uuid id = *self->offerID();
    const CloudSignal signal{id, self->outboundSignal(), self->clock()->now() + cloudOfferLifetime, std::nullopt};
    self->cloudExchange().record_ = CloudRecord{store, pair, id};
    self->cloudExchange().status_.set(localized("connection.progress.sending.request"));
    self->advanceConnectionStage(Stage::sendingOffer);
    auto clock = self->clock();
    const auto pollInterval = self->cloudPollInterval().value_or(answerPollInterval);
    self.reset();

    std::exception_ptr failure;
    try {
        co_await store->storeOffer(signal, pair);
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancelled during or right after the write: the offer may be in the record, and nobody will read it.
    const bool cancelled = co_await isCancelled();
    if (cancelled) clearRecord(CloudRecord{store, pair, id});
    if (failure) std::rethrow_exception(failure);
    if (cancelled) throw CancellationError();

    self = weak.lock();
    if (!self) throw CancellationError();
    self->cloudExchange().status_.set(localized("connection.progress.waiting.for.mac"));
    self->advanceConnectionStage(Stage::waitingForAnswer);
    DebugLogStore::log("icloud.offer.sent session=" + id.string());
    if (self->phase.get() != Phase::awaitingAnswer) co_return;
    self.reset();

    for (;;) {
        auto read = co_await store->signal(pair);
        co_await checkCancellation();
        if (!read || read->id != id) throw CloudFailure(localized("cloud.offer.replaced"));
        if (read->answer) {
            DebugLogStore::log("icloud.answer.received session=" + id.string());
            self = weak.lock();
            if (!self) throw CancellationError();
            self->cloudExchange().status_.set(localized("connection.mac.connecting"));
            self.reset();
            auto taking = SessionModel::handlePushAnswerNotification(weak, *read->answer, ConnectionRoute::icloud);
            co_await std::move(taking);
            co_await checkCancellation();
            self = weak.lock();
            if (!self) throw CancellationError();
            if (self->phase.get() == Phase::connecting || self->phase.get() == Phase::connected) co_return;
            throw CloudFailure(self->exchangeError().value_or(localized("exchange.answer.verification.failed")));
        }
        co_await sleepFor(*clock, pollInterval);
        self = weak.lock();
        if (!self) throw CancellationError();
        if (self->phase.get() != Phase::awaitingAnswer) co_return;
        self.reset();
    }
}

}  // namespace vexa::session
