#include "browser/socks_handshake.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "browser/forwarded_request.h"
#include "browser/loopback_listener.h"
#include "browser/testing/memory_socket.h"
#include "browser/testing/outcome.h"
#include "browser/testing/run_tool.h"
#include "browser/url_error.h"

namespace vexa::browser {
namespace {

using testing::MemorySocket;

const std::string user = "u5Er";
const std::string password = "pa55word";

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes credentials(const std::string& u, const std::string& p) {
    Bytes out{0x01, static_cast<std::uint8_t>(u.size())};
    out.insert(out.end(), u.begin(), u.end());
    out.push_back(static_cast<std::uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes named(const std::string& host, std::uint16_t port) {
    Bytes out{0x05, 0x01, 0x00, 0x03, static_cast<std::uint8_t>(host.size())};
    out.insert(out.end(), host.begin(), host.end());
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xFF));
    return out;
}
const Bytes greeting{0x05, 0x01, 0x02};
const Bytes chosen{0x05, 0x02};
const Bytes welcome{0x01, 0x00};
Bytes reply(std::uint8_t code) { return {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }

class BrowserSOCKSHandshake : public ::testing::Test {
protected:
    void SetUp() override { MainLoop::adoptCurrentThread(); }
    void TearDown() override { MainLoop::drain(); }
};

TEST_F(BrowserSOCKSHandshake, RefusalsAsTheClientSeesThem) {
    const Bytes good = concat({greeting, credentials(user, password)});
    struct Case {
        const char* name;
        Bytes input;
        bool endAfter;
        Bytes sent;
        URLErrorCode code;
    };
    const Case cases[] = {
        {"only method 00 offered", {0x05, 0x01, 0x00}, false, {0x05, 0xFF}, URLErrorCode::userAuthenticationRequired},
        {"no methods", {0x05, 0x00}, false, {0x05, 0xFF}, URLErrorCode::userAuthenticationRequired},
        {"version 4 greeting", {0x04, 0x01, 0x02}, false, {0x05, 0xFF}, URLErrorCode::userAuthenticationRequired},
        {"wrong password", concat({greeting, credentials(user, "nope")}), false, concat({chosen, {0x01, 0x01}}),
         URLErrorCode::userAuthenticationRequired},
        {"wrong user name", concat({greeting, credentials("other", password)}), false, concat({chosen, {0x01, 0x01}}),
         URLErrorCode::userAuthenticationRequired},
        {"empty user name", concat({greeting, credentials("", password)}), false, concat({chosen, {0x01, 0x01}}),
         URLErrorCode::userAuthenticationRequired},
        {"password a prefix of the right one", concat({greeting, credentials(user, "pa55wor")}), false,
         concat({chosen, {0x01, 0x01}}), URLErrorCode::userAuthenticationRequired},
        {"credential version 2", concat({greeting, {0x02, 0x00, 0x00}}), false, chosen,
         URLErrorCode::userAuthenticationRequired},
        {"BIND", concat({good, {0x05, 0x02, 0x00, 0x01, 127, 0, 0, 1, 0, 80}}), false,
         concat({chosen, welcome, reply(7)}), URLErrorCode::unsupportedURL},
        {"UDP ASSOCIATE", concat({good, {0x05, 0x03, 0x00, 0x01, 127, 0, 0, 1, 0, 80}}), false,
         concat({chosen, welcome, reply(7)}), URLErrorCode::unsupportedURL},
        {"reserved byte set", concat({good, {0x05, 0x01, 0x01, 0x01, 127, 0, 0, 1, 0, 80}}), false,
         concat({chosen, welcome, reply(7)}), URLErrorCode::unsupportedURL},
        {"ATYP 2", concat({good, {0x05, 0x01, 0x00, 0x02, 127, 0, 0, 1, 0, 80}}), false,
         concat({chosen, welcome, reply(8)}), URLErrorCode::badURL},
        {"empty host name", concat({good, named("", 80)}), false, concat({chosen, welcome}), URLErrorCode::badURL},
        {"port 0", concat({good, named("localhost", 0)}), false, concat({chosen, welcome}), URLErrorCode::badURL},
        {"host name not UTF-8", concat({good, named("\xC3\x28", 80)}), false, concat({chosen, welcome}),
         URLErrorCode::badURL},
        {"closed after one byte", {0x05}, true, {}, URLErrorCode::networkConnectionLost},
        {"closed inside the request", concat({good, {0x05, 0x01}}), true, concat({chosen, welcome}),
         URLErrorCode::networkConnectionLost},
    };
    for (const auto& c : cases) {
        auto socket = MemorySocket::create();
        socket->feed(c.input);
        if (c.endAfter) socket->end();
        auto [out, task] = testing::start(socksHandshake(socket, user, password));
        ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; })) << c.name;
        EXPECT_EQ(out->code(), c.code) << c.name;
        EXPECT_EQ(socket->sent(), c.sent) << c.name;
        EXPECT_FALSE(socket->stopped()) << c.name << ": the caller closes";
    }
}

