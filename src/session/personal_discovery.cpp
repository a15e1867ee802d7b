// Personal discovery: keeps this device's entry in the roster of the user's private cloud database,
// mirrors the other entries into `personalDevices`, applies the revocations other devices publish and
// retires legacy shares. One poll task runs the passes; it holds the model weakly.
#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <map>

#include "base/debug_log.h"
#include "base/strings.h"
#include "pairing/errors.h"
#include "platform/cloud/cloud_database.h"
#include "protocol/protocol_version.h"
#include "session/session_model.h"

namespace vexa::session {

using namespace std::chrono_literals;
using settings::ConnectionRoute;

namespace {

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
        if (U_FAILURE(status)) {
            collator_ = nullptr;
            return;
        }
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

std::vector<PersonalDevice> sortedByName(std::vector<PersonalDevice> devices) {
    const NameCollator collator;
    std::stable_sort(devices.begin(), devices.end(), [&](const PersonalDevice& a, const PersonalDevice& b) {
        const int order = collator.compare(a.name, b.name);
        return order != 0 ? order < 0 : a.id < b.id;
    });
    return devices;
}

Duration delayOr(const PersonalDiscoveryState& d, Duration fallback) { return d.pollInterval.value_or(fallback); }

Task<void> runPoll(std::weak_ptr<SessionModel> weak) {
    for (;;) {
        const Duration delay = co_await SessionModel::runPersonalDirectoryPass(weak);
        auto self = weak.lock();
        if (!self) co_return;
        auto clock = self->clock();
        self.reset();
        co_await sleepFor(*clock, delay);
    }
}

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
    co_await checkCancellation();
    if (failure) DebugLogStore::log("icloud.share.retirement.unavailable");
    auto state = weak.lock();
    if (!state) co_return;
    if (retired && !failure) state->sharesRetired = true;
    else state->nextRetirementAttempt = clock->continuousNow() + kRetirementRetry;
    state->shareRetirement = {};
}

}  // namespace

bool SessionModel::personalDiscoveryRouteOn() const {
    if (!settings::isEnabled(ConnectionRoute::icloud, *cloudPreferences_)) return false;
    return injectedCloudStore_ || platform::cloud::isCloudDatabaseConfigured(*cloudPreferences_);
}

void SessionModel::refreshPersonalDiscovery(const std::string& displayName) {
    personal.personalDiscoveryStopped = false;
    personal.personalDiscoveryName.setIfChanged(displayName);
    auto& d = personalDiscovery();
    if (!d.deviceName || *d.deviceName != displayName) d.published = false;
    d.deviceName = displayName;
    d.isActive = true;
    if (!personalDiscoveryRouteOn()) return;
    if (!d.store && d.factory) d.store = d.factory();
    d.lastRosterRead.reset();
    schedulePersonalPoll();
}

void SessionModel::stopPersonalDiscovery() {
    personal.personalDiscoveryStopped = true;
    auto& d = personalDiscovery();
    d.shareRetirement.cancel();
    d.shareRetirement = {};
    d.isActive = false;
    d.poll.cancel();
    d.poll = {};
}

void SessionModel::schedulePersonalPoll() {
    auto& d = personalDiscovery();
    d.poll.cancel();
    if (personalDiscoveryRouteOn() && d.isActive && !d.action.isRunning() && d.store)
        d.poll = spawn(runPoll(weak_from_this()));
}

void SessionModel::schedulePersonalShareRetirement() {
    auto& d = personalDiscovery();
    if (!d.store || d.shareRetirement.isRunning() || d.sharesRetired) return;
    if (d.nextRetirementAttempt && clock_->continuousNow() < *d.nextRetirementAttempt) return;
    std::weak_ptr<PersonalDiscoveryState> state = personal.discovery;
    d.shareRetirement = spawn(retireShares(state, d.store, clock_));
}

void SessionModel::applyPersonalDiscoveryRoute() {
    auto& d = personalDiscovery();
    if (personalDiscoveryRouteOn()) {
        if (d.isActive && !d.store && d.deviceName) refreshPersonalDiscovery(*d.deviceName);
        return;
    }
    d.poll.cancel();
    d.poll = {};
    d.shareRetirement.cancel();
    d.shareRetirement = {};
    d.action.cancel();
    d.action = {};
    d.actionPeer.reset();
    if (d.exchange) d.dismissedExchangeID = d.exchange->id;
    clearPersonalExchange();
    d.store.reset();
    d.published = false;
    d.lastRosterRead.reset();
    setPersonalDevices({});
    setPersonalDiscoveryBusy(false);
    personal.personalDeviceStatus.set(std::nullopt);
}

