// When a Mac listens in its private cloud database for offers of its paired peers, the end of a cloud
// exchange, the reaction to a changed cloud account, and loading the model's own identity.
#include "base/strings.h"
#include "platform/cloud/cloud_database.h"
#include "session/session_model.h"

namespace vexa::session {

using transport::ConnectionRoute;

namespace {
const std::string& waitingForRequestText() {
    static const std::string text = localized("connection.progress.waiting.for.request");
    return text;
}
}  // namespace

bool SessionModel::canListenForCloudSignals() const {
    if (!transport::isEnabled(ConnectionRoute::icloud, *cloudPreferences_)) return false;
    // On Linux the cloud route exists only with a configured cloud database (or a store of its own).
    if (!injectedCloudStore_ && !cloud::isCloudDatabaseConfigured(*cloudPreferences_)) return false;
    if (!automaticCloudListeningEnabled || identityError.get()) return false;
    if (pushBusy.get() || registrationBusy.get() || cloudBusy.get()) return false;
    if (personalPairing.get() || personalDiscoveryBusy.get()) return false;
    return phase.get() == Phase::idle || phase.get() == Phase::ended;
}

void SessionModel::refreshCloudListening() {
    if (!canListenForCloudSignals()) return;
    if (ownFingerprint->empty()) return;
    const auto peers = registeredFingerprints();
    if (peers == listeningPeers) return;
    stopCloudListening();
    if (peers.empty()) return;
    listeningPeers = peers;
    cloudStatus.set(waitingForRequestText());
    cloudListening.set(true);
    cloudListener = startCloudListener(peers);
}

void SessionModel::stopCloudListening() {
    if (!cloudListener) return;
    cloudListener.cancel();
    cloudListener = {};
    listeningPeers.clear();
    cloudListening.set(false);
    if (!cloudBusy.get()) cloudStatus.set(std::nullopt);
}

std::optional<std::string> SessionModel::cloudStatusText() const {
    if (!cloudListening.get()) return std::nullopt;
    if (cloudStatus.get() == waitingForRequestText()) return std::nullopt;
    return cloudStatus.get();
}

TaskHandle SessionModel::startCloudListener(std::set<std::string> peers) {
    return cloudListenerStarter_(weak_from_this(), std::move(peers));
}

void SessionModel::endCloudExchange(bool deleteRecord) {
    cloudExchange.cancel();
    cloudExchange = {};
    cloudDeadline.cancel();
    cloudDeadline = {};
    cloudBusy.set(false);
    cloudStatus.set(std::nullopt);
    if (!cloudRecord) return;
    if (deleteRecord) spawn(deleteCloudRecord(*cloudRecord));
    cloudRecord.reset();
}

Task<void> SessionModel::deleteCloudRecord(CloudRecord record) {
    try {
        co_await record.store->clearSignal(record.id, record.pair);
    } catch (...) {
        // A record left behind expires by itself.
    }
}

void SessionModel::handleCloudAccountChange() {
    stopCloudListening();
    lastSeenCloudOffers.clear();
    endPersonalPairing();
    auto revoke = [](SessionModel& m) {
        if (m.incomingCloudAccount == IncomingCloudAccount::checking ||
            m.incomingCloudAccount == IncomingCloudAccount::bound) {
            if (m.registeredScreenDisplayID.get()) m.resetRegisteredScreenState();
            m.incomingCloudAccount = IncomingCloudAccount::revoked;
            m.files().announcePermission();
            m.browser().announcePermission();
        }
        m.confirmedOwnTerminalDevices.clear();
        m.reloadTerminalPeople();
    };
    revoke(*this);
    for (const auto& session : std::vector(incomingRegisteredSessions.get()))
        if (session) revoke(*session);
    refreshCloudListening();
}

void SessionModel::refreshIdentity() {
    if (phase.get() != Phase::idle) return;
    stopCloudListening();
    std::shared_ptr<pairing::PairingIdentity> loaded;
    std::exception_ptr failure;
    try {
        loaded = identityProvider_();
        if (!loaded) throw pairing::PairingError(pairing::PairingError::Case::missingPeer);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        identity.reset();
        ownCode.set("");
        ownFingerprint.set("");
        peerFingerprint.set(std::nullopt);
        reloadTerminalPeople();
        identityError.set(describeError(failure).text);
    } else {
        identity = loaded;
        ownCode.set(identity->publicKeyText());
        ownFingerprint.set(identity->fingerprint());
        const auto registered = registeredFingerprints();
        if (outgoingPeerFingerprint) {
            peerFingerprint.set(registered.contains(*outgoingPeerFingerprint) ? outgoingPeerFingerprint : std::nullopt);
        } else if (incomingPeerFingerprint) {
            peerFingerprint.set(registered.contains(*incomingPeerFingerprint) ? incomingPeerFingerprint : std::nullopt);
        } else {
            selectCurrentPeer();
        }
        reloadTerminalPeople();
        identityError.set(std::nullopt);
        // The paired-device list of earlier releases is migrated with the people and permissions work.
    }
    refreshCloudListening();
}

void SessionModel::selectCurrentPeer() {
    auto peer = identity ? identity->currentPeer() : std::nullopt;
    peerFingerprint.set(peer ? std::optional<std::string>(peer->fingerprint) : std::nullopt);
}

}  // namespace vexa::session
