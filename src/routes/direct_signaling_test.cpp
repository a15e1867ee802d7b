/*
 * Checks the direct route's rules and its wire. The pure functions (routes of address pairs, route
 * tokens, claimed routes, error texts) are run through tables of inputs and expected results. The
 * rest drives a real Connection over a local socket pair: Wire gives one end to the connection and
 * lets the test write and read raw bytes at the other. The connection runs on the test's own
 * thread, so the helpers turn the main loop while they wait, and timeouts pass on a test clock
 * that the test advances.
 */
#include "routes/direct_signaling.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "routes/hotspot_connection.h"

namespace vexa::routes {
namespace {

using namespace HotspotSignaling;
using platform::net::BrowserSocket;
using platform::net::NetworkError;
using R = LocalDirectRoute;

TEST(DirectSignaling, RoutesOfAddressPairs) {
    struct Row {
        const char* first;
        const char* second;
        std::optional<R> route;
    };
    const Row rows[] = {
        {"172.20.10.1", "172.20.10.4", R::hotspot},   {"172.20.10.1", "fe80::1", R::hotspot},
        {"172.20.10.5", "172.20.10.1", std::nullopt}, {"192.168.1.5", "172.20.10.1", std::nullopt},
        {"fe80::1", "fe80::2", std::nullopt},         {"192.168.1.5", "192.168.1.9", R::sameNetwork},
        {"172.20.100.1", "10.0.0.1", R::sameNetwork},
    };
    for (const auto& row : rows)
        EXPECT_EQ(routeForAddresses(row.first, row.second), row.route) << row.first << " " << row.second;
}

// A token is the 13 bytes "VEXA-LOCAL/1 " and the route's name, so 13 + 11 = 24 bytes for
// sameNetwork and 13 + 7 = 20 for hotspot.
TEST(DirectSignaling, RouteTokensAreMatchedWhole) {
    EXPECT_EQ(routeToken(R::sameNetwork), "VEXA-LOCAL/1 sameNetwork");
    EXPECT_EQ(routeToken(R::sameNetwork).size(), 24u);
    EXPECT_EQ(routeToken(R::hotspot).size(), 20u);
    struct Row {
        const char* text;
        std::optional<R> route;
    };
    // The rows without a route are near misses: other case, a trailing space or line end, a
    // doubled space, the probe itself and empty text. A parser that trimmed or ignored case would
    // accept some of them.
    const Row rows[] = {
        {"VEXA-LOCAL/1 hotspot", R::hotspot},
        {"VEXA-LOCAL/1 sameNetwork", R::sameNetwork},
        {"VEXA-LOCAL/1 samenetwork", std::nullopt},
        {"VEXA-LOCAL/1 sameNetwork ", std::nullopt},
        {"VEXA-LOCAL/1 hotspot\n", std::nullopt},
        {"VEXA-LOCAL/1  hotspot", std::nullopt},
        {"VEXA-LOCAL/1?", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(routeForToken(row.text), row.route) << row.text;
    EXPECT_EQ(serviceName("AB12CD"), "vexa-ab12cd");
}

TEST(DirectSignaling, ClaimedRoutesOnTheHotspotInterface) {
    struct Row {
        R claimed;
        const char* peer;
        bool onHotspot;
        std::optional<R> accepted;
    };
    const Row rows[] = {
        {R::sameNetwork, "172.20.10.4", false, R::sameNetwork},
        {R::hotspot, "192.168.1.4", false, R::hotspot},
        {R::sameNetwork, "172.20.10.4", true, R::sameNetwork},
        {R::hotspot, "172.20.10.4", true, std::nullopt},  // only the router itself is the hotspot
        {R::hotspot, "172.20.10.1", true, R::hotspot},
        {R::sameNetwork, "172.20.10.1", true, std::nullopt},
        {R::hotspot, "fe80::1", true, R::hotspot},
    };
    for (const auto& row : rows)
        EXPECT_EQ(checkClaimedRoute(row.claimed, "172.20.10.2", row.peer, row.onHotspot), row.accepted) << row.peer;
}

// The domain of a NetworkError picks the prefix and its code follows, but the domain `other` drops
// the code: 3 becomes plain "network". An exception of another kind that carries an error code,
// here a system_error for EIO, comes out as "code:5".
TEST(DirectSignaling, ErrorTexts) {
    struct Row {
        std::exception_ptr error;
        const char* text;
    };
    const Row rows[] = {
        {std::make_exception_ptr(NetworkError::posix(61)), "posix:61"},
        {std::make_exception_ptr(NetworkError::dns(-65537)), "dns:-65537"},
        {std::make_exception_ptr(NetworkError(NetworkError::Domain::tls, -9806)), "tls:-9806"},
        {std::make_exception_ptr(NetworkError(NetworkError::Domain::other, 3)), "network"},
        {std::make_exception_ptr(CancellationError()), "cancelled"},
        {std::make_exception_ptr(URLError(URLErrorCode::timedOut)), "url:-1001"},
        {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error))), "code:5"},
    };
    for (const auto& row : rows) EXPECT_EQ(errorText(row.error), row.text);
}

// One end of a socket pair as a direct connection, the other end scripted by the test.
struct Wire {
    std::shared_ptr<Connection> connection;
    int peer = -1;
    // Deadlines run on this clock, so a test passes 20 seconds by advancing it and not by waiting.
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    // Read when the connection asks for permission, so a test can change it after the Wire is
    // built.
    bool allowed = true;
    // Local address first, then the peer's. A Unix socket pair has no IP addresses of its own, so
    // the connection is given these.
    std::optional<lan::HotspotICEAddresses> pair = lan::HotspotICEAddresses{"192.168.1.5", "192.168.1.9"};

