#include "platform/net/lan_interface_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace vexa::platform::net {

namespace {

using Scope = LANInterfaceAddresses::Scope;

bool inV4(std::uint32_t a, std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~0u << (32 - bits);
    return (a & mask) == (net & mask);
}

std::optional<Scope> scopeOfV4(const in_addr& addr) {
    const std::uint32_t a = ntohl(addr.s_addr);
    if (inV4(a, 0x00000000, 8) || inV4(a, 0x7F000000, 8) || inV4(a, 0xE0000000, 4) || inV4(a, 0xF0000000, 4))
        return std::nullopt;  // this-network, loopback, multicast, reserved and broadcast
    if (inV4(a, 0xC0000200, 24) || inV4(a, 0xC6336400, 24) || inV4(a, 0xCB007100, 24) || inV4(a, 0xC6120000, 15))
        return std::nullopt;  // documentation and benchmarking blocks
    if (inV4(a, 0xA9FE0000, 16)) return Scope::linkLocalIPv4;
    if (inV4(a, 0x0A000000, 8) || inV4(a, 0xAC100000, 12) || inV4(a, 0xC0A80000, 16)) return Scope::privateIPv4;
    if (inV4(a, 0x64400000, 10)) return Scope::sharedIPv4;
    return Scope::globalIPv4;
}

std::optional<Scope> scopeOfV6(const in6_addr& addr) {
    const auto* b = addr.s6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&addr) || IN6_IS_ADDR_LOOPBACK(&addr) || IN6_IS_ADDR_MULTICAST(&addr))
        return std::nullopt;
    if (IN6_IS_ADDR_V4MAPPED(&addr)) return std::nullopt;
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return std::nullopt;  // documentation
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return Scope::linkLocalIPv6;
    if ((b[0] & 0xFE) == 0xFC) return Scope::uniqueLocalIPv6;
    if ((b[0] & 0xE0) == 0x20) return Scope::globalIPv6;
    return std::nullopt;
}

std::string ntop(int family, const void* address) {
    std::array<char, INET6_ADDRSTRLEN> buffer{};
    if (!inet_ntop(family, address, buffer.data(), buffer.size())) return "";
    return buffer.data();
}

bool isZoneText(std::string_view zone) {
    if (zone.empty() || zone.size() > IF_NAMESIZE) return false;
    for (char c : zone)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return false;
    return true;
}

std::string literalOf(const sockaddr* sa) {
    std::array<char, NI_MAXHOST> host{};
    const socklen_t length = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(sa, length, host.data(), host.size(), nullptr, 0, NI_NUMERICHOST) != 0) return "";
    return host.data();
}

bool isShareableInterface(std::string_view name) {
    // Wired and Wi-Fi interfaces; bridges, tunnels, containers and the like are not offered to peers.
    for (std::string_view prefix : {"eth", "en", "wl", "ww"})
        if (name.starts_with(prefix)) return true;
    return false;
}

}  // namespace

std::optional<LANInterfaceAddresses::Address> LANInterfaceAddresses::parseAddress(std::string_view text) {
    if (text.empty() || text.size() > 62 || text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string s(text);
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        auto scope = scopeOfV4(v4);
        if (!scope) return std::nullopt;
        return Address{ntop(AF_INET, &v4), *scope};
    }
    const auto percent = s.find('%');
    const auto base = s.substr(0, percent);
    in6_addr v6{};
    if (inet_pton(AF_INET6, base.c_str(), &v6) != 1) return std::nullopt;
    auto scope = scopeOfV6(v6);
    if (!scope) return std::nullopt;
    std::string literal = ntop(AF_INET6, &v6);
    if (percent != std::string::npos) {
        const auto zone = std::string_view(s).substr(percent + 1);
        if (*scope != Scope::linkLocalIPv6 || !isZoneText(zone)) return std::nullopt;
        literal += "%" + std::string(zone);
    }
    return Address{literal, *scope};
}

