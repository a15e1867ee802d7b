#pragma once
// src/platform/net reads the operating system's network state (getifaddrs, sysfs, rtnetlink).
//
// This machine's interface addresses, address literals and their scopes, and the source address the
// routing table picks towards a peer. Stateless: every call reads the system afresh, from any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::platform::net {

struct LANInterfaceAddresses {
    // The raw order is also the sort order of address lists.
    enum class Scope : int {
        privateIPv4 = 0,
        globalIPv4 = 1,
        uniqueLocalIPv6 = 2,
        globalIPv6 = 3,
        linkLocalIPv4 = 4,
        linkLocalIPv6 = 5,
    };
    static std::optional<Scope> scopeFromRaw(int raw);

    struct Address {
        std::string literal;  // inet_ntop form, never with an IPv6 zone
        Scope scope;
        bool operator==(const Address&) const = default;
    };

    struct Subnet {
        std::vector<std::uint8_t> local;  // 4 or 16 address bytes
        std::vector<std::uint8_t> mask;   // same length, not all zero
        Subnet() = default;
        Subnet(std::vector<std::uint8_t> l, std::vector<std::uint8_t> m) : local(std::move(l)), mask(std::move(m)) {}
        // From an address literal and a netmask literal; empty bytes when either does not convert.
        Subnet(std::string_view localText, std::string_view maskText);
        bool operator==(const Subnet&) const = default;
    };

    struct Snapshot {
        std::vector<std::string> onDevice;        // shareable addresses and other non-link-local ones, sorted
        std::vector<std::string> shareableLAN;    // interfaceAddresses of the shareable addresses
        std::set<std::string> assignedAddresses;  // every address of every counted interface
        std::set<std::string> assignedLAN;        // the shareable addresses
        std::vector<Subnet> subnets;              // one per shareable address with a usable mask

        // `local` is one of our shareable addresses and `remote` lies in its subnet.
        bool sharesSubnet(std::string_view local, std::string_view remote) const;
        static bool sharesSubnet(std::string_view local, std::string_view remote, const std::set<std::string>& lan,
                                 const std::vector<Subnet>& subnets);
    };

    // One address of one interface as the system lists it, for building a snapshot.
    struct Entry {
        std::string interface;
        std::string address;  // numeric text
        std::optional<std::string> netmask;
        bool shareable = false;
    };

    static constexpr std::size_t maximumShared = 8;

    static Snapshot current();
    static Snapshot snapshotOf(const std::vector<Entry>& entries);
    static std::optional<Address> parseAddress(std::string_view text);
    static std::optional<std::string> globalAddress(std::optional<std::string_view> text);
    static std::optional<std::string> sourceAddress(const std::string& host, std::uint16_t port);
    static std::vector<std::string> interfaceAddresses(const std::vector<std::string>& texts);
    static std::optional<std::vector<std::uint8_t>> addressBytes(std::string_view text);
    static std::optional<Scope> ipv4Scope(const std::uint8_t* bytes);
    static std::optional<Scope> ipv6Scope(const std::uint8_t* bytes);
};

// What kind of link an interface is, from sysfs: wired and Wi-Fi infrastructure interfaces may carry a
// direct route; bridges, tunnels, point-to-point and loopback links may not.
enum class InterfaceKind { wifi, wired, other };
InterfaceKind interfaceKind(const std::string& name);

}  // namespace vexa::platform::net

namespace vexa::platform::net {

// A network interface as the direct routes see it.
struct NetworkInterface {
    std::string name;
    unsigned index = 0;
    InterfaceKind kind = InterfaceKind::other;
    bool operator==(const NetworkInterface&) const = default;
};

// Interface name to the numeric texts (no zone) of the addresses it holds now, of interfaces that are
// up; empty when the list cannot be read.
std::map<std::string, std::set<std::string>> interfaceAddressTable();

}  // namespace vexa::platform::net