    // A given route makes this the connecting side; nullopt stands for an incoming connection
    // whose route is not settled yet. Both callbacks capture `this`, so a Wire must stay where it
    // was built for as long as its connection can call them.
    explicit Wire(std::optional<R> route = R::sameNetwork) {
        MainLoop::adoptCurrentThread();
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer = fds[1];
        connection = std::make_shared<Connection>(
            BrowserSocket::accepted(fds[0]), route, NetworkInterface{"eth0", 2},
            [this]() -> Task<bool> { co_return allowed; }, clock);
        connection->addressSource = [this](const Connection&) { return pair; };
    }
    // A test that closes the peer itself must set it to -1, or the descriptor would be closed
    // twice and could by then belong to something else.
    ~Wire() {
        if (peer >= 0) ::close(peer);
    }
    void write(const std::string& bytes) {
        ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // The length goes out as four bytes, highest first: "ANSWER" is preceded by 00 00 00 06. It is
    // not checked against the limit.
    void writeFrame(const std::string& text) {
        const auto n = static_cast<std::uint32_t>(text.size());
        write(std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + text);
    }
    // Everything the connection wrote so far.
    std::string drainPeer() {
        std::string out;
        char buffer[65536];
        for (;;) {
            // Takes what is there and stops at an empty or ended stream. The main loop is not
            // turned here, so bytes the connection has still to write are not seen.
            const auto n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buffer, std::size_t(n));
        }
        return out;
    }
    // Turns the main loop until the connection has written `count` bytes (or 5 s passed).
    bool awaitBytes(std::size_t count) {
        for (int i = 0; i < 500; ++i) {
            MainLoop::drain();
            int available = 0;
            // FIONREAD only counts the waiting bytes, so the caller's recv still finds all of
            // them. A count of 0 succeeds in the first round.
            if (::ioctl(peer, FIONREAD, &available) == 0 && std::size_t(available) >= count) return true;
            pollfd p{peer, POLLIN, 0};
            ::poll(&p, 1, 10);
        }
        return false;
    }
    // The waiting is left to awaitBytes because the connection runs on this same thread: a recv
    // that blocked before the bytes were there would keep the connection from ever writing them.
    // The bracketed texts tell a failed comparison which step went wrong.
    std::string readFrame() {
        if (!awaitBytes(4)) return "<nothing>";
        std::string header(4, '\0');
        if (::recv(peer, header.data(), 4, MSG_WAITALL) != 4) return "<closed>";
        // Each char becomes unsigned before it is widened; where char is signed, a byte of 0x80 or
        // more would otherwise fill the upper bits with ones.
        const std::uint32_t n = (std::uint32_t(std::uint8_t(header[0])) << 24) |
                                (std::uint32_t(std::uint8_t(header[1])) << 16) |
                                (std::uint32_t(std::uint8_t(header[2])) << 8) | std::uint8_t(header[3]);
        std::string body(n, '\0');
        if (!awaitBytes(n)) return "<short>";
        if (n && ::recv(peer, body.data(), n, MSG_WAITALL) != ssize_t(n)) return "<short>";
        return body;
    }
};

// The pointer must hold an exception, as rethrowing an empty one is undefined. An error of another
// type gives nullopt, so the comparison with the expected code fails in the test and nothing is
// thrown out of it.
std::optional<URLErrorCode> urlCode(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const URLError& e) {
        return e.code();
    } catch (...) {
        return std::nullopt;
    }
}