std::optional<std::string> LANInterfaceAddresses::globalAddress(std::string_view text) {
    auto address = parseAddress(text);
    if (!address || (address->scope != Scope::globalIPv4 && address->scope != Scope::globalIPv6)) return std::nullopt;
    return address->literal;
}

std::vector<std::string> LANInterfaceAddresses::interfaceAddresses(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts) {
        auto address = parseAddress(t);
        if (!address || std::find(out.begin(), out.end(), address->literal) != out.end()) continue;
        out.push_back(address->literal);
        if (out.size() == maximumShared) break;
    }
    return out;
}

LANInterfaceAddresses::Snapshot LANInterfaceAddresses::current() {
    Snapshot snapshot;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return snapshot;
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || !entry->ifa_name) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        const auto literal = literalOf(entry->ifa_addr);
        auto address = parseAddress(literal);
        if (address) snapshot.assignedAddresses.insert(address->literal);
        const unsigned flags = entry->ifa_flags;
        if (!address || !(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
        if (std::find(snapshot.onDevice.begin(), snapshot.onDevice.end(), address->literal) == snapshot.onDevice.end())
            snapshot.onDevice.push_back(address->literal);
        if (!isShareableInterface(entry->ifa_name) || snapshot.shareableLAN.size() == maximumShared) continue;
        if (snapshot.assignedLAN.insert(address->literal).second) {
            snapshot.shareableLAN.push_back(address->literal);
            std::string mask;
            if (entry->ifa_netmask) {
                mask = family == AF_INET
                           ? ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_netmask)->sin_addr)
                           : ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(entry->ifa_netmask)->sin6_addr);
            }
            snapshot.subnets.push_back({address->literal, mask});
        }
    }
    freeifaddrs(list);
    return snapshot;
}

bool LANInterfaceAddresses::Snapshot::sharesSubnet(std::string_view local, std::string_view remote,
                                                   const std::set<std::string>& lan,
                                                   const std::vector<Subnet>& subnets) {
    if (!lan.contains(std::string(local))) return false;
    const auto bytesOf = [](const std::string& text, std::array<std::uint8_t, 16>& out) -> int {
        const auto base = text.substr(0, text.find('%'));
        if (inet_pton(AF_INET, base.c_str(), out.data()) == 1) return 4;
        if (inet_pton(AF_INET6, base.c_str(), out.data()) == 1) return 16;
        return 0;
    };
    std::array<std::uint8_t, 16> l{}, r{}, a{}, m{};
    const int lf = bytesOf(std::string(local), l);
    const int rf = bytesOf(std::string(remote), r);
    if (lf == 0 || lf != rf) return false;
    for (const auto& subnet : subnets) {
        if (bytesOf(subnet.address, a) != lf || bytesOf(subnet.mask, m) != lf) continue;
        if (lf == 4 && a[0] == 100 && (a[1] & 0xC0) == 64) continue;  // 100.64.0.0/10
        if (!std::equal(a.begin(), a.begin() + lf, l.begin())) continue;
        bool same = true;
        for (int i = 0; i < lf; ++i) same = same && (a[i] & m[i]) == (r[i] & m[i]);
        if (same) return true;
    }
    return false;
}

std::optional<std::string> LANInterfaceAddresses::sourceAddress(const std::string& host, std::uint16_t port) {
    auto target = parseAddress(host);
    if (target && (target->scope == Scope::linkLocalIPv4 || target->scope == Scope::linkLocalIPv6)) return std::nullopt;
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) != 0 || !result) return std::nullopt;
    std::optional<std::string> source;
    const int fd = socket(result->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        // Connecting a UDP socket sends nothing; it only asks the routing table for a source.
        if (connect(fd, result->ai_addr, result->ai_addrlen) == 0) {
            sockaddr_storage local{};
            socklen_t length = sizeof local;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
                auto address = parseAddress(literalOf(reinterpret_cast<sockaddr*>(&local)));
                if (address && current().assignedAddresses.contains(address->literal)) source = address->literal;
            }
        }
        close(fd);
    }
    freeaddrinfo(result);
    return source;
}

}  // namespace vexa::platform::net
