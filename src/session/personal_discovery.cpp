// Personal discovery: keeps this device's entry in the roster of the user's private cloud database,
// mirrors the other entries into `personalDevices`, applies the revocations other devices publish and
// retires legacy shares. One poll task runs the passes; it holds the model weakly.
#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/debug_log.h"
#include "base/strings.h"
#include "pairing/errors.h"
#include "platform/cloud/cloud_database.h"
#include "protocol/protocol_version.h"
#include "session/personal_directory.h"
#include "session/session_model.h"

namespace vexa::session {

using namespace std::chrono_literals;
using settings::ConnectionRoute;

namespace {

// Wait before the next pass, chosen by how the last one ended: 15 s without route, store, name or
// fingerprint, 20 s after an error, 2 s while an exchange is held, 8 s otherwise. The roster is
// read less often than passes run: with idle passes at 8, 16, 24 and 32 s after a read, only the
// last is past the 30 s interval and reads again.
constexpr Duration kUnconfiguredDelay = 15s;
constexpr Duration kFailureDelay = 20s;
constexpr Duration kExchangeDelay = 2s;
constexpr Duration kIdleDelay = 8s;
constexpr Duration kRosterReadInterval = 30s;
constexpr Duration kRetirementRetry = 60s;

// The locale's collation with numeric ordering, case ignored: "Mac 2" before "Mac 10".
class NameCollator {
public:
    NameCollator() {
        UErrorCode status = U_ZERO_ERROR;
        // The C and POSIX locales collate by code point; people's names want the root order.
        std::string locale = uloc_getDefault();
        if (locale == "en_US_POSIX" || locale == "c" || locale.starts_with("c_")) locale.clear();
        collator_ = ucol_open(locale.c_str(), &status);
        // Without a collator, compare() falls back to byte order, so the list still gets sorted.
        if (U_FAILURE(status)) {
            collator_ = nullptr;
            return;
        }
        // Digit runs compare by value, so 2 sorts before 10. Secondary strength drops case but
        // keeps accents, so "Mac 2" and "mac 2" compare equal and the caller has to break the tie.
        ucol_setAttribute(collator_, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
        ucol_setStrength(collator_, UCOL_SECONDARY);
    }
    ~NameCollator() {
        if (collator_) ucol_close(collator_);
    }
    NameCollator(const NameCollator&) = delete;
    NameCollator& operator=(const NameCollator&) = delete;
    int compare(const std::string& a, const std::string& b) const {
        if (!collator_) return a.compare(b);
        UErrorCode status = U_ZERO_ERROR;
        const auto result =
            ucol_strcollUTF8(collator_, a.data(), std::int32_t(a.size()), b.data(), std::int32_t(b.size()), &status);
        if (U_FAILURE(status)) return a.compare(b);
        return result;
    }

private:
    UCollator* collator_ = nullptr;
};

// Equal names are ordered by id, so two devices called the same keep their places from pass to
// pass whatever order the roster arrives in. One collator serves the whole sort.
std::vector<PersonalDevice> sortedByName(std::vector<PersonalDevice> devices) {
    const NameCollator collator;
    std::stable_sort(devices.begin(), devices.end(), [&](const PersonalDevice& a, const PersonalDevice& b) {
        const int order = collator.compare(a.name, b.name);
        return order != 0 ? order < 0 : a.id < b.id;
    });
    return devices;
}

// A configured poll interval replaces every delay a pass can return, the failure delay included.
Duration delayOr(const PersonalDiscoveryState& d, Duration fallback) { return d.pollInterval.value_or(fallback); }

// Runs the first pass at once, then sleeps for as long as that pass asked. The loop has no exit
// condition of its own: it ends when the model is gone, or when cancellation is thrown out of the
// pass or the sleep.
Task<void> runPoll(std::weak_ptr<SessionModel> weak) {
    for (;;) {
        const Duration delay = co_await PersonalDirectory::runPass(weak);
        auto self = weak.lock();
        if (!self) co_return;
        auto clock = self->clock();
        // The clock is taken out first and the model released before sleeping; otherwise the
        // waiting poll would keep the model alive.
        self.reset();
        co_await sleepFor(*clock, delay);
    }
}

// Holds the discovery state weakly, but the store and clock strongly, so the call can finish even
// if discovery drops its store meanwhile.
Task<void> retireShares(std::weak_ptr<PersonalDiscoveryState> weak,
                        std::shared_ptr<directory::PersonalDeviceDirectoryStore> store, std::shared_ptr<Clock> clock) {
    bool retired = false;
    std::exception_ptr failure;
    try {
        retired = co_await store->retireLegacyShares();
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancelled attempt must not touch the state: end() may already have cleared the retirement
    // fields for the next store, and a late result would overwrite them.
    co_await checkCancellation();
    if (failure) DebugLogStore::log("icloud.share.retirement.unavailable");
    auto state = weak.lock();
    if (!state) co_return;
    // A call that returns false without an error counts as unfinished too, so it is repeated after
    // 60 s just like a failed one.
    if (retired && !failure) state->sharesRetired = true;
    else state->nextRetirementAttempt = clock->continuousNow() + kRetirementRetry;
    state->shareRetirement = {};
}

}  // namespace

// Starts no work; the first refresh() does. The observers capture `signal` by reference, so it has
// to outlive the subscriptions handed to `announcements`.
PersonalDirectory::PersonalDirectory(SessionModel& model, directory::PersonalDeviceDirectoryFactory factory,
                                     std::optional<Duration> pollInterval, ChangeSignal& signal,
                                     std::vector<Subscription>& announcements)
    : model_(model) {
    discovery().factory = std::move(factory);
    discovery().pollInterval = pollInterval;
    auto& s = state_;
    auto emit = [&signal](const auto&) { signal.emit(); };
    announcements.push_back(s.personalPairing.observe(emit));
    announcements.push_back(s.personalDiscoveryBusy.observe(emit));
    announcements.push_back(s.personalDiscoveryName.observe(emit));
    announcements.push_back(s.personalDevices.observe(emit));
    announcements.push_back(s.personalDeviceStatus.observe(emit));
}

// Lets the static coroutines reach the state through a model they have just locked, instead of
// keeping a `this` across an await.
PersonalDirectory::State& PersonalDirectory::stateOf(SessionModel& model) { return model.personalDirectory().state_; }

// The user's setting alone is not enough: there must also be an injected store or a configured
// database.
bool PersonalDirectory::routeOn() const {
    const auto& preferences = *model_.cloudPreferences();
    if (!settings::isEnabled(ConnectionRoute::icloud, preferences)) return false;
    return model_.injectedCloudStore() || platform::cloud::isCloudDatabaseConfigured(preferences);
}

void PersonalDirectory::setBusy(bool busy) {
    if (state_.personalDiscoveryBusy.get() == busy) return;
    state_.personalDiscoveryBusy.set(busy);
    model_.cloudExchange().followListening();
}

// Observers get each new list, but listening is re-evaluated only when the set of ids differs:
// going from A, B to B, A with A renamed changes nothing there. The list is stored before
// followListening() runs.
void PersonalDirectory::setDevices(std::vector<PersonalDevice> devices) {
    std::set<std::string> before, after;
    for (const auto& device : state_.personalDevices.get()) before.insert(device.id);
    for (const auto& device : devices) after.insert(device.id);
    state_.personalDevices.set(std::move(devices));
    // A rename changes nothing that listening depends on.
    if (before != after) model_.cloudExchange().followListening();
}

void PersonalDirectory::refresh(const std::string& displayName) {
    state_.personalDiscoveryStopped = false;
    state_.personalDiscoveryName.setIfChanged(displayName);
    auto& d = discovery();
    // Only a new name makes a publish due. Refreshing with the same name leaves `published` set,
    // so the pass started below just reads.
    if (!d.deviceName || *d.deviceName != displayName) d.published = false;
    d.deviceName = displayName;
    d.isActive = true;
    // Name and activity are recorded even with the route off, because applyRoute() calls back here
    // with that name once the route is on.
    if (!routeOn()) return;
    if (!d.store && d.factory) d.store = d.factory();
    d.lastRosterRead.reset();
    schedulePoll();
}

// Pauses rather than resets: store, name, `published` and the device list stay, so a later
// refresh() with the same name carries on with a plain read.
void PersonalDirectory::stop() {
    state_.personalDiscoveryStopped = true;
    auto& d = discovery();
    d.shareRetirement.cancel();
    d.shareRetirement = {};
    d.isActive = false;
    d.poll.cancel();
    d.poll = {};
}

// Cancelling the old poll first keeps it to one at a time. The new one runs its first pass without
// waiting, so calling this also brings the next pass forward.
void PersonalDirectory::schedulePoll() {
    auto& d = discovery();
    d.poll.cancel();
    if (routeOn() && d.isActive && !d.action.isRunning() && d.store) d.poll = spawn(runPoll(model_.weak_from_this()));
}

void PersonalDirectory::markRosterStale() {
    discovery().lastRosterRead.reset();
    schedulePoll();
}

// `published` has to be false before the new poll starts, since its first pass chooses between
// publishing and reading by that flag.
void PersonalDirectory::republish() {
    discovery().published = false;
    markRosterStale();
}

// Called on every pass with the route on, so the checks here limit the attempts: none while one
// runs, none after success, and after a failure at 100 s none before 160 s. It runs as its own
// task, so the pass neither waits for it nor reports its errors.
void PersonalDirectory::scheduleShareRetirement() {
    auto& d = discovery();
    if (!d.store || d.shareRetirement.isRunning() || d.sharesRetired) return;
    const auto& clock = model_.clock();
    if (d.nextRetirementAttempt && clock->continuousNow() < *d.nextRetirementAttempt) return;
    std::weak_ptr<PersonalDiscoveryState> state = state_.discovery;
    d.shareRetirement = spawn(retireShares(state, d.store, clock));
}

void PersonalDirectory::applyRoute() {
    auto& d = discovery();
    if (routeOn()) {
        // With a store already present nothing restarts; only discovery that was active while the
        // route was off is resumed.
        if (d.isActive && !d.store && d.deviceName) refresh(*d.deviceName);
        return;
    }
    d.poll.cancel();
    d.poll = {};
    d.shareRetirement.cancel();
    d.shareRetirement = {};
    d.action.cancel();
    d.action = {};
    d.actionPeer.reset();
    // The id has to be saved before clearExchange() drops the exchange.
    if (d.exchange) d.dismissedExchangeID = d.exchange->id;
    clearExchange();
    d.store.reset();
    d.published = false;
    d.lastRosterRead.reset();
    setDevices({});
    setBusy(false);
    state_.personalDeviceStatus.set(std::nullopt);
}

// Unlike applyRoute(), this also forgets the retirement outcome and the dismissed exchange. If
// discovery is still active, the refresh at the end makes a new store and publishes there, since
// `published` was cleared.
void PersonalDirectory::end() {
    auto& d = discovery();
    d.shareRetirement.cancel();
    d.shareRetirement = {};
    d.nextRetirementAttempt.reset();
    d.sharesRetired = false;
    d.poll.cancel();
    d.action.cancel();
    d.action = {};
    d.actionPeer.reset();
    d.dismissedExchangeID.reset();
    d.store.reset();
    d.published = false;
    clearExchange();
    state_.personalPairing.set(std::nullopt);
    setDevices({});
    state_.personalDeviceStatus.set(std::nullopt);
    setBusy(false);
    if (d.isActive && d.deviceName) refresh(*d.deviceName);
}

// One pass: publish or read the roster if due, merge it, look at the inbox, and return the wait
// before the next. The model is released before each store call and locked again afterwards, so
// `directory` and `d` must not be used past the first await; `discovery` and `store` are. Errors
// become the status text, while cancellation and a vanished model are thrown to end the poll.
Task<Duration> PersonalDirectory::runPass(std::weak_ptr<SessionModel> weak) {
    auto self = weak.lock();
    if (!self) throw CancellationError();
    auto& directory = self->personalDirectory();
    auto& d = directory.discovery();
    if (!directory.routeOn()) co_return delayOr(d, kUnconfiguredDelay);
    directory.scheduleShareRetirement();
    if (!d.store || !d.deviceName || self->ownFingerprint->empty()) co_return delayOr(d, kUnconfiguredDelay);

    const auto discovery = directory.state_.discovery;  // outlives the model only as long as this pass
    // A strong copy, because the route or account may change during the call and reset `d.store`.
    const auto store = d.store;
    std::exception_ptr failure;
    try {
        std::optional<std::vector<PersonalDevice>> roster;
        // An unpublished entry goes out whatever the age of the last read, and publish() returns
        // the roster, which saves a separate read. Otherwise a read is due if none has happened,
        // if a fixed interval is set, or after more than 30 s. If neither applies, `roster` stays
        // empty and the list is left alone.
        if (!d.published) {
            if (!self->identity) throw pairing::PairingError(pairing::PairingError::Case::missingPeer);
            const auto registry = self->identity->loadRegistry();
            PersonalDevice entry{
                self->ownFingerprint.get(),
                *d.deviceName,
                self->role == Role::mac ? directory::PersonalDeviceKind::mac : directory::PersonalDeviceKind::phone,
                std::nullopt,
                protocol::VEXAProtocolVersion::supported(),
                std::nullopt};
            if (!registry.personalRevocations.empty()) entry.revokedPairings = registry.personalRevocations;
            std::optional<platform::crypto::Ed25519PrivateKey> signingKey = self->identity->signing();
            self.reset();
            roster = co_await store->publish(std::move(entry), std::move(signingKey));
        } else if (!d.lastRosterRead || d.pollInterval ||
                   self->clock()->continuousNow() - *d.lastRosterRead > kRosterReadInterval) {
            self.reset();
            roster = co_await store->devices();
        }
        if (roster) {
            // If the pass was cancelled during the call, `published` may have been cleared for
            // another store; setting it now would suppress that store's publish.
            co_await checkCancellation();
            self = weak.lock();
            if (!self) throw CancellationError();
            // Published until the name or the revocations change: an own entry that a person removed
            // in the directory settings stays removed.
            discovery->published = true;
            discovery->lastRosterRead = self->clock()->continuousNow();
            self.reset();
            co_await mergeRoster(weak, std::move(*roster));
            co_await checkCancellation();
            // Only a pass that reached the directory clears what an earlier one showed.
            self = weak.lock();
            if (!self) throw CancellationError();
            // While an exchange is held the status is left as it is.
            if (!discovery->exchange) stateOf(*self).personalDeviceStatus.set(std::nullopt);
        }
        self = weak.lock();
        if (!self) throw CancellationError();
        // Runs even on passes that read no roster. A mac looks on each pass, other roles only
        // while they hold an exchange.
        if (self->personalDirectory().canRunPairing() && (discovery->exchange || self->role == Role::mac)) {
            self.reset();
            co_await checkInbox(weak);
            co_await checkCancellation();
        }
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        // Kept for later because a catch block cannot contain co_await, and the cancellation check
        // must come before the error is shown.
        failure = std::current_exception();
    }
    co_await checkCancellation();
    self = weak.lock();
    if (!self) throw CancellationError();
    if (failure) {
        stateOf(*self).personalDeviceStatus.set(describeError(failure).text);
        co_return delayOr(*discovery, kFailureDelay);
    }
    co_return delayOr(*discovery, discovery->exchange ? kExchangeDelay : kIdleDelay);
}

// Replaces the list first, then applies revocations, then names and confirms the devices that are
// still paired. The last step has to follow the unpairing, or a device that was just revoked could
// be confirmed.
Task<void> PersonalDirectory::mergeRoster(std::weak_ptr<SessionModel> weak, std::vector<PersonalDevice> roster) {
    auto self = weak.lock();
    if (!self) co_return;
    const std::string own = self->ownFingerprint.get();
    std::vector<PersonalDevice> others;
    for (auto& device : roster)
        if (device.id != own) others.push_back(std::move(device));
    self->personalDirectory().setDevices(sortedByName(std::move(others)));

    // Only an entry signed by the key this device paired with may unpair it or count as an own device:
    // whoever can write the database could forge any other.
    std::map<std::string, std::string> pairedKeys;  // fingerprint -> key text
    if (self->identity)
        for (const auto& peer : pairing::PairingIdentity::validPeers(self->identity->registrySnapshot().registrations))
            pairedKeys[peer.fingerprint] = directory::records::kKeyTextPrefix + base64Encode(peer.registration.keys);
    // An entry's id is only a claim, so the signature is checked against the key stored at pairing
    // under that id. An id without a pairing fails. It uses only local data and so works while the
    // model is released.
    auto verified = [&](const PersonalDevice& device) {
        const auto key = pairedKeys.find(device.id);
        return key != pairedKeys.end() && directory::hasValidSignature(device, key->second);
    };

    // A copy, since the list can be replaced while an unpairing is awaited.
    const auto listed = stateOf(*self).personalDevices.get();
    for (const auto& device : listed) {
        co_await checkCancellation();
        self = weak.lock();
        if (!self) co_return;
        if (!device.revokedPairings || !self->identity) continue;
        const auto revoked = device.revokedPairings->find(own);
        if (revoked == device.revokedPairings->end()) continue;
        // A revocation names one pairing revision. After pairing again under a new revision, an
        // old revocation still in the roster no longer matches and is skipped.
        if (!self->identity->matchesPairingRevision(revoked->second, device.id)) continue;
        if (!verified(device)) continue;
        self.reset();
        (void)co_await SessionModel::unpairDevice(weak, device.id, false);
    }

    self = weak.lock();
    if (!self) co_return;
    const auto registered = self->registeredFingerprints();
    for (const auto& device : stateOf(*self).personalDevices.get()) {
        if (!registered.contains(device.id) || !verified(device)) continue;
        std::string name = device.name;
        // For the peer of the current signaling keys, the display name it gave takes precedence
        // over its roster name.
        const auto& keys = self->signalingKeys();
        if (keys && keys->peer.fingerprint == device.id && self->peerDisplayName().get())
            name = *self->peerDisplayName().get();
        if (auto clean = notifications::TerminalPerson::cleanName(name)) self->renameTerminalDevice(device.id, *clean);
        self->confirmOwnTerminalDevice(device.id);
    }
}

}  // namespace vexa::session
