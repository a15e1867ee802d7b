// The paired devices of the Mac's own model: listing them, adding one the personal directory paired,
// the one-time migration to listed devices, and unpairing with everything kept for the device.
#include <algorithm>

#include "base/notification_center.h"
#include "base/strings.h"
#include "notifications/terminal_person.h"
#include "session/session_model.h"

namespace vexa::session {

namespace {

// Keeps the set of paired peers in step with everything else the model stores about them. The
// registry inside `identity` is the source: listing reads it, adding writes to it, and a removal
// takes the peer out of it first, then clears routes, preferences and people. Adding and removing
// both stop listening before the selection moves and refresh it last, so it follows the changed
// registry. `unpairDevice` wraps the removal in a coroutine that then ends the sessions with that
// peer, the incoming one first.
CloudFailure identityUnavailable() { return CloudFailure(localized("pairing.key.load.failed")); }

}  // namespace

std::vector<std::string> SessionModel::pairedPeers() const {
    if (!identity) {
        if (identityError.get()) throw CloudFailure(identityError.get());
        throw identityUnavailable();
    }
    std::vector<std::string> peers;
    for (const auto& [fingerprint, id] : identity->registrationIDsByFingerprint()) peers.push_back(fingerprint);
    std::sort(peers.begin(), peers.end());
    return peers;
}

void SessionModel::addPairedPeer(const std::string& keyText, const std::optional<Uuid>& pairingRevision) {
    if (!identity) throw identityUnavailable();
    // Registration comes first because it can throw, for example for this device's own key;
    // listening, the selection and the typed code are then still untouched.
    identity->registerPeer(keyText, pairingRevision);
    cloudExchange_->stopListening();
    selectCurrentPeer();
    exchange.pairingInput.set("");
    exchange.error.set(std::nullopt);
    cloudExchange_->refreshListening();
}

std::string SessionModel::deviceListMigrationKey(const pairing::PairingIdentity& identity) const {
    // The fingerprint is part of the key, so a Mac that gets a new identity migrates again.
    return keyPrefix(role) + ".deviceListMigrated." + identity.fingerprint();
}

void SessionModel::migrateDeviceList(const pairing::PairingIdentity& loaded) {
    if (role != Role::mac || outgoingPeerFingerprint || incomingPeerFingerprint) return;
    const std::string key = deviceListMigrationKey(loaded);
    if (cloudPreferences_->boolean(key) == true) return;
    const notifications::TerminalPeopleStore store(loaded);
    notifications::PairedRegistrations paired;
    notifications::TerminalPeople people;
    try {
        paired = loaded.registrationIDsByFingerprint();
        people = store.loadStored(paired, {});
    } catch (...) {
        return;  // tried again at the next identity refresh
    }
    // Stays true only when the route reads and the store update succeed; otherwise the marker
    // stays unset and a later call repeats the work.
    bool complete = true;
    std::set<std::string> ids;
    for (const auto& person : people) {
        for (const auto& device : person.devices) {
            if (device.isListed == true) continue;
            try {
                if (pushRouteStore_->route(device.id, signaling::RouteDirection::incoming)) ids.insert(device.id);
            } catch (...) {
                // One failed read does not end the loop, so devices whose routes can be read are
                // still listed in this run.
                complete = false;
            }
        }
    }
    if (!ids.empty() && notifications::needsListing(people, ids)) {
        try {
            store.updateStored(
                paired, {}, [&ids](notifications::TerminalPeople& stored) { notifications::markListed(stored, ids); });
            reloadTerminalPeople();
        } catch (...) {
            complete = false;
        }
    }
    if (complete) cloudPreferences_->set(key, true);
}

// --- unpairing ---------------------------------------------------------------------------------------------

void SessionModel::removePairing(const std::string& fingerprint, bool personal) {
    if (!identity) throw identityUnavailable();
    // If this throws, none of the clean-up below runs and `unpairDevice` turns the exception into
    // its message.
    identity->forgetPeerData(fingerprint, personal);
    cloudExchange_->stopListening();
    personal_->revoke(fingerprint);
    try {
        pushRouteStore_->removeRoutes(fingerprint);
    } catch (...) {
        // A route left behind names an unpaired device: every lookup refuses it.
    }
    registration_->abandonPending();
    cloudPreferences_->remove(keyPrefix(role) + ".deviceName." + fingerprint);
    cloudExchange_->forgetPair(fingerprint + "-" + ownFingerprint.get());
    terminalAccess.confirmedOwnTerminalDevices.erase(fingerprint);
    // A stored update that fails publishes its error and clears the people, as every people update does.
    removeTerminalDevice(fingerprint);
    identity->defaults()->notifications().post(std::string(kBrowserPermissionChanged), nullptr, fingerprint);
    // The selection moves if the removed peer was selected or no exchange is running; during an
    // exchange with another peer it stays, and observers are only told of the change.
    if (exchange.peerFingerprint.get() == fingerprint || phase.get() == Phase::idle || phase.get() == Phase::ended)
        selectCurrentPeer();
    else objectWillChange_.emit();
    if (personal) {
        // The next pass publishes this device's entry with the new revocation.
        personal_->republish();
    }
    cloudExchange_->refreshListening();
}

Task<std::optional<std::string>> SessionModel::unpairDevice(std::weak_ptr<SessionModel> weak, std::string fingerprint,
                                                            bool personal) {
    std::optional<std::string> message;
    bool wasActive = false;
    std::weak_ptr<SessionModel> incomingSession;
    {
        // The strong reference lives only in this block, so the coroutine does not keep the model
        // alive across the awaits below.
        auto self = weak.lock();
        if (!self) co_return std::nullopt;
        if (self->outgoingPeerFingerprint) co_return localized("pairing.peer.required");
        // Asked before the removal, which may move the selection to another peer.
        wasActive = self->involvesPeer(fingerprint);
        try {
            self->removePairing(fingerprint, personal);
        } catch (...) {
            message = describeError(std::current_exception()).text;
        }
        incomingSession = self->incomingRegisteredSession(fingerprint);
    }
    if (auto session = incomingSession.lock()) {
        const bool cancelled = session->cancelExchange();
        session.reset();
        if (cancelled) {
            auto closing = disconnect(incomingSession);
            co_await std::move(closing);
        }
        auto self = weak.lock();
        // Both are locked again because either may have gone during the await.
        if (auto ended = incomingSession.lock(); self && ended) self->removeIncomingRegisteredSession(ended);
    }
    if (wasActive) {
        auto self = weak.lock();
        if (self && self->cancelExchange()) {
            self.reset();
            auto closing = disconnect(weak);
            co_await std::move(closing);
        }
    }
    if (auto self = weak.lock(); self && message) self->exchange.error.set(message);
    co_return message;
}

}  // namespace vexa::session
