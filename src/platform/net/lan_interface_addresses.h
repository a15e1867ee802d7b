#pragma once
// src/platform/net reads the operating system's network state (getifaddrs, the routing table).
//
// This machine's interface addresses, address literals and their scopes, and the source address the
// routing table picks towards a peer.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::platform::net {

struct LANInterfaceAddresses {
    enum class Scope { linkLocalIPv4, privateIPv4, sharedIPv4, globalIPv4, linkLocalIPv6, uniqueLocalIPv6, globalIPv6 };

    struct Address {
        std::string literal;  // normalised (inet_ntop form, "%zone" kept on link-local IPv6)
        Scope scope;
        bool operator==(const Address&) const = default;
    };

    struct Subnet {
        std::string address;  // normalised literal of the local address
        std::string mask;     // normalised literal of its netmask
    };

    struct Snapshot {
        std::vector<std::string> onDevice;        // every usable address
        std::vector<std::string> shareableLAN;    // wired and Wi-Fi addresses, at most eight
        std::set<std::string> assignedLAN;        // shareableLAN as a set
        std::vector<Subnet> subnets;              // one per shareable address
        std::set<std::string> assignedAddresses;  // every address assigned to an interface

        // The local address is ours and the remote address lies in that address's subnet.
        static bool sharesSubnet(std::string_view local, std::string_view remote, const std::set<std::string>& lan,
                                 const std::vector<Subnet>& subnets);
    };

    static constexpr std::size_t maximumShared = 8;

    static Snapshot current();
    static std::optional<Address> parseAddress(std::string_view text);
    static std::optional<std::string> globalAddress(std::string_view text);
    static std::vector<std::string> interfaceAddresses(const std::vector<std::string>& texts);
    static std::optional<std::string> sourceAddress(const std::string& host, std::uint16_t port);
};

}  // namespace vexa::platform::net
