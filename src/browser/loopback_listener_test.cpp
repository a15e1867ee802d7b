#include "browser/loopback_listener.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "base/testing/reserved_port.h"
#include "browser/forwarded_request.h"
#include "browser/local_gateway.h"
#include "browser/testing/other_user.h"
#include "browser/testing/outcome.h"
#include "browser/testing/run_tool.h"
#include "browser/url_error.h"

namespace vexa::browser {
namespace {

using testing::runTool;

// Reads one request head, answers "ok" and closes first, so this side's end of the connection
// goes through TIME_WAIT.
Task<void> answerOnce(std::shared_ptr<BrowserSocket> socket) {
    auto reader = std::make_shared<BrowserHTTPReader>();
    try {
        co_await BrowserHTTPReader::readHead(reader, socket);
        // No length: the client reads to the end, so it cannot close before this side does.
        const Bytes answer = bytesOf("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nok");
        co_await socket->send(answer);
        co_await socket->finishSending();  // this side's FIN goes first
    } catch (...) {}
    socket->close();
}

// Kept while the value lives: a probe's port, once closed, is anyone's again.
::vexa::testing::ReservedPort freePort() { return {}; }

// Sockets of this port in TIME_WAIT, from the kernel's table; `seen` collects every state found.
int timeWaitSockets(std::uint16_t port, std::string* seen = nullptr) {
    int count = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
            if (seen) *seen += state + " ";
            if (state == "06") ++count;
        }
    }
    return count;
}

class BrowserLoopbackListeners : public ::testing::Test {
protected:
    void SetUp() override { MainLoop::adoptCurrentThread(); }
    void TearDown() override { MainLoop::drain(); }

    std::shared_ptr<testing::Outcome<bool>> start(const std::shared_ptr<BrowserLoopbackListener>& listener) {
        auto [out, task] = testing::startVoid(BrowserLoopbackListener::start(
            listener, [](std::shared_ptr<BrowserSocket> socket) { spawn(answerOnce(std::move(socket))); }));
        EXPECT_TRUE(MainLoop::runUntil([&] { return out->done; }));
        return out;
    }
    // Started, keeping every connection it accepts in `held`.
    static bool startHolding(const std::shared_ptr<BrowserLoopbackListener>& listener,
                             std::vector<std::shared_ptr<BrowserSocket>>& held) {
        auto [out, task] = testing::startVoid(BrowserLoopbackListener::start(
            listener, [&held](std::shared_ptr<BrowserSocket> socket) { held.push_back(std::move(socket)); }));
        return MainLoop::runUntil([&] { return out->done; }) && out->value;
    }
    static std::optional<int> errnoOf(const testing::Outcome<bool>& out) {
        if (!out.error) return std::nullopt;
        try {
            std::rethrow_exception(out.error);
        } catch (const SystemError& e) {
            return e.code();
        } catch (...) {
            return std::nullopt;
        }
    }
};

TEST_F(BrowserLoopbackListeners, PlainBindingAnswersOnBothLoopbackAddresses) {
    const auto port = freePort();
    auto listener = BrowserLoopbackListener::create(std::nullopt, port, nullptr);
    ASSERT_TRUE(start(listener)->value);
    EXPECT_EQ(listener->port(), port);
    for (const std::string host : {"127.0.0.1", "[::1]", "localhost"}) {
        auto run = runTool({"curl", "-sS", "--max-time", "10", "http://" + host + ":" + std::to_string(port) + "/"});
        EXPECT_EQ(run.status, 0) << host << ": " << run.output;
        EXPECT_EQ(run.output, "ok") << host;
    }
    listener->stop();
}

