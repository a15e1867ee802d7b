// The offering side of a registered connection: preparing the signed offer, its expiry, and taking the
// peer's signed answer, whichever route brought it.
#include "base/debug_log.h"
#include "base/strings.h"
#include "protocol/text_rules.h"
#include "session/session_model.h"

namespace vexa::session {

using namespace std::chrono_literals;
using protocol::VEXAProtocolVersion;
using settings::ConnectionRoute;
using Stage = ConnectionProgress::Stage;
using Failure = signaling::PushProgressStage::Failure;
using Plain = signaling::PushProgressStage::Plain;

namespace {

// Compares against six ASCII characters directly, so the result doesn't depend on the locale and a
// negative char, such as a byte of UTF-8 text, is simply no match; std::isspace has no defined
// result for one.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Narrows the view from both ends and copies only what is left. Space inside the text stays, and
// text made only of space gives an empty string.
std::string trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return std::string(text);
}

protocol::SessionID sessionID(const Uuid& id) { return id.bytes(); }

}  // namespace

// Static and given a weak pointer: the strong reference is dropped before the long waits, so a
// running preparation doesn't keep the session alive. It starts only from idle, with an identity
// and a chosen peer, and otherwise returns without setting an error.
Task<void> SessionModel::prepareOffer(std::weak_ptr<SessionModel> weak, std::optional<HotspotICEAddresses> addresses) {
    auto self = weak.lock();
    if (!self) co_return;
    if (self->phase.get() != Phase::idle || !self->identity || !self->exchange.peerFingerprint.get()) co_return;
    // Taken before the first wait, so that locking it later tells whether this same exchange is
    // still the session's current one.
    const auto owner = exchangeOwner(self);

    std::optional<std::string> stunURL;
    // With hotspot addresses given, the STUN setting is not even read, so an invalid address can't
    // stop a direct connection.
    if (!addresses && self->exchange.useSTUN.get()) {
        stunURL = protocol::checkedSTUNURL(self->exchange.stunAddress.get());
        if (!stunURL) {
            const bool cancelled = co_await isCancelled();
            if (!cancelled) {
                // No phase has been set yet on this path, so a refused address normally passes
                // false here and the session stays idle with only an error to show.
                const bool close = self->phase.get() != Phase::idle;
                self.reset();
                auto noSettings = std::make_exception_ptr(SettingsError());
                co_await abortExchange(weak, std::move(noSettings), close);
            }
            co_return;
        }
    }

    // Published only once the address has passed, so a refusal never shows the session as
    // connecting.
    self->setIsConnectingToPeer(true);
    self->setPhase(Phase::preparingOffer);
    self->advanceConnectionStage(Stage::gathering);
    self->exchange.error.set(std::nullopt);

    // Local copies, because self is released before the page is asked for its description and both
    // objects are needed after that.
    auto transport = self->transport_;
    auto identity = self->identity;
    self.reset();
    std::string description;
    // Carries the exception out of the handler: co_await is not allowed inside a catch block, and
    // ending the exchange has to be awaited.
    std::exception_ptr failure;
    try {
        description = co_await transport->createSessionDescription(std::nullopt, stunURL, addresses);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        self = owner.lock();
        const bool cancelled = co_await isCancelled();
        if (self && !cancelled) {
            const bool close = self->phase.get() != Phase::idle;
            self.reset();
            co_await abortExchange(weak, failure, close);
        }
        co_return;
    }
    self = owner.lock();
    // The session may have gone, or been cancelled or reset, while the page worked; a description
    // that comes too late is dropped without an error.
    if (!self || self->phase.get() != Phase::preparingOffer) co_return;

    try {
        const auto replacing = self->exchange.replacingConnectionID;
        // Loaded after the wait rather than before it, so a peer unpaired in the meantime is
        // noticed here and ends the exchange with missingPeer instead of getting an offer.
        const auto registry = identity->loadRegistry();
        std::optional<pairing::Peer> peer;
        for (const auto& candidate : pairing::PairingIdentity::validPeers(registry.registrations)) {
            if (candidate.fingerprint == self->exchange.peerFingerprint.get()) {
                peer = candidate;
                break;
            }
        }
        if (!peer) throw pairing::PairingError(pairing::PairingError::Case::missingPeer);
        const Uuid id = Uuid::random();
        const Date issued = identity->now();
        const auto versions = identity->supportedProtocolVersions();
        std::optional<protocol::SessionID> replaced;
        if (replacing) replaced = sessionID(*replacing);
        protocol::RegisteredSignalDescription signal;
        signal.kind = protocol::RegisteredSignalDescription::Kind::offer;
        signal.id = sessionID(id);
        signal.issuedAt = secondsSinceReferenceDate(issued);
        signal.sdp = VEXAProtocolVersion::insertReplacesAttribute(description, versions, replaced);
        const std::string text = identity->sign(signal, *peer);
        // Counted from the same instant that is signed into the offer, not from a second reading
        // of the clock: issued at second 1000, the offer runs out at second 1300.
        const Date deadline = issued + std::chrono::seconds(300);
        // Stored before the signed text goes into outbound, so whoever sees the text can rely on
        // the pending offer being there.
        identity->setPending(pairing::PendingOffer{id, deadline, *peer, versions});

        self->exchange.offerID = id;
        transport->log("connection.signal.offer-prepared session=" + id.string());
        self->exchange.outbound.set(text);
        // While the cloud exchange is busy no deadline is set, and so the condition below starts
        // no expiry either.
        self->exchange.manualOfferDeadline.set(self->cloudExchange().busy().get() ? std::nullopt
                                                                                  : std::optional<Date>(deadline));
        self->setPhase(Phase::awaitingAnswer);
        if (self->exchange.manualOfferDeadline.get() &&
            (self->role == Role::phone || self->exchange.registeredConnectionRoute == ConnectionRoute::apns))
            self->scheduleOfferExpiry(*self->exchange.manualOfferDeadline.get());
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached only through the catch above, since the successful path has already returned.
    const bool cancelled = co_await isCancelled();
    if (!cancelled) {
        const bool close = self->phase.get() != Phase::idle;
        self.reset();
        co_await abortExchange(weak, failure, close);
    }
}

// Cancels the earlier wait before replacing it, so a session has one running expiry at a time.
void SessionModel::scheduleOfferExpiry(Date deadline) {
    exchange.manualOfferExpiry.cancel();
    exchange.manualOfferExpiry = spawn(runOfferExpiry(weak_from_this(), deadline));
}

// Reads the clock again after each sleep, so waking early only leads to another sleep: with the
// deadline at 300 and a wake at 299 it sleeps one second more, and at exactly 300 it goes on. Only
// the clock is held while sleeping, not the session.
Task<void> SessionModel::runOfferExpiry(std::weak_ptr<SessionModel> weak, Date deadline) {
    for (;;) {
        auto self = weak.lock();
        if (!self) co_return;
        auto clock = self->clock_;
        self.reset();
        const Date now = clock->now();
        if (!(deadline > now)) break;
        try {
            co_await sleepFor(*clock, std::chrono::duration_cast<Duration>(deadline - now));
        } catch (const CancellationError&) {
            co_return;
        }
    }
    const bool cancelled = co_await isCancelled();
    auto self = weak.lock();
    // The deadline identifies the offer. If a newer one with another deadline is waiting by now,
    // this expiry leaves it alone.
    if (!self || cancelled || self->phase.get() != Phase::awaitingAnswer ||
        self->exchange.manualOfferDeadline.get() != deadline)
        co_return;
    // Read before the close and used again after it, so the message fits the route the offer had
    // when it ran out.
    const bool push = self->exchange.registeredConnectionRoute == ConnectionRoute::apns;
    if (push) {
        self->push_->advanceAttempt(signaling::PushProgressStage::failed(Failure::answerTimeout));
        DebugLogStore::log("push.answer.wait-expired");
    }
    // Emptied without cancel(), unlike in clearManualOfferDeadline: the handle stands for the very
    // task that is running here.
    self->exchange.manualOfferExpiry = {};
    self->exchange.manualOfferDeadline.set(std::nullopt);
    self->setPhase(Phase::resetting);
    self.reset();
    auto closing = closeTransportAndReset(weak);
    self = co_await std::move(closing);
    if (!self) co_return;
    if (push) {
        const std::string text = localized("connection.mac.response.timeout");
        self->exchange.error.set(text);
        self->push_->setStatus(text);
    } else {
        self->exchange.error.set(localized("exchange.offer.expired"));
    }
    self->setPhase(Phase::ended);
}

void SessionModel::clearManualOfferDeadline() {
    exchange.manualOfferExpiry.cancel();
    exchange.manualOfferExpiry = {};
    exchange.manualOfferDeadline.set(std::nullopt);
}

// True when the answer was accepted, and also for a refusal that came by push; any other outcome
// gives false. Verification and acceptance share one try block, so a transport failure after a
// good answer is sorted by the same code as a bad signature.
Task<bool> SessionModel::handlePushAnswerNotification(std::weak_ptr<SessionModel> weak, std::string answer,
                                                      ConnectionRoute source) {
    auto self = weak.lock();
    if (!self || self->phase.get() != Phase::awaitingAnswer || !self->identity || !self->exchange.offerID)
        co_return false;
    const Uuid offer = *self->exchange.offerID;
    const auto owner = exchangeOwner(self);
    auto identity = self->identity;
    const bool push = source == ConnectionRoute::apns;

    std::exception_ptr failure;
    try {
        auto sdp = identity->verifyAnswer(trimmed(answer), offer, !self->outgoingPeerFingerprint);
        if (push) {
            self->push_->advanceAttempt(Plain::pushAnswerReceived);
            DebugLogStore::log("push.answer.notification-received");
        }
        if (source != ConnectionRoute::icloud) self->push_->logAnswerVerified();
        self.reset();
        co_await acceptVerifiedAnswer(owner, std::move(sdp), identity);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }

    self = weak.lock();
    if (!self) co_return false;
    const bool cancelled = co_await isCancelled();
    // An exchange that was cancelled or replaced during the wait must not have its error or status
    // written into the session that follows it.
    const bool current = owner.isCurrent() && !cancelled;
    enum class Kind { refusal, version, other } kind = Kind::other;
    std::optional<pairing::ConnectionRejectionReason> reason;
    std::string status;
    try {
        std::rethrow_exception(failure);
    } catch (const pairing::ConnectionRejection& rejection) {
        kind = Kind::refusal;
        reason = rejection.reason();
        status = rejection.errorDescription();
    } catch (const VEXAProtocolVersion::Failure& versionFailure) {
        kind = Kind::version;
        status = localized(std::string(versionFailure.key()));
    } catch (...) {}

    if (kind == Kind::other) {
        // A push answer that does not verify leaves the offer waiting for the right one or its expiry.
        if (push && self->phase.get() == Phase::awaitingAnswer) {
            DebugLogStore::log("push.answer.notification-ignored");
            co_return false;
        }
        if (!current) co_return false;
        // Still awaitingAnswer means that verification failed and the connection need not be
        // closed. If acceptance had already moved the phase to connecting, the connection is
        // closed as well.
        const bool close = self->phase.get() != Phase::awaitingAnswer;
        self.reset();
        co_await abortExchange(weak, failure, close);
        co_return false;
    }
    if (!current) co_return false;
    if (reason) self->exchange.connectionRejectionReason.set(reason);
    if (push) {
        const auto stage = kind == Kind::refusal ? Failure::activeSession : Failure::protocolVersion;
        self->push_->advanceAttempt(signaling::PushProgressStage::failed(stage));
        self->push_->setStatus(status);
    }
    self->push_->setAwaitingBilateralAnswer(false);
    self.reset();
    co_await abortExchange(weak, failure, true);
    // A refusal by push is the answer that was awaited.
    co_return push&& kind == Kind::refusal;
}

// Throws CancellationError if the session is gone at the start. If the exchange stops being
// current during the transport's wait, it returns normally, so the caller still reports the answer
// as taken.
Task<void> SessionModel::acceptVerifiedAnswer(ExchangeOwner owner, std::string answerSDP,
                                              std::shared_ptr<pairing::PairingIdentity> sessionIdentity) {
    auto self = owner.weak().lock();
    if (!self) throw CancellationError();
    // Without a peer fixed beforehand, the session takes over the one the identity holds after
    // verifying the answer.
    if (!self->outgoingPeerFingerprint) {
        auto peer = sessionIdentity->currentPeer();
        self->exchange.peerFingerprint.set(peer ? std::optional<std::string>(peer->fingerprint) : std::nullopt);
        self->reloadTerminalPeople();
    }
    self->exchange.signalingKeys = sessionIdentity->verifiedSignalingKeys();
    // Stops the expiry before the transport's wait, so the deadline can't end a connection that is
    // already being made.
    self->clearManualOfferDeadline();
    self->advanceConnectionStage(Stage::receivedAnswer);
    self->setPhase(Phase::connecting);
    self->exchange.error.set(std::nullopt);
    auto transport = self->transport_;
    self.reset();
    co_await transport->acceptAnswer(std::move(answerSDP));
    if (!owner.relock(self)) co_return;
    self->advanceConnectionStage(Stage::connecting);
    self->exchange.inbound.set("");
}

}  // namespace vexa::session