void SessionModel::endPersonalPairing() {
    auto& d = personalDiscovery();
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
    clearPersonalExchange();
    personal.reset();
    setPersonalDevices({});
    personal.personalDeviceStatus.set(std::nullopt);
    setPersonalDiscoveryBusy(false);
    if (d.isActive && d.deviceName) refreshPersonalDiscovery(*d.deviceName);
}

Task<Duration> SessionModel::runPersonalDirectoryPass(std::weak_ptr<SessionModel> weak) {
    auto self = weak.lock();
    if (!self) throw CancellationError();
    auto& d = self->personalDiscovery();
    if (!self->personalDiscoveryRouteOn()) co_return delayOr(d, kUnconfiguredDelay);
    self->schedulePersonalShareRetirement();
    if (!d.store || !d.deviceName || self->ownFingerprint->empty()) co_return delayOr(d, kUnconfiguredDelay);

    const auto discovery = self->personal.discovery;  // outlives the model only as long as this pass
    const auto store = d.store;
    std::exception_ptr failure;
    try {
        std::optional<std::vector<PersonalDevice>> roster;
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
                   self->clock_->continuousNow() - *d.lastRosterRead > kRosterReadInterval) {
            self.reset();
            roster = co_await store->devices();
        }
        if (roster) {
            co_await checkCancellation();
            self = weak.lock();
            if (!self) throw CancellationError();
            const std::string own = self->ownFingerprint.get();
            // An entry removed here or on another device is published again by the next pass.
            discovery->published = std::any_of(roster->begin(), roster->end(),
                                               [&](const PersonalDevice& device) { return device.id == own; });
            discovery->lastRosterRead = self->clock_->continuousNow();
            self.reset();
            co_await mergePersonalRoster(weak, std::move(*roster));
            co_await checkCancellation();
        }
        self = weak.lock();
        if (!self) throw CancellationError();
        if (!discovery->exchange) self->personal.personalDeviceStatus.set(std::nullopt);
        if (self->canRunPersonalPairing() && (discovery->exchange || self->role == Role::mac)) {
            self.reset();
            co_await checkPersonalInbox(weak);
            co_await checkCancellation();
        }
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    co_await checkCancellation();
    self = weak.lock();
    if (!self) throw CancellationError();
    if (failure) {
        self->personal.personalDeviceStatus.set(describeError(failure).text);
        co_return delayOr(*discovery, kFailureDelay);
    }
    co_return delayOr(*discovery, discovery->exchange ? kExchangeDelay : kIdleDelay);
}

Task<void> SessionModel::mergePersonalRoster(std::weak_ptr<SessionModel> weak, std::vector<PersonalDevice> roster) {
    auto self = weak.lock();
    if (!self) co_return;
    const std::string own = self->ownFingerprint.get();
    std::vector<PersonalDevice> others;
    for (auto& device : roster)
        if (device.id != own) others.push_back(std::move(device));
    self->setPersonalDevices(sortedByName(std::move(others)));

    // Only an entry signed by the key this device paired with may unpair it or count as an own device:
    // whoever can write the database could forge any other.
    std::map<std::string, std::string> pairedKeys;  // fingerprint -> key text
    if (self->identity)
        for (const auto& peer : pairing::PairingIdentity::validPeers(self->identity->registrySnapshot().registrations))
            pairedKeys[peer.fingerprint] = directory::records::kKeyTextPrefix + base64Encode(peer.registration.keys);
    auto verified = [&](const PersonalDevice& device) {
        const auto key = pairedKeys.find(device.id);
        return key != pairedKeys.end() && directory::hasValidSignature(device, key->second);
    };

    const auto listed = self->personal.personalDevices.get();
    for (const auto& device : listed) {
        co_await checkCancellation();
        self = weak.lock();
        if (!self) co_return;
        if (!device.revokedPairings || !self->identity) continue;
        const auto revoked = device.revokedPairings->find(own);
        if (revoked == device.revokedPairings->end()) continue;
        if (!self->identity->matchesPairingRevision(revoked->second, device.id)) continue;
        if (!verified(device)) continue;
        self.reset();
        (void)co_await unpairDevice(weak, device.id, false);
    }

    self = weak.lock();
    if (!self) co_return;
    const auto registered = self->registeredFingerprints();
    for (const auto& device : self->personal.personalDevices.get()) {
        if (!registered.contains(device.id) || !verified(device)) continue;
        std::string name = device.name;
        const auto& keys = self->exchange.signalingKeys;
        if (keys && keys->peer.fingerprint == device.id && self->exchange.peerDisplayName.get())
            name = *self->exchange.peerDisplayName.get();
        if (auto clean = notifications::TerminalPerson::cleanName(name)) self->renameTerminalDevice(device.id, *clean);
        self->confirmOwnTerminalDevice(device.id);
    }
}

}  // namespace vexa::session
