// The cloud exchange's life beside its model: when a Mac listens in its private cloud database for offers
// of its paired peers, the end of a cloud exchange and the reaction to a changed cloud account; and
// loading the model's own identity.
#include "base/strings.h"
#include "platform/cloud/cloud_database.h"
#include "session/session_model.h"

namespace vexa::session {

using settings::ConnectionRoute;

namespace {
// The text is localized once, on first use. refreshListening publishes this string and statusText
// compares against it, so both must take it from here to stay equal.
const std::string& waitingForRequestText() {
    static const std::string text = localized("connection.progress.waiting.for.request");
    return text;
}
}  // namespace

// Changes of the listening, busy and status properties all go out through the one `signal`. The
// subscriptions are stored in the caller's list and hold `signal` by reference, so it must outlive
// them. An empty `starter` leaves startListener to run the real listener.
CloudExchange::CloudExchange(SessionModel& model, ExchangeState& exchange, ListenerStarter starter,
                             ChangeSignal& signal, std::vector<Subscription>& announcements)
    : model_(model), exchangeState_(exchange), starter_(std::move(starter)) {
    for (auto* property : {&listening_, &busy_})
        announcements.push_back(property->observe([&signal](const bool&) { signal.emit(); }));
    announcements.push_back(status_.observe([&signal](const auto&) { signal.emit(); }));
}

CloudExchange::~CloudExchange() {
    listener_.cancel();
    exchange_.cancel();
    deadline_.cancel();
}

// The raw pointer leads into the model, so it is valid only while the shared pointer beside it is
// held. Once the model is gone, both are null.
std::pair<std::shared_ptr<SessionModel>, CloudExchange*> CloudExchange::lock(const std::weak_ptr<SessionModel>& weak) {
    auto model = weak.lock();
    CloudExchange* exchange = model ? &model->cloudExchange() : nullptr;
    return {std::move(model), exchange};
}

void CloudExchange::observeAccountChanges(std::weak_ptr<SessionModel> weak) {
    // The callback holds the model weakly, so watching the account does not keep the model alive.
    accountChanges_ = platform::cloud::observeCloudAccountChanges(model_.cloudPreferences(), [weak] {
        if (auto self = weak.lock()) self->cloudExchange().handleAccountChange();
    });
}

// Listening gives way to any other exchange, to pairing and to a busy personal directory. An ended
// session counts like an idle one, so a Mac can listen again after a connection is over.
bool CloudExchange::canListen() const {
    const auto& m = model_;
    if (!settings::isEnabled(ConnectionRoute::icloud, *m.cloudPreferences())) return false;
    // On Linux the cloud route exists only with a configured cloud database (or a store of its own).
    if (!m.injectedCloudStore() && !platform::cloud::isCloudDatabaseConfigured(*m.cloudPreferences())) return false;
    if (!automaticListening_ || m.identityError.get()) return false;
    if (m.pushExchange().busy().get() || m.registrationExchange().busy().get() || busy_.get()) return false;
    if (m.personalDirectory().pairing().get() || m.personalDirectory().busy().get()) return false;
    return m.phase.get() == Phase::idle || m.phase.get() == Phase::ended;
}

// Does nothing when listening is not allowed: a listener already running is left alone, and
// followListening is the call that also stops it. A running listener is replaced only when the
// peers differ. With {A} watched and B newly registered, {A, B} differs from {A}, so the old
// listener is cancelled and one for both starts.
void CloudExchange::refreshListening() {
    if (!canListen()) return;
    if (model_.ownFingerprint->empty()) return;
    const auto peers = model_.registeredFingerprints();
    if (peers == listeningPeers_) return;
    stopListening();
    if (peers.empty()) return;
    listeningPeers_ = peers;
    // Set before `listening_`: whoever hears that change already finds the standing text, which
    // statusText hides, and not a status left from earlier.
    status_.set(waitingForRequestText());
    listening_.set(true);
    listener_ = startListener(peers);
}

void CloudExchange::stopListening() {
    if (!listener_) return;
    listener_.cancel();
    listener_ = {};
    // An empty set lets refreshListening start again for the very same peers; otherwise its
    // comparison would return early.
    listeningPeers_.clear();
    listening_.set(false);
    // During an exchange the status belongs to that exchange, and reset clears it.
    if (!busy_.get()) status_.set(std::nullopt);
}

void CloudExchange::followListening() {
    if (canListen()) refreshListening();
    else stopListening();
}

// Only news is reported. The plain wait for a request gives no text, and neither does a status set
// while nothing listens.
std::optional<std::string> CloudExchange::statusText() const {
    if (!listening_.get()) return std::nullopt;
    if (status_.get() == waitingForRequestText()) return std::nullopt;
    return status_.get();
}

TaskHandle CloudExchange::startListener(std::set<std::string> peers) {
    // An injected starter replaces the whole listener and gets the bare fingerprints, without
    // record names.
    if (starter_) return starter_(model_.weak_from_this(), std::move(peers));
    // The peers in ascending order of their fingerprints, each with the record it offers into.
    std::vector<std::pair<std::string, std::string>> watched;
    // The record name is the offering peer's fingerprint, a hyphen and this device's own: peer
    // "aa" and own "bb" give "aa-bb". The own fingerprint must not be empty here, which
    // refreshListening checks first.
    for (const auto& peer : peers) watched.emplace_back(peer, peer + "-" + model_.ownFingerprint.get());
    return spawn(runListener(model_.weak_from_this(), store(), std::move(watched)));
}

// Stops the exchange and its deadline and hands the record to the caller, who decides whether to
// delete it. `record_` is left empty, so a second call returns none and no record is deleted
// twice.
std::optional<CloudRecord> CloudExchange::reset() {
    exchange_.cancel();
    exchange_ = {};
    deadline_.cancel();
    deadline_ = {};
    busy_.set(false);
    status_.set(std::nullopt);
    return std::exchange(record_, std::nullopt);
}

void CloudExchange::end(bool deleteRecord) {
    auto record = reset();
    if (record && deleteRecord) spawn(CloudExchange::deleteRecord(*record));
}

// The record is taken by value, so the coroutine has its own copy after `end` has returned.
Task<void> CloudExchange::deleteRecord(CloudRecord record) {
    try {
        co_await record.store->clearSignal(record.id, record.pair);
    } catch (...) {
        // A record left behind expires by itself.
    }
}

// Stopping first also forgets the watched peers, so the refresh at the end starts a new listener
// even when the peers are unchanged.
void CloudExchange::handleAccountChange() {
    stopListening();
    lastSeenOffers_.clear();
    model_.personalDirectory().end();
    auto revoke = [](SessionModel& m) {
        auto& cloud = m.cloudExchange();
        // Only an account being checked or already bound can be revoked; the other states stay as
        // they are.
        if (cloud.incomingAccount_ == IncomingCloudAccount::checking ||
            cloud.incomingAccount_ == IncomingCloudAccount::bound) {
            if (m.sharesScreen(true)) m.dropSharedScreen();
            // Set before the announcement, so a feature that asks incomingAccountRevoked when it
            // hears of the change gets the new answer.
            cloud.incomingAccount_ = IncomingCloudAccount::revoked;
            m.announceFeaturePermissions();
        }
        // Done whatever the account's state was.
        m.terminalAccess.confirmedOwnTerminalDevices.clear();
        m.reloadTerminalPeople();
    };
    revoke(model_);
    // Iterates over a copy, which keeps the sessions alive and the loop valid if revoking one
    // changes the published list.
    for (const auto& session : std::vector(model_.incomingRegisteredSessions().get()))
        if (session) revoke(*session);
    refreshListening();
}

void SessionModel::refreshIdentity() {
    // The identity is not exchanged once a session has left idle.
    if (phase.get() != Phase::idle) return;
    cloudExchange_->stopListening();
    identityLoad_.cancel();
    identityLoad_ = spawn(loadIdentity(weak_from_this(), identityLoader_()));
    // A load that finishes inside spawn has already cleared the flag; setting it regardless would
    // leave it true for good.
    if (identityLoad_.isRunning()) identityLoading.set(true);
}

Task<void> SessionModel::loadIdentity(std::weak_ptr<SessionModel> weak,
                                      Task<std::shared_ptr<pairing::PairingIdentity>> loading) {
    std::shared_ptr<pairing::PairingIdentity> loaded;
    std::exception_ptr failure;
    try {
        loaded = co_await std::move(loading);
        // A loader that returns no identity is treated as a failure, so applyIdentity gets either
        // an identity or an error.
        if (!loaded) throw pairing::PairingError(pairing::PairingError::Case::missingPeer);
    } catch (const CancellationError&) {
        // Rethrowing skips the code below, so a cancelled load neither clears the loading flag nor
        // overwrites the identity.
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
        // Without an identity nothing reloads them: the people of the one before would stay.
        clearTerminalPeople();
        identityError.set(describeError(failure).text);
    } else {
        identity = loaded;
        ownCode.set(identity->publicKeyText());
        ownFingerprint.set(identity->fingerprint());
        const auto registered = registeredFingerprints();
        // A session bound to a peer shows that peer only while it is registered, and the outgoing
        // binding goes before the incoming one. Only an unbound session follows the identity's
        // current peer.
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
    // The error must be settled before this call because canListen reads it: after a failure
    // nothing starts, after a success listening may resume.
    cloudExchange_->refreshListening();
}

void SessionModel::selectCurrentPeer() {
    auto peer = identity ? identity->currentPeer() : std::nullopt;
    exchange.peerFingerprint.set(peer ? std::optional<std::string>(peer->fingerprint) : std::nullopt);
    reloadTerminalPeople();
}

}  // namespace vexa::session
