#pragma once
// The router's side of a PCP or NAT-PMP request: one UDP socket from our address on the router's subnet
// to its port 5351, sent again at each time-out. Blocking; runs on the mapping's queue.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace vexa::diagnostics {

struct GatewayDatagramExchange {
    // An IPv4 socket address from a dotted literal.
    static std::optional<sockaddr_in> socketAddress(const std::string& ipv4, std::uint16_t port);
    // The first answer of 1 to 1100 bytes, sending once per time-out (milliseconds). No route check.
    static std::optional<Bytes> transact(const Bytes& request, const std::vector<std::uint32_t>& timeouts,
                                         const sockaddr_in& local, const sockaddr_in& gateway);
    // Sends only while the gateway shares our subnet and the system routes to it from `local`.
    static bool routeHolds(const std::string& local, const std::string& gateway);
    static std::optional<Bytes> exchange(const Bytes& request, const std::vector<std::uint32_t>& timeouts,
                                         const std::string& local, const std::string& gateway,
                                         const sockaddr_in& localAddress, const sockaddr_in& gatewayAddress);
};

}  // namespace vexa::diagnostics
