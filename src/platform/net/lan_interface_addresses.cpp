/*
 * Turns the system's interface list into classified address literals, and works out from them
 * which addresses may be shared, whether a peer lies in a local subnet and which source address
 * leads to a peer. Text passes through parseAddress, which refuses special-purpose ranges and
 * rewrites the rest in one canonical spelling, so later steps can compare addresses as plain
 * strings. current() reads getifaddrs, lets interfaceKind decide which interfaces are shareable
 * and hands plain entries to snapshotOf, which makes no system calls. sourceAddress accepts the
 * kernel's choice only if a fresh snapshot lists it.
 */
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
#include <fstream>
#include <map>
#include <memory>

namespace vexa::platform::net {

namespace {

using L = LANInterfaceAddresses;
using Scope = L::Scope;

bool isLinkLocal(Scope s) { return s == Scope::linkLocalIPv4 || s == Scope::linkLocalIPv6; }
bool isGlobal(Scope s) { return s == Scope::globalIPv4 || s == Scope::globalIPv6; }

bool sortedBefore(const L::Address& a, const L::Address& b) {
    if (a.scope != b.scope) return static_cast<int>(a.scope) < static_cast<int>(b.scope);
    return a.literal < b.literal;
}

// An empty result stands for a null address, a family other than IPv4 or IPv6, or a failed
// conversion, including a buffer too small for the text. An IPv6 link-local result can carry a
// "%zone" suffix.
std::string numericText(const sockaddr* sa, std::size_t buffer) {
    if (!sa) return "";
    socklen_t length = 0;
    if (sa->sa_family == AF_INET) length = sizeof(sockaddr_in);
    else if (sa->sa_family == AF_INET6) length = sizeof(sockaddr_in6);
    else return "";
    std::string host(buffer, '\0');
    if (getnameinfo(sa, length, host.data(), static_cast<socklen_t>(host.size()), nullptr, 0, NI_NUMERICHOST) != 0)
        return "";
    // The string was filled with NULs to the buffer size. Cutting at the first one matters because
    // parseAddress refuses any text containing a NUL.
    host.resize(host.find('\0') == std::string::npos ? host.size() : host.find('\0'));
    return host;
}

std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Accepts 1 to 15 bytes. '%' is not in the set, so a second zone separator, as in "en0%x", fails
// here too.
bool zoneAcceptable(std::string_view zone) {
    if (zone.empty() || zone.size() > 15) return false;
    for (unsigned char c : zone) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// The cast would accept any int and yield a Scope without an enumerator, so the range check must
// follow the enum's values.
std::optional<Scope> L::scopeFromRaw(int raw) {
    if (raw < 0 || raw > 5) return std::nullopt;
    return static_cast<Scope>(raw);
}

// Expects four bytes in network order. The first matching rule wins, and nullopt makes
// parseAddress refuse the address altogether.
std::optional<Scope> L::ipv4Scope(const std::uint8_t* b) {
    if (b[0] == 10) return Scope::privateIPv4;
    // The mask keeps the top four bits, so 16 to 31 match: 31 is 0x1F and gives 0x10, while 32 is
    // 0x20 and counts as global.
    if (b[0] == 172) return (b[1] & 0xF0) == 16 ? Scope::privateIPv4 : Scope::globalIPv4;
    if (b[0] == 192 && b[1] == 168) return Scope::privateIPv4;
    if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return Scope::privateIPv4;
    if (b[0] == 169 && b[1] == 254) {
        if (b[2] >= 1 && b[2] <= 254) return Scope::linkLocalIPv4;
        return std::nullopt;
    }
    if (b[0] == 0 || b[0] == 127 || b[0] >= 224) return std::nullopt;
    if (b[0] == 192) {
        // Each of these is a single /24 block, such as 192.0.2.0. 192.168 has already returned
        // above.
        const bool special = (b[1] == 0 && (b[2] == 0 || b[2] == 2)) || (b[1] == 31 && b[2] == 196) ||
                             (b[1] == 52 && b[2] == 193) || (b[1] == 88 && b[2] == 99) || (b[1] == 175 && b[2] == 48);
        if (special) return std::nullopt;
    }
    if (b[0] == 198 && (b[1] == 18 || b[1] == 19)) return std::nullopt;
    if (b[0] == 198 && b[1] == 51 && b[2] == 100) return std::nullopt;
    if (b[0] == 203 && b[1] == 0 && b[2] == 113) return std::nullopt;
    return Scope::globalIPv4;
}

// Expects sixteen bytes in network order. The order matters: unique local and link-local must be
// recognised before the 2000::/3 test, which would refuse both.
std::optional<Scope> L::ipv6Scope(const std::uint8_t* b) {
    if ((b[0] & 0xFE) == 0xFC) return Scope::uniqueLocalIPv6;
    // The top two bits of the second byte decide, so fe80 to febf match. The next line refuses
    // what remains under fe, such as fec0::1.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return Scope::linkLocalIPv6;
    if (b[0] == 0xFE) return std::nullopt;
    // Only 2000::/3 can be global. This refuses ::, ::1, IPv4-mapped addresses and ff00::/8
    // multicast in one test.
    if ((b[0] & 0xE0) != 0x20) return std::nullopt;
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 2) return std::nullopt;                      // 2001::/23
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return std::nullopt;  // 2001:db8::/32
    if (b[0] == 0x20 && b[1] == 0x02) return std::nullopt;                                  // 2002::/16
    if (b[0] == 0x26 && b[1] == 0x20 && b[2] == 0x00 && b[3] == 0x4F && b[4] == 0x80 && b[5] == 0x00)
        return std::nullopt;                                                      // 2620:4f:8000::/48
    if (b[0] == 0x3F && b[1] == 0xFF && (b[2] & 0xF0) == 0) return std::nullopt;  // 3fff::/20
    return Scope::globalIPv6;
}

// Returns the canonical literal without its zone, so the same link-local address on two interfaces
// gives equal results.
std::optional<L::Address> L::parseAddress(std::string_view text) {
    if (text.empty() || text.size() > 62 || text.find('\0') != std::string_view::npos) return std::nullopt;
    const auto percent = text.find('%');
    const std::string host(text.substr(0, percent));
    std::array<std::uint8_t, 16> bytes{};
    std::optional<Scope> scope;
    int family = 0;
    if (percent == std::string_view::npos) {
        if (inet_pton(AF_INET, host.c_str(), bytes.data()) == 1) {
            scope = ipv4Scope(bytes.data());
            if (!scope) return std::nullopt;
            family = AF_INET;
        }
    }
    if (family == 0) {
        if (inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1) return std::nullopt;
        scope = ipv6Scope(bytes.data());
        if (!scope) return std::nullopt;
        // A zone is accepted on link-local addresses only, and "fe80::1%" fails because its zone
        // is empty.
        if (percent != std::string_view::npos &&
            (*scope != Scope::linkLocalIPv6 || !zoneAcceptable(text.substr(percent + 1))))
            return std::nullopt;
        family = AF_INET6;
    }
    // Converting the bytes back gives one spelling per address: "2001:4860:0:0::0:1" becomes
    // "2001:4860::1". Lookups by literal depend on this.
    std::array<char, 46> out{};
    if (!inet_ntop(family, bytes.data(), out.data(), out.size())) return std::nullopt;
    return Address{out.data(), *scope};
}

std::optional<std::string> L::globalAddress(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    auto a = parseAddress(*text);
    if (!a || !isGlobal(a->scope)) return std::nullopt;
    return a->literal;
}

// Applies no scope rules, because netmasks pass through here as well and ipv4Scope would refuse
// 255.255.255.0. The result's size, 4 or 16, tells the family; a zone is cut off unchecked.
std::optional<std::vector<std::uint8_t>> L::addressBytes(std::string_view text) {
    const std::string host(text.substr(0, text.find('%')));
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET, host.c_str(), bytes.data()) == 1)
        return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4);
    if (inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1)
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    return std::nullopt;
}

