#pragma once
// The allowed-network monitor: watches the Wi-Fi and wired interfaces, samples their
// network names and gateway identities, and publishes which interfaces are on a network the rules
// allow. Main thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "lan/lan_connection_rules.h"
#include "platform/net/network_facts.h"

namespace vexa::lan {

using platform::net::NetworkInterface;

// The watched facts of the Wi-Fi and wired interfaces; a change of anything else never restarts sampling.
struct LANStoreSnapshot {
    struct Entry {
        std::vector<std::string> addresses;
        bool up = false;
        std::vector<std::string> routers;
        std::optional<Bytes> ssid;
        std::optional<std::string> bssid;
        bool operator==(const Entry&) const = default;
    };
    std::map<std::string, Entry> values;
    bool operator==(const LANStoreSnapshot&) const = default;
};

class LANConnectionMonitor : public std::enable_shared_from_this<LANConnectionMonitor> {
public:
    // On this computer's interfaces.
    static std::shared_ptr<LANConnectionMonitor> system(std::shared_ptr<UserDefaults> defaults,
                                                        std::shared_ptr<Clock> clock = Clock::system());
    static std::shared_ptr<LANConnectionMonitor> make(std::shared_ptr<platform::net::NetworkFacts> facts,
                                                      std::shared_ptr<UserDefaults> defaults,
                                                      std::shared_ptr<Clock> clock = Clock::system());
    ~LANConnectionMonitor();

    Published<LANConnectionRules> rules;
    Published<std::vector<NetworkInterface>> allowedInterfaces;  // in the order of their names
    Published<std::vector<std::string>> currentSSIDs;
    Published<std::vector<LANGateway>> currentGateways;

    // Assigns the rules, then applies the change.
    void setRules(LANConnectionRules value);
    // After `rules` changed: restarts sampling, saves the rules and updates the observation.
    void updateRules(const LANConnectionRules& previous);

    // Joins the sample in flight or starts one; returns at once while the rules are off.
    Task<void> refresh();
    // After a fresh sample: whether the interface (same index and name) is on an allowed network;
    // false when the rules changed meanwhile, are off, or the task was cancelled.
    Task<bool> isAllowed(NetworkInterface interface);

    std::uint64_t generation() const { return generation_; }
    const std::shared_ptr<platform::net::NetworkFacts>& facts() const { return facts_; }
    // Where the rules are kept: its application's store.
    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }
    bool isRoaming() const { return roaming_.isRunning() && !roaming_.handle().isCancelled(); }
    static constexpr Duration roamingInterval = std::chrono::seconds(3);

private:
    LANConnectionMonitor(std::shared_ptr<platform::net::NetworkFacts> facts, std::shared_ptr<UserDefaults> defaults,
                         std::shared_ptr<Clock> clock);
    struct Membership {
        NetworkInterface interface;
        std::optional<std::string> ssid;
        std::vector<LANGateway> routers;
    };
    struct SampleRun;

    void begin();
    LANStoreSnapshot readStoreSnapshot() const;
    void storeChanged();
    void restartSampling();
    void updateObservation();
    std::vector<Membership> readMemberships() const;
    static Task<void> sample(std::weak_ptr<LANConnectionMonitor> weak, std::uint64_t generation,
                             std::shared_ptr<SampleRun> run);
    static Task<void> roam(std::weak_ptr<LANConnectionMonitor> weak, std::shared_ptr<Clock> clock);

    std::shared_ptr<platform::net::NetworkFacts> facts_;
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<Clock> clock_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<SampleRun> sampling_;
    ScopedTask restart_;
    ScopedTask roaming_;
    LANStoreSnapshot lanState_;
    Subscription factsObservation_;
};

}  // namespace vexa::lan
