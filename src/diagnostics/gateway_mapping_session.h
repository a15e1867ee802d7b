#pragma once
// The router mapping of one peer connection attempt. The transport page asks it for endpoints beside the
// connection's server-reflexive candidate ("prepare"), then to map one ("open"); the session finds the
// route to the router, proves the ICE socket's local port, asks the router, and keeps the lease alive
// only while the connection is verified. Main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "diagnostics/gateway_mapping_plan.h"

namespace vexa::diagnostics {

class GatewayMappingSession : public std::enable_shared_from_this<GatewayMappingSession> {
public:
    enum class ConnectionState { checking, iceConnected, verified };
    using Route = std::function<Task<std::optional<GatewayLANRoute>>(std::string address)>;
    using Prove = std::function<Task<std::optional<std::uint16_t>>(std::string description, std::string local)>;
    using Allocate = std::function<Task<GatewayMappingAttempt>(GatewayLANRoute, std::uint16_t internalPort,
                                                               GatewayMappingPlan, std::function<bool()> isCurrent)>;
    using Observe = std::function<Task<std::optional<std::string>>()>;

    struct SocketKey {
        std::string gateway;
        std::string address;
        std::uint16_t port = 0;
        auto operator<=>(const SocketKey&) const = default;
    };

    static std::shared_ptr<GatewayMappingSession> create(Route route, Prove prove, Allocate allocate,
                                                         std::shared_ptr<Clock> clock = Clock::system());
    // With the default route, proof and router requests, as every connection uses it.
    static std::shared_ptr<GatewayMappingSession> createDefault(std::shared_ptr<Clock> clock);

    // The router of the default route over the interface that carries our traffic toward `address`, and
    // our address there, when the router shares that address's subnet. Off the main thread.
    static Task<std::optional<GatewayLANRoute>> defaultRoute(std::string address);
    static std::optional<GatewayLANRoute> routeToward(const std::string& address);
    // The ICE socket's local port on `local`, proved by the connection's own agent.
    static Task<std::optional<std::uint16_t>> defaultProve(std::string description, std::string local);
    // The STUN server's host (the setting without its trailing dot) and its URL ("stun:HOST:PORT"); both
    // empty while none is set.
    static std::string defaultSTUNHost(const UserDefaults& defaults);
    static std::string defaultSTUNURL(const UserDefaults& defaults);
    // Stores "stun:HOST" or "stun:HOST:PORT" (an IPv6 host in brackets) as the STUN server; empty text
    // removes it. The reason when the text is no such URL, changing nothing then.
    static std::optional<std::string> setSTUNServer(UserDefaults& defaults, std::string_view url);
    ~GatewayMappingSession();

    // Starts the STUN port observation once, for the default server's URL only ("stun:" + host with or
    // without ":3478", in any case).
    void begin(const std::optional<std::string>& stunURL, const std::string& defaultHost, Observe observe);
    // "address:port" per plan; nothing once a worker started or the connection left `checking`.
    std::vector<std::string> prepare(const std::string& description);
    // True when one of the first `count` prepared plans was mapped.
    static Task<bool> open(std::weak_ptr<GatewayMappingSession> weak, int count);
    void markICEConnected();
    void markVerified() { state_ = ConnectionState::verified; }
    // Refuses prepare and open for good; a held mapping is removed.
    void stop();
    bool isStopped() const { return stopped_; }

    ConnectionState connectionState() const { return state_; }
    const std::optional<std::string>& differingPortsAddress() const { return differingPortsAddress_; }
    std::optional<std::string> firstPreparedAddress() const;

    // Process-wide, main thread only: sockets not mapped again until their instant (continuous clock),
    // and sockets some session maps or holds.
    static std::map<SocketKey, Duration>& blockedSockets();
    static std::set<SocketKey>& activeSockets();

    static constexpr std::uint32_t longestLease = 120;

private:
    struct OpenReport;
    struct Prepared {
        std::vector<GatewayMappingPlan> plans;
        std::string description;
    };
    GatewayMappingSession(Route route, Prove prove, Allocate allocate, std::shared_ptr<Clock> clock);
    static Task<void> observeInto(std::weak_ptr<GatewayMappingSession> weak, Observe observe);
    static Task<void> work(std::weak_ptr<GatewayMappingSession> weak, std::vector<GatewayMappingPlan> plans,
                           std::string description, std::shared_ptr<OpenReport> report);
    static Task<void> removeLease(GatewayPortLease lease);
    bool checking() const { return state_ == ConnectionState::checking; }

    Route route_;
    Prove prove_;
    Allocate allocate_;
    std::shared_ptr<Clock> clock_;
    std::optional<Prepared> prepared_;
    TaskHandle observation_;
    std::optional<std::string> differingPortsAddress_;
    TaskHandle worker_;
    ConnectionState state_ = ConnectionState::checking;
    bool stopped_ = false;
};

}  // namespace vexa::diagnostics