TEST_F(BrowserLoopbackListeners, SecureBindingPresentsItsIdentityWithHttp11Only) {
    const auto port = freePort();
    auto tls = BrowserLoopbackTLS::create();
    auto listener = BrowserLoopbackListener::create(std::nullopt, port, tls);
    ASSERT_TRUE(start(listener)->value);

    char* dir = g_dir_make_tmp("loopback-listener-XXXXXX", nullptr);
    const std::string pem = std::string(dir) + "/identity.pem";
    {
        std::ofstream out(pem);
        const std::string base64 = base64Encode(tls->certificate());
        out << "-----BEGIN CERTIFICATE-----\n";
        for (std::size_t i = 0; i < base64.size(); i += 64) out << base64.substr(i, 64) << "\n";
        out << "-----END CERTIFICATE-----\n";
    }
    const auto p = std::to_string(port);
    // Whatever name the client sends, it gets this certificate, which holds for the three names.
    for (const std::string host : {"localhost", "127.0.0.1", "[::1]"}) {
        auto run = runTool({"curl", "-sS", "--max-time", "10", "--cacert", pem, "https://" + host + ":" + p + "/"});
        EXPECT_EQ(run.status, 0) << host << ": " << run.output;
        EXPECT_EQ(run.output, "ok") << host;
    }
    auto http11 = runTool({"openssl", "s_client", "-connect", "127.0.0.1:" + p, "-servername", "other.example", "-alpn",
                           "http/1.1", "-CAfile", pem});
    EXPECT_NE(http11.output.find("ALPN protocol: http/1.1"), std::string::npos) << http11.output;
    EXPECT_NE(http11.output.find("CN = localhost"), std::string::npos) << http11.output;
    EXPECT_NE(http11.output.find("Verify return code: 0 (ok)"), std::string::npos) << http11.output;
    auto h2 = runTool({"openssl", "s_client", "-connect", "[::1]:" + p, "-alpn", "h2"});
    EXPECT_EQ(h2.output.find("ALPN protocol: h2"), std::string::npos) << h2.output;
    listener->stop();
    std::remove(pem.c_str());
    g_rmdir(dir);
    g_free(dir);
}

TEST_F(BrowserLoopbackListeners, APortInUseFailsTheStart) {
    const auto port = freePort();
    auto first = BrowserLoopbackListener::create(std::nullopt, port, nullptr);
    ASSERT_TRUE(start(first)->value);
    auto second = BrowserLoopbackListener::create(std::nullopt, port, nullptr);
    auto out = start(second);
    EXPECT_EQ(errnoOf(*out), EADDRINUSE);
    first->stop();
}

// Run without root by its own test entry (under setpriv): root may bind there.
TEST_F(BrowserLoopbackListeners, APortBelow1024NeedsPrivilegeAndTheErrorNamesIt) {
    if (geteuid() == 0) GTEST_SKIP() << "root may listen below 1024";
    auto listener = BrowserLoopbackListener::create(std::nullopt, 81, nullptr);
    auto out = start(listener);
    EXPECT_EQ(errnoOf(*out), EACCES);
    const auto shown = portFailure(out->error, 81);
    try {
        std::rethrow_exception(shown);
    } catch (const BrowserPortError& e) {
        EXPECT_EQ(e.key(), "browser.port.privileged");
        EXPECT_NE(e.localizedDescription().find("81"), std::string::npos) << e.localizedDescription();
    } catch (...) {
        ADD_FAILURE() << "not a port error";
    }
}

TEST_F(BrowserLoopbackListeners, APortCanBeBoundAgainWhileItsConnectionsSitInTimeWait) {
    const auto port = freePort();
    auto first = BrowserLoopbackListener::create(std::nullopt, port, nullptr);
    ASSERT_TRUE(start(first)->value);
    auto run = runTool({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + "/"});
    ASSERT_EQ(run.output, "ok");
    first->stop();
    first.reset();
    MainLoop::drain();
    std::string seen;
    const bool waiting = MainLoop::runUntil([&] { return timeWaitSockets(port, &seen) > 0; }, std::chrono::seconds(5));
    ASSERT_TRUE(waiting) << "the server closed first, so its side waits; states seen: " << seen;
    auto again = BrowserLoopbackListener::create(std::nullopt, port, nullptr);
    auto out = start(again);
    EXPECT_TRUE(out->value) << "bound again: errno " << errnoOf(*out).value_or(0);
    again->stop();
}