TEST_F(BrowserSOCKSHandshake, DestinationsAsRequested) {
    const Bytes good = concat({greeting, credentials(user, password)});
    Bytes v6{0x05, 0x01, 0x00, 0x04};
    v6.insert(v6.end(), 15, 0);
    v6.push_back(1);
    v6.insert(v6.end(), {0x1F, 0x90});
    struct Case {
        const char* name;
        Bytes request;
        SOCKSDestination destination;
    };
    const Case cases[] = {
        {"host name", named("localhost", 3000), {"localhost", 3000}},
        {"host name in capitals, unchanged", named("LocalHost", 3000), {"LocalHost", 3000}},
        {"IPv4", {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x0B, 0xB8}, {"127.0.0.1", 3000}},
        {"IPv6", v6, {"::1", 8080}},
    };
    for (const auto& c : cases) {
        auto socket = MemorySocket::create();
        // Everything in one read: the handshake must leave what follows the request.
        socket->feed(concat({good, c.request, bytesOf("GET / HTTP/1.1\r\n")}));
        auto [out, task] = testing::start(socksHandshake(socket, user, password));
        ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; })) << c.name;
        ASSERT_TRUE(out->value) << c.name;
        EXPECT_EQ(*out->value, c.destination) << c.name;
        EXPECT_EQ(socket->sent(), concat({chosen, welcome})) << c.name << ": no reply before the stream opens";
        auto [rest, restTask] = testing::start(socket->read(100));
        ASSERT_TRUE(MainLoop::runUntil([&] { return rest->done; }));
        EXPECT_EQ(textOf(**rest->value), "GET / HTTP/1.1\r\n") << c.name;
    }
}

TEST_F(BrowserSOCKSHandshake, AClientThatTakesLongerThanItsTimeIsClosed) {
    const Bytes whole = concat({greeting, credentials(user, password), named("localhost", 3000)});
    struct Case {
        const char* name;
        Bytes early;  // at once
        Bytes late;   // just before the ten seconds are up
        std::optional<URLErrorCode> code;
    };
    const Case cases[] = {
        {"sends nothing", {}, {}, URLErrorCode::timedOut},
        {"stops after the greeting", greeting, {}, URLErrorCode::timedOut},
        {"stops inside the credentials", concat({greeting, {0x01, 0x04}}), bytesOf("u5"), URLErrorCode::timedOut},
        {"finishes just in time", greeting, Bytes(whole.begin() + std::ptrdiff_t(greeting.size()), whole.end()),
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto clock = std::make_shared<TestClock>();
        auto socket = MemorySocket::create();
        if (!c.early.empty()) socket->feed(c.early);
        auto [out, task] = testing::start(socksHandshake(socket, user, password, clock));
        clock->advance(socksHandshakeLimit - std::chrono::milliseconds(1));
        if (!c.late.empty()) socket->feed(c.late);
        MainLoop::drain();
        if (!c.code) {
            ASSERT_TRUE(out->done) << c.name;
            ASSERT_TRUE(out->value) << c.name;
            EXPECT_EQ(*out->value, (SOCKSDestination{"localhost", 3000})) << c.name;
            EXPECT_FALSE(socket->stopped()) << c.name;
            EXPECT_EQ(clock->pendingTimers(), 0u) << c.name << ": the limit ends with the handshake";
            continue;
        }
        EXPECT_FALSE(out->done) << c.name;
        clock->advance(std::chrono::milliseconds(1));
        ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; })) << c.name;
        EXPECT_EQ(out->code(), c.code) << c.name;
        EXPECT_TRUE(socket->stopped()) << c.name << ": closed at the limit";
    }
}

