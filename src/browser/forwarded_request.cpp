/*
 * Reads a request head from a client socket, checks and rewrites it for one grant or ticket, and
 * passes the body on to a tunnel stream. The steps run in order: `readHead`, `make` on its result,
 * sending `headers`, then `relayBody`. They share one BrowserHTTPReader, because a socket read may
 * take in bytes past the head or past a chunk line, and these wait in `pending` for the next step.
 * The coroutines take their shared pointers by value, which keeps the reader, socket and stream
 * alive while suspended.
 */
#include "browser/forwarded_request.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

#include "browser/http_text.h"
#include "browser/socket_deadline.h"
#include "browser/url_error.h"

namespace vexa::browser {
namespace {

[[noreturn]] void bad() { throw URLError(URLErrorCode::badURL); }
[[noreturn]] void refused() { throw URLError(URLErrorCode::userAuthenticationRequired); }

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Empty pieces are kept: "a;;b" gives three pieces, and an empty text gives one empty piece. The
// views point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

bool isTokenCharacter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_|~`").find(c) != std::string_view::npos;
}

// Tab (9) passes, and so do bytes from 128 up. Header lines are cut at CR LF pairs, so a lone CR
// or LF left inside one is caught here.
bool hasControlByte(std::string_view line) {
    return std::any_of(line.begin(), line.end(),
                       [](unsigned char c) { return (c <= 8) || (c >= 10 && c <= 31) || c == 127; });
}

std::optional<std::size_t> find(const Bytes& haystack, const Bytes& needle) {
    if (needle.empty() || haystack.size() < needle.size()) return std::nullopt;
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    if (it == haystack.end()) return std::nullopt;
    return static_cast<std::size_t>(it - haystack.begin());
}

}  // namespace

Task<Bytes> BrowserHTTPReader::readThrough(std::shared_ptr<BrowserHTTPReader> reader, Bytes delimiter,
                                           std::size_t limit, std::shared_ptr<BrowserSocket> socket) {
    // The whole of `pending` is searched again after each read, so a delimiter split between two
    // reads is still found.
    for (;;) {
        if (auto at = find(reader->pending, delimiter)) {
            const auto end = *at + delimiter.size();
            // A read can carry the data past `limit`, so the delimiter may turn up too late: with
            // a limit of 2, three letters and CR LF end at 5 and are refused.
            if (end > limit) throw URLError(URLErrorCode::dataLengthExceedsMaximum);
            Bytes head(reader->pending.begin(), reader->pending.begin() + end);
            reader->pending.erase(reader->pending.begin(), reader->pending.begin() + end);
            co_return std::move(head);
        }
        if (reader->pending.size() >= limit) throw URLError(URLErrorCode::badServerResponse);
        auto chunk = co_await socket->read(socketReadBytes);
        if (!chunk || chunk->empty()) throw URLError(URLErrorCode::badServerResponse);
        reader->pending.insert(reader->pending.end(), chunk->begin(), chunk->end());
    }
}

Task<Bytes> BrowserHTTPReader::readHead(std::shared_ptr<BrowserHTTPReader> reader,
                                        std::shared_ptr<BrowserSocket> socket, std::shared_ptr<Clock> clock,
                                        Duration limit) {
    // The deadline covers the head as a whole, not each read, so a client sending one byte at a
    // time gains no extra time.
    return withSocketDeadline(readThrough(std::move(reader), bytesOf("\r\n\r\n"), headLimit, socket), socket,
                              std::move(clock), limit);
}

Task<void> BrowserHTTPReader::relay(std::shared_ptr<BrowserHTTPReader> reader, std::uint64_t count,
                                    std::shared_ptr<BrowserSocket> socket,
                                    std::shared_ptr<BrowserTunnelStream> stream) {
    while (count > 0) {
        // With a count of 10 and 4 bytes pending, the first pass writes 4 and the next asks the
        // socket for at most 6. Reading only when `pending` is empty is what lets the assignment
        // below replace it without losing bytes.
        if (reader->pending.empty()) {
            auto chunk =
                co_await socket->read(static_cast<std::size_t>(std::min<std::uint64_t>(count, socketReadBytes)));
            if (!chunk || chunk->empty()) throw URLError(URLErrorCode::networkConnectionLost);
            reader->pending = std::move(*chunk);
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(reader->pending.size(), count));
        Bytes part(reader->pending.begin(), reader->pending.begin() + n);
        reader->pending.erase(reader->pending.begin(), reader->pending.begin() + n);
        count -= n;
        co_await stream->write(std::move(part));
    }
}

BrowserForwardedRequest BrowserForwardedRequest::make(const Bytes& head, std::shared_ptr<BrowserHTTPReader> reader,
                                                      const BrowserLoopbackOrigin& origin, const std::string& name,
                                                      const std::string& token, const BrowserPortTicket* ticket) {
    const std::string text = latin1Text(head);
    if (!std::string_view(text).ends_with("\r\n\r\n")) bad();
    // A head of "GET / HTTP/1.1", "Host: h" and the blank line splits into four pieces, the last
    // two empty, which is why the header loop stops two short of the end. The pieces are views
    // into `text`.
    std::vector<std::string_view> pieces;
    {
        std::string_view rest = text;
        for (;;) {
            const auto end = rest.find("\r\n");
            if (end == std::string_view::npos) {
                pieces.push_back(rest);
                break;
            }
            pieces.push_back(rest.substr(0, end));
            rest.remove_prefix(end + 2);
        }
    }
    if (pieces.size() <= 2) bad();
    const std::string_view requestLine = pieces.front();
    const auto parts = splitBlanks(requestLine);
    if (parts.size() != 3) bad();
    const std::string& method = parts[0];
    const std::string& target = parts[1];
    const std::string& version = parts[2];
    if (method == "CONNECT" || !target.starts_with("/") || (version != "HTTP/1.1" && version != "HTTP/1.0")) bad();

    std::vector<std::string> out;
    out.push_back(ticket ? method + " " + ticket->path + " " + version : std::string(requestLine));

    bool carriesCookie = false;
    bool upgrade = false;
    bool websocket = false;
    // Values are collected rather than overwritten, so that a repeated Host or Content-Length can
    // be counted and refused after the loop.
    std::vector<std::string> origins, preflightMethods, hosts, lengths, codings;
    const std::string expectedCookie = name + "=" + token;

    for (std::size_t i = 1; i + 2 < pieces.size(); ++i) {
        const std::string_view line = pieces[i];
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) bad();
        const std::string header = lower(line.substr(0, colon));
        // A space is not a token character, so "Host : h" fails here, and so does a folded line
        // such as " x: y".
        if (!std::all_of(header.begin(), header.end(), [](unsigned char c) { return isTokenCharacter(c); })) bad();
        if (hasControlByte(line)) bad();
        const std::string_view value = trim(line.substr(colon + 1));

        // Each cookie is compared before it is filtered, so the grant's cookie is noticed even
        // when the gateway prefix keeps it from being passed on. For example "a=1;
        // __VEXALoopback_x=t; b=2" goes on as "Cookie: a=1; b=2", and a header left with no
        // cookies is omitted.
        if (header == "cookie") {
            std::vector<std::string_view> kept;
            for (auto part : split(value, ';')) {
                part = trim(part);
                if (part == expectedCookie) carriesCookie = true;
                if (!part.empty() && !part.starts_with(gatewayCookiePrefix)) kept.push_back(part);
            }
            if (!kept.empty()) {
                std::string rewritten = "Cookie: ";
                for (std::size_t k = 0; k < kept.size(); ++k) {
                    if (k) rewritten += "; ";
                    rewritten += kept[k];
                }
                out.push_back(std::move(rewritten));
            }
        } else if (header == "proxy-authorization" || header == "proxy-connection") {
        } else if (header == "connection") {
            upgrade = false;
            const std::string options = lower(value);
            for (auto piece : split(options, ','))
                if (trim(piece) == "upgrade") upgrade = true;
        } else {
            if (header == "origin") origins.emplace_back(value);
            if (header == "access-control-request-method") preflightMethods.emplace_back(value);
            if (header == "host") hosts.push_back(lower(value));
            if (header == "content-length") lengths.emplace_back(value);
            if (header == "transfer-encoding") codings.push_back(lower(value));
            if (header == "upgrade") websocket = lower(value) == "websocket";
            out.emplace_back(line);
        }
    }

    bool isPreflight = false;
    if (!ticket) {
        if (!carriesCookie) refused();
    } else {
        // A ticket admits two shapes: its own method without a preflight header, with the matching
        // origin or none; or OPTIONS asking for exactly that method, where the origin is required.
        // A second Origin header fails both. The cookie is not consulted here.
        const bool originCheck = origins.empty() || (origins.size() == 1 && origins[0] == ticket->source);
        const bool methodCheck = method == ticket->method && preflightMethods.empty();
        const bool preflightCheck = method == "OPTIONS" && preflightMethods.size() == 1 &&
                                    preflightMethods[0] == ticket->method && origins.size() == 1 &&
                                    origins[0] == ticket->source;
        if (!originCheck || !(methodCheck || preflightCheck)) refused();
        isPreflight = preflightCheck;
    }
    const std::string withPort = lower(origin.hostText()) + ":" + std::to_string(origin.port);
    // For a host h on port 3000 only "h:3000" matches; the bare "h" is accepted when the port is
    // the origin's default. Exactly one Host header is needed, so a missing one is refused too.
    const bool hostOK =
        hosts.size() == 1 &&
        (hosts[0] == withPort || (origin.port == origin.defaultPort() && hosts[0] == lower(origin.hostText())));
    if (!hostOK) refused();

    BrowserForwardedRequest request;
    request.isPreflight = isPreflight;
    request.reader = std::move(reader);
    if (upgrade && websocket && lengths.empty() && codings.empty()) {
        out.push_back("Connection: Upgrade");
        request.body = BodyKind::webSocket;
    } else {
        out.push_back("Connection: close");
        // The coding must be the single word chunked; "gzip, chunked", or chunked beside a
        // Content-Length, falls to the refusal below.
        if (codings.size() == 1 && codings[0] == "chunked" && lengths.empty()) {
            request.body = BodyKind::chunked;
        } else if (!codings.empty()) {
            bad();
        } else if (lengths.empty()) {
            request.body = BodyKind::length;
        } else if (lengths.size() > 1) {
            bad();
        } else {
            const std::string& v = lengths[0];
            if (v.empty() || !std::all_of(v.begin(), v.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
                bad();
            std::uint64_t n = 0;
            for (char c : v) {
                // Checked before multiplying: any n up to (max - 9) / 10 leaves room for n * 10 +
                // 9, so the sum cannot wrap.
                if (n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) bad();
                n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) bad();
            request.body = BodyKind::length;
            request.length = n;
        }
    }
    std::string joined;
    for (const auto& line : out) {
        joined += line;
        joined += "\r\n";
    }
    joined += "\r\n";
    request.headers = Bytes(joined.begin(), joined.end());
    return request;
}

Task<void> BrowserForwardedRequest::relayBody(BrowserForwardedRequest request, std::shared_ptr<BrowserSocket> socket,
                                              std::shared_ptr<BrowserTunnelStream> stream) {
    auto reader = request.reader;
    switch (request.body) {
        case BodyKind::length:
            co_await BrowserHTTPReader::relay(reader, request.length, socket, stream);
            co_return;
        case BodyKind::webSocket: {
            // Bytes that arrived with the head go out first, or early frames would be lost or
            // reordered. After that `pending` is empty and the socket is read directly until the
            // client ends, which is a normal finish here, unlike in `relay`.
            co_await BrowserHTTPReader::relay(reader, reader->pending.size(), socket, stream);
            for (;;) {
                auto chunk = co_await socket->read(BrowserHTTPReader::socketReadBytes);
                if (!chunk || chunk->empty()) co_return;
                co_await stream->write(std::move(*chunk));
            }
        }
        case BodyKind::chunked:
            break;
    }
    const Bytes lineEnd{'\r', '\n'};
    for (;;) {
        auto sizeLine = co_await BrowserHTTPReader::readThrough(reader, lineEnd, chunkLineLimit, socket);
        const std::string line(sizeLine.begin(), sizeLine.end() - 2);
        // Extensions after ';' do not count towards the size but still travel with the line:
        // "1a;x=1" announces 26 bytes.
        const std::string size = line.substr(0, line.find(';'));
        if (size.empty()) bad();
        std::uint64_t n = 0;
        for (char c : size) {
            const int digit = hexDigitValue(c);
            // Four more bits fit only while the top four are clear, so this test has to come
            // before the shift.
            if (digit < 0 || n > (std::numeric_limits<std::uint64_t>::max() >> 4)) bad();
            n = n << 4 | static_cast<std::uint64_t>(digit);
        }
        co_await stream->write(std::move(sizeLine));
        if (n > 0) {
            co_await BrowserHTTPReader::relay(reader, n, socket, stream);
            // A limit of 2 means CR LF must follow the data at once; an extra byte either pushes
            // the delimiter past the limit or fills it without a match.
            auto crlf = co_await BrowserHTTPReader::readThrough(reader, lineEnd, 2, socket);
            co_await stream->write(std::move(crlf));
            continue;
        }
        // Trailer lines are read and dropped, and just the closing empty line is sent. Their sum
        // is held to the limit as well as each line, so many short lines cannot run on without
        // end.
        std::size_t total = 0;
        for (;;) {
            auto trailer = co_await BrowserHTTPReader::readThrough(reader, lineEnd, trailerLimit, socket);
            total += trailer.size();
            if (total > trailerLimit) throw URLError(URLErrorCode::dataLengthExceedsMaximum);
            if (trailer.size() == 2) {
                co_await stream->write(std::move(trailer));
                co_return;
            }
            if (trailer[0] == ' ' || trailer[0] == '\t') bad();
        }
    }
}

}  // namespace vexa::browser
