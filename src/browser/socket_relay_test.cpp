#include "browser/socket_relay.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/testing/reserved_port.h"
#include "base/testing/veth_pair.h"
#include "browser/testing/outcome.h"
#include "browser/testing/run_tool.h"
#include "browser/testing/tunnel_pair.h"
#include "browser/url_error.h"
#include "platform/net/testing/test_certificates.h"

namespace vexa::browser {
namespace {

using Frame = BrowserTunnelFrame;
using testing::Pair;
using testing::start;
using testing::startVoid;

class BrowserRelay : public ::testing::Test {
protected:
    void SetUp() override { MainLoop::adoptCurrentThread(); }
    void TearDown() override { MainLoop::drain(); }
};

// Waits until something accepts on 127.0.0.1:port.
bool accepting(std::uint16_t port) {
    for (int i = 0; i < 100; ++i) {
        GSocketClient* client = g_socket_client_new();
        GSocketConnection* c = g_socket_client_connect_to_host(client, "127.0.0.1", port, nullptr, nullptr);
        g_object_unref(client);
        if (c) {
            g_io_stream_close(G_IO_STREAM(c), nullptr, nullptr);
            g_object_unref(c);
            return true;
        }
        g_usleep(50'000);
    }
    return false;
}

// A child process, ended with the test.
class Child {
public:
    explicit Child(const std::vector<std::string>& args) {
        std::vector<const gchar*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        GError* error = nullptr;
        process_ = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_SILENCE, &error);
        EXPECT_TRUE(process_) << (error ? error->message : "");
    }
    ~Child() {
        if (!process_) return;
        g_subprocess_force_exit(process_);
        g_subprocess_wait(process_, nullptr, nullptr);
        g_object_unref(process_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

private:
    GSubprocess* process_ = nullptr;
};

// Answers each connection once its client ended its direction: "<tag>:" and everything the client
// sent, then it closes.
const char* echoScript =
    "import socketserver, sys\n"
    "class H(socketserver.BaseRequestHandler):\n"
    "  def handle(self):\n"
    "    d=b''\n"
    "    while True:\n"
    "      x=self.request.recv(65536)\n"
    "      if not x: break\n"
    "      d+=x\n"
    "    self.request.sendall(sys.argv[3].encode()+b':'+d)\n"
    "socketserver.ThreadingTCPServer.allow_reuse_address=True\n"
    "socketserver.ThreadingTCPServer((sys.argv[1], int(sys.argv[2])), H).serve_forever()\n";

class EchoServer {
public:
    explicit EchoServer(std::string address = "0.0.0.0", std::string tag = "echo")
        : child_({"python3", "-c", echoScript, address, std::to_string(port_.port()), tag}) {
        EXPECT_TRUE(accepting(port_.port()));
    }
    std::uint16_t port() const { return port_.port(); }

private:
    ::vexa::testing::ReservedPort port_;
    Child child_;
};

// Writes, finishes and reads a viewer stream to its end.
std::string talk(const std::shared_ptr<BrowserTunnelStream>& stream, const std::string& request) {
    if (!request.empty()) {
        auto [written, w] = startVoid(stream->write(bytesOf(request)));
        EXPECT_TRUE(MainLoop::runUntil([&] { return written->done; }));
    }
    auto [finished, f] = startVoid(stream->finish());
    EXPECT_TRUE(MainLoop::runUntil([&] { return finished->done; }));
    std::string out;
    for (;;) {
        auto [chunk, c] = start(stream->read());
        if (!MainLoop::runUntil([&] { return chunk->done; })) break;
        if (!chunk->value || !*chunk->value) break;
        out += textOf(**chunk->value);
    }
    return out;
}

TEST_F(BrowserRelay, ANameOtherThanTheThreeLoopbackNamesIsResolvedOnceAndChecked) {
    const std::vector<std::string> own = {"192.0.2.7", "2001:db8::7"};
    struct Case {
        std::string host;
        std::optional<std::vector<std::string>> addresses;  // none: refused
    };
    const std::vector<Case> cases = {
        {"localhost", std::vector<std::string>{"localhost"}},
        {"127.0.0.1", std::vector<std::string>{"127.0.0.1"}},
        {"::1", std::vector<std::string>{"::1"}},
        {"127.0.0.2", std::nullopt},
        {"127.255.255.254", std::nullopt},
        {"0.0.0.0", std::nullopt},
        {"::", std::nullopt},
        {"::ffff:127.0.0.1", std::nullopt},
        {"::ffff:0.0.0.0", std::nullopt},
        {"0:0:0:0:0:0:0:1", std::nullopt},
        {"192.0.2.7", std::nullopt},
        {"2001:db8::7", std::nullopt},
        {"LOCALHOST", std::nullopt},
        {"name-that-does-not-resolve.invalid", std::nullopt},
        {"192.0.2.8", std::vector<std::string>{"192.0.2.8"}},
        {"2001:db8::8", std::vector<std::string>{"2001:db8::8"}},
    };
    for (const auto& c : cases) {
        auto [out, handle] = start(checkedDialAddresses(c.host, own));
        ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; })) << c.host;
        if (c.addresses) {
            EXPECT_EQ(out->value, c.addresses) << c.host;
        } else {
            EXPECT_EQ(out->code(), URLErrorCode::cannotConnectToHost) << c.host;
        }
    }
}

TEST_F(BrowserRelay, ThisMachinesOwnNamesAndAddressesAreRefused) {
    std::vector<std::string> names = {g_get_host_name()};
    for (const auto& address : ownInterfaceAddresses()) names.push_back(address);
    for (const auto& name : names) {
        if (isLoopbackName(name)) continue;
        auto [out, handle] = start(checkedDialAddresses(name, ownInterfaceAddresses()));
        ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; })) << name;
        EXPECT_EQ(out->code(), URLErrorCode::cannotConnectToHost) << name;
    }
}

