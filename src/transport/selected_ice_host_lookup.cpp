#include "transport/selected_ice_host_lookup.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/bytes.h"
#include "base/debug_log.h"
#include "platform/mdns/local_ice_records.h"
#include "platform/net/lan_interface_addresses.h"

namespace vexa::transport {

namespace {

using L = platform::net::LANInterfaceAddresses;

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

std::optional<std::string> mdnsCandidateName(std::string_view host) {
    if (host.size() != 42 && host.size() != 43) return std::nullopt;
    if (host.back() == '.') host.remove_suffix(1);
    const auto name = lower(host);
    if (!name.ends_with(".local")) return std::nullopt;
    const auto uuidText = name.substr(0, name.size() - 6);
    const auto uuid = Uuid::parse(uuidText);
    if (!uuid || lower(uuid->string()) != uuidText) return std::nullopt;
    const auto& b = uuid->bytes();
    if ((b[6] >> 4) != 4 || (b[8] & 0xC0) != 0x80) return std::nullopt;
    return name + ".";
}

std::string interfaceKind(std::string_view address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "unknown";
    std::string kind = "unassigned";
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name || !entry->ifa_addr) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        std::array<char, 1025> host{};
        const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (getnameinfo(entry->ifa_addr, length, host.data(), host.size(), nullptr, 0, NI_NUMERICHOST) != 0) continue;
        const auto parsed = L::parseAddress(host.data());
        if (!parsed || parsed->literal != address) continue;
        const std::string_view name = entry->ifa_name;
        if (name.starts_with("br") || name.starts_with("virbr") || name.starts_with("docker")) {
            kind = "bridge";
        } else if (name.starts_with("wwan") || name.starts_with("ww")) {
            kind = "cellular";
        } else if (name.starts_with("tun") || name.starts_with("tap") || name.starts_with("wg") ||
                   name.starts_with("utun")) {
            kind = "tunnel";
        } else if (name.starts_with("eth") || name.starts_with("en") || name.starts_with("wl")) {
            kind = "ethernet-or-wifi";
        } else {
            kind = "other";
        }
        break;
    }
    freeifaddrs(list);
    return kind;
}

Task<std::optional<std::string>> SelectedICEHostLookup::confirm(std::string host, std::string expected) {
    const auto name = mdnsCandidateName(host);
    if (!name) co_return std::nullopt;
    if (const bool cancelled = co_await isCancelled(); cancelled) co_return std::nullopt;
    auto query = platform::mdns::localICEAddresses(*name);
    const auto found = co_await std::move(query);
    if (const bool cancelled = co_await isCancelled(); cancelled) co_return std::nullopt;
    bool match = false;
    std::string family = "none";
    std::string interface = found.empty() ? "missing" : "multiple";
    if (found.size() == 1) {
        if (auto parsed = L::parseAddress(*found.begin())) {
            match = parsed->literal == expected;
            family = parsed->literal.find(':') != std::string::npos ? "v6" : "v4";
            interface = interfaceKind(parsed->literal);
        } else {
            interface = "unusable";
        }
    }
    DebugLogStore::log("direct.ice.dns scope=local family=" + family + " interface=" + interface +
                       " match=" + (match ? "1" : "0"));
    if (match) co_return expected;
    co_return std::nullopt;
}

Task<std::optional<std::string>> SelectedICEHostLookup::resolve(std::string host) {
    const auto name = mdnsCandidateName(host);
    if (!name) co_return std::nullopt;
    if (const bool cancelled = co_await isCancelled(); cancelled) co_return std::nullopt;
    auto query = platform::mdns::localICERecords(*name, platform::mdns::recordTypeAny);
    const auto found = co_await std::move(query);
    const auto snapshot = L::current();
    if (found.size() != 1) co_return std::nullopt;
    const auto parsed = L::parseAddress(*found.begin());
    if (!parsed || !snapshot.assignedAddresses.contains(parsed->literal)) co_return std::nullopt;
    co_return parsed->literal;
}

}  // namespace vexa::transport