TEST_F(BrowserLoopbackListeners, ProxyListenerGetsAPortOfItsOwn) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        auto listener = BrowserLoopbackListener::create(std::string(host), 0, nullptr);
        ASSERT_TRUE(start(listener)->value) << host;
        EXPECT_NE(listener->port(), 0) << host;
        listener->stop();
    }
    for (const char* host : {"10.0.0.1", "0.0.0.0", "::", "localhost"}) {
        try {
            (void)BrowserLoopbackListener::create(std::string(host), 0, nullptr);
            ADD_FAILURE() << host << " accepted";
        } catch (const URLError& e) {
            EXPECT_EQ(e.code(), URLErrorCode::badURL) << host;
        }
    }
}

// The listening socket bound to `port` among this process's descriptors.
int listeningSocketOf(std::uint16_t port) {
    for (int fd = 0; fd < 4096; ++fd) {
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == port)
            return fd;
    }
    return -1;
}

// The accept fails because the listening socket is shut down under the listener. (Running the process
// out of descriptors would fail it too, but also the sanitizers' memory checks, which need a pipe.)
TEST_F(BrowserLoopbackListeners, AReadyListenerThatFailsReportsIt) {
    auto listener = BrowserLoopbackListener::create(std::string("127.0.0.1"), 0, nullptr);
    std::vector<std::exception_ptr> failures;
    listener->onFailure = [&](std::exception_ptr e) { failures.push_back(e); };
    ASSERT_TRUE(start(listener)->value);
    const int listening = listeningSocketOf(listener->port());
    ASSERT_GE(listening, 0);
    ASSERT_EQ(::shutdown(listening, SHUT_RD), 0);
    ASSERT_TRUE(MainLoop::runUntil([&] { return !failures.empty(); }, std::chrono::seconds(5)));
    MainLoop::drain();
    EXPECT_EQ(failures.size(), 1u);
    try {
        std::rethrow_exception(failures.front());
    } catch (const SystemError& e) {
        EXPECT_NE(e.code(), 0);
    } catch (...) {
        ADD_FAILURE() << "not a system error";
    }
    listener->stop();
}

namespace {
// A blocking client connection to 127.0.0.1 (the kernel completes it before the listener accepts).
int connectClient(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
// Turns the main loop until the listener's side closed the connection; false when it stays open.
bool closedByListener(int fd) {
    return MainLoop::runUntil(
        [fd] {
            char probe;
            return ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
        },
        std::chrono::seconds(2));
}
}  // namespace

// A local program that opens connections and keeps them cannot spend the app's descriptors: past 64 open
// ones a connection is closed as it arrives, and one that ends makes room again.
TEST_F(BrowserLoopbackListeners, OpenConnectionsAreCapped) {
    auto listener = BrowserLoopbackListener::create(std::string("127.0.0.1"), 0, nullptr);
    std::vector<std::shared_ptr<BrowserSocket>> held;
    ASSERT_TRUE(startHolding(listener, held));
    std::vector<int> clients;
    for (std::size_t i = 0; i < BrowserLoopbackListener::maximumConnections; ++i) {
        clients.push_back(connectClient(listener->port()));
        ASSERT_GE(clients.back(), 0);
        ASSERT_TRUE(MainLoop::runUntil([&] { return held.size() == i + 1; }, std::chrono::seconds(2))) << i;
    }
    EXPECT_EQ(listener->openConnections(), BrowserLoopbackListener::maximumConnections);
    const int over = connectClient(listener->port());
    ASSERT_GE(over, 0);
    EXPECT_TRUE(closedByListener(over)) << "the 65th connection";
    EXPECT_EQ(held.size(), BrowserLoopbackListener::maximumConnections);

    held.front()->close();  // one ends: a new one is taken
    const int next = connectClient(listener->port());
    ASSERT_GE(next, 0);
    EXPECT_TRUE(MainLoop::runUntil([&] { return held.size() == BrowserLoopbackListener::maximumConnections + 1; },
                                   std::chrono::seconds(2)));
    EXPECT_TRUE(held.back()->isOpen());
    listener->stop();
    for (auto& socket : held) socket->close();
    for (int fd : clients) ::close(fd);
    ::close(over);
    ::close(next);
}

// Every local user can reach the port: another user's program that fills its own 64 slots leaves this
// user's connections their slots, and is itself refused the 65th.
TEST_F(BrowserLoopbackListeners, EachConnectingUserHasSlotsOfItsOwn) {
    if (!testing::OtherUserConnections::possible()) GTEST_SKIP() << "another user's program needs root to start";
    auto listener = BrowserLoopbackListener::create(std::string("127.0.0.1"), 0, nullptr);
    std::vector<std::pair<std::shared_ptr<BrowserSocket>, std::optional<uid_t>>> held;
    auto [out, task] = testing::startVoid(BrowserLoopbackListener::start(
        listener, [&](std::shared_ptr<BrowserSocket> socket, std::optional<uid_t> owner) {
            held.emplace_back(std::move(socket), owner);
        }));
    ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; }));
    ASSERT_TRUE(out->value);
    const auto other = testing::OtherUserConnections::uid;
    const auto cap = BrowserLoopbackListener::maximumConnections;
    testing::OtherUserConnections filling("127.0.0.1", listener->port(), cap + 1);
    ASSERT_TRUE(MainLoop::runUntil([&] { return filling.connected() || filling.failed(); }));
    ASSERT_FALSE(filling.failed());
    // The kernel completed all of them; the listener kept the first 64 and closed the one beyond.
    ASSERT_TRUE(MainLoop::runUntil([&] { return listener->openConnections(other) == cap; }));
    MainLoop::drain();
    EXPECT_EQ(held.size(), cap);

    const int own = connectClient(listener->port());
    ASSERT_GE(own, 0);
    ASSERT_TRUE(MainLoop::runUntil([&] { return held.size() == cap + 1; })) << "this user's connection was refused";
    EXPECT_EQ(held.back().second, std::optional(::geteuid()));
    EXPECT_TRUE(held.back().first->isOpen());
    EXPECT_EQ(listener->openConnections(other), cap);
    EXPECT_EQ(listener->openConnections(), cap + 1);
    listener->stop();
    for (auto& [socket, owner] : held) socket->close();
    ::close(own);
}

