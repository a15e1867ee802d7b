// The answering side of the cloud route: a Mac polls the signal record of every paired peer, takes each
// fresh offer once, answers it (on its own model, or on a concurrent incoming session) or refuses it
// with a signed rejection, and writes the answer back into the same record. Also the model's check of a
// registered offer, and the confirmation of an own device, both of which the answer leads to.
#include <algorithm>

#include "base/debug_log.h"
#include "base/strings.h"
#include "protocol/text_rules.h"
#include "session/session_model.h"

namespace vexa::session {

using namespace std::chrono_literals;
using settings::ConnectionRoute;

namespace {

// Looked up on the first call and kept for the life of the process, so the listener can compare
// and set it after each quiet pass without a new lookup.
const std::string& waitingForRequestText() {
    static const std::string text = localized("connection.progress.waiting.for.request");
    return text;
}

constexpr double firstInterval = 2.0;
constexpr double longestInterval = 60.0;  // after errors
// Lowest wait for errors other than network and busy; those two may be retried sooner.
constexpr double shortestErrorWait = 30.0;

// The cast drops any fraction smaller than one tick of Duration.
Duration seconds(double value) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(value)); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

// The listener calls this on each round, so an unchanged text is not set again.
void CloudExchange::setStatus(const std::string& text) {
    if (status_.get() != text) status_.set(text);
}

// --- the listener --------------------------------------------------------------------------------------------

Task<void> CloudExchange::runListener(std::weak_ptr<SessionModel> weak, std::shared_ptr<CloudSignalStore> store,
                                      std::vector<std::pair<std::string, std::string>> watched) {
    // Both are read once, so the loop can sleep without holding the model. Only the weak pointer
    // is kept between steps; a running listener must not keep its model alive.
    std::shared_ptr<Clock> clock;
    std::optional<Duration> fixedWait;
    if (auto self = weak.lock()) {
        clock = self->clock();
        fixedWait = self->cloudPollInterval();
    }
    if (!clock) co_return;
    // Many peers are polled less often: 2.5 s a peer, within 10 to 30 s.
    const double cap = std::clamp(static_cast<double>(watched.size()) * 2.5, 10.0, 30.0);
    double interval = firstInterval;

    // Each round checks availability, then polls pass after pass until something fails, waits, and
    // starts again with the availability check.
    for (;;) {
        if (!weak.lock()) co_return;
        if (co_await isCancelled()) co_return;
        // co_await is not allowed inside a catch handler, so the error is carried out of the
        // handlers and sorted below the inner loop.
        std::exception_ptr failure;
        try {
            co_await store->checkAvailability();
        } catch (...) {
            failure = std::current_exception();
        }

        while (!failure) {
            for (const auto& [peer, pair] : watched) {
                std::optional<CloudSignal> signal;
                try {
                    signal = co_await store->signal(pair);
                } catch (...) {
                    // One peer's error never stops the pass; the last one is reported.
                    failure = std::current_exception();
                    continue;
                }
                // The read may have taken a while. An offer fetched for a listener that was
                // stopped meanwhile must not be taken.
                if (co_await isCancelled()) co_return;
                if (!signal) continue;
                auto self = weak.lock();
                if (!self) co_return;
                const bool taken = self->cloudExchange().handleOffer(*signal, pair, peer, store);
                // Released at once, so the model is not held through the next peer's read or the
                // sleep.
                self.reset();
                if (!taken) continue;
                // When the listening model itself took the offer, take has stopped this listener,
                // and the remaining peers must not be polled. After a concurrent reception the
                // pass goes on.
                if (co_await isCancelled()) co_return;
                interval = firstInterval;
            }
            // Tested only after the whole pass, so the peers behind a failing one were still
            // served. The waiting text is then not shown.
            if (failure) break;
            if (auto self = weak.lock()) self->cloudExchange().setStatus(waitingForRequestText());
            try {
                // A fixed interval from the model replaces the computed one, here and after errors
                // alike.
                co_await sleepFor(*clock, fixedWait.value_or(seconds(interval)));
            } catch (const CancellationError&) {
                co_return;
            }
            if (!weak.lock()) co_return;
            if (co_await isCancelled()) co_return;
            // The wait grows by half after each clean pass. With three peers the cap is 10, so the
            // waits run 2, 3, 4.5, 6.75, 10. It also brings an interval raised by errors back
            // under the cap, though only after one sleep at the raised value.
            interval = std::min(interval * 1.5, cap);
        }

        if (co_await isCancelled()) co_return;
        // Example with an interval of 2: a general error waits 30 s, a busy store that asks for 5
        // s waits 5 s, and a network error without a hint waits 2 s.
        double wait = std::max(shortestErrorWait, interval);
        std::string status;
        bool accountChanged = false;
        try {
            std::rethrow_exception(failure);
        } catch (const CancellationError&) {
            co_return;
        } catch (const CloudSignalStoreError& error) {
            using Case = CloudSignalStoreFailure;
            accountChanged = error.kind() == Case::accountChanged;
            if (error.kind() == Case::network || error.kind() == Case::busy) {
                status = localized("cloud.reconnecting");
                wait = std::max(error.retryAfter().value_or(0.0), interval);
            } else {
                status = error.errorDescription();
            }
        } catch (...) {
            status = describeError(failure).text;
        }
        if (auto self = weak.lock()) self->cloudExchange().setStatus(status);
        try {
            co_await sleepFor(*clock, fixedWait.value_or(seconds(wait)));
        } catch (const CancellationError&) {
            co_return;
        }
        auto self = weak.lock();
        // A changed account is recorded anew by a fresh store.
        if (self && accountChanged) store = self->cloudExchange().store();
        if (!self) co_return;
        self.reset();
        // Doubling applies to later rounds. With general errors in a row from 2, the interval runs
        // 2, 4, 8, 16, 32, 60, and the waits are 30, 30, 30, 30, 32, 60.
        interval = std::min(interval * 2, longestInterval);
        if (co_await isCancelled()) co_return;
    }
}

// Returns true once the offer has been handed on, even if it is then refused, and the listener
// goes back to its shortest interval. False means there was nothing to do for this record.
bool CloudExchange::handleOffer(const CloudSignal& signal, const std::string& pair, const std::string& peer,
                                const std::shared_ptr<CloudSignalStore>& store) {
    if (!canListen()) return false;
    if (!listeningPeers_.contains(peer)) return false;
    // Only the latest id is kept for each pair, so the same offer is passed over at every later
    // poll, while a new id in the same record gets through.
    if (auto seen = lastSeenOffers_.find(pair); seen != lastSeenOffers_.end() && seen->second == signal.id)
        return false;
    // An answered or refused offer waits for its device to read it.
    if (signal.answer) return false;
    // Noted before the offer is worked on, so one that fails later is not tried again at the next
    // poll.
    lastSeenOffers_[pair] = signal.id;
    // An offer that expires exactly now counts as expired. Its record is cleared instead of being
    // answered.
    if (!(signal.expiresAt > model_.clock()->now())) {
        clearRecord(CloudRecord{store, pair, signal.id});
        return false;
    }
    if (model_.concurrentRegisteredReception()) {
        receiveConcurrent(signal, pair, peer, store);
        return true;
    }
    take(signal, pair, peer, store);
    return true;
}

// --- an offer answered on the listening model ------------------------------------------------------------

void CloudExchange::take(const CloudSignal& signal, const std::string& pair, const std::string& peer,
                         const std::shared_ptr<CloudSignalStore>& store) {
    auto& m = model_;
    // Also ends the listener: a model never answers two offers at once.
    stopListening();
    record_ = CloudRecord{store, pair, signal.id};
    // acceptRegisteredOffer does nothing unless the phase is idle, so a model left over from a
    // finished exchange is reset first.
    if (m.phase.get() == Phase::ended) {
        m.generation = Uuid::random();
        m.pushExchange().cancelIncoming();
        m.resetExchangeState();
        m.setPhase(Phase::idle);
    }
    // sendAnswer settles the account only while it is still in this state, so it has to be set
    // before the answer starts.
    incomingAccount_ = IncomingCloudAccount::checking;
    std::weak_ptr<SessionModel> weak = m.weak_from_this();
    // The closure holds copies because the parameters are references, and a weak pointer so that
    // it does not keep the model alive.
    answer(signal.expiresAt, false,
           [weak, signal, pair, peer, store] { return answerTaken(weak, signal, pair, peer, store); });
}

Task<void> CloudExchange::answerTaken(std::weak_ptr<SessionModel> weak, CloudSignal signal, std::string pair,
                                      std::string peer, std::shared_ptr<CloudSignalStore> store) {
    DebugLogStore::log("icloud.offer.received session=" + signal.id.string());
    auto accepting = SessionModel::acceptRegisteredOffer(weak, signal.offer, signal.id, peer);
    auto rejection = co_await std::move(accepting);
    // No rejection does not yet mean success: other failures come back empty too. sendAnswer tells
    // them apart by the phase and the outbound signal, and throws if no answer was prepared.
    if (!rejection) {
        auto sending = sendAnswer(weak, signal.id, pair, store);
        co_await std::move(sending);
        co_return;
    }
    co_await checkCancellation();
    co_await store->storeAnswer(rejection->token, signal.id, pair);
    auto self = weak.lock();
    if (!self) co_return;
    // The record keeps the rejection for the offering device.
    self->cloudExchange().end(false);
    // take stopped the listener, so listening has to be considered again once the refusal is
    // written and the exchange has ended.
    self->cloudExchange().refreshListening();
}

// Verifies the offer and prepares the answer on this model. A rejection is returned for the caller
// to deliver; success, a model that is not ready, cancellation and other errors all return
// nothing, the last after abortExchange.
Task<std::optional<pairing::ProtocolRejection>> SessionModel::acceptRegisteredOffer(
    std::weak_ptr<SessionModel> weak, std::string offer, std::optional<Uuid> expectedOffer,
    std::optional<std::string> fingerprint) {
    auto self = weak.lock();
    if (!self || self->role != Role::mac || self->phase.get() != Phase::idle || !self->identity ||
        self->registeredFingerprints().empty())
        co_return std::nullopt;
    // Taken before the first suspension. If it cannot be locked again after a failure, that
    // failure is dropped and nothing is written to the model.
    const auto owner = exchangeOwner(self);
    auto identity = self->identity;
    std::exception_ptr failure;
    try {
        std::optional<std::string> stunURL;
        if (self->exchange.useSTUN.get()) {
            stunURL = protocol::checkedSTUNURL(self->exchange.stunAddress.get());
            // A STUN address that does not pass the check fails the exchange; it does not go on
            // without STUN.
            if (!stunURL) throw SettingsError();
        }
        // The token must match the id of the record it came in and the expected peer, where these
        // are given.
        const auto verified = identity->verifyOffer(trimmed(offer), expectedOffer, fingerprint);
        self.reset();
        auto preparing = prepareAnswer(weak, verified.sdp, verified.id, identity, stunURL, std::nullopt, std::nullopt);
        co_await std::move(preparing);
        co_return std::nullopt;
    } catch (...) {
        failure = std::current_exception();
    }
    self.reset();
    const bool cancelled = co_await isCancelled();
    if (cancelled || !owner.relock(self)) co_return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const pairing::ProtocolRejection& rejection) {
        const std::string description = rejection.errorDescription();
        self->exchange.error.set(description);
        self->exchange.incomingProtocolIssue.set(ProtocolIssue{rejection.fingerprint, description});
        // The signed token is also left as the outbound signal, besides being returned.
        self->exchange.outbound.set(rejection.token);
        self->setPhase(Phase::ended);
        co_return rejection;
    } catch (...) {}
    // The phase was idle on entry, so any other value means the preparation had already moved it
    // on and there is something to close. Read before the model is released.
    const bool close = self->phase.get() != Phase::idle;
    self.reset();
    co_await abortExchange(weak, failure, close);
    co_return std::nullopt;
}

