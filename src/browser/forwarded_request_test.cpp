/*
 * Checks how a forwarded loopback request gets from raw bytes to relayed frames: heads are
 * rewritten, refused with an error code, admitted by ticket, read under size and time limits, and
 * followed by their bodies. Head-only tests use the helper `make`, which turns a thrown URLError
 * into a value a table row can compare. Reading and body tests feed a MemorySocket, start a
 * coroutine and turn the main loop until its outcome is done. The body test keeps one reader from
 * head to body, because bytes read beyond the head wait there. Each test walks a table whose rows
 * carry a name to print on failure.
 */
#include "browser/forwarded_request.h"

#include <gtest/gtest.h>

#include "browser/stream_table.h"
#include "browser/testing/memory_socket.h"
#include "browser/testing/outcome.h"
#include "browser/url_error.h"

namespace vexa::browser {
namespace {

using testing::MemorySocket;
using testing::start;
using testing::startVoid;
using Body = BrowserForwardedRequest::BodyKind;

// Port 3000 is not the default for plain HTTP, so a Host header without the port must not match
// this origin; the refusal table relies on that.
const BrowserLoopbackOrigin origin{"localhost", 3000, false};
// Starts with the `__VEXALoopback_` prefix, which the rewrite test expects to mark a cookie for
// removal even when the rest of its name differs from this one.
const std::string name = "__VEXALoopback_00112233445566778899AABBCCDDEEFF";
const std::string token = "TOKEN";
// A complete header line with its own CRLF, so it can stand anywhere between the request line and
// the blank line that ends the head.
const std::string cookie = "Cookie: " + name + "=" + token + "\r\n";

// Exactly one of the two is set: the request when the head was accepted, the code when a URLError
// was thrown.
struct Made {
    std::optional<BrowserForwardedRequest> request;
    std::optional<URLErrorCode> error;
};

// Each call gets a fresh reader, so nothing is pending from an earlier head. Only a URLError
// becomes a value; another exception passes through and fails the test. With `ticket` left null,
// the request has to be admitted by its cookie.
Made make(const std::string& head, const BrowserLoopbackOrigin& o = origin, const BrowserPortTicket* ticket = nullptr) {
    try {
        return {
            BrowserForwardedRequest::make(bytesOf(head), std::make_shared<BrowserHTTPReader>(), o, name, token, ticket),
            std::nullopt};
    } catch (const URLError& e) {
        return {std::nullopt, e.code()};
    }
}

// A ready stream whose data frames are collected and acknowledged as a reading peer would.
struct Sink {
    // The frame handler captures `this`, so a Sink must stay where it was built; the test keeps it
    // as a local and hands on just its stream.
    Sink() {
        table = BrowserStreamTable::create(
            [this](BrowserTunnelFrame f) -> Task<void> {
                // Frames that carry no data are accepted and ignored, so `written` holds payload
                // bytes alone, in the order they were sent.
                if (auto* d = std::get_if<BrowserTunnelFrame::Data>(&f.value)) {
                    written.insert(written.end(), d->bytes.begin(), d->bytes.end());
                    std::weak_ptr<BrowserTunnelStream> weak = stream;
                    // Posted rather than called here, so that the acknowledgement comes on a later
                    // turn and not from inside the send that caused it. The weak pointer lets it
                    // do nothing once the Sink is gone.
                    MainLoop::post([weak] {
                        if (auto s = weak.lock()) s->acknowledge();
                    });
                }
                co_return;
            },
            std::make_shared<TestClock>());
        stream = table->makeStream(Uuid::random(), table->begin());
        // No peer answers in this test, so the stream is declared ready by hand before a body is
        // written to it.
        stream->markReady();
    }
    std::shared_ptr<BrowserStreamTable> table;
    std::shared_ptr<BrowserTunnelStream> stream;
    Bytes written;
};

class BrowserForwardedRequests : public ::testing::Test {
protected:
    // Coroutines and posted acknowledgements run on the main loop, so the test thread has to
    // become its thread before anything starts. Draining afterwards runs what is still queued, so
    // that it does not spill into the next test.
    void SetUp() override { MainLoop::adoptCurrentThread(); }
    void TearDown() override { MainLoop::drain(); }
};

// Admitted heads must come out byte for byte as listed: headers keep their order and spelling, the
// received Connection lines go, and one new Connection line stands last. That line says `Upgrade`
// for a WebSocket and `close` otherwise, so the server ends the connection after one answer.
TEST_F(BrowserForwardedRequests, RewritesTheHead) {
    struct Case {
        const char* name;
        std::string head;
        std::string forwarded;
        Body body;
        // Zero also for chunked and WebSocket bodies, so `body` has to be looked at before a zero
        // is taken as an empty body.
        std::uint64_t length;
    };
    // In the second row the header `a=1; <name>=TOKEN; __VEXALoopback_FFFF=x;b=2` has to shrink to
    // `a=1; b=2`: both prefixed cookies go, and the remaining ones are joined with a semicolon and
    // a blank even where the blank was missing. An upgrade counts only without a Content-Length,
    // even one of 0, and a later `Connection: close` overrides an earlier `Upgrade`.
    const Case cases[] = {
        {"two blanks in the request line kept as received",
         "GET  /  HTTP/1.1\r\nHost: localhost:3000\r\n" + cookie + "\r\n",
         "GET  /  HTTP/1.1\r\nHost: localhost:3000\r\nConnection: close\r\n\r\n", Body::length, 0},
        {"other cookies kept, every gateway cookie dropped",
         "GET / HTTP/1.1\r\nHost: LOCALHOST:3000\r\nCookie: a=1; " + name + "=" + token +
             "; __VEXALoopback_FFFF=x;b=2\r\nReferer: http://localhost:3000/\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: LOCALHOST:3000\r\nCookie: a=1; b=2\r\nReferer: http://localhost:3000/\r\nConnection: "
         "close\r\n\r\n",
         Body::length, 0},
        {"proxy headers and Connection dropped",
         "POST /f HTTP/1.0\r\nHost: localhost:3000\r\n" + cookie +
             "Proxy-Authorization: Basic eA==\r\nProxy-Connection: keep-alive\r\nConnection: "
             "keep-alive\r\nContent-Length: 5\r\n\r\n",
         "POST /f HTTP/1.0\r\nHost: localhost:3000\r\nContent-Length: 5\r\nConnection: close\r\n\r\n", Body::length, 5},
        {"WebSocket upgrade",
         "GET /ws HTTP/1.1\r\nHost: localhost:3000\r\n" + cookie +
             "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\n\r\n",
         "GET /ws HTTP/1.1\r\nHost: localhost:3000\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\nConnection: "
         "Upgrade\r\n\r\n",
         Body::webSocket, 0},
        {"upgrade with a length is no upgrade",
         "GET /ws HTTP/1.1\r\nHost: localhost:3000\r\n" + cookie +
             "Connection: Upgrade\r\nUpgrade: websocket\r\nContent-Length: 0\r\n\r\n",
         "GET /ws HTTP/1.1\r\nHost: localhost:3000\r\nUpgrade: websocket\r\nContent-Length: 0\r\nConnection: "
         "close\r\n\r\n",
         Body::length, 0},
        {"a later Connection cancels the upgrade",
         "GET /ws HTTP/1.1\r\nHost: localhost:3000\r\n" + cookie +
             "Connection: Upgrade\r\nUpgrade: websocket\r\nConnection: close\r\n\r\n",
         "GET /ws HTTP/1.1\r\nHost: localhost:3000\r\nUpgrade: websocket\r\nConnection: close\r\n\r\n", Body::length,
         0},
        {"chunked", "PUT / HTTP/1.1\r\nHost: localhost:3000\r\n" + cookie + "Transfer-Encoding: Chunked\r\n\r\n",
         "PUT / HTTP/1.1\r\nHost: localhost:3000\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n",
         Body::chunked, 0},
        {"lower-case connect is an ordinary method", "connect / HTTP/1.1\r\nHost: localhost:3000\r\n" + cookie + "\r\n",
         "connect / HTTP/1.1\r\nHost: localhost:3000\r\nConnection: close\r\n\r\n", Body::length, 0},
    };
    for (const auto& c : cases) {
        auto made = make(c.head);
        ASSERT_TRUE(made.request) << c.name;
        EXPECT_EQ(textOf(made.request->headers), c.forwarded) << c.name;
        EXPECT_EQ(made.request->body, c.body) << c.name;
        EXPECT_EQ(made.request->length, c.length) << c.name;
        // No ticket was passed, so none of these may be taken for a preflight.
        EXPECT_FALSE(made.request->isPreflight) << c.name;
    }
    // When the gateway cookie is the sole one, the whole Cookie line has to go rather than being
    // sent on with an empty value.
    auto onlyGateway = make("GET / HTTP/1.1\r\nHost: localhost:3000\r\nCookie: " + name + "=" + token + "\r\n\r\n");
    ASSERT_TRUE(onlyGateway.request);
    EXPECT_EQ(textOf(onlyGateway.request->headers).find("Cookie"), std::string::npos);
}

// Two refusals are kept apart: badURL for a head whose form or body framing is not accepted,
// userAuthenticationRequired for one that lacks the right cookie or Host. Apart from the first
// row, the badURL heads carry a valid Host and cookie, so a failed admission cannot be the reason
// for their refusal.
TEST_F(BrowserForwardedRequests, RefusesWhatItCannotFrameOrAdmit) {
    const std::string host = "Host: localhost:3000\r\n";
    struct Case {
        const char* name;
        std::string head;
        URLErrorCode code;
    };
    const Case cases[] = {
        {"no final blank line", "GET / HTTP/1.1\r\n" + host, URLErrorCode::badURL},
        {"absolute target", "GET http://localhost:3000/ HTTP/1.1\r\n" + host + cookie + "\r\n", URLErrorCode::badURL},
        {"asterisk target", "OPTIONS * HTTP/1.1\r\n" + host + cookie + "\r\n", URLErrorCode::badURL},
        {"CONNECT", "CONNECT localhost:3000 HTTP/1.1\r\n" + host + cookie + "\r\n", URLErrorCode::badURL},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n" + host + cookie + "\r\n", URLErrorCode::badURL},
        {"header without colon", "GET / HTTP/1.1\r\n" + host + cookie + "Broken\r\n\r\n", URLErrorCode::badURL},
        {"header name with a blank", "GET / HTTP/1.1\r\n" + host + cookie + "Bad Name: x\r\n\r\n",
         URLErrorCode::badURL},
        {"control byte", "GET / HTTP/1.1\r\n" + host + cookie + "X: a\x01z\r\n\r\n", URLErrorCode::badURL},
        {"chunked with a length",
         "POST / HTTP/1.1\r\n" + host + cookie + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
         URLErrorCode::badURL},
        {"another coding", "POST / HTTP/1.1\r\n" + host + cookie + "Transfer-Encoding: gzip, chunked\r\n\r\n",
         URLErrorCode::badURL},
        {"two codings",
         "POST / HTTP/1.1\r\n" + host + cookie + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         URLErrorCode::badURL},
        {"signed length", "POST / HTTP/1.1\r\n" + host + cookie + "Content-Length: +5\r\n\r\n", URLErrorCode::badURL},
        {"length list", "POST / HTTP/1.1\r\n" + host + cookie + "Content-Length: 5, 5\r\n\r\n", URLErrorCode::badURL},
        {"two lengths", "POST / HTTP/1.1\r\n" + host + cookie + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n",
         URLErrorCode::badURL},
        {"no cookie", "GET / HTTP/1.1\r\n" + host + "\r\n", URLErrorCode::userAuthenticationRequired},
        {"right name, other token", "GET / HTTP/1.1\r\n" + host + "Cookie: " + name + "=OTHER\r\n\r\n",
         URLErrorCode::userAuthenticationRequired},
        {"right token, other name", "GET / HTTP/1.1\r\n" + host + "Cookie: __VEXALoopback_X=" + token + "\r\n\r\n",
         URLErrorCode::userAuthenticationRequired},
        {"other port", "GET / HTTP/1.1\r\nHost: localhost:3001\r\n" + cookie + "\r\n",
         URLErrorCode::userAuthenticationRequired},
        {"other host text", "GET / HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n" + cookie + "\r\n",
         URLErrorCode::userAuthenticationRequired},
        {"bare host for a port that is not the default", "GET / HTTP/1.1\r\nHost: localhost\r\n" + cookie + "\r\n",
         URLErrorCode::userAuthenticationRequired},
        {"two Host headers", "GET / HTTP/1.1\r\n" + host + host + cookie + "\r\n",
         URLErrorCode::userAuthenticationRequired},
        {"no Host", "GET / HTTP/1.1\r\n" + cookie + "\r\n", URLErrorCode::userAuthenticationRequired},
    };
    for (const auto& c : cases) EXPECT_EQ(make(c.head).error, c.code) << c.name;

    // Port 80 is the default for plain HTTP, so a client may leave it out: both `localhost` and
    // `localhost:80` must match, while a bare `localhost` was refused above for port 3000.
    const BrowserLoopbackOrigin port80{"localhost", 80, false};
    for (const char* h : {"localhost", "localhost:80"})
        EXPECT_TRUE(make("GET / HTTP/1.1\r\nHost: " + std::string(h) + "\r\n" + cookie + "\r\n", port80).request) << h;
    // The origin holds an IPv6 address without brackets while the Host header writes it with them,
    // so `::1` and 8080 have to match `[::1]:8080`.
    const BrowserLoopbackOrigin v6{"::1", 8080, false};
    EXPECT_TRUE(make("GET / HTTP/1.1\r\nHost: [::1]:8080\r\n" + cookie + "\r\n", v6).request);
}

// No row carries the cookie, so the ticket alone decides. It stands for a POST to /api by a page
// on port 3000, sent to the origin on port 3001. A preflight has to carry that Origin and ask for
// that method; the actual request may leave Origin out but may not send a different one.
TEST_F(BrowserForwardedRequests, TicketAdmitsItsMethodAndOnePreflight) {
    BrowserPortTicket ticket{Uuid::random(), Uuid::random(), "http://localhost:3000", "/api", "POST", {}, false};
    const BrowserLoopbackOrigin target{"localhost", 3001, false};
    const std::string host = "Host: localhost:3001\r\n";
    struct Case {
        const char* name;
        std::string head;
        std::optional<bool> preflight;  // nothing: refused
    };
    const Case cases[] = {
        {"preflight",
         "OPTIONS /api?__vexa_port_request=X HTTP/1.1\r\n" + host +
             "Origin: http://localhost:3000\r\nAccess-Control-Request-Method: POST\r\n\r\n",
         true},
        {"actual request with Origin", "POST /api?m HTTP/1.1\r\n" + host + "Origin: http://localhost:3000\r\n\r\n",
         false},
        {"actual request without Origin", "POST /api HTTP/1.1\r\n" + host + "\r\n", false},
        {"other method", "GET /api HTTP/1.1\r\n" + host + "Origin: http://localhost:3000\r\n\r\n", std::nullopt},
        {"other Origin", "POST /api HTTP/1.1\r\n" + host + "Origin: http://localhost:4000\r\n\r\n", std::nullopt},
        {"preflight without Origin", "OPTIONS /api HTTP/1.1\r\n" + host + "Access-Control-Request-Method: POST\r\n\r\n",
         std::nullopt},
        {"preflight for another method",
         "OPTIONS /api HTTP/1.1\r\n" + host +
             "Origin: http://localhost:3000\r\nAccess-Control-Request-Method: PUT\r\n\r\n",
         std::nullopt},
        {"wrong Host", "POST /api HTTP/1.1\r\nHost: localhost:3000\r\n\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        // One ticket serves all rows: it is passed as a pointer to const, so making a request
        // cannot mark it as used.
        auto made = make(c.head, target, &ticket);
        // Has to stop the test on a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(made.request.has_value(), c.preflight.has_value()) << c.name;
        if (!made.request) continue;
        EXPECT_EQ(made.request->isPreflight, *c.preflight) << c.name;
        // The forwarded request line carries the ticket's path, never the marker.
        EXPECT_TRUE(
            textOf(made.request->headers).starts_with(c.head.substr(0, c.head.find(' ')) + " /api HTTP/1.1\r\n"))
            << c.name;
    }
}

// The limit includes the delimiter: a head of 65536 bytes passes and one of 65537 is too long. The
// last row sends no delimiter at all, and the reader must fail once the limit is pending instead
// of waiting for more; that failure has a code of its own.
TEST_F(BrowserForwardedRequests, HeadLimits) {
    struct Case {
        const char* name;
        std::size_t headLength;
        bool deliverDelimiter;
        std::optional<URLErrorCode> error;
    };
    const Case cases[] = {
        {"delimiter ends exactly at the limit", 65536, true, std::nullopt},
        {"delimiter ends after the limit", 65537, true, URLErrorCode::dataLengthExceedsMaximum},
        {"limit pending without delimiter", 70000, false, URLErrorCode::badServerResponse},
    };
    for (const auto& c : cases) {
        auto socket = MemorySocket::create();
        // Pads the head to the wanted size: the request line with its CRLF takes 16 bytes, `X: `
        // takes 3 and the delimiter 4. For 65536 that leaves 65513 letters.
        std::string head = "GET / HTTP/1.1\r\nX: " + std::string(c.headLength - 16 - 3 - 4, 'a');
        if (c.deliverDelimiter) head += "\r\n\r\n";
        ASSERT_EQ(head.size(), c.deliverDelimiter ? c.headLength : c.headLength - 4);
        // The last four bytes come in a read of their own, after everything before them.
        const std::size_t split = head.size() - 4;
        // For the first row the 65532 bytes before the split come as three pieces of 16384 and one
        // of 16380. The delimiter then follows alone, so it has to be found after several reads
        // without it.
        for (std::size_t at = 0; at < split; at += 16384)
            socket->feed(head.substr(at, std::min<std::size_t>(16384, split - at)));
        socket->feed(head.substr(split));
        auto reader = std::make_shared<BrowserHTTPReader>();
        auto [out, task] = start(BrowserHTTPReader::readThrough(reader, bytesOf("\r\n\r\n"), 65536, socket));
        ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; })) << c.name;
        EXPECT_EQ(out->code(), c.error) << c.name;
        if (!c.error) {
            EXPECT_EQ(out->value->size(), c.headLength) << c.name;
        }
        // However much is waiting, the reader may ask for at most 16384 bytes at a time.
        EXPECT_LE(socket->largestRead(), 16384u) << c.name;
    }
    // The end of the client's data before the delimiter is a failure too: the 16 bytes received
    // must not be returned as a head.
    auto early = MemorySocket::create();
    early->feed("GET / HTTP/1.1\r\n");
    early->end();
    auto [out, task] =
        start(BrowserHTTPReader::readThrough(std::make_shared<BrowserHTTPReader>(), bytesOf("\r\n\r\n"), 65536, early));
    ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; }));
    EXPECT_EQ(out->code(), URLErrorCode::badServerResponse) << "client ended before the delimiter";
}

