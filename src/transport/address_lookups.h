#pragma once
// The address facts a connection asks for again and again: this machine's interfaces and the source
// address of a route, each sampled for a few seconds, and the address behind one of our own mDNS ICE
// host names, looked up once for every caller within five seconds. From them it fills in the local side
// of the connection's statistics and picks the addresses a peer is told.
//
// Main thread only. One per transport; `reset` starts over for a new connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "platform/net/lan_interface_addresses.h"
#include "transport/connection_statistics.h"

namespace vexa::transport {

// The addresses of a direct hotspot route: this machine's, then the peer's.
using HotspotAddresses = std::pair<std::string, std::string>;

class AddressLookups {
public:
    explicit AddressLookups(std::shared_ptr<Clock> clock);
    ~AddressLookups();
    AddressLookups(const AddressLookups&) = delete;
    AddressLookups& operator=(const AddressLookups&) = delete;

    // Forgets the samples and ends a running lookup.
    void reset();

    platform::net::LANInterfaceAddresses::Snapshot interfaceSnapshot();
    // The local address the system would send from towards host:port.
    std::optional<std::string> routeSource(const std::string& host, std::uint16_t port);
    // The address behind the mDNS host name `selection`; none when it is no such name or not ours.
    Task<std::optional<std::string>> resolveSelectedHost(std::string selection);

    // The subnet route, the local interface addresses and, for a direct host pair the peer did not
    // observe, the estimated local source address of a detailed sample.
    void describeLocalSide(ConnectionStatistics& sample, const std::optional<HotspotAddresses>& hotspot);
    // What to tell a peer that asks for this machine's LAN addresses: the hotspot address on a hotspot
    // route, else the shareable LAN addresses, led by `selected` (the connection's own) when it is one of
    // ours that the list left out.
    std::vector<std::string> addressesToShare(const std::optional<HotspotAddresses>& hotspot,
                                              const std::optional<std::string>& selected);

private:
    struct HostLookup;
    static Task<void> lookUp(std::shared_ptr<HostLookup> lookup);
    static Task<std::optional<std::string>> awaitLookup(std::shared_ptr<HostLookup> lookup);

    std::shared_ptr<Clock> clock_;
    std::optional<std::pair<Duration, platform::net::LANInterfaceAddresses::Snapshot>> interfaceSample_;
    struct RouteSample {
        Duration time;
        std::string host;
        std::uint16_t port;
        std::optional<std::string> result;
    };
    std::optional<RouteSample> routeSample_;
    std::shared_ptr<HostLookup> hostLookup_;
};

}  // namespace vexa::transport