// --- concurrent reception --------------------------------------------------------------------------------------

void CloudExchange::receiveConcurrent(const CloudSignal& signal, const std::string& pair, const std::string& peer,
                                      const std::shared_ptr<CloudSignalStore>& store) {
    auto& m = model_;
    if (!m.identity) return;
    // This copy verifies the offer, signs a refusal, and goes on to the new session.
    auto copy = m.identity->sessionCopy(true);
    std::string token;
    try {
        const auto verified = copy->verifyOffer(signal.offer, signal.id, peer);
        auto made = m.makeIncomingRegisteredSession(peer, copy, verified.replacing, true);
        if (made.session) {
            auto session = made.session;
            // A good offer clears only the issue raised by the same peer; one from another peer
            // stays.
            if (m.incomingProtocolIssue().get() && m.incomingProtocolIssue().get()->peer == peer)
                exchangeState_.incomingProtocolIssue.set(std::nullopt);
            // The record and account state belong to the new session's exchange. This one keeps
            // listening.
            auto& cloud = session->cloudExchange();
            cloud.record_ = CloudRecord{store, pair, signal.id};
            cloud.incomingAccount_ = IncomingCloudAccount::checking;
            // The earlier limit wins: a token valid for 30 more seconds in a record that expires
            // in 20 gives 20.
            const Date deadline = std::min(verified.deadline, signal.expiresAt);
            std::weak_ptr<SessionModel> weakSession = session;
            cloud.answer(deadline, false, [weakSession, copy, verified, peer, pair, store] {
                return answerConcurrent(weakSession, copy, verified, peer, pair, store);
            });
            return;
        }
        // The refusal is dereferenced unchecked, so makeIncomingRegisteredSession has to supply
        // one whenever it returns no session.
        token = copy->signRejection(verified.id, verified.deadline, *made.refusal);
    } catch (const pairing::ProtocolRejection& rejection) {
        exchangeState_.incomingProtocolIssue.set(ProtocolIssue{rejection.fingerprint, rejection.errorDescription()});
        token = rejection.token;
    } catch (...) {
        // The offer stays seen; nothing is written for it.
        DebugLogStore::log("icloud.offer.verification-or-rejection-failed");
        return;
    }
    // Runs on its own, so the listener does not wait for the write.
    spawn(writeRejection(m.cloudPreferences(), store, std::move(token), signal.id, pair));
}

