/*
 * Carries one request to the router and brings back its answer, blocking the calling thread. The
 * route is checked first, then a fresh socket is opened for this request and closed on return. A
 * route that no longer holds, a socket error and a silent router look the same to the caller: no
 * answer.
 */
#include "diagnostics/gateway_datagram_exchange.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "diagnostics/gateway_datagram_mapper.h"
#include "platform/net/lan_interface_addresses.h"

namespace vexa::diagnostics {

using platform::net::LANInterfaceAddresses;

namespace {

// Owns the descriptor, so each early return closes it; a failed socket() leaves -1, which is
// skipped.
struct Socket {
    int fd;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<sockaddr_in> GatewayDatagramExchange::socketAddress(const std::string& ipv4, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // inet_pton takes a numeric address and looks up no names, so "router.lan" gives nothing.
    if (inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) return std::nullopt;
    return address;
}

std::optional<Bytes> GatewayDatagramExchange::transact(const Bytes& request, const std::vector<std::uint32_t>& timeouts,
                                                       const sockaddr_in& local, const sockaddr_in& gateway) {
    Socket socket{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)};
    const int on = 1;
    // SO_DONTROUTE keeps the datagram on the directly attached network, bind fixes the source
    // address, and connect makes the kernel drop datagrams from other peers.
    if (socket.fd < 0 || setsockopt(socket.fd, SOL_SOCKET, SO_DONTROUTE, &on, sizeof on) != 0 ||
        bind(socket.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        connect(socket.fd, reinterpret_cast<const sockaddr*>(&gateway), sizeof gateway) != 0)
        return std::nullopt;
    // One byte over the limit, so that an oversized answer shows: 1500 bytes are cut to 1101 and
    // ignored, not taken for 1100.
    Bytes buffer(GatewayDatagram::largestAnswer + 1);
    for (const auto timeout : timeouts) {
        if (send(socket.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return std::nullopt;
        pollfd ready{socket.fd, POLLIN, 0};
        // With {250, 500} a silent router gets two sends and 750 ms in all.
        if (poll(&ready, 1, static_cast<int>(timeout)) <= 0) continue;
        if (!(ready.revents & POLLIN)) return std::nullopt;
        // Doesn't block if the datagram is gone after poll. A failed, empty or oversized read
        // moves on to the next send at once.
        const auto got = recv(socket.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got >= 1 && static_cast<std::size_t>(got) <= GatewayDatagram::largestAnswer)
            return Bytes(buffer.begin(), buffer.begin() + got);
    }
    return std::nullopt;
}

bool GatewayDatagramExchange::routeHolds(const std::string& local, const std::string& gateway) {
    if (local == gateway) return false;
    if (!LANInterfaceAddresses::current().sharesSubnet(local, gateway)) return false;
    // Sharing a subnet isn't enough: with two interfaces the system might send from the other
    // address.
    return LANInterfaceAddresses::sourceAddress(gateway, GatewayDatagram::port) == local;
}

std::optional<Bytes> GatewayDatagramExchange::exchange(const Bytes& request, const std::vector<std::uint32_t>& timeouts,
                                                       const std::string& local, const std::string& gateway,
                                                       const sockaddr_in& localAddress,
                                                       const sockaddr_in& gatewayAddress) {
    if (!routeHolds(local, gateway)) return std::nullopt;
    return transact(request, timeouts, localAddress, gatewayAddress);
}

}  // namespace vexa::diagnostics