// Covers both ends of the allowed length, 1 to 196,608 bytes, and then how a receive puts a frame
// together from pieces.
TEST(DirectSignaling, FramesAreLengthPrefixedAndBounded) {
    Wire wire;
    const std::string largest(maximumFrameLength, 'x');
    // The largest frame is written whole while the peer drains it.
    std::string written;
    // The peer reads on a thread of its own because runToCompletion holds this one until the whole
    // frame is sent.
    std::thread reader([&] {
        std::string header(4, '\0');
        ::recv(wire.peer, header.data(), 4, MSG_WAITALL);
        written.resize(maximumFrameLength);
        ::recv(wire.peer, written.data(), maximumFrameLength, MSG_WAITALL);
    });
    runToCompletion(wire.connection->sendText(largest));
    // The reader thread fills `written` until it ends, so the join has to come before the
    // comparison.
    reader.join();
    EXPECT_EQ(written, largest);

    // One length just below the range and one just above it, 0 and 196,609.
    for (const auto& refused : {std::string(), std::string(maximumFrameLength + 1, 'x')}) {
        auto sending = startTask(wire.connection->sendText(refused));
        ASSERT_TRUE(sending->waitFor());
        EXPECT_EQ(urlCode(sending->error), URLErrorCode::dataLengthExceedsMaximum);
    }
    EXPECT_EQ(wire.drainPeer(), "");  // nothing written for either

    // Multi-byte text counts bytes; a frame split into pieces is put together; the next frame stays.
    const std::string accented = "caf\xC3\xA9";
    // The receive starts before any byte is there and gets its frame in three pieces: half the
    // header, the other half with "caf", then the last two bytes. The length is 5 although the
    // text has four characters.
    auto receiving = startTask(wire.connection->receiveText());
    wire.write(std::string("\0\0", 2));
    MainLoop::drain();
    // The literal is split after \x05 because c, a and f are hex digits and would be read as part
    // of the escape. The explicit length keeps the zero byte.
    wire.write(std::string("\0\x05", 2) + "caf");
    MainLoop::drain();
    // The next frame arrives in the same write. The first receive must not take or drop its bytes,
    // which the second receive then returns as "ok".
    wire.write("\xC3\xA9" + std::string("\0\0\0\x02", 4) + "ok");
    ASSERT_TRUE(receiving->waitFor());
    EXPECT_EQ(*receiving->value, accented);
    EXPECT_EQ(runToCompletion(wire.connection->receiveText()), "ok");
}

