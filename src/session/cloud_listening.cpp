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
    if (!injectedCloudStore_ && !platform::cloud::isCloudDatabaseConfigured(*cloudPreferences_)) return false;
    if (!cloud.automaticCloudListeningEnabled || identityError.get()) return false;
    if (push.pushBusy.get() || registration.registrationBusy.get() || cloud.cloudBusy.get()) return false;
    if (personal.personalPairing.get() || personal.personalDiscoveryBusy.get()) return false;
    return phase.get() == Phase::idle || phase.get() == Phase::ended;
}

void SessionModel::refreshCloudListening() {
    if (!canListenForCloudSignals()) return;
    if (ownFingerprint->empty()) return;
    const auto peers = registeredFingerprints();
    if (peers == cloud.listeningPeers) return;
    stopCloudListening();
    if (peers.empty()) return;
    cloud.listeningPeers = peers;
    cloud.cloudStatus.set(waitingForRequestText());
    cloud.cloudListening.set(true);
    cloud.cloudListener = startCloudListener(peers);
}

void SessionModel::stopCloudListening() {
    if (!cloud.cloudListener) return;
    cloud.cloudListener.cancel();
    cloud.cloudListener = {};
    cloud.listeningPeers.clear();
    cloud.cloudListening.set(false);
    if (!cloud.cloudBusy.get()) cloud.cloudStatus.set(std::nullopt);
}

std::optional<std::string> SessionModel::cloudStatusText() const {
    if (!cloud.cloudListening.get()) return std::nullopt;
    if (cloud.cloudStatus.get() == waitingForRequestText()) return std::nullopt;
    return cloud.cloudStatus.get();
}

TaskHandle SessionModel::startCloudListener(std::set<std::string> peers) {
    if (cloudListenerStarter_) return cloudListenerStarter_(weak_from_this(), std::move(peers));
    // The peers in ascending order of their fingerprints, each with the record it offers into.
    std::vector<std::pair<std::string, std::string>> watched;
    for (const auto& peer : peers) watched.emplace_back(peer, peer + "-" + ownFingerprint.get());
    return spawn(runCloudListener(weak_from_this(), cloudStore(), std::move(watched)));
}

void SessionModel::endCloudExchange(bool deleteRecord) {
    auto record = cloud.reset();
    if (record && deleteRecord) spawn(deleteCloudRecord(*record));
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
    cloud.lastSeenCloudOffers.clear();
    endPersonalPairing();
    auto revoke = [](SessionModel& m) {
        if (m.cloud.incomingCloudAccount == IncomingCloudAccount::checking ||
            m.cloud.incomingCloudAccount == IncomingCloudAccount::bound) {
            if (m.screen.registeredScreenDisplayID.get()) m.resetRegisteredScreenState();
            m.cloud.incomingCloudAccount = IncomingCloudAccount::revoked;
            m.announceFeaturePermissions();
        }
        m.terminal.confirmedOwnTerminalDevices.clear();
        m.reloadTerminalPeople();
    };
    revoke(*this);
    for (const auto& session : std::vector(incoming.incomingRegisteredSessions.get()))
        if (session) revoke(*session);
    refreshCloudListening();
}

void SessionModel::refreshIdentity() {
    if (phase.get() != Phase::idle) return;
    stopCloudListening();
    identityLoad_.cancel();
    identityLoad_ = spawn(loadIdentity(weak_from_this(), identityLoader_()));
    if (identityLoad_.isRunning()) identityLoading.set(true);
}

Task<void> SessionModel::loadIdentity(std::weak_ptr<SessionModel> weak,
                                      Task<std::shared_ptr<pairing::PairingIdentity>> loading) {
    std::shared_ptr<pairing::PairingIdentity> loaded;
    std::exception_ptr failure;
    try {
        loaded = co_await std::move(loading);
        if (!loaded) throw pairing::PairingError(pairing::PairingError::Case::missingPeer);
    } catch (const CancellationError&) {
        throw;  // a newer load replaced this one, or the model went away
    } catch (...) {
        failure = std::current_exception();
    }
    auto self = weak.lock();
    if (!self) co_return;
    self->identityLoading.set(false);
    self->applyIdentity(std::move(loaded), failure);
}

void SessionModel::applyIdentity(std::shared_ptr<pairing::PairingIdentity> loaded, std::exception_ptr failure) {
    if (failure) {
        identity.reset();
        ownCode.set("");
        ownFingerprint.set("");
        exchange.peerFingerprint.set(std::nullopt);
        reloadTerminalPeople();
        identityError.set(describeError(failure).text);
    } else {
        identity = loaded;
        ownCode.set(identity->publicKeyText());
        ownFingerprint.set(identity->fingerprint());
        const auto registered = registeredFingerprints();
        if (outgoingPeerFingerprint) {
            exchange.peerFingerprint.set(registered.contains(*outgoingPeerFingerprint) ? outgoingPeerFingerprint
                                                                                       : std::nullopt);
        } else if (incomingPeerFingerprint) {
            exchange.peerFingerprint.set(registered.contains(*incomingPeerFingerprint) ? incomingPeerFingerprint
                                                                                       : std::nullopt);
        } else {
            selectCurrentPeer();
        }
        reloadTerminalPeople();
        migrateDeviceList(*identity);
        identityError.set(std::nullopt);
    }
    refreshCloudListening();
}

void SessionModel::selectCurrentPeer() {
    auto peer = identity ? identity->currentPeer() : std::nullopt;
    exchange.peerFingerprint.set(peer ? std::optional<std::string>(peer->fingerprint) : std::nullopt);
    reloadTerminalPeople();
}

}  // namespace vexa::session
