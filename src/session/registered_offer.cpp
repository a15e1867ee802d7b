// The host side of a registered connection: a paired peer's signed offer is answered with a signed
// answer, a signed refusal or a version rejection.
#include "base/strings.h"
#include "session/session_model.h"

namespace vexa::session {

using settings::ConnectionRoute;

Task<std::string> SessionModel::receiveRegisteredOffer(std::weak_ptr<SessionModel> weak, std::string offer,
                                                       HotspotICEAddresses addresses, LocalDirectRoute localRoute) {
    const ConnectionRoute switchRoute =
        localRoute == LocalDirectRoute::sameNetwork ? ConnectionRoute::lan : ConnectionRoute::hotspot;
    std::shared_ptr<pairing::PairingIdentity> copy;
    std::shared_ptr<UserDefaults> preferences;
    {
        auto owner = weak.lock();
        if (!owner) throw CancellationError();
        preferences = owner->cloudPreferences_;
        if (!settings::isEnabled(switchRoute, *preferences)) throw CancellationError();
        if (owner->role != Role::mac || !owner->incoming.concurrentRegisteredReception || !owner->identity)
            throw pairing::PairingError(pairing::PairingError::Case::missingPeer);
        copy = owner->identity->sessionCopy(true);
    }
    co_await checkCancellation();

    auto owner = weak.lock();
    if (!owner) throw CancellationError();
    pairing::VerifiedOffer verified;
    try {
        verified = copy->verifyOffer(offer);
    } catch (const pairing::ProtocolRejection& rejection) {
        owner->requirePeerAdmitted(rejection.fingerprint);
        owner->exchange.incomingProtocolIssue.set(ProtocolIssue{rejection.fingerprint, rejection.errorDescription()});
        co_return rejection.token;
    }
    const auto peer = copy->currentPeer();
    if (!peer) throw pairing::PairingError(pairing::PairingError::Case::missingPeer);
    const std::string fingerprint = peer->fingerprint;
    owner->requirePeerAdmitted(fingerprint);

    auto made = owner->makeIncomingRegisteredSession(fingerprint, copy, verified.replacing, false);
    if (made.refusal) co_return copy->signRejection(verified.id, verified.deadline, *made.refusal);
    auto session = made.session;

    std::exception_ptr failure;
    try {
        if (owner->exchange.incomingProtocolIssue.get() &&
            owner->exchange.incomingProtocolIssue.get()->peer == fingerprint)
            owner->exchange.incomingProtocolIssue.set(std::nullopt);
        owner.reset();
        session->exchange.registeredConnectionRoute = switchRoute;
        session->exchange.useSTUN.set(false);
        session->incoming.incomingLocalOfferDigest = computeSignalDigest(offer);
        co_await prepareAnswer(session, verified.sdp, verified.id, copy, std::nullopt, fingerprint, addresses);
        owner = weak.lock();
        const bool cancelled = co_await isCancelled();
        if (cancelled || !owner || !settings::isEnabled(switchRoute, *preferences) ||
            session->phase.get() != Phase::connecting || owner->incomingRegisteredSession(fingerprint) != session)
            throw CancellationError();
        session->startLocalICEDeadline();
        co_return session->exchange.outbound.get();
    } catch (...) {
        failure = std::current_exception();
    }
    if (auto o = weak.lock(); o && o->incomingRegisteredSession(fingerprint) == session) o->endIncomingSession(session);
    std::rethrow_exception(failure);
}

Task<void> SessionModel::prepareAnswer(std::weak_ptr<SessionModel> weak, std::string offerSDP, Uuid offerID,
                                       std::shared_ptr<pairing::PairingIdentity> sessionIdentity,
                                       std::optional<std::string> stunURL, std::optional<std::string> peer,
                                       std::optional<HotspotICEAddresses> addresses) {
    auto self = weak.lock();
    if (!self) throw CancellationError();
    const auto owner = exchangeOwner(self);
    self->exchange.incomingProtocolIssue.set(std::nullopt);
    if (!peer) {
        if (auto current = sessionIdentity->currentPeer()) peer = current->fingerprint;
    }
    self->exchange.peerFingerprint.set(peer);
    self->reloadTerminalPeople();
    self->exchange.offerID = offerID;
    self->exchange.signalingKeys = sessionIdentity->verifiedSignalingKeys();
    self->exchange.answeredPeer = peer;
    self->setIsConnectingToPeer(false);
    self->setPhase(Phase::preparingAnswer);
    self->exchange.error.set(std::nullopt);

    auto transport = self->transport_;
    self.reset();
    const std::string answer = co_await transport->createSessionDescription(offerSDP, stunURL, addresses);

    if (!owner.relock(self) || self->phase.get() != Phase::preparingAnswer) co_return;
    transport->log("connection.signal.answer-prepared session=" + offerID.string());
    const std::string signed_ = sessionIdentity->signAnswer(answer, offerID);
    self->exchange.outbound.set(signed_);
    self->exchange.inbound.set("");
    self->setPhase(Phase::connecting);
}

}  // namespace vexa::session