TEST(DirectSignaling, BadFramesFailTheReceive) {
    struct Row {
        const char* name;
        std::string bytes;
        bool closeAfter;
        URLErrorCode code;
    };
    // 00 03 00 01 is 3 * 65,536 + 1 = 196,609, one over the limit. In the UTF-8 row C3 opens a
    // two-byte character, but 28 cannot continue it. The cut-off frame announces nine bytes and
    // brings three.
    const Row rows[] = {
        {"length 0", std::string("\0\0\0\0", 4), false, URLErrorCode::dataLengthExceedsMaximum},
        {"length 196,609", std::string("\0\x03\0\x01", 4), false, URLErrorCode::dataLengthExceedsMaximum},
        {"invalid UTF-8", std::string("\0\0\0\x02\xC3\x28", 6), false, URLErrorCode::cannotDecodeContentData},
        {"stream ends inside a frame",
         std::string("\0\0\0\x09"
                     "abc",
                     7),
         true, URLErrorCode::networkConnectionLost},
        {"stream ends before a frame", "", true, URLErrorCode::networkConnectionLost},
    };
    for (const auto& row : rows) {
        Wire wire;
        if (!row.bytes.empty()) wire.write(row.bytes);
        // Bytes written before the close can still be read, so the receive meets the end of the
        // stream after them, in the middle of the frame.
        if (row.closeAfter) {
            ::close(wire.peer);
            wire.peer = -1;
        }
        auto receiving = startTask(wire.connection->receiveText());
        ASSERT_TRUE(receiving->waitFor()) << row.name;
        EXPECT_EQ(urlCode(receiving->error), row.code) << row.name;
    }
}

// Follows a probed exchange through: offer, probe, token, answer, acknowledgement, close. The
// token names the route the connection was built with. The link-local pair would be refused
// without a probe, so success here shows that the addresses were not consulted.
TEST(DirectSignaling, ConnectingSideAnswersTheProbeWithItsRoute) {
    Wire wire;
    wire.pair = lan::HotspotICEAddresses{"fe80::5", "fe80::9"};  // a probe does not depend on addresses
    int sent = 0;
    auto exchanging = startTask(wire.connection->exchange("OFFER", [&] { ++sent; }));
    EXPECT_EQ(wire.readFrame(), "OFFER");
    // The offer can be readable before the task has gone on to its callback, so the loop is turned
    // once more before counting.
    MainLoop::drain();
    EXPECT_EQ(sent, 1);
    wire.writeFrame(std::string(routeProbe));
    EXPECT_EQ(wire.readFrame(), "VEXA-LOCAL/1 sameNetwork");
    wire.writeFrame("ANSWER");
    ASSERT_TRUE(exchanging->waitFor());
    EXPECT_EQ(exchanging->value, "ANSWER");
    EXPECT_EQ(wire.drainPeer(), "\x01");
    EXPECT_TRUE(wire.connection->socket->stopped());
    EXPECT_EQ(sent, 1);
}

TEST(DirectSignaling, ConnectingSideChecksAnUnprobedAnswer) {
    struct Row {
        const char* name;
        lan::HotspotICEAddresses pair;
        std::string reply;
        bool accepted;
    };
    const Row rows[] = {
        {"same network", {"192.168.1.5", "192.168.1.9"}, "ANSWER", true},
        {"IPv6 needs the probe", {"fe80::5", "fe80::9"}, "ANSWER", false},
        {"hotspot address pair", {"172.20.10.1", "172.20.10.3"}, "ANSWER", false},
        {"probe text with a line end is an answer", {"fe80::5", "fe80::9"}, std::string(routeProbe) + "\n", false},
    };
    for (const auto& row : rows) {
        Wire wire;
        wire.pair = row.pair;
        auto exchanging = startTask(wire.connection->exchange("OFFER", nullptr));
        EXPECT_EQ(wire.readFrame(), "OFFER");
        wire.writeFrame(row.reply);
        ASSERT_TRUE(exchanging->waitFor()) << row.name;
        EXPECT_EQ(!exchanging->error, row.accepted) << row.name;
        if (!row.accepted) {
            EXPECT_EQ(urlCode(exchanging->error), URLErrorCode::badServerResponse) << row.name;
            EXPECT_EQ(wire.drainPeer(), "") << row.name;  // no acknowledgement
        }
    }
}

