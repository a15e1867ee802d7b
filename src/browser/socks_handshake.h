#pragma once
// The server side of the local SOCKS5 proxy's handshake on one accepted connection (RFC 1928 with
// the user-name/password method of RFC 1929): greeting, credential check, CONNECT request. Only
// user name and password are accepted, never "no authentication". Reads take exactly what each
// message needs, so bytes a client sends right behind its request stay for the relay. The handshake
// closes the socket only when the client takes longer than its time limit; otherwise its caller does,
// and sends the success or refusal reply once it knows whether the destination could be reached.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/task.h"
#include "platform/net/browser_socket.h"

namespace vexa::browser {

using platform::net::BrowserSocket;

enum class SOCKSReply : std::uint8_t {
    succeeded = 0,
    connectionRefused = 5,
    commandNotSupported = 7,
    addressTypeNotSupported = 8,
};

struct SOCKSDestination {
    std::string host;  // as received: dotted IPv4, compressed IPv6 without brackets, or the name unchanged
    std::uint16_t port = 0;
    bool operator==(const SOCKSDestination&) const = default;
};

// Exactly `count` bytes; URLError networkConnectionLost when the stream ends first.
Task<Bytes> readExactly(std::size_t count, std::shared_ptr<BrowserSocket> socket);

// From the greeting to the end of the request.
inline constexpr Duration socksHandshakeLimit = std::chrono::seconds(10);

// URLError userAuthenticationRequired (greeting, method or credentials refused), unsupportedURL
// (not CONNECT), badURL (address type, empty host, port 0), networkConnectionLost (the client ended),
// timedOut (the client took longer than `limit` on `clock`; the socket is then closed).
Task<SOCKSDestination> socksHandshake(std::shared_ptr<BrowserSocket> socket, std::string user, std::string password,
                                      std::shared_ptr<Clock> clock = Clock::system(),
                                      Duration limit = socksHandshakeLimit);

// 05, the code, 00, then the bound address as IPv4 0.0.0.0 port 0.
Task<void> sendSOCKSReply(std::shared_ptr<BrowserSocket> socket, SOCKSReply code);

}  // namespace vexa::browser