std::vector<std::string> L::interfaceAddresses(const std::vector<std::string>& texts) {
    std::vector<Address> parsed;
    for (const auto& t : texts) {
        auto a = parseAddress(t);
        if (a && std::find(parsed.begin(), parsed.end(), *a) == parsed.end()) parsed.push_back(*a);
    }
    std::sort(parsed.begin(), parsed.end(), sortedBefore);
    // One private or unique local address suppresses the global ones of both families. Link-local
    // addresses do not have this effect.
    const bool anyPrivate = std::any_of(parsed.begin(), parsed.end(), [](const Address& a) {
        return a.scope == Scope::privateIPv4 || a.scope == Scope::uniqueLocalIPv6;
    });
    std::vector<std::string> out;
    bool seenV4 = false, seenV6 = false;
    for (const auto& a : parsed) {
        // The list is sorted by scope, so when the limit is reached the link-local addresses are
        // the first to be lost.
        if (out.size() == maximumShared) break;
        if (isGlobal(a.scope)) {
            if (anyPrivate) continue;
            bool& seen = a.scope == Scope::globalIPv4 ? seenV4 : seenV6;
            if (seen) continue;
            seen = true;
        }
        out.push_back(a.literal);
    }
    return out;
}

// Both vectors are filled together or not at all. An IPv4 address with an IPv6 mask, 4 bytes
// against 16, leaves them empty.
L::Subnet::Subnet(std::string_view localText, std::string_view maskText) {
    auto l = addressBytes(localText);
    auto m = addressBytes(maskText);
    if (!l || !m || l->size() != m->size()) return;
    local = std::move(*l);
    mask = std::move(*m);
}

