// Readiness for an exchange, the local-route deadline, and the concurrent incoming sessions that a Mac
// keeps, one per connecting peer, with the permission gate that every peer-facing service asks.
#include <algorithm>

#include "base/strings.h"
#include "session/session_model.h"
#include "session/terminal_sharing.h"

namespace vexa::session {

using namespace std::chrono_literals;
using settings::ConnectionRoute;

// The idle phase alone is not enough, because registration, push, cloud and pairing work each
// carry a busy state of their own that can be set while the phase is idle.
bool SessionModel::isReadyForExchange() const {
    return phase.get() == Phase::idle && !registration_->busy().get() && !push_->busy().get() &&
           !cloudExchange_->busy().get() && !personal_->pairing().get() && !personal_->busy().get();
}

void SessionModel::removeIncomingRegisteredSession(const std::shared_ptr<SessionModel>& session) {
    // The observation goes first and unconditionally, so a change already posted for this session
    // finds itself unobserved and is ignored. The published list is modified only if it holds the
    // session, which makes a repeated removal harmless.
    incoming.incomingRegisteredObservations.erase(session.get());
    const auto& list = incoming.incomingRegisteredSessions.get();
    if (std::find(list.begin(), list.end(), session) == list.end()) return;
    incoming.incomingRegisteredSessions.modify([&](auto& sessions) { std::erase(sessions, session); });
}

namespace {

// An incoming session's local terminals are its owner's: those hooks go to the owner's, read when called.
class OwnerTerminalHooks final : public SessionHooks {
public:
    // The owner holds its incoming sessions, which hold these hooks, so a strong pointer back
    // would keep them all alive. Once the owner is gone the calls do nothing, and a request for a
    // tab yields none.
    explicit OwnerTerminalHooks(std::weak_ptr<SessionModel> owner) : owner_(std::move(owner)) {}
    void prepareLocalTerminal() override {
        if (auto o = owner_.lock()) o->hooks().prepareLocalTerminal();
    }
    std::optional<Uuid> createLocalTerminal() override {
        auto o = owner_.lock();
        return o ? o->hooks().createLocalTerminal() : std::nullopt;
    }
    void closeLocalTerminal(const Uuid& tab) override {
        if (auto o = owner_.lock()) o->hooks().closeLocalTerminal(tab);
    }

private:
    std::weak_ptr<SessionModel> owner_;
};

bool answers(const SessionModel& m, std::string_view signal) {
    const auto& exchange = m.pushExchange().incomingExchange().get();
    // An exchange recorded under an earlier generation no longer counts as being answered, even if
    // its signal matches.
    if (!exchange || exchange->generation != m.generation) return false;
    if (m.registeredConnectionRoute() != ConnectionRoute::apns || m.isConnectingToPeer().get()) return false;
    const Phase p = m.phase.get();
    if (p != Phase::preparingAnswer && p != Phase::connecting && p != Phase::connected) return false;
    // The size limit comes before the digest, so an oversized signal is rejected without being
    // hashed.
    if (signal.size() > maximumPushSignalBytes) return false;
    return exchange->signalDigest == computeSignalDigest(signal);
}
}  // namespace

bool SessionModel::isAnsweringPushOffer(std::string_view signal) const { return answers(*this, signal); }

std::shared_ptr<SessionModel> SessionModel::incomingSessionAnsweringPushOffer(std::string_view signal) const {
    for (const auto& session : incoming.incomingRegisteredSessions.get())
        if (session && answers(*session, signal)) return session;
    return nullptr;
}

void SessionModel::startLocalICEDeadline() {
    exchange.localICEDeadline.cancel();
    exchange.localICEDeadline = spawn(runLocalICEDeadline(weak_from_this()));
}

Task<void> SessionModel::runLocalICEDeadline(std::weak_ptr<SessionModel> weak) {
    // Only the clock is held while sleeping, so the deadline does not keep the session alive for
    // its eight seconds. The session is locked again afterwards, and the task ends quietly if it
    // has gone.
    std::shared_ptr<Clock> clock;
    if (auto self = weak.lock()) clock = self->clock_;
    if (!clock) co_return;
    try {
        co_await sleepFor(*clock, 8s);
    } catch (const CancellationError&) {
        co_return;
    }
    auto self = weak.lock();
    if (!self) co_return;
    // The deadline applies to the two direct routes and only while still connecting. A session
    // that connected after five seconds, or moved to another route, is left alone at eight.
    const bool direct = self->exchange.registeredConnectionRoute == ConnectionRoute::hotspot ||
                        self->exchange.registeredConnectionRoute == ConnectionRoute::lan;
    if (!direct || self->phase.get() != Phase::connecting) co_return;
    self->exchange.localICEDeadline = {};
    // The strong pointer is released before the abort is awaited, which works from the weak one.
    self.reset();
    auto timedOut = std::make_exception_ptr(CloudFailure(localized("transport.exchange.timeout")));
    co_await abortExchange(weak, std::move(timedOut), true);
}

std::shared_ptr<SessionModel> SessionModel::incomingRegisteredSession(const std::string& fingerprint) const {
    // Ended sessions are passed over, so one not yet removed from the list does not count as the
    // peer's current session.
    for (const auto& session : incoming.incomingRegisteredSessions.get())
        if (session && session->incomingPeerFingerprint == fingerprint && session->phase.get() != Phase::ended)
            return session;
    return nullptr;
}

std::shared_ptr<SessionModel> SessionModel::incomingSessionForOffer(const std::string& signal) const {
    const Bytes digest = computeSignalDigest(signal);
    for (const auto& session : incoming.incomingRegisteredSessions.get())
        if (session && session->incoming.incomingLocalOfferDigest == digest) return session;
    return nullptr;
}

// Gives the peer only while every condition holds at the time of the call. Because revocation and
// registration are read afresh, a peer whose account is revoked or whose pairing is removed stops
// being authenticated even though its session is still connected.
std::optional<std::string> SessionModel::authenticatedTerminalPeer() const {
    if (isGuestTerminal || role != Role::mac) return std::nullopt;
    if (phase.get() != Phase::connected) return std::nullopt;
    if (exchange.isConnectingToPeer.get()) return std::nullopt;
    if (cloudExchange_->incomingAccount() == IncomingCloudAccount::revoked) return std::nullopt;
    const auto& peer = exchange.answeredPeer;
    if (!peer) return std::nullopt;
    if (!registeredFingerprints().contains(*peer)) return std::nullopt;
    return peer;
}

void SessionModel::requirePeerAdmitted(const std::string& fingerprint) {
    // Admission is a normal return and refusal is the exception. A listed device passes whatever
    // its routes; for an unlisted one, only an outgoing route without an incoming one is refused.
    if (listedTerminalDeviceIDs().contains(fingerprint)) return;
    // A peer this Mac only ever pushed to, and which never gave a route back, did not pair with it to be
    // answered.
    if (!pushRouteStore_->route(fingerprint, signaling::RouteDirection::outgoing)) return;
    if (pushRouteStore_->route(fingerprint, signaling::RouteDirection::incoming)) return;
    throw pairing::PairingError(pairing::PairingError::Case::missingPeer);
}

SessionModel::IncomingSessionResult SessionModel::makeIncomingRegisteredSession(
    const std::string& fingerprint, std::shared_ptr<pairing::PairingIdentity> sessionIdentity,
    std::optional<Uuid> replacing, bool relayed) {
    // Clears out ended sessions, then decides whether the peer's existing session may be replaced,
    // and only then builds the new one. The ended ones are collected first because removal changes
    // the list being walked.
    std::vector<std::shared_ptr<SessionModel>> ended;
    for (const auto& session : incoming.incomingRegisteredSessions.get())
        if (session && session->phase.get() == Phase::ended) ended.push_back(session);
    for (const auto& session : ended) removeIncomingRegisteredSession(session);

    if (auto existing = incomingRegisteredSession(fingerprint)) {
        const Phase p = existing->phase.get();
        // A connected session gives way only to an offer that names its own offer id as the one
        // replaced: if it holds offer A, replacing A is accepted, while replacing B or nothing is
        // rejected as already connected.
        const bool reconnects = p == Phase::connected && replacing && replacing == existing->exchange.offerID;
        // A relayed offer may take over from a direct attempt that is still being answered or
        // connected, provided both replace the same earlier connection, or neither replaces any.
        const bool supersedesDirect = relayed &&
                                      (existing->exchange.registeredConnectionRoute == ConnectionRoute::hotspot ||
                                       existing->exchange.registeredConnectionRoute == ConnectionRoute::lan) &&
                                      existing->exchange.replacingConnectionID == replacing &&
                                      (p == Phase::preparingAnswer || p == Phase::connecting);
        if (!reconnects && !supersedesDirect) return {nullptr, pairing::ConnectionRejectionReason::alreadyConnected};
        endIncomingSession(existing);
    }

    Configuration configuration;
    configuration.role = Role::mac;
    configuration.identityProvider = [sessionIdentity] { return sessionIdentity; };
    configuration.cloudStore = injectedCloudStore_;
    configuration.cloudPollInterval = cloudPollInterval_;
    configuration.cloudPreferences = cloudPreferences_;
    configuration.terminalProfiles = terminalProfiles_;
    configuration.incomingPeerFingerprint = fingerprint;
    configuration.pushRouteStore = pushRouteStore_;
    configuration.gateway = gateway_;
    configuration.sendPushAnswer = push_->sendAnswer();
    configuration.makeTransport = makeTransport_;
    configuration.clock = clock_;
    configuration.hooks = std::make_shared<OwnerTerminalHooks>(weak_from_this());
    configuration.features = featureFactories_;
    configuration.onlineDisplay = onlineDisplay_;
    configuration.cloudListener = cloudExchange_->starter_;
    auto session = create(std::move(configuration));

    session->deviceListOwner = weak_from_this();
    session->exchange.replacingConnectionID = replacing;
    session->pushExchange().adoptRegistration(*push_);
    session->pushExchange().shareProgress(*push_);
    session->adoptSTUNSettings(*this);

    std::weak_ptr<SessionModel> owner = weak_from_this();
    // The session shares the owner's local tabs and workspace capacity; the owner keeps their callbacks.
    if (const auto* own = TerminalSharing::of(*this))
        if (auto* sharing = TerminalSharing::of(*session))
            sharing->setLocalTerminals(own->localTerminals(), own->workspaceHasCapacity());

    incoming.incomingRegisteredSessions.modify([&](auto& sessions) { sessions.push_back(session); });
    // Both ends are held weakly, since the owner stores this subscription and a strong capture
    // could keep the session alive after its removal from the list.
    std::weak_ptr<SessionModel> weakSession = session;
    incoming.incomingRegisteredObservations[session.get()] = session->objectWillChange().connect([owner, weakSession] {
        // Delivered on the main queue, after the change has been made.
        MainLoop::post([owner, weakSession] { incomingSessionChanged(owner, weakSession); });
    });
    return {session, std::nullopt};
}

void SessionModel::incomingSessionChanged(const std::weak_ptr<SessionModel>& weakOwner,
                                          const std::weak_ptr<SessionModel>& weakSession) {
    auto owner = weakOwner.lock();
    auto session = weakSession.lock();
    if (!owner || !session) return;
    // Only a session the owner still observes is its concern.
    if (!owner->incoming.incomingRegisteredObservations.contains(session.get())) return;
    const Phase p = session->phase.get();
    // Idle alone does not remove a session: it stays while its cloud or push exchange is busy, as
    // it may be about to leave that phase.
    if (p == Phase::ended ||
        (p == Phase::idle && !session->cloudExchange().busy().get() && !session->pushExchange().busy().get())) {
        owner->removeIncomingRegisteredSession(session);
        return;
    }
    owner->objectWillChange().emit();
}

void SessionModel::endIncomingSession(const std::shared_ptr<SessionModel>& session) {
    // Marked ended before anything is torn down, so lookups by fingerprint already skip it and the
    // peer's replacement can be made.
    session->setPhase(Phase::ended);
    session->dropSharedScreen();
    session->resetTerminalState();
    removeIncomingRegisteredSession(session);
    cancelAndDisconnect(session);
}

Task<void> SessionModel::endPeerSessions(std::weak_ptr<SessionModel> weak, std::string fingerprint) {
    auto owner = weak.lock();
    if (!owner) co_return;
    if (auto session = owner->incomingRegisteredSession(fingerprint)) {
        // The owner is released before the await, so a slow disconnect does not keep it alive, and
        // is locked again only to remove the session.
        owner.reset();
        if (session->cancelExchange()) co_await disconnect(session);
        if (auto o = weak.lock()) o->removeIncomingRegisteredSession(session);
        co_return;
    }
    // With no incoming session for the peer, the owner's own exchange is cancelled, but only if it
    // involves that peer.
    if (!owner->involvesPeer(fingerprint)) co_return;
    const bool cancelled = owner->cancelExchange();
    owner.reset();
    if (cancelled) co_await disconnect(weak);
}

void SessionModel::abandonUndeliveredAnswer(const std::string& offer) {
    const Bytes digest = computeSignalDigest(offer);
    for (const auto& session : incoming.incomingRegisteredSessions.get()) {
        if (!session || session->incoming.incomingLocalOfferDigest != digest) continue;
        const Phase p = session->phase.get();
        // The copy is needed because `session` refers into the list, from which ending it erases
        // the element. The return below also keeps the loop from going on over the changed list.
        if (p == Phase::preparingAnswer || p == Phase::connecting) endIncomingSession(std::shared_ptr(session));
        return;
    }
}

bool SessionModel::involvesPeer(const std::string& fingerprint) const {
    if (isGuestTerminal) return false;
    if (phase.get() == Phase::resetting) return false;
    if (const auto& record = cloudExchange_->record(); cloudExchange_->busy().get() && record) {
        const std::string& own = ownFingerprint.get();
        // The pair is matched in both orders: with own fingerprint B and peer A, "A-B" and "B-A"
        // both count. While the cloud exchange is busy with a record, this decides alone and the
        // peer fingerprint is not consulted.
        return record->pair == fingerprint + "-" + own || record->pair == own + "-" + fingerprint;
    }
    if (!cloudExchange_->busy().get() && (phase.get() == Phase::idle || phase.get() == Phase::ended)) return false;
    return exchange.peerFingerprint.get() == fingerprint;
}

}  // namespace vexa::session
