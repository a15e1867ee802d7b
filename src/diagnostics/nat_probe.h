#pragma once
// One NAT diagnosis: the external IPv4 address from the default STUN servers, the behaviour test of the
// NAT's mapping and filtering, whether IPv6 reaches the secondary server, and the route check that turns
// the whole result into "route changed" when the local route moved under the run. All network work is
// blocking socket code off the main thread, bounded by the run's worker (deadline and cancel flag) and
// polled in slices of at most 50 ms.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/task.h"
#include "base/user_defaults.h"
#include "diagnostics/gateway_mapping_plan.h"
#include "diagnostics/nat_diagnosis.h"
#include "diagnostics/stun_behavior_test.h"
#include "diagnostics/stun_port_observation.h"

namespace vexa::diagnostics {

struct NATProbe {
    using Worker = STUNPortObservation::Worker;
    using Reply = STUNBehaviorTest::Reply;
    using Progress = std::function<void(NATDiagnosis::Stage)>;
    using Clock = std::chrono::steady_clock;

    // The three default servers' names (trailing dot allowed) and where names are asked ("address:port"
    // name servers by commas, or empty for the system's resolver).
    struct Hosts {
        std::string primary;
        std::string secondary;
        std::string tertiary;
        std::string nameServers;
        static Hosts of(const UserDefaults& defaults);
    };

    // The route over which IPv4 worked.
    struct Path {
        std::string source;
        unsigned interface = 0;
        STUNEndpoint peer;
        std::string external;
    };

    // One run's state, touched by the probe's thread alone.
    struct Session {
        const Worker& worker;
        Hosts hosts;
        std::optional<std::string> source;
        std::optional<Path> path;
        Clock::time_point nextSend{};
    };

    static constexpr std::chrono::milliseconds runBudget{15000};
    static constexpr std::chrono::milliseconds pacing{110};
    static constexpr std::chrono::milliseconds requestSchedule[] = {std::chrono::milliseconds(650),
                                                                    std::chrono::milliseconds(1050)};
    static constexpr std::chrono::milliseconds ipv6Wait{750};
    static constexpr std::uint16_t stunPort = 3478;
    static constexpr std::uint16_t tertiaryPort = 19302;

    // One Binding request from `socket` with retransmissions; the answer must come from `responder`.
    static Reply exchange(int socket, const STUNEndpoint& destination, const STUNEndpoint& responder,
                          STUNBinding::Change change, std::span<const std::chrono::milliseconds> schedule,
                          Session& session);
    // The same after checking that the route toward the destination still leaves from the run's source.
    static Reply transact(const STUNEndpoint& destination, const STUNEndpoint& responder, STUNBinding::Change change,
                          Session& session, int socket);
    // The secondary server for any tested host but the secondary, whose alternate is the tertiary.
    static std::optional<STUNEndpoint> alternateServer(const std::string& host, const Session& session);
    static bool routeHolds(const Path& path);

    // The behaviour test against one IPv4 server by name; none when it gave no external address.
    static std::optional<STUNBehaviorTest::Result> testServer(const std::string& host, const Progress& progress,
                                                              Session& session);
    static bool testIPv6(Session& session);
    // The STUN part of a run: the diagnosis without gateway, and the path when IPv4 worked. Blocking.
    static std::pair<NATDiagnosis, std::optional<Path>> probe(const Progress& progress, Session& session);
    // The whole run but the router check. Blocking.
    static NATDiagnosis runBlocking(const Progress& progress, const Worker& worker, const Hosts& hosts);
    // The router check on `route`: PCP and NAT-PMP presence, then UPnP's external address; none when the
    // run was already cancelled. Blocking.
    static std::optional<NATDiagnosis::Gateway> measure(const GatewayLANRoute& route, const std::string& external,
                                                        const Worker& worker);
    // On the probe's queue; cancelling the task cancels the run at its next poll slice. `progress` is
    // called on the queue's thread, and for the router check on the caller's. With `includeGateway` the
    // router is asked too, over the route the STUN servers were reached on. The run's deadline, attempts and
    // slices are measured on `uptime`.
    static Task<NATDiagnosis> run(bool includeGateway, Progress progress, Hosts hosts,
                                  STUNPortObservation::Uptime uptime = STUNPortObservation::Uptime::system());
};

}  // namespace vexa::diagnostics