// The proxy of a test: the handshake, then a plain connection to the destination and a relay both
// ways, standing in for the tunnel stream.
struct TestProxy {
    std::vector<std::optional<URLErrorCode>> outcomes;
    int served = 0;
};

Task<std::shared_ptr<BrowserSocket>> connectTo(std::string host, std::uint16_t port) {
    auto wait = suspendWith<GSocketConnection*>([host, port](Resolver<GSocketConnection*> resolver) {
        auto* held = new Resolver<GSocketConnection*>(resolver);
        GSocketClient* client = g_socket_client_new();
        g_socket_client_connect_to_host_async(
            client, host.c_str(), port, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Resolver<GSocketConnection*>> r(static_cast<Resolver<GSocketConnection*>*>(data));
                GSocketConnection* c = g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(source), result, nullptr);
                r->resolve(c);
            },
            held);
        g_object_unref(client);
    });
    GSocketConnection* connection = co_await wait;
    if (!connection) throw URLError(URLErrorCode::cannotConnectToHost);
    auto socket = BrowserSocket::accepted(G_IO_STREAM(connection));
    g_object_unref(connection);
    co_return std::move(socket);
}

Task<void> pump(std::shared_ptr<BrowserSocket> from, std::shared_ptr<BrowserSocket> to, std::shared_ptr<int> ended) {
    try {
        for (;;) {
            auto chunk = co_await from->read(16384);
            if (!chunk) break;
            co_await to->send(std::move(*chunk));
        }
        co_await to->finishSending();
    } catch (...) {}
    if (++*ended == 2) {
        from->close();
        to->close();
    }
}

Task<void> serveProxy(std::shared_ptr<BrowserSocket> client, TestProxy* proxy) {
    std::optional<SOCKSDestination> destination;
    try {
        destination = co_await socksHandshake(client, user, password);
        proxy->outcomes.push_back(std::nullopt);
    } catch (const URLError& e) {
        proxy->outcomes.push_back(e.code());
    }
    if (!destination) {
        client->close();
        co_return;
    }
    std::shared_ptr<BrowserSocket> server;
    try {
        server = co_await connectTo(destination->host, destination->port);
    } catch (...) {}
    if (!server) {
        co_await sendSOCKSReply(client, SOCKSReply::connectionRefused);
        client->close();
        co_return;
    }
    co_await sendSOCKSReply(client, SOCKSReply::succeeded);
    ++proxy->served;
    auto ended = std::make_shared<int>(0);
    spawn(pump(client, server, ended));
    spawn(pump(server, client, ended));
}

Task<void> answerWithPath(std::shared_ptr<BrowserSocket> socket) {
    auto reader = std::make_shared<BrowserHTTPReader>();
    try {
        auto head = co_await BrowserHTTPReader::readThrough(reader, bytesOf("\r\n\r\n"), 65536, socket);
        const std::string line = textOf(head).substr(0, textOf(head).find("\r\n"));
        const std::string body = "served " + line;
        const Bytes answer = bytesOf("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\nConnection: close\r\n\r\n" + body);
        co_await socket->send(answer);
    } catch (...) {}
    socket->close();
}