L::Snapshot L::snapshotOf(const std::vector<Entry>& entries) {
    Snapshot s;
    std::vector<std::string> shareable, other;
    for (const auto& e : entries) {
        if (e.address.empty()) continue;
        if (!e.shareable) {
            other.push_back(e.address);
            continue;
        }
        // The address is recorded before its mask is examined, so a missing or unusable mask costs
        // only the subnet, not the address.
        shareable.push_back(e.address);
        if (!e.netmask) continue;
        auto l = addressBytes(e.address);
        auto m = addressBytes(*e.netmask);
        if (!l || !m || l->size() != m->size()) continue;
        // Under an all-zero mask no differing bit would count, and every remote address of that
        // family would seem to be in the subnet.
        if (std::all_of(m->begin(), m->end(), [](std::uint8_t b) { return b == 0; })) continue;
        s.subnets.emplace_back(std::move(*l), std::move(*m));
    }
    std::vector<Address> listed;
    auto add = [&](const Address& a) {
        if (std::find(listed.begin(), listed.end(), a) == listed.end()) listed.push_back(a);
    };
    for (const auto& t : shareable)
        if (auto a = parseAddress(t)) {
            s.assignedLAN.insert(a->literal);
            s.assignedAddresses.insert(a->literal);
            add(*a);
        }
    for (const auto& t : other)
        if (auto a = parseAddress(t)) {
            s.assignedAddresses.insert(a->literal);
            // A link-local address on a non-shareable interface still counts as assigned but stays
            // out of onDevice.
            if (!isLinkLocal(a->scope)) add(*a);
        }
    std::sort(listed.begin(), listed.end(), sortedBefore);
    for (const auto& a : listed)
        if (std::find(s.onDevice.begin(), s.onDevice.end(), a.literal) == s.onDevice.end())
            s.onDevice.push_back(a.literal);
    s.shareableLAN = interfaceAddresses(shareable);
    return s;
}

InterfaceKind interfaceKind(const std::string& name) {
    // The name becomes a path component below, so a slash or a dot entry must not lead to another
    // directory.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return InterfaceKind::other;
    const std::string base = "/sys/class/net/" + name;
    if (!exists(base)) return InterfaceKind::other;
    std::string devtype;
    std::ifstream uevent(base + "/uevent");
    // An unreadable file leaves devtype empty, which the checks below treat the same as a missing
    // DEVTYPE line.
    for (std::string line; std::getline(uevent, line);)
        if (line.starts_with("DEVTYPE=")) devtype = line.substr(8);
    if (devtype == "wlan" || exists(base + "/wireless")) return InterfaceKind::wifi;
    // ARPHRD_ETHER only; bridges, bonds, VLANs, tun/tap and the like are not a physical segment.
    if (readFirstLine(base + "/type") != "1") return InterfaceKind::other;
    // Virtual devices can report the Ethernet type too. Any remaining DEVTYPE, or membership in a
    // bridge (brport), rules out wired.
    if (!devtype.empty() || exists(base + "/bridge") || exists(base + "/brport") || exists(base + "/tun_flags"))
        return InterfaceKind::other;
    return InterfaceKind::wired;
}

// A failed read gives an empty snapshot, which callers cannot tell from a machine with no usable
// interface.
L::Snapshot L::current() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0 || !list) return {};
    // Frees the list on every return path. The entries hold copied strings, so nothing in the
    // snapshot points into it.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, freeifaddrs);
    std::map<std::string, bool> shareableByName;
    std::vector<Entry> entries;
    for (auto* e = list; e; e = e->ifa_next) {
        if (!e->ifa_name || !e->ifa_addr) continue;
        const unsigned flags = e->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
        const int family = e->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        const std::string name = e->ifa_name;
        // getifaddrs lists an interface once per address. Remembering the answer by name avoids
        // repeated sysfs reads and gives all its addresses the same verdict.
        auto known = shareableByName.find(name);
        if (known == shareableByName.end()) {
            const bool ok =
                !(flags & IFF_POINTOPOINT) && name.size() <= 15 && interfaceKind(name) != InterfaceKind::other;
            known = shareableByName.emplace(name, ok).first;
        }
        Entry entry{name, numericText(e->ifa_addr, 63), std::nullopt, known->second};
        if (entry.address.empty()) continue;
        if (e->ifa_netmask && e->ifa_netmask->sa_family == family) {
            auto mask = numericText(e->ifa_netmask, 63);
            if (!mask.empty()) entry.netmask = mask;
        }
        entries.push_back(std::move(entry));
    }
    return snapshotOf(entries);
}