// A client that sends its head a byte now and then cannot hold the connection past ten seconds.
TEST_F(BrowserForwardedRequests, AHeadMustArriveWithinTenSeconds) {
    // 40 bytes long: at 5 bytes a second it is complete after 8 rounds, while at one byte a second
    // it would need 40.
    const std::string head = "GET / HTTP/1.1\r\nHost: localhost:3000\r\n\r\n";
    struct Case {
        const char* name;
        std::size_t bytesPerSecond;
        std::optional<URLErrorCode> code;
    };
    const Case cases[] = {
        {"the whole head within the time", 5, std::nullopt},
        {"a byte a second", 1, URLErrorCode::timedOut},
    };
    for (const auto& c : cases) {
        auto clock = std::make_shared<TestClock>();
        auto socket = MemorySocket::create();
        auto reader = std::make_shared<BrowserHTTPReader>();
        auto [out, task] = start(BrowserHTTPReader::readHead(reader, socket, clock));
        // Time moves only through `advance`, so the test does not really wait. The loop also ends
        // once the outcome is done, because after a timeout there is no reader left to feed.
        for (std::size_t at = 0; at < head.size() && !out->done; at += c.bytesPerSecond) {
            socket->feed(head.substr(at, c.bytesPerSecond));
            clock->advance(std::chrono::seconds(1));
        }
        ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; })) << c.name;
        EXPECT_EQ(out->code(), c.code) << c.name;
        // A timeout has to stop the socket as well, while a head that came in time leaves it open
        // for what follows.
        EXPECT_EQ(socket->stopped(), c.code.has_value()) << c.name;
        if (!c.code) {
            EXPECT_EQ(textOf(*out->value), head) << c.name;
        }
    }
}