// Four ways an exchange ends without an answer. Three of them also check that the socket is
// stopped; the refused permission checks that not even the offer was written.
TEST(DirectSignaling, ExchangeEndsOnDeadlinePermissionCancellationOrMissingRoute) {
    {  // a peer that never answers: 20 seconds on the connection's clock
        Wire wire;
        auto exchanging = startTask(wire.connection->exchange("OFFER", nullptr));
        EXPECT_EQ(wire.readFrame(), "OFFER");
        // 19 seconds must leave the exchange running and one more must end it, which pins the
        // limit to 20. The drain gives an early timeout the chance to show before the check.
        wire.clock->advance(std::chrono::seconds(19));
        MainLoop::drain();
        EXPECT_FALSE(exchanging->done);
        wire.clock->advance(std::chrono::seconds(1));
        ASSERT_TRUE(exchanging->waitFor());
        EXPECT_EQ(urlCode(exchanging->error), URLErrorCode::timedOut);
        EXPECT_TRUE(wire.connection->socket->stopped());
    }
    {  // not permitted: nothing is sent
        Wire wire;
        wire.allowed = false;
        auto exchanging = startTask(wire.connection->exchange("OFFER", nullptr));
        ASSERT_TRUE(exchanging->waitFor());
        EXPECT_EQ(urlCode(exchanging->error), URLErrorCode::notConnectedToInternet);
        EXPECT_EQ(wire.drainPeer(), "");
    }
    {  // cancelling the task closes the connection at once
        Wire wire;
        auto exchanging = startTask(wire.connection->exchange("OFFER", nullptr));
        EXPECT_EQ(wire.readFrame(), "OFFER");
        exchanging->handle.cancel();
        ASSERT_TRUE(exchanging->waitFor());
        EXPECT_TRUE(exchanging->error);
        EXPECT_TRUE(wire.connection->socket->stopped());
    }
    {  // an incoming connection cannot run the connecting side
        Wire wire(std::nullopt);
        auto exchanging = startTask(wire.connection->exchange("OFFER", nullptr));
        ASSERT_TRUE(exchanging->waitFor());
        EXPECT_EQ(urlCode(exchanging->error), URLErrorCode::badServerResponse);
        EXPECT_TRUE(wire.connection->socket->stopped());
    }
}

TEST(DirectSignaling, WithDeadlineReportsTimedOutOnlyWhenTheTimerFired) {
    Wire wire;
    // A coroutine lambda reaches its captures through the closure object, so the closure is kept
    // in a named local that lives as long as the test.
    std::function<Task<void>()> readOne = [&]() -> Task<void> {
        auto r = wire.connection->receiveExactly(1);
        co_await std::move(r);
    };
    auto reading = startTask(wire.connection->withDeadline(std::chrono::seconds(3), readOne));
    wire.clock->advance(std::chrono::seconds(3));
    ASSERT_TRUE(reading->waitFor());
    EXPECT_EQ(urlCode(reading->error), URLErrorCode::timedOut);

    Wire quick;
    // The byte is waiting before the read starts, so the deadline has no part in this result.
    quick.write("\x01");
    std::function<Task<void>()> readQuick = [&]() -> Task<void> {
        auto r = quick.connection->receiveExactly(1);
        co_await std::move(r);
    };
    auto ok = startTask(quick.connection->withDeadline(std::chrono::seconds(3), readQuick));
    ASSERT_TRUE(ok->waitFor());
    EXPECT_FALSE(ok->error);
    EXPECT_FALSE(quick.connection->socket->stopped());  // stays open after a success
    // A timer left behind could still fire later, on a connection that has already succeeded.
    EXPECT_EQ(quick.clock->pendingTimers(), 0u);
}

}  // namespace
}  // namespace vexa::routes