// Another user can open as many connections to a secure binding as it likes: none of them may cost the
// app a copy of the system's trust store. Each TLS connection carries no trust database, asks the client
// for no certificate and presents the binding's one identity.
TEST_F(BrowserLoopbackListeners, SecureConnectionsShareTheIdentityAndLoadNoTrustStore) {
    auto tls = BrowserLoopbackTLS::create();
    auto listener = BrowserLoopbackListener::create(std::string("127.0.0.1"), 0, tls);
    std::vector<std::shared_ptr<BrowserSocket>> held;
    ASSERT_TRUE(startHolding(listener, held));
    const int clients[] = {connectClient(listener->port()), connectClient(listener->port())};
    ASSERT_TRUE(MainLoop::runUntil([&] { return held.size() == 2; }));
    for (const auto& socket : held) {
        ASSERT_TRUE(G_IS_TLS_SERVER_CONNECTION(socket->stream()));
        auto* connection = G_TLS_CONNECTION(socket->stream());
        EXPECT_EQ(g_tls_connection_get_database(connection), nullptr);
        EXPECT_EQ(g_tls_connection_get_certificate(connection), tls->identity());
        GTlsAuthenticationMode mode = G_TLS_AUTHENTICATION_REQUIRED;
        g_object_get(connection, "authentication-mode", &mode, nullptr);
        EXPECT_EQ(mode, G_TLS_AUTHENTICATION_NONE);
    }
    listener->stop();
    for (auto& socket : held) socket->close();
    for (int fd : clients) ::close(fd);
}

TEST_F(BrowserLoopbackListeners, AStoppedListenerReportsNothing) {
    auto listener = BrowserLoopbackListener::create(std::string("127.0.0.1"), 0, nullptr);
    int failures = 0;
    listener->onFailure = [&](std::exception_ptr) { ++failures; };
    ASSERT_TRUE(start(listener)->value);
    listener->stop();
    MainLoop::drain();
    EXPECT_EQ(failures, 0);
    auto restarted = start(listener);
    EXPECT_TRUE(restarted->cancelled()) << "a stopped listener does not start again";
}

}  // namespace
}  // namespace vexa::browser