TEST_F(BrowserSOCKSHandshake, CurlThroughTheProxyListener) {
    auto server = BrowserLoopbackListener::create(std::string("127.0.0.1"), 0, nullptr);
    auto [s, sTask] = testing::startVoid(BrowserLoopbackListener::start(
        server, [](std::shared_ptr<BrowserSocket> socket) { spawn(answerWithPath(std::move(socket))); }));
    TestProxy proxy;
    auto listener = BrowserLoopbackListener::create(std::string("127.0.0.1"), 0, nullptr);
    auto [p, pTask] = testing::startVoid(BrowserLoopbackListener::start(
        listener, [&proxy](std::shared_ptr<BrowserSocket> socket) { spawn(serveProxy(std::move(socket), &proxy)); }));
    ASSERT_TRUE(MainLoop::runUntil([&] { return s->done && p->done; }));
    ASSERT_TRUE(s->value && p->value);
    const std::string proxyAddress = "127.0.0.1:" + std::to_string(listener->port());
    const std::string target = "http://localhost:" + std::to_string(server->port()) + "/page?q=1";

    auto accepted = testing::runTool(
        {"curl", "-sS", "--max-time", "10", "--socks5-hostname", user + ":" + password + "@" + proxyAddress, target});
    EXPECT_EQ(accepted.status, 0) << accepted.output;
    EXPECT_EQ(accepted.output, "served GET /page?q=1 HTTP/1.1");

    struct Case {
        const char* name;
        std::string proxyOption;
        URLErrorCode code;
    };
    const Case refused[] = {
        {"wrong password", user + ":wrong@" + proxyAddress, URLErrorCode::userAuthenticationRequired},
        {"no credentials: method 00 only", proxyAddress, URLErrorCode::userAuthenticationRequired},
    };
    for (const auto& c : refused) {
        const auto before = proxy.outcomes.size();
        auto run = testing::runTool({"curl", "-sS", "--max-time", "10", "--socks5-hostname", c.proxyOption, target});
        EXPECT_NE(run.status, 0) << c.name;
        EXPECT_EQ(run.output.find("served"), std::string::npos) << c.name;
        ASSERT_TRUE(MainLoop::runUntil([&] { return proxy.outcomes.size() > before; })) << c.name;
        EXPECT_EQ(proxy.outcomes.back(), c.code) << c.name;
    }

    // Requests curl cannot make, sent byte by byte over a real connection to the listener.
    const std::string script = R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(bytes.fromhex(sys.argv[2]))
got = b""
while True:
    chunk = s.recv(64)
    if not chunk:
        break
    got += chunk
print(got.hex(), end="")
)";
    Bytes login = concat({greeting, credentials(user, password)});
    struct Raw {
        const char* name;
        Bytes request;
        std::string answer;
        URLErrorCode code;
    };
    const Raw raws[] = {
        // Only the request's first four bytes: the refusal comes before the address is read, and
        // bytes left unread at the close would turn it into a reset.
        {"BIND", concat({login, {0x05, 0x02, 0x00, 0x01}}),
         "05020100"
         "05070001000000000000",
         URLErrorCode::unsupportedURL},
        {"ATYP 2", concat({login, {0x05, 0x01, 0x00, 0x02}}),
         "05020100"
         "05080001000000000000",
         URLErrorCode::badURL},
    };
    for (const auto& r : raws) {
        const auto before = proxy.outcomes.size();
        auto run = testing::runTool({"python3", "-c", script, std::to_string(listener->port()), hexEncode(r.request)});
        EXPECT_EQ(run.status, 0) << r.name << ": " << run.output;
        EXPECT_EQ(run.output, r.answer) << r.name;
        ASSERT_TRUE(MainLoop::runUntil([&] { return proxy.outcomes.size() > before; })) << r.name;
        EXPECT_EQ(proxy.outcomes.back(), r.code) << r.name;
    }
    EXPECT_EQ(proxy.served, 1);
    listener->stop();
    server->stop();
}

}  // namespace
}  // namespace vexa::browser