TEST_F(BrowserRelay, BytesCrossTheTunnelWithHalfCloseBothWays) {
    EchoServer server;
    Pair pair(makeDefaultDial());
    pair.ready();
    auto opened = pair.open("127.0.0.1", server.port());
    ASSERT_TRUE(opened->value) << (opened->code() ? caseName(*opened->code()) : "?");
    auto stream = *opened->value;
    EXPECT_EQ(talk(stream, "ping over the tunnel"), "echo:ping over the tunnel");
    EXPECT_TRUE(MainLoop::runUntil([&] { return pair.host->streamCount() == 0; })) << "the relay ended on the host";
    EXPECT_TRUE(stream->endedCleanly());
    stream->closeUnlessClean();
    MainLoop::drain();
    EXPECT_TRUE(pair.hostSide->framesOf<Frame::Reset>().empty() && pair.viewerSide->framesOf<Frame::Reset>().empty())
        << "a clean end sends no reset";

    // A long body, more than one chunk and more than the writer's window.
    const std::string large(200'000, 'x');
    auto second = pair.open("localhost", server.port());
    ASSERT_TRUE(second->value);
    EXPECT_EQ(talk(*second->value, large), "echo:" + large);
}

TEST_F(BrowserRelay, PlainOpensToTheHostsLoopbackUnderAnotherNameAreReset) {
    EchoServer server;
    Pair pair(makeDefaultDial());
    pair.ready();
    for (const std::string name : {"127.0.0.2", "0.0.0.0", "::ffff:127.0.0.1", g_get_host_name()}) {
        auto out = pair.open(name, server.port());
        ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; })) << name;
        EXPECT_EQ(out->code(), URLErrorCode::networkConnectionLost) << name;
    }
    EXPECT_TRUE(pair.open("127.0.0.1", server.port())->value) << "the listed name still reaches it";
}