// The offer was already verified in receiveConcurrent, so this only prepares and sends. Unlike
// acceptRegisteredOffer, it lets its errors go to the caller.
Task<void> CloudExchange::answerConcurrent(std::weak_ptr<SessionModel> weak,
                                           std::shared_ptr<pairing::PairingIdentity> identity,
                                           pairing::VerifiedOffer offer, std::string peer, std::string pair,
                                           std::shared_ptr<CloudSignalStore> store) {
    DebugLogStore::log("icloud.offer.received session=" + offer.id.string());
    std::optional<std::string> stunURL;
    {
        auto self = weak.lock();
        if (!self) throw CancellationError();
        if (self->usesSTUN()) {
            stunURL = protocol::checkedSTUNURL(self->stunAddress());
            if (!stunURL) throw SettingsError();
        }
    }
    auto preparing = SessionModel::prepareAnswer(weak, offer.sdp, offer.id, identity, stunURL, peer, std::nullopt);
    co_await std::move(preparing);
    // Without a prepared answer this fails, and the exchange with it.
    auto sending = sendAnswer(weak, offer.id, pair, store);
    co_await std::move(sending);
}

Task<void> CloudExchange::writeRejection(std::shared_ptr<UserDefaults> preferences,
                                         std::shared_ptr<CloudSignalStore> store, std::string token, Uuid offer,
                                         std::string pair) {
    // Checked when the task runs: if the route has been turned off by then, nothing is written.
    if (!settings::isEnabled(ConnectionRoute::icloud, *preferences)) co_return;
    try {
        co_await store->storeAnswer(token, offer, pair);
        DebugLogStore::log("icloud.offer.rejection-sent session=" + offer.string());
    } catch (...) {
        // A failed write is only logged. The offer is already noted as seen, so the listener does
        // not refuse it a second time.
        DebugLogStore::log("icloud.offer.rejection-failed session=" + offer.string());
    }
}

