#pragma once
// The personal device directory beside the session core: discovery keeps this device's entry in the
// roster of the user's private cloud database and mirrors the other entries; personal pairing runs an
// exchange with one of the listed Macs through the directory's inbox, with its prompt and comparison.
//
// Owned by its model (made in `SessionModel::create`), main thread only. Its coroutines are static, hold
// the model weakly and reach the directory through it, as the model's own do. At most one poll, one share
// retirement and one pairing action run at a time (an action pauses the poll).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "directory/personal_device_directory_store.h"
#include "session/personal_discovery_state.h"
#include "session/personal_pairing.h"
#include "session/session_types.h"

namespace vexa::session {

class SessionModel;

class PersonalDirectory {
public:
    using Store = directory::PersonalDeviceDirectoryStore;
    // One pairing action at a time; it pauses the poll and reschedules it when it ends.
    using Action = std::function<Task<void>(std::weak_ptr<SessionModel>, std::shared_ptr<Store>)>;

    // What the directory keeps; only its own code and the session tests reach it.
    struct State {
        Published<std::optional<PersonalPairingPrompt>> personalPairing;
        Published<bool> personalDiscoveryBusy{false};
        Published<std::optional<std::string>> personalDiscoveryName;  // the name this device publishes
        // The roster of this person's devices in the personal directory.
        Published<std::vector<PersonalDevice>> personalDevices;
        // The last error or outcome of discovery and pairing to show; a successful pass clears it.
        Published<std::optional<std::string>> personalDeviceStatus;
        bool personalDiscoveryStopped = false;
        std::shared_ptr<PersonalDiscoveryState> discovery = std::make_shared<PersonalDiscoveryState>();
    };

    // None for `factory`: discovery never gets a store. `pollInterval`: a fixed delay between passes.
    // Its published properties announce themselves on `signal`.
    PersonalDirectory(SessionModel& model, directory::PersonalDeviceDirectoryFactory factory,
                      std::optional<Duration> pollInterval, ChangeSignal& signal,
                      std::vector<Subscription>& announcements);
    PersonalDirectory(const PersonalDirectory&) = delete;
    PersonalDirectory& operator=(const PersonalDirectory&) = delete;

    // --- what it shows ------------------------------------------------------------------------------------
    const Published<std::optional<PersonalPairingPrompt>>& pairing() const { return state_.personalPairing; }
    [[nodiscard]] Subscription observePairing(
        std::function<void(const std::optional<PersonalPairingPrompt>&)> handler) {
        return state_.personalPairing.observe(std::move(handler));
    }
    // The pairing sheet follows the prompt itself.
    Published<std::optional<PersonalPairingPrompt>>& pairingForSheet() { return state_.personalPairing; }
    // A pairing action is under way.
    const Published<bool>& busy() const { return state_.personalDiscoveryBusy; }
    // When the exchange being paired ends, while there is one.
    std::optional<Date> exchangeExpiresAt() const {
        const auto& exchange = discovery().exchange;
        return exchange ? std::optional(exchange->expiresAt) : std::nullopt;
    }
    const Published<std::optional<std::string>>& discoveryName() const { return state_.personalDiscoveryName; }
    [[nodiscard]] Subscription observeDiscoveryName(std::function<void(const std::optional<std::string>&)> handler) {
        return state_.personalDiscoveryName.observe(std::move(handler));
    }
    const Published<std::vector<PersonalDevice>>& devices() const { return state_.personalDevices; }
    [[nodiscard]] Subscription observeDevices(std::function<void(const std::vector<PersonalDevice>&)> handler) {
        return state_.personalDevices.observe(std::move(handler));
    }
    const Published<std::optional<std::string>>& status() const { return state_.personalDeviceStatus; }
    bool isStopped() const { return state_.personalDiscoveryStopped; }

