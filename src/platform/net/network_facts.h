#pragma once
// What the allowed-network monitor and the advertiser need to know of the Wi-Fi and wired
// interfaces: their addresses and link state, IPv4 routers, and for Wi-Fi the network name bytes,
// the access point and whether the connection is metered. The system source reads NetworkManager's
// cache (never waiting on it), the kernel's routes and the interface list, and announces changes.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/signal.h"
#include "platform/net/lan_interface_addresses.h"
#include "platform/net/neighbour_table.h"

namespace vexa::platform::net {

struct InterfaceFacts {
    NetworkInterface interface;
    bool broadcast = false;                // IFF_BROADCAST
    bool up = false;                       // IFF_UP and IFF_RUNNING
    std::vector<std::string> addresses;    // numeric texts
    std::vector<std::string> ipv4Routers;  // default gateways over this interface
    std::optional<Bytes> ssid;             // Wi-Fi network name as the access point sends it
    std::optional<std::string> bssid;
    bool metered = false;
    bool operator==(const InterfaceFacts&) const = default;
};

class NetworkFacts {
public:
    virtual ~NetworkFacts() = default;
    // Wi-Fi and wired interfaces only, ordered by name.
    virtual std::vector<InterfaceFacts> interfaces() = 0;
    // The routers' neighbour entries of one interface: (address, hardware address) pairs.
    virtual std::vector<Neighbour> neighbours(const std::set<std::string>& routers, unsigned index) = 0;
    // Something about the interfaces may have changed.
    ChangeSignal changed;

    static std::shared_ptr<NetworkFacts> system();
};

// Default IPv4 gateways per output interface index, from an rtnetlink route dump.
std::map<unsigned, std::vector<std::string>> parseDefaultRoutes(std::span<const std::uint8_t> dump);

}  // namespace vexa::platform::net
