#pragma once
// One page request on its way from a loopback listener into a tunnel stream: the reader in front of
// the client socket, and the request head as checked and rewritten for one grant.
//
// After rewriting, proxy headers and every gateway cookie ("__VEXALoopback_…") stay on this machine,
// every request but a WebSocket upgrade carries "Connection: close", and every body is framed by
// exactly one of a length, chunked coding or the WebSocket upgrade; anything ambiguous (Content-Length
// with chunked, two lengths, a signed length) is refused rather than guessed at.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/task.h"
#include "browser/loopback_origin.h"
#include "browser/port_ticket.h"
#include "browser/tunnel_stream.h"
#include "platform/net/browser_socket.h"

namespace vexa::browser {

using platform::net::BrowserSocket;

class BrowserHTTPReader {
public:
    static constexpr std::size_t socketReadBytes = 16384;
    static constexpr std::size_t headLimit = 65536;
    static constexpr Duration headDeadline = std::chrono::seconds(10);

    // Bytes received and not yet handed on; after a head, the start of the body.
    Bytes pending;

    // `pending` up to and including the first `delimiter`, reading the socket as needed.
    // dataLengthExceedsMaximum when the delimiter ends beyond `limit`; badServerResponse when `limit`
    // bytes are pending without it or the client ends first; CancellationError for a stopped socket.
    static Task<Bytes> readThrough(std::shared_ptr<BrowserHTTPReader> reader, Bytes delimiter, std::size_t limit,
                                   std::shared_ptr<BrowserSocket> socket);
    // A request head: `readThrough` of CR LF CR LF within `headLimit` bytes, and within `limit` on `clock`;
    // timedOut past it, the socket then closed.
    static Task<Bytes> readHead(std::shared_ptr<BrowserHTTPReader> reader, std::shared_ptr<BrowserSocket> socket,
                                std::shared_ptr<Clock> clock = Clock::system(), Duration limit = headDeadline);
    // Moves exactly `count` bytes to the stream, first from `pending`, then from the socket;
    // networkConnectionLost when the client ends first.
    static Task<void> relay(std::shared_ptr<BrowserHTTPReader> reader, std::uint64_t count,
                            std::shared_ptr<BrowserSocket> socket, std::shared_ptr<BrowserTunnelStream> stream);
};

struct BrowserForwardedRequest {
    enum class BodyKind { length, chunked, webSocket };

    Bytes headers;  // the rewritten head, ending with CR LF CR LF
    bool isPreflight = false;
    BodyKind body = BodyKind::length;
    std::uint64_t length = 0;  // for BodyKind::length
    std::shared_ptr<BrowserHTTPReader> reader;

    static constexpr const char* gatewayCookiePrefix = "__VEXALoopback_";
    static constexpr std::size_t chunkLineLimit = 1024;
    static constexpr std::size_t trailerLimit = 8192;

    // Checks and rewrites a head for the grant of `origin` (cookie `name`=`token`), or under `ticket`.
    // URLError badURL for a malformed head or framing, userAuthenticationRequired when not admitted.
    static BrowserForwardedRequest make(const Bytes& head, std::shared_ptr<BrowserHTTPReader> reader,
                                        const BrowserLoopbackOrigin& origin, const std::string& name,
                                        const std::string& token, const BrowserPortTicket* ticket);

    // Forwards the body after `headers` went to the stream; returns when the body is complete. A
    // chunked body goes as received, without its trailer fields.
    static Task<void> relayBody(BrowserForwardedRequest request, std::shared_ptr<BrowserSocket> socket,
                                std::shared_ptr<BrowserTunnelStream> stream);
};

}  // namespace vexa::browser