    // --- discovery (personal_discovery.cpp) -------------------------------------------------------------
    // The name this device publishes; stopping keeps it but publishes nothing.
    void refresh(const std::string& displayName);
    void stop();
    // Discovery runs only while the cloud route is on and a cloud database is configured.
    bool routeOn() const;
    // Restarts the poll when discovery may run and no pairing action is under way.
    void schedulePoll();
    // Follows the cloud route switch: on starts discovery again, off tears it down.
    void applyRoute();
    // Another cloud account: everything discovery and pairing kept ends, and discovery starts again.
    void end();
    // Discovery's next pass starts now and reads the roster (after a removal from the roster).
    void markRosterStale();
    // The pairings changed: the next pass publishes this device's entry again and reads the roster.
    void republish();
    // The roster as read; listening follows a change of the listed devices.
    void setDevices(std::vector<PersonalDevice> devices);
    // One pass of the poll; the delay before the next one.
    static Task<Duration> runPass(std::weak_ptr<SessionModel> weak);
    // Lists the other devices of `roster`, applies their revocations of this device and confirms own devices.
    static Task<void> mergeRoster(std::weak_ptr<SessionModel> weak, std::vector<PersonalDevice> roster);

    // --- pairing (personal_pairing.cpp) -------------------------------------------------------------------
    // The cloud route on, idle or ended, no cloud exchange under way.
    bool canRunPairing() const;
    // Starts an exchange with a listed Mac that is not paired; failed guards end the call silently.
    void beginPairing(const PersonalDevice& device);
    // Approves or cancels the shown exchange; failed guards end the call silently.
    void approvePairing();
    void cancelPairing();
    // Drops an exchange or action that concerns `peer`, whose pairing was just removed.
    void revoke(const std::string& peer);
    // The inbox step of a directory pass: follows the shown exchange, or answers one in this Mac's inbox.
    static Task<void> checkInbox(std::weak_ptr<SessionModel> weak);
    // Shows an exchange that passes the checks of `makePrompt`; changes nothing otherwise.
    void presentExchange(const directory::PersonalDeviceExchange& exchange);
    // PersonalDeviceDirectoryError (expired, invalidExchange) or the protocol version's failure.
    PersonalPairingPrompt makePrompt(const directory::PersonalDeviceExchange& exchange) const;
    void clearExchange();
    void startAction(const std::string& peer, Action operation);

    // --- test-visible ---------------------------------------------------------------------------------------
    PersonalDiscoveryState& discoveryForTesting() { return *state_.discovery; }
    // Stand in for a prompt or an action under way, without their effect on listening.
    void showPairingForTesting(std::optional<PersonalPairingPrompt> prompt) {
        state_.personalPairing.set(std::move(prompt));
    }
    void setBusyForTesting(bool busy) { state_.personalDiscoveryBusy.set(busy); }

private:
    friend struct PersonalDirectoryAccess;  // the session tests' view of the state

    static State& stateOf(SessionModel& model);
    PersonalDiscoveryState& discovery() { return *state_.discovery; }
    const PersonalDiscoveryState& discovery() const { return *state_.discovery; }
    void setBusy(bool busy);
    void setPairing(std::optional<PersonalPairingPrompt> prompt);
    void scheduleShareRetirement();
    static Task<void> runAction(std::weak_ptr<SessionModel> weak, std::shared_ptr<Store> store, Action operation);
    static Task<void> beginExchange(std::weak_ptr<SessionModel> weak, std::shared_ptr<Store> store, std::string target);
    static Task<void> approveExchange(std::weak_ptr<SessionModel> weak, std::shared_ptr<Store> store,
                                      directory::PersonalDeviceExchange exchange, PersonalPairingPrompt shown);
    static Task<void> cancelExchange(std::weak_ptr<SessionModel> weak, std::shared_ptr<Store> store,
                                     directory::PersonalDeviceExchange exchange);
    static Task<void> cancelExchangeQuietly(std::shared_ptr<Store> store, directory::PersonalDeviceExchange exchange,
                                            std::string own);
    static bool listsDevice(const std::vector<PersonalDevice>& devices, const std::string& id);

    SessionModel& model_;
    State state_;
};

}  // namespace vexa::session