TEST_F(BrowserRelay, NothingListeningResetsTheStream) {
    const ::vexa::testing::ReservedPort port;
    Pair pair(makeDefaultDial());
    pair.ready();
    auto out = pair.open("127.0.0.1", port.port());
    EXPECT_EQ(out->code(), URLErrorCode::networkConnectionLost);
    EXPECT_EQ(pair.hostSide->framesOf<Frame::Reset>().size(), 1u);
}

// openssl s_server with a certificate of a per-run authority, reached through openSecureLoopback.
class SecureServer {
public:
    explicit SecureServer(const platform::net::testing::TestCertificates& certificates)
        : child_({"openssl", "s_server", "-quiet", "-www", "-alpn", "http/1.1", "-accept",
                  std::to_string(reserved_.port()), "-cert", certificates.certificateFile(), "-key",
                  certificates.keyFile()}) {
        EXPECT_TRUE(accepting(reserved_.port()));
    }
    std::uint16_t port() const { return reserved_.port(); }

private:
    ::vexa::testing::ReservedPort reserved_;
    Child child_;
};

TEST_F(BrowserRelay, SecureLoopbackOpensSpeakTLSWithTheInjectedTrust) {
    platform::net::testing::TestCertificates certificates;
    SecureServer server(certificates);
    GError* error = nullptr;
    GTlsDatabase* trust = g_tls_file_database_new(certificates.authorityFile().c_str(), &error);
    ASSERT_TRUE(trust) << (error ? error->message : "");
    Pair pair(makeDefaultDial({std::chrono::seconds(15), trust}));
    g_object_unref(trust);
    pair.ready();
    auto opened = pair.open("localhost", server.port(), true);
    ASSERT_TRUE(opened->value) << (opened->code() ? caseName(*opened->code()) : "?");
    const auto page = talk(*opened->value, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_NE(page.find("HTTP/1.0 200 ok"), std::string::npos) << page.substr(0, 200);

    // A server of its own: a session cached from the trusted dial must not stand in for verification.
    SecureServer other(certificates);
    Pair untrusted(makeDefaultDial());
    untrusted.ready();
    // A connection on the system's trust parses the system's whole authority bundle as it is built (the
    // first also builds the default database from it): about a second each under the sanitizers.
    auto refused = untrusted.open("localhost", other.port(), true, std::chrono::seconds(15));
    EXPECT_EQ(refused->code(), URLErrorCode::networkConnectionLost) << "the system's trust does not know the test CA";
}

// A server in a second network namespace, reached over a veth pair: an address that is neither
// loopback nor this namespace's own is dialled.
TEST_F(BrowserRelay, AServerInAnotherNetworkNamespaceIsStillReached) {
    if (geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
    auto link = ::vexa::testing::VethPair::make(231, true);
    if (!link) GTEST_SKIP() << "no veth pair and namespace";
    const std::string &ns = link->ns, &a = link->near, &b = link->far;
    const std::string here = link->subnet + ".1", there = link->subnet + ".2";
    auto run = [](std::vector<std::string> argv) { return testing::runTool(argv).status; };
    ASSERT_EQ(run({"ip", "link", "set", b, "netns", ns}), 0);
    ASSERT_EQ(run({"ip", "addr", "add", here + "/24", "dev", a}), 0);
    ASSERT_EQ(run({"ip", "link", "set", a, "up"}), 0);
    ASSERT_EQ(run({"ip", "netns", "exec", ns, "ip", "addr", "add", there + "/24", "dev", b}), 0);
    ASSERT_EQ(run({"ip", "netns", "exec", ns, "ip", "link", "set", b, "up"}), 0);

    Child server({"ip", "netns", "exec", ns, "python3", "-c", echoScript, "0.0.0.0", "8765", "namespace"});
    Pair pair(makeDefaultDial());
    pair.ready();
    std::shared_ptr<testing::Outcome<std::shared_ptr<BrowserTunnelStream>>> opened;
    for (int i = 0; i < 50; ++i) {
        opened = pair.open(there, 8765);
        if (opened->value) break;
        g_usleep(100'000);
    }
    ASSERT_TRUE(opened && opened->value);
    EXPECT_EQ(talk(*opened->value, "hello"), "namespace:hello");
}

}  // namespace
}  // namespace vexa::browser

namespace vexa::browser {
namespace {

// The proxy settings of the environment name a proxy where nothing listens: the checked address is
// still what the host dials.
TEST_F(BrowserRelay, TheEnvironmentsProxyIsNotUsedForTheCheckedAddress) {
    EchoServer server;
    const char* names[] = {"all_proxy", "http_proxy", "https_proxy", "ALL_PROXY"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    const ::vexa::testing::ReservedPort nobody;
    for (const char* name : names) {
        const char* value = std::getenv(name);
        saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        setenv(name, ("socks5://127.0.0.1:" + std::to_string(nobody.port())).c_str(), 1);
    }
    const char* noProxy = std::getenv("no_proxy");
    const std::optional<std::string> savedNoProxy = noProxy ? std::optional<std::string>(noProxy) : std::nullopt;
    unsetenv("no_proxy");
    Pair pair(makeDefaultDial());
    pair.ready();
    auto opened = pair.open("127.0.0.1", server.port());
    for (const auto& [name, value] : saved) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
    if (savedNoProxy) setenv("no_proxy", savedNoProxy->c_str(), 1);
    ASSERT_TRUE(opened->value);
    EXPECT_EQ(talk(*opened->value, "direct"), "echo:direct");
}

}  // namespace
}  // namespace vexa::browser

namespace vexa::browser {
namespace {

// An address on a veth link whose neighbour entry points at a hardware address nobody has: the
// connection attempt is never answered, and the dial gives up at its connect time-out.
TEST_F(BrowserRelay, AnUnansweredConnectGivesUpAtItsTimeOut) {
    if (geteuid() != 0) GTEST_SKIP() << "making a veth link needs root";
    auto link = ::vexa::testing::VethPair::make(232, false);
    if (!link) GTEST_SKIP() << "no veth pair";
    const std::string &a = link->near, &b = link->far;
    const std::string here = link->subnet + ".1", silent = link->subnet + ".9";
    auto run = [](std::vector<std::string> argv) { return testing::runTool(argv).status; };
    ASSERT_EQ(run({"ip", "addr", "add", here + "/24", "dev", a}), 0);
    ASSERT_EQ(run({"ip", "link", "set", a, "up"}), 0);
    ASSERT_EQ(run({"ip", "link", "set", b, "up"}), 0);
    ASSERT_EQ(run({"ip", "neigh", "replace", silent, "lladdr", "02:00:00:00:00:99", "dev", a, "nud", "permanent"}), 0);

    Pair pair(makeDefaultDial({std::chrono::seconds(1), nullptr}));
    pair.ready();
    const auto started = std::chrono::steady_clock::now();
    auto [out, handle] = start(BrowserTunnelSession::open(pair.viewer, silent, 8080, false));
    ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; }, std::chrono::seconds(10)));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(out->code(), URLErrorCode::networkConnectionLost) << "the host reset the stream";
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_EQ(pair.hostSide->framesOf<Frame::Reset>().size(), 1u);
}

}  // namespace
}  // namespace vexa::browser

namespace vexa::browser {
namespace {

TEST_F(BrowserRelay, AnIdleConnectionOutlivesTheConnectTimeOut) {
    EchoServer server;
    Pair pair(makeDefaultDial({std::chrono::seconds(1), nullptr}));
    pair.ready();
    auto opened = pair.open("127.0.0.1", server.port());
    ASSERT_TRUE(opened->value);
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(2500));
    EXPECT_FALSE((*opened->value)->closed());
    EXPECT_EQ(talk(*opened->value, "late"), "echo:late");
}

}  // namespace
}  // namespace vexa::browser
