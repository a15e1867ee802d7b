#pragma once
// The host's end of a tunnel stream: dialling the server a viewer named and pumping bytes between that
// connection and the stream until both directions ended.
//
// A plain open may name any host, so the host must not let a viewer reach its own loopback servers
// under another name (127.0.0.2, 0.0.0.0, ip6-localhost, a name resolving to loopback, one of the host's
// own addresses) past the grants and tickets the viewer enforces: every name other than "localhost",
// "127.0.0.1" and "::1" is resolved once, refused when any of its addresses is loopback, unspecified or
// the host's own, and the checked addresses are what is dialled.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/task.h"
#include "browser/tunnel_session.h"
#include "browser/tunnel_stream.h"
#include "platform/net/browser_socket.h"

typedef struct _GInetAddress GInetAddress;
typedef struct _GTlsDatabase GTlsDatabase;

namespace vexa::browser {

using platform::net::BrowserSocket;

// How the host dials: a TCP connection with a 15-second connect time-out and, when secure, TLS with
// the host text as server identity and the application protocol "http/1.1", verified against
// `trust` (none: the system's trust database).
struct BrowserDialOptions {
    std::chrono::seconds connectTimeout{15};
    GTlsDatabase* trust = nullptr;  // a reference is taken while a dial runs
};

// The textual addresses a plain open for `host` may dial, in the resolver's order; URLError
// cannotConnectToHost when the name does not resolve or any address is loopback, unspecified (also
// as an IPv4-mapped IPv6 address) or one of `ownAddresses`. The three loopback names come back as
// they are.
Task<std::vector<std::string>> checkedDialAddresses(std::string host, std::vector<std::string> ownAddresses);
// The addresses of this host's interfaces, as text.
std::vector<std::string> ownInterfaceAddresses();
bool isLoopbackName(const std::string& host);

// Dials host:port and, once connected, starts the relay to `stream` in a task of its own. badURL for an
// empty host or port 0; the connection's failure otherwise. Cancelling the dial closes its connection.
Task<void> connectStream(std::string host, std::uint16_t port, std::shared_ptr<BrowserTunnelStream> stream, bool secure,
                         BrowserDialOptions options = {});

// The tunnel's default dial: `connectStream` with these options.
BrowserTunnelSession::Dial makeDefaultDial(BrowserDialOptions options = {});

// Pumps socket to stream and stream to socket until both directions ended, then closes both (the stream
// with a reset unless it ended cleanly). A failed direction closes both at once. With `halfClose` the
// stream is finished when the socket's input ends; without it, only after both ended. `upload`, when
// given, replaces reading the socket for the socket-to-stream direction.
Task<void> relay(std::shared_ptr<BrowserSocket> socket, std::shared_ptr<BrowserTunnelStream> stream, bool halfClose,
                 std::function<Task<void>()> upload = {});

}  // namespace vexa::browser
