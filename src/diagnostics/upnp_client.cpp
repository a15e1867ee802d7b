/*
 * Finds the router's UPnP service and asks it for a port mapping, using short-lived non-blocking
 * sockets bound to the local address. A mapping attempt runs in a fixed order: check the
 * addresses, search for the description's URL, fetch the description, pick a service, then let
 * UPnPMapping make its SOAP calls through a callback. Waits go through poll with a deadline, so a
 * silent router costs a bounded time. What outlives the attempt is the shared mapping, held by the
 * lease's renew and remove closures, which run on the one static queue.
 */
#include "diagnostics/upnp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/net/lan_interface_addresses.h"

namespace vexa::diagnostics {

using platform::net::LANInterfaceAddresses;
using Clock = std::chrono::steady_clock;

namespace {

// Owns one descriptor and closes it on scope exit, which covers the many early returns below; -1
// means none. A copy would close the same descriptor twice, so keep it in place.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// The port is given in host order and converted here, while the address is already in network
// order from inet_pton.
sockaddr_in socketAddress(in_addr address, std::uint16_t port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_addr = address;
    out.sin_port = htons(port);
    return out;
}

// A non-blocking socket bound to our address with port 0; writes never raise SIGPIPE (MSG_NOSIGNAL).
int openSocket(int type, in_addr local) {
    const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    const auto address = socketAddress(local, 0);
    // SO_DONTROUTE limits TCP to directly attached hosts, so a connection cannot leave through
    // another router. If it or the bind fails, the descriptor is closed here, because no Socket
    // owns it yet.
    if ((type == SOCK_STREAM && setsockopt(fd, SOL_SOCKET, SO_DONTROUTE, &on, sizeof on) != 0) ||
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int millisecondsUntil(Clock::time_point deadline) {
    // Rounds up: with 0.4 ms left this gives 1, where rounding down would give 0 and make poll
    // return at once in a busy loop.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Polls once for `events` before the deadline; false on time-out, error or other events.
bool waitReady(int fd, short events, Clock::time_point deadline) {
    const int left = millisecondsUntil(deadline);
    if (left <= 0) return false;
    pollfd ready{fd, events, 0};
    // POLLHUP counts as ready because a peer that has closed may have left data to read, and the
    // next recv or send then reports the true state.
    return poll(&ready, 1, left) > 0 && (ready.revents & (events | POLLHUP));
}

void sendSearch(int fd, const std::string& destination, const std::string& hostValue, std::uint16_t port) {
    in_addr address{};
    // A destination that is not dotted IPv4 sends nothing. Neither this nor a failed sendto is
    // reported; the caller sees both as silence while it waits for an answer.
    if (inet_pton(AF_INET, destination.c_str(), &address) != 1) return;
    const auto to = socketAddress(address, port);
    const auto text = SSDP::search(hostValue);
    (void)sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

std::optional<UPnPURL> awaitLocation(int fd, const std::string& gateway, const UPnPClient::AddressPair& pair,
                                     std::chrono::milliseconds wait) {
    // One deadline covers the whole wait, so a stream of unusable datagrams cannot prolong it.
    const auto deadline = Clock::now() + wait;
    Bytes buffer(8192);
    while (Clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, millisecondsUntil(deadline)) < 1 || !(ready.revents & (POLLIN | POLLHUP)))
            return std::nullopt;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const auto got = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        // The socket is not connected, so any host can answer it. Datagrams from another address
        // are dropped and the wait goes on; the sender's port is not compared.
        if (got < 1 || from.sin_family != AF_INET || from.sin_addr.s_addr != pair.gateway.s_addr) continue;
        // An answer without a usable location does not end the search, since a good one may follow
        // it.
        if (auto location = SSDP::location(Bytes(buffer.begin(), buffer.begin() + got), gateway)) return location;
    }
    return std::nullopt;
}

// The lease's operations: each holds the mapping in its own frame while it waits for the queue.
Task<bool> renewOnQueue(std::shared_ptr<UPnPMapping> mapping, std::uint32_t granted) {
    // The closure has its own share of the mapping, so the work stays valid even if the lease is
    // dropped while it is queued.
    auto work = [mapping, granted] { return mapping->renew(granted); };
    co_return co_await UPnPClient::queue().run(std::move(work));
}

Task<void> removeOnQueue(std::shared_ptr<UPnPMapping> mapping) {
    auto work = [mapping] { mapping->remove(); };
    co_await UPnPClient::queue().run(std::move(work));
}

}  // namespace

std::optional<UPnPClient::AddressPair> UPnPClient::gatewayAddresses(const std::string& gateway,
                                                                    const std::string& local) {
    AddressPair pair;
    // inet_pton takes numeric IPv4 only, so host names such as "router.lan" and IPv6 addresses end
    // here without a lookup.
    if (inet_pton(AF_INET, gateway.c_str(), &pair.gateway) != 1 || inet_pton(AF_INET, local.c_str(), &pair.local) != 1)
        return std::nullopt;
    if (!LANInterfaceAddresses::current().sharesSubnet(local, gateway)) return std::nullopt;
    return pair;
}

std::optional<UPnPURL> UPnPClient::discoverLocation(const std::string& gateway, const AddressPair& pair,
                                                    std::uint16_t ssdpPort) {
    Socket socket{openSocket(SOCK_DGRAM, pair.local)};
    if (socket.fd < 0) return std::nullopt;
    // Both searches go to the gateway itself and differ in the HOST value: first the multicast
    // group, then the gateway's own address.
    sendSearch(socket.fd, gateway, SSDP::multicastGroup, ssdpPort);
    sendSearch(socket.fd, gateway, gateway, ssdpPort);
    if (auto location = awaitLocation(socket.fd, gateway, pair, std::chrono::milliseconds(350))) return location;
    const unsigned char ttl = 1;
    // Without IP_MULTICAST_IF the system would choose the outgoing interface, perhaps not the one
    // that leads to this gateway. A TTL of 1 keeps the search on the local network.
    if (setsockopt(socket.fd, IPPROTO_IP, IP_MULTICAST_IF, &pair.local, sizeof pair.local) == 0 &&
        setsockopt(socket.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0)
        sendSearch(socket.fd, SSDP::multicastGroup, SSDP::multicastGroup, ssdpPort);
    // The same socket is used again, so a late answer to the unicast searches still counts here,
    // even if the multicast search could not be sent.
    return awaitLocation(socket.fd, gateway, pair, std::chrono::milliseconds(1250));
}

std::expected<Bytes, UPnPError> UPnPClient::fetch(const UPnPURL& url, const std::optional<std::string>& soapAction,
                                                  const std::optional<Bytes>& body, const std::string& gateway,
                                                  const AddressPair& pair) {
    const auto invalid = std::unexpected(UPnPError::invalid());
    // Checks the URL against this gateway again, so a URL validated for another one cannot be
    // fetched.
    if (!UPnPURL::validated(url.text, std::nullopt, gateway)) return invalid;
    Socket socket{openSocket(SOCK_STREAM, pair.local)};
    if (socket.fd < 0) return invalid;
    // Connecting, sending and receiving all draw on this one deadline.
    const auto deadline = Clock::now() + std::chrono::milliseconds(1500);
    // The peer address comes from the pair and only the port from the URL, so no name is resolved.
    const auto to = socketAddress(pair.gateway, url.port);
    if (connect(socket.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        // A non-blocking connect normally reports EINPROGRESS and goes on in the background. The
        // socket also turns writable when the connection fails, so SO_ERROR has to tell success
        // from failure.
        if (errno != EINPROGRESS || !waitReady(socket.fd, POLLOUT, deadline)) return invalid;
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return invalid;
    }
    const auto request = HTTPExchange::request(url, soapAction, body, gateway);
    for (std::size_t sent = 0; sent < request.size();) {
        if (!waitReady(socket.fd, POLLOUT, deadline)) return invalid;
        // send may take only part of the request; the loop goes on from the first unsent byte.
        const auto n = send(socket.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return invalid;
        sent += static_cast<std::size_t>(n);
    }
    Bytes received;
    std::uint8_t buffer[8192];
    for (;;) {
        // The size is checked before each read, so the buffer can pass the limit by at most one
        // read of 8192 bytes.
        if (received.size() > HTTPExchange::largestRead || !waitReady(socket.fd, POLLIN, deadline)) return invalid;
        const auto n = recv(socket.fd, buffer, sizeof buffer, 0);
        if (n < 0) return invalid;
        received.insert(received.end(), buffer, buffer + n);
        // Parses again from the first byte after each read. A result of n == 0 means the router
        // closed, which tells the parser that no more bytes will come.
        auto parsed = HTTPExchange::parseResponse(received, n == 0);
        if (!parsed) return std::unexpected(parsed.error());
        if (*parsed) return std::move(**parsed);
        if (n == 0) return invalid;
    }
}

std::expected<SOAPFields, UPnPError> UPnPClient::soapCall(const std::string& action, const SOAPArguments& arguments,
                                                          const UPnPService& service, const std::string& gateway,
                                                          const AddressPair& pair) {
    const auto envelope = SOAP::envelope(action, arguments, service.type);
    // Passing both an action header and a body makes this a POST. Transport errors are returned as
    // they are; SOAP::result judges the body that did arrive.
    const auto body = fetch(service.url, SOAP::actionHeader(service.type, action), Bytes(envelope.begin(), envelope.end()),
                            gateway, pair);
    if (!body) return std::unexpected(body.error());
    return SOAP::result(*body, action);
}

SerialQueue& UPnPClient::queue() {
    // Built on the first call and shared by all mappings, which is what puts their renewals and
    // removals in one line.
    static SerialQueue queue("dev.quenmor.vexa.upnp");
    return queue;
}

GatewayMappingAttempt UPnPClient::map(const std::shared_ptr<std::atomic<bool>>& cancelled, const std::string& gateway,
                                      const std::string& local, std::uint16_t internalPort,
                                      std::uint16_t externalPort, std::uint32_t seconds,
                                      const std::optional<std::string>& expectedExternal) {
    // The flag is read here and again handed to the attempt; discovery and the description fetch
    // do not look at it, so a cancellation during them takes effect later.
    if (cancelled->load()) return GatewayMappingAttempt::unavailable();
    const auto pair = gatewayAddresses(gateway, local);
    if (!pair) return GatewayMappingAttempt::unavailable();
    const auto location = discoverLocation(gateway, *pair);
    if (!location) return GatewayMappingAttempt::unavailable();
    const auto description = fetch(*location, std::nullopt, std::nullopt, gateway, *pair);
    if (!description) return GatewayMappingAttempt::unavailable();
    const auto service = findService(*description, *location, gateway);
    if (!service) return GatewayMappingAttempt::unavailable();
    auto mapping = std::make_shared<UPnPMapping>(UPnPMapping{
        local, internalPort, externalPort, seconds, UPnPMapping::makeMarker(),
        [service = *service, gateway, pair = *pair](const std::string& action, const SOAPArguments& arguments) {
            return soapCall(action, arguments, service, gateway, pair);
        }});
    std::string external;
    std::uint32_t granted = 0;
    // Up to here the router has only been searched and read, so the earlier failures are plainly
    // unavailable. From the attempt on, an uncertain outcome is passed on separately.
    switch (mapping->attempt(expectedExternal, *cancelled, external, granted)) {
        case UPnPMapping::Outcome::unavailable: return GatewayMappingAttempt::unavailable();
        case UPnPMapping::Outcome::uncertain: return GatewayMappingAttempt::uncertain();
        case UPnPMapping::Outcome::granted: break;
    }
    GatewayPortLease lease{external, externalPort, granted, "UPnP", nullptr, nullptr};
    // The lambda is not a coroutine itself: it passes its captures by value to one, whose frame
    // keeps them even if the lease is destroyed during the wait. Renewal asks for the granted
    // value, not for the requested seconds.
    lease.renew = [mapping, granted] { return renewOnQueue(mapping, granted); };
    lease.remove = [mapping] { return removeOnQueue(mapping); };
    return GatewayMappingAttempt::granted(std::move(lease));
}

}  // namespace vexa::diagnostics