bool L::Snapshot::sharesSubnet(std::string_view local, std::string_view remote) const {
    return sharesSubnet(local, remote, assignedLAN, subnets);
}

bool L::Snapshot::sharesSubnet(std::string_view local, std::string_view remote, const std::set<std::string>& lan,
                               const std::vector<Subnet>& subnets) {
    // This is an exact text match against canonical literals: "FE80::1" or "fe80::1%eth0" is not
    // found even when fe80::1 is ours.
    if (!lan.contains(std::string(local))) return false;
    const auto l = addressBytes(local);
    if (!l) return false;
    const auto r = addressBytes(remote);
    for (const auto& subnet : subnets) {
        if (subnet.local != *l) continue;
        if (!r || r->size() != subnet.local.size() || subnet.mask.size() != subnet.local.size()) continue;
        if (subnet.local.size() == 4 && subnet.local[0] == 100 && (subnet.local[1] & 0xC0) == 64) continue;
        bool same = true;
        for (std::size_t i = 0; i < subnet.local.size(); ++i)
            if (((*r)[i] ^ subnet.local[i]) & subnet.mask[i]) same = false;
        if (same) return true;
    }
    return false;
}

std::optional<std::string> L::sourceAddress(const std::string& host, std::uint16_t port) {
    if (port == 0) return std::nullopt;
    const auto target = parseAddress(host);
    // parseAddress has dropped the zone, without which an IPv6 link-local target does not say
    // which interface to use.
    if (!target || isLinkLocal(target->scope)) return std::nullopt;
    addrinfo hints{};
    // Both flags forbid name and service lookups, so this call never waits for DNS.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* result = nullptr;
    if (getaddrinfo(target->literal.c_str(), std::to_string(port).c_str(), &hints, &result) != 0 || !result)
        return std::nullopt;
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(result, freeaddrinfo);
    const int fd = socket(result->ai_family, result->ai_socktype | SOCK_CLOEXEC, result->ai_protocol);
    if (fd < 0) return std::nullopt;
    std::string text;
    // A UDP connect sends nothing; it only makes the routing table choose a source.
    if (connect(fd, result->ai_addr, result->ai_addrlen) == 0) {
        sockaddr_storage own{};
        socklen_t length = 128;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) == 0)
            text = numericText(reinterpret_cast<sockaddr*>(&own), 1025);
    }
    // No path returns between opening the socket and this line, and a new early return above would
    // leak it. If connect or getsockname failed, text is empty and parseAddress refuses it.
    close(fd);
    const auto parsed = parseAddress(text);
    if (!parsed) return std::nullopt;
    // onDevice also holds non-link-local addresses of non-shareable interfaces, so a tunnel's
    // address can be returned: the result is ours, but not necessarily shareable.
    const auto onDevice = current().onDevice;
    if (std::find(onDevice.begin(), onDevice.end(), parsed->literal) == onDevice.end()) return std::nullopt;
    return parsed->literal;
}

}  // namespace vexa::platform::net

namespace vexa::platform::net {

// Broader than current(): an interface only has to be up, so loopback and links that are not
// running are included, and no scope is refused.
std::map<std::string, std::set<std::string>> interfaceAddressTable() {
    std::map<std::string, std::set<std::string>> table;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0 || !list) return table;
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, freeifaddrs);
    for (auto* e = list; e; e = e->ifa_next) {
        if (!(e->ifa_flags & IFF_UP) || !e->ifa_name || !e->ifa_addr) continue;
        if (e->ifa_addr->sa_family != AF_INET && e->ifa_addr->sa_family != AF_INET6) continue;
        auto text = numericText(e->ifa_addr, 1025);
        if (text.empty()) continue;
        // Without a '%' find returns npos and the whole text is kept. The set merges addresses
        // that differ only in their zone.
        table[e->ifa_name].insert(text.substr(0, text.find('%')));
    }
    return table;
}

}  // namespace vexa::platform::net