// The framing alone decides where a body ends, and bytes after that end belong to nobody here.
// Chunks are passed on with their size lines and extensions, while trailer fields are read and
// left out. When a body fails midway, what was forwarded before the failure stays forwarded.
TEST_F(BrowserForwardedRequests, BodiesAreRelayedAsFramed) {
    struct Case {
        const char* name;
        std::string head;
        std::string body;  // what the client sends after the head
        // Ends the client's sending side after the body. Where it is false, the relay has to
        // finish or fail from the bytes alone.
        bool endAfter;
        std::string forwarded;
        std::optional<URLErrorCode> error;
    };
    const std::string h = "Host: localhost:3000\r\n" + cookie;
    // The long size line is `5;` plus 1021 letters plus CRLF, 1025 bytes in all. The two trailer
    // fields take 5005 bytes each with their CRLF, so either would fit into 8192 and it is their
    // sum of 10010 that fails. The `0\r\n` in the failing trailer rows shows that the last chunk's
    // size line goes out before the trailer is read.
    const Case cases[] = {
        {"length", "POST / HTTP/1.1\r\n" + h + "Content-Length: 5\r\n\r\n", "helloNEXT", false, "hello", std::nullopt},
        {"length cut short", "POST / HTTP/1.1\r\n" + h + "Content-Length: 5\r\n\r\n", "hel", true, "hel",
         URLErrorCode::networkConnectionLost},
        {"chunked without trailer fields", "POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n",
         "5;ext=1\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\nNEXT", false, "5;ext=1\r\nhello\r\n0\r\n\r\n", std::nullopt},
        {"bad chunk size", "POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n", "g\r\n", false, "",
         URLErrorCode::badURL},
        {"chunk size line of 1025 bytes", "POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n",
         "5;" + std::string(1021, 'e') + "\r\n", false, "", URLErrorCode::dataLengthExceedsMaximum},
        {"folded trailer", "POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n", "0\r\nA: b\r\n c\r\n\r\n",
         false, "0\r\n", URLErrorCode::badURL},
        {"trailer section over 8192 bytes", "POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n",
         "0\r\nA: " + std::string(5000, 'a') + "\r\nB: " + std::string(5000, 'b') + "\r\n\r\n", false, "0\r\n",
         URLErrorCode::dataLengthExceedsMaximum},
        {"WebSocket until the client ends",
         "GET / HTTP/1.1\r\n" + h + "Connection: upgrade\r\nUpgrade: websocket\r\n\r\n", "frame1frame2", true,
         "frame1frame2", std::nullopt},
    };
    for (const auto& c : cases) {
        auto socket = MemorySocket::create();
        // Head and body arrive in one piece, so reading the head can already take in body bytes,
        // which must not be lost.
        socket->feed(c.head + c.body);
        if (c.endAfter) socket->end();
        auto reader = std::make_shared<BrowserHTTPReader>();
        auto [headOut, headTask] = start(BrowserHTTPReader::readThrough(reader, bytesOf("\r\n\r\n"), 65536, socket));
        ASSERT_TRUE(MainLoop::runUntil([&] { return headOut->done; })) << c.name;
        // Made directly rather than through the helper, because the request needs the reader that
        // read the head and may hold the start of the body.
        auto request = BrowserForwardedRequest::make(*headOut->value, reader, origin, name, token, nullptr);
        Sink sink;
        auto [out, task] = startVoid(BrowserForwardedRequest::relayBody(request, socket, sink.stream));
        ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; })) << c.name;
        EXPECT_EQ(out->code(), c.error) << c.name;
        // Checked for failing rows too, since the bytes sent before the failure count.
        EXPECT_EQ(textOf(sink.written), c.forwarded) << c.name;
        // Bytes beyond the body must stay in the reader: of `helloNEXT` with length 5, `hello` is
        // sent and `NEXT` remains. Rows that fail or run to the client's end have no such rest to
        // check.
        if (!c.error && !c.endAfter) {
            EXPECT_EQ(textOf(reader->pending), "NEXT") << c.name;
        }
    }
}

}  // namespace
}  // namespace vexa::browser