// --- the answer write ------------------------------------------------------------------------------------------

Task<void> CloudExchange::sendAnswer(std::weak_ptr<SessionModel> weak, Uuid offer, std::string pair,
                                     std::shared_ptr<CloudSignalStore> store) {
    co_await checkCancellation();
    auto self = weak.lock();
    if (!self) throw CancellationError();
    // This is the proof that an answer was prepared. Otherwise the error recorded on the model is
    // thrown, or a general text if there is none.
    if (self->phase.get() != Phase::connecting || self->outboundSignal().empty())
        throw CloudFailure(self->exchangeError().value_or(localized("exchange.peer.offer.failed")));
    // Read before the check below, since a store with no recorded account has nothing to verify
    // and leads to a different state.
    const bool recorded = store->privateAccount().has_value();
    bool verified = false;
    self.reset();
    if (recorded) {
        try {
            co_await store->verifyAccount();
            verified = true;
        } catch (...) {
            // Not reported: the binding below says what it means.
        }
    }
    co_await checkCancellation();
    self = weak.lock();
    if (!self) throw CancellationError();
    auto& account = self->cloudExchange().incomingAccount_;
    // The model was released during the check, so a state that was changed meanwhile is left as it
    // is.
    if (account == IncomingCloudAccount::checking) {
        if (!recorded) {
            account = IncomingCloudAccount::unrelated;
        } else if (verified) {
            account = IncomingCloudAccount::bound;
            if (const auto peer = self->answeredPeer())
                self->confirmOwnTerminalDevice(*peer);
        } else {
            // The account could not be confirmed (a cloud error as likely as a change): the exchange stays
            // bound, so an account change still revokes it, but the peer is not taken for one of this
            // person's own devices.
            account = IncomingCloudAccount::bound;
        }
    }
    self->cloudExchange().status_.set(localized("connection.progress.sending.response"));
    // Copied, because the model is released before the write.
    const std::string answer = self->outboundSignal();
    self.reset();
    co_await store->storeAnswer(answer, offer, pair);
    DebugLogStore::log("icloud.answer.sent session=" + offer.string());
    co_await checkCancellation();
    self = weak.lock();
    // With the answer already stored, a vanished model is no longer an error; before the write it
    // counts as cancellation.
    if (self) self->cloudExchange().status_.set(localized("connection.progress.establishing"));
}

// Notes a peer as one of this person's own devices. Called from sendAnswer only after the account
// was verified.
void SessionModel::confirmOwnTerminalDevice(const std::string& fingerprint) {
    // An incoming session's model keeps no people of its own while the owner lives.
    if (incomingPeerFingerprint)
        if (auto owner = deviceListOwner.lock()) {
            owner->confirmOwnTerminalDevice(fingerprint);
            return;
        }
    if (role != Role::mac || !identity) return;
    const auto registration = identity->registrationID(fingerprint);
    if (!registration) return;
    auto& confirmed = terminalAccess.confirmedOwnTerminalDevices;
    // The confirmation is tied to the registration, not just the fingerprint. The same id returns
    // without an update; a peer registered again under a new id replaces the old entry and updates
    // the people list.
    if (auto known = confirmed.find(fingerprint); known != confirmed.end() && known->second == *registration) return;
    confirmed[fingerprint] = *registration;
    updateTerminalPeopleForOwnDevice(fingerprint);
}

}  // namespace vexa::session
