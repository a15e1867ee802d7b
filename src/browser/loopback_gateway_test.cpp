// The gateway's forwards and bindings in front of a real tunnel: curl plays the web view at the
// loopback listener, the tunnel carries the admitted requests, and the host side dials a python3 web
// server on this machine. The listener and the server cannot share a port here, so the host's dial
// sends every stream to the server's own port.
#include <arpa/inet.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/settled.h"
#include "base/strings.h"
#include "base/testing/reserved_port.h"
#include "browser/local_gateway.h"
#include "browser/socket_relay.h"
#include "browser/testing/other_user.h"
#include "browser/testing/outcome.h"
#include "browser/testing/run_tool.h"
#include "browser/testing/tunnel_pair.h"
#include "browser/testing/web_server.h"
#include "platform/net/testing/test_certificates.h"

namespace vexa::browser {
namespace {

using platform::webview::WebsiteDataKind;
using platform::webview::WebsiteDataStore;
using testing::runTool;

// A port nothing listens on at the moment, on 127.0.0.1 and ::1 alike.
// Kept while the value lives: a probe's port, once closed, is anyone's again.
::vexa::testing::ReservedPort freePort() { return {}; }

// The last field is the secure flag. It is part of the origin: plain and secure with the same host
// and port are two different origins, and they can't share a port.
BrowserLoopbackOrigin plain(std::string host, std::uint16_t port) { return {std::move(host), port, false}; }
BrowserLoopbackOrigin secure(std::string host, std::uint16_t port) { return {std::move(host), port, true}; }

// Keeps one web server, one tunnel pair and one gateway per test. The usual path is forward() to
// open a listener for an origin, cookieFor() to get that origin's credential, and fetch() to play
// the web view. Time limits in the gateway follow pair_.clock, so tests advance that clock instead
// of waiting.
class BrowserGatewayForwards : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        MainLoop::adoptCurrentThread();
        folder_ = std::filesystem::temp_directory_path() / ("gateway-forwards-" + Uuid::random().string());
        std::filesystem::create_directories(folder_);
        std::ofstream(folder_ / "index.html") << page_;
        server_ = std::make_unique<testing::WebServer>(folder_);
        // A port of 0 means the server didn't start, and every dial would then fail for a reason
        // that has nothing to do with the gateway.
        ASSERT_NE(server_->port(), 0);
        pair_.ready();
        // The tests with secure origins need a host that offers them; one test withdraws the offer
        // later with a Permission frame.
        ASSERT_TRUE(pair_.viewer->supportsSecureLoopback());
        gateway_ = BrowserLocalGateway::forTunnel(pair_.viewer, memoryStore, pair_.clock);
    }
    void TearDown() override {
        // The order matters: the gateway stops while tunnel and server still exist, draining runs
        // what the stop queued, and the server ends before its folder is removed.
        gateway_->stop();
        gateway_.reset();
        MainLoop::drain();
        server_.reset();
        std::filesystem::remove_all(folder_);
    }

    // Whatever identifier is asked for, the store is opened without one.
    static std::shared_ptr<WebsiteDataStore> memoryStore(std::optional<Uuid>) {
        return WebsiteDataStore::open(std::nullopt);
    }
    // Every stream goes to the web server, whatever port the viewer named; a closed port when asked.
    BrowserTunnelSession::Dial toServer() {
        // The flag and the server's port are read when a stream is dialled, not when the lambda is
        // made. That allows pair_ to be built before SetUp starts the server, and lets a test
        // switch to refused dials with a forward already in place.
        return [this](std::string, std::uint16_t, std::shared_ptr<BrowserTunnelStream> stream, bool tls) {
            return connectStream("127.0.0.1", refuseDials_ ? closedPort_ : server_->port(), std::move(stream), tls);
        };
    }

    // Waits until the forward has been decided and returns the whole outcome, because callers look
    // at different parts of it: the value, the error, its code or the cancellation.
    std::shared_ptr<testing::Outcome<bool>> forward(std::optional<BrowserLoopbackOrigin> origin, const Uuid& holder) {
        auto [out, task] = testing::startVoid(BrowserLocalGateway::forward(gateway_, std::move(origin), holder));
        // Keeps the handle for as long as the fixture lives, beyond this call.
        tasks_.push_back(task);
        EXPECT_TRUE(MainLoop::runUntil([&] { return out->done; }));
        return out;
    }
    // Without a grant the result is a well-formed cookie that matches none, so tests can still
    // call this after a forward has been released or the gateway stopped.
    std::string cookieFor(const BrowserLoopbackOrigin& origin) const {
        auto grant = gateway_->grant(origin);
        return grant ? grant->name() + "=" + grant->token() : std::string("none=none");
    }
    // curl as the web view: straight to the listener, with or without the grant's cookie.
    testing::ToolRun fetch(const std::string& host, std::uint16_t port, std::optional<std::string> cookie) {
        // With -i the output includes the response head, so a refusal can be compared byte for
        // byte with answer(). The noproxy wildcard keeps proxy settings of the environment from
        // diverting the request away from the listener.
        std::vector<std::string> arguments{"curl", "-sS", "-i", "--max-time", "20", "--noproxy", "*"};
        if (cookie) {
            arguments.push_back("-H");
            arguments.push_back("Cookie: " + *cookie);
        }
        arguments.push_back("http://" + host + ":" + std::to_string(port) + "/index.html");
        return runTool(arguments);
    }
    // Returns what follows the first empty line. In "HTTP/1.0 200 OK\r\n\r\nhi" the line ends are
    // found at 15 and the body starts at 19, giving "hi". Without an empty line the result is
    // empty, which can't equal page_; adding 4 to npos would wrap round to 3 and return part of
    // the head.
    static std::string body(const std::string& response) {
        const auto end = response.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : response.substr(end + 4);
    }
    static std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

    const std::string page_ = "<html><body>through the binding</body></html>\n";
    std::filesystem::path folder_;
    std::unique_ptr<testing::WebServer> server_;
    // When true, new dials go to closedPort_, which is reserved but has no listener, so they are
    // refused.
    bool refuseDials_ = false;
    ::vexa::testing::ReservedPort closedPort_ = freePort();
    // Declared after the members its dial reads, so it is destroyed before them.
    testing::Pair pair_{toServer()};
    std::shared_ptr<BrowserLocalGateway> gateway_;
    std::vector<TaskHandle> tasks_;
};

TEST_F(BrowserGatewayForwards, OnlyRequestsWithTheGrantsCookieReachTheHost) {
    // auto keeps the reservation object itself, which converts to a number where one is needed.
    // Declared as a plain integer, the port would be given up at the end of this statement.
    const auto port = freePort();
    const auto origin = plain("localhost", port);
    ASSERT_TRUE(forward(origin, Uuid::random())->value);
    ASSERT_TRUE(gateway_->hasBinding(port));

    const std::string forbidden = text(BrowserLocalGateway::answer("403 Forbidden"));
    // The lengths pin the format of the canned answers. "502 Bad Gateway" is 2 characters longer
    // than "403 Forbidden", and the whole answer is 4 bytes longer.
    EXPECT_EQ(forbidden.size(), 104u);
    EXPECT_EQ(text(BrowserLocalGateway::answer("502 Bad Gateway")).size(), 108u);
    struct Case {
        const char* name;
        std::optional<std::string> cookie;
        bool served;
    };
    const auto grant = gateway_->grant(origin);
    // The last two rows each pair one correct half with a wrong one, so name and token both have
    // to match the origin's grant.
    const Case cases[] = {
        {"the grant's cookie", cookieFor(origin), true},
        {"no cookie", std::nullopt, false},
        {"the right name with another token", grant->name() + "=" + std::string(72, 'A'), false},
        {"another grant's name", std::string(BrowserLoopbackGrant::cookiePrefix) + std::string(32, '0') + "=" + grant->token(), false},
    };
    for (const auto& c : cases) {
        const auto run = fetch("localhost", port, c.cookie);
        if (c.served) {
            EXPECT_EQ(body(run.output), page_) << c.name << ": " << run.output;
        } else {
            // The entire output is compared, so a refusal can't carry anything from the host along
            // with it.
            EXPECT_EQ(run.output, forbidden) << c.name;
        }
    }
    // The cookie of localhost does not open 127.0.0.1 on the same port: that origin has no grant.
    EXPECT_EQ(fetch("127.0.0.1", port, cookieFor(origin)).output, forbidden);
    EXPECT_TRUE(MainLoop::runUntil([&] { return gateway_->activeClients() == 0; }));
}

TEST_F(BrowserGatewayForwards, HeadsThatCannotBeReadAreRefusedBeforeAnythingReachesTheHost) {
    const auto port = freePort();
    const auto origin = plain("localhost", port);
    ASSERT_TRUE(forward(origin, Uuid::random())->value);
    // Counted after the forward is in place, so the comparison at the end covers just the requests
    // sent below.
    const auto opens = pair_.viewerSide->framesOf<BrowserTunnelFrame::Open>().size();
    // A client that writes `sent` and then reads the answer to its end.
    const char* client =
        "import socket,sys\n"
        "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
        "s.sendall(sys.argv[2].encode().decode('unicode_escape').encode('latin-1'))\n"
        "d=b''\n"
        "while True:\n"
        "  x=s.recv(65536)\n"
        "  if not x: break\n"
        "  d+=x\n"
        "sys.stdout.write(d.decode('latin-1'))\n";
    struct Case {
        const char* name;
        std::string sent;
    };
    // The doubled backslashes put the characters \r\n into the argument as text; the python client
    // turns them into real line ends with unicode_escape before sending.
    const std::string cookie = "Cookie: " + cookieFor(origin) + "\\r\\n";
    // The last two rows carry the valid cookie, so it is the state of the head that gets them
    // refused, not a missing credential.
    const Case cases[] = {
        {"a head of 65,537 bytes without an empty line", "GET /" + std::string(65537, 'a')},
        {"a head over the limit with the cookie", "GET / HTTP/1.1\\r\\nHost: localhost\\r\\n" + cookie +
                                                      "X: " + std::string(65600, 'b') + "\\r\\n\\r\\n"},
        {"a malformed head with the cookie", "NONSENSE\\r\\n" + cookie + "\\r\\n"},
    };
    for (const auto& c : cases) {
        // curl would write a proper head of its own, hence a bare socket. The client reads until
        // the other side ends the connection, so the gateway has to answer and then finish, even
        // though the request never became complete.
        const auto run = runTool({"python3", "-c", client, std::to_string(port), c.sent});
        EXPECT_EQ(run.output, text(BrowserLocalGateway::answer("403 Forbidden"))) << c.name;
    }
    EXPECT_EQ(pair_.viewerSide->framesOf<BrowserTunnelFrame::Open>().size(), opens) << "no stream was opened";
}

TEST_F(BrowserGatewayForwards, HoldersShareAForwardAndTheLastOneOutEndsTheListener) {
    const auto port = freePort();
    // Two origins that differ in the host alone: they share the listener on the port but not the
    // grant.
    const auto local = plain("localhost", port), numeric = plain("127.0.0.1", port);
    const Uuid first = Uuid::random(), second = Uuid::random(), third = Uuid::random();
    ASSERT_TRUE(forward(local, first)->value);
    // Held by the test so that it can still be asked whether it is retired once the gateway has
    // let go of it.
    const auto grant = gateway_->grant(local);
    ASSERT_TRUE(forward(local, second)->value);
    EXPECT_EQ(gateway_->grant(local), grant) << "one forward, one grant";
    ASSERT_TRUE(forward(numeric, third)->value);
    EXPECT_NE(gateway_->grant(numeric), grant) << "another origin on the port has a grant of its own";
    EXPECT_EQ(body(fetch("127.0.0.1", port, cookieFor(numeric)).output), page_);

    // Forwarding a holder to what it holds changes nothing.
    ASSERT_TRUE(forward(local, first)->value);
    EXPECT_EQ(gateway_->grant(local), grant);

    gateway_->removeTab(first);
    // The second holder still has the origin, so neither the forward nor its grant changes, and
    // cookies already handed out keep working.
    EXPECT_EQ(gateway_->grant(local), grant);
    EXPECT_FALSE(grant->retired());
    ASSERT_TRUE(forward(std::nullopt, second)->value) << "no origin releases the holder";
    EXPECT_FALSE(gateway_->hasForward(local));
    // The second holder was the last one on localhost, so that grant ends. The listener stays,
    // because it belongs to the port and another origin is still using it.
    EXPECT_TRUE(grant->retired());
    EXPECT_TRUE(gateway_->hasBinding(port)) << "127.0.0.1 still uses the port";
    EXPECT_EQ(body(fetch("127.0.0.1", port, cookieFor(numeric)).output), page_);

    // Moving the last holder to another port releases the first origin before the second starts.
    const auto other = freePort();
    // A holder has one origin at a time, so forwarding it elsewhere also releases what it held.
    // Here that was the last use of the old port, and its listener closes.
    ASSERT_TRUE(forward(plain("127.0.0.1", other), third)->value);
    EXPECT_FALSE(gateway_->hasBinding(port));
    EXPECT_TRUE(gateway_->hasBinding(other));
    EXPECT_EQ(gateway_->origin(third), plain("127.0.0.1", other));
    EXPECT_EQ(fetch("127.0.0.1", port, cookieFor(numeric)).status, 7) << "nothing listens on the old port";
    // Succeeds without effect, so callers may release a holder without first checking what it
    // holds.
    ASSERT_TRUE(forward(std::nullopt, Uuid::random())->value) << "releasing a holder that holds nothing";
}

TEST_F(BrowserGatewayForwards, ForwardsThatCannotStartLeaveNothingBehind) {
    const auto port = freePort();
    struct Case {
        const char* name;
        BrowserLoopbackOrigin first;  // held by another holder first, when its port is set
        BrowserLoopbackOrigin origin;
        std::optional<int> errnoValue;
    };
    // In the first two rows the gateway itself has the port, but of the other kind; in the third
    // another server's socket holds it. All three report EADDRINUSE, so a tab can show the same
    // message. The empty origin in the third row has port 0, which means no earlier holder.
    const Case cases[] = {
        {"plain on a secure port", secure("localhost", port), plain("localhost", port), EADDRINUSE},
        {"secure on a plain port", plain("localhost", port), secure("localhost", port), EADDRINUSE},
        {"a port this machine's server holds", {}, plain("localhost", server_->port()), EADDRINUSE},
    };
    for (const auto& c : cases) {
        const Uuid holder = Uuid::random(), other = Uuid::random();
        if (c.first.port != 0) {
            ASSERT_TRUE(forward(c.first, other)->value) << c.name;
        }
        const auto out = forward(c.origin, holder);
        // A fatal check, because rethrowing an empty exception_ptr is undefined.
        ASSERT_TRUE(out->error) << c.name;
        try {
            std::rethrow_exception(out->error);
        } catch (const SystemError& e) {
            EXPECT_EQ(e.code(), c.errnoValue) << c.name;
            // The SystemError says what the bind ran into; portFailure turns it into the error
            // with a text for the tab.
            const auto shown = portFailure(out->error, c.origin.port);
            EXPECT_TRUE(holds<BrowserPortError>(shown)) << c.name;
        } catch (...) {
            ADD_FAILURE() << c.name << ": another error";
        }
        EXPECT_FALSE(gateway_->hasForward(c.origin)) << c.name;
        EXPECT_FALSE(gateway_->origin(holder)) << c.name;
        // The failed attempt must leave the earlier holder's listener alone: the first two rows
        // expect a binding, the third expects none.
        EXPECT_EQ(gateway_->hasBinding(c.origin.port), c.first.port != 0) << c.name;
        // In the third row this holder has nothing, and removing it does nothing. In the others it
        // was the last one, so the binding must go.
        gateway_->removeTab(other);
        EXPECT_FALSE(gateway_->hasBinding(c.origin.port)) << c.name;
    }

    // A secure origin while the host serves none: refused on every call, also with the forward in place.
    const auto securePort = freePort();
    const auto secureOrigin = secure("localhost", securePort);
    ASSERT_TRUE(forward(secureOrigin, Uuid::random())->value);
    // Handed to the viewer's tunnel as if the host had sent it. The grant is carried over
    // unchanged, so the secure flag is the one thing this permission takes away.
    BrowserTunnelFrame::Permission withoutTLS;
    withoutTLS.grant = pair_.viewer->grant();
    withoutTLS.secureLoopback = false;
    pair_.viewer->handle(BrowserTunnelFrame{withoutTLS});
    ASSERT_FALSE(pair_.viewer->supportsSecureLoopback());
    // The listener for this origin is already open, yet another holder is refused: the host's
    // support is checked before an existing forward is shared.
    EXPECT_EQ(forward(secureOrigin, Uuid::random())->code(), URLErrorCode::unsupportedURL);
}

TEST_F(BrowserGatewayForwards, TheGatewaysOwnCertificateOnlyForTheSecureOriginsItServes) {
    const auto port = freePort();
    const auto origin = secure("localhost", port);
    ASSERT_TRUE(forward(origin, Uuid::random())->value);
    // The bytes are the certificate in DER form, which is why their digest can be compared with
    // that of openssl's DER output below.
    const auto certificate = gateway_->certificate(origin);
    ASSERT_TRUE(certificate);
    EXPECT_FALSE(certificate->empty());
    // Three lookups, each differing from the served origin in one part: the secure flag, the host,
    // then the port.
    EXPECT_FALSE(gateway_->certificate(plain("localhost", port))) << "a plain origin";
    EXPECT_FALSE(gateway_->certificate(secure("127.0.0.1", port))) << "an origin the binding does not list";
    const auto unbound = freePort();
    EXPECT_FALSE(gateway_->certificate(secure("localhost", unbound))) << "no binding";

    // The listener speaks TLS with that certificate.
    const auto run = runTool({"sh", "-c",
                              "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                  " -servername localhost </dev/null 2>/dev/null | openssl x509 -outform DER | "
                                  "sha256sum"});
    // sha256sum prints a digest even when nothing reaches it, so a handshake that shows no
    // certificate would yield this one. Ruling it out first tells that case from a wrong
    // certificate.
    const auto expected = runTool({"sh", "-c", "printf '' | sha256sum"});
    EXPECT_NE(run.output, expected.output) << "a certificate was shown";
    // sha256sum follows its 64 hex digits with a file name, so just the digits are compared.
    EXPECT_EQ(run.output.substr(0, 64), [&] {
        std::string hex;
        const auto digest = fingerprintText(*certificate);
        // Brings the fingerprint into the form of sha256sum: without colons and in lower case, so
        // "AB:0C" becomes "ab0c". The cast is needed because tolower is undefined for negative
        // char values.
        for (char ch : digest)
            if (ch != ':') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return hex;
    }());
}

TEST_F(BrowserGatewayForwards, TicketsGoOnlyToTheOriginTheirHolderHolds) {
    const auto port = freePort();
    const auto origin = plain("localhost", port);
    const Uuid holder = Uuid::random(), stranger = Uuid::random();
    ASSERT_TRUE(forward(origin, holder)->value);
    ASSERT_TRUE(forward(plain("127.0.0.1", port), stranger)->value);
    // The expiry counts from the test clock, which stands still in this test, so no ticket is
    // refused for its age.
    auto ticket = [&](const Uuid& who) {
        return BrowserPortTicket{Uuid::random(), who, "http://localhost:1", "/index.html", "GET",
                                 pair_.clock->continuousNow() + BrowserPortTicket::lifetime, false};
    };
    struct Case {
        const char* name;
        Uuid holder;
        BrowserLoopbackOrigin origin;
        bool kept;
    };
    const auto unforwarded = freePort();
    const Case cases[] = {
        {"its holder's origin", holder, origin, true},
        {"a holder of another origin", stranger, origin, false},
        {"a holder that holds nothing", Uuid::random(), origin, false},
        {"an origin without forward", holder, plain("localhost", unforwarded), false},
    };
    for (const auto& c : cases) {
        // A new id per row, so a ticket kept by an earlier row can't be mistaken for this one.
        const auto t = ticket(c.holder);
        // A ticket that doesn't fit is dropped without an error, so the test has to look into the
        // grant to see what became of it.
        gateway_->issueTicket(t, c.origin);
        EXPECT_EQ(gateway_->grant(origin)->tickets().contains(t.id), c.kept) << c.name;
    }
    // Releasing the holder drops its tickets.
    gateway_->removeTab(holder);
    EXPECT_FALSE(gateway_->hasForward(origin));
}

TEST_F(BrowserGatewayForwards, AMarkedRequestWaitsForItsTicket) {
    const auto port = freePort();
    const auto origin = plain("localhost", port);
    const Uuid holder = Uuid::random();
    ASSERT_TRUE(forward(origin, holder)->value);
    const Uuid id = Uuid::random();
    // The marker travels in the query and names the ticket by id, which is how the gateway knows
    // that this request has one to wait for.
    const std::string marker = std::string("?") + BrowserPortTicket::markerName + id.string();
    const auto url = "http://localhost:" + std::to_string(port) + "/index.html" + marker;
    // The ticket arrives half a second (of the test clock) after the request reached the gateway.
    MainTimer issuing;
    bool issued = false;
    // Fires while runTool waits for curl; the gateway is served by the same main loop.
    issuing.start(std::chrono::milliseconds(20), true, [&] {
        // Holds back until curl's connection is counted, so the ticket is sure to come later than
        // the client, and then issues it once.
        if (issued || gateway_->activeClients() == 0) return;
        pair_.clock->advance(std::chrono::milliseconds(500));
        gateway_->issueTicket(BrowserPortTicket{id, holder, "http://localhost:1", "/index.html", "GET",
                                                pair_.clock->continuousNow() + BrowserPortTicket::lifetime, false},
                              origin);
        issued = true;
        // Moves the clock once more after issuing, so a wait that runs on it gets to look again.
        // The request has then waited 520 ms, short of the second after which it would be decided
        // without a ticket.
        pair_.clock->advance(std::chrono::milliseconds(20));
    });
    // No cookie is sent, so the ticket alone admits the request. The Origin header, the method and
    // the path are the ones the ticket was issued with.
    const auto admitted =
        runTool({"curl", "-sS", "-i", "--max-time", "20", "--noproxy", "*", "-H", "Origin: http://localhost:1", url});
    // Stopped here so that this timer plays no part in the second half.
    issuing.stop();
    EXPECT_TRUE(issued);
    EXPECT_EQ(body(admitted.output), page_) << admitted.output;

    // Without a ticket the request is decided after a second, and refused.
    MainTimer ticking;
    // Advances the test clock by 10 ms per tick while a client is connected, so the one-second
    // wait is over after about 100 ticks.
    ticking.start(std::chrono::milliseconds(5), true, [&] {
        if (gateway_->activeClients() > 0) pair_.clock->advance(std::chrono::milliseconds(10));
    });
    const auto refused = runTool({"curl", "-sS", "-i", "--max-time", "20", "--noproxy", "*", url});
    ticking.stop();
    EXPECT_EQ(refused.output, text(BrowserLocalGateway::answer("403 Forbidden")));
}

TEST_F(BrowserGatewayForwards, SilentClientsEndAfterTenSecondsAndUnreachableHostsGet502) {
    const auto port = freePort();
    const auto origin = plain("localhost", port);
    ASSERT_TRUE(forward(origin, Uuid::random())->value);

    // A client that sends nothing: the watchdog of the test clock closes it.
    GSocketClient* client = g_socket_client_new();
    // The port is part of the host string, so the default port of 0 isn't used. The call returns a
    // reference the test owns and drops itself.
    GSocketConnection* connection =
        g_socket_client_connect_to_host(client, ("127.0.0.1:" + std::to_string(port)).c_str(), 0, nullptr, nullptr);
    ASSERT_TRUE(connection);
    // The clock may move only after the gateway has accepted the client; earlier advances wouldn't
    // count towards its time limit.
    ASSERT_TRUE(MainLoop::runUntil([&] { return gateway_->activeClients() == 1; }));
    pair_.clock->advance(std::chrono::seconds(9));
    // The predicate can't become true, so this simply runs the loop for 100 ms and gives an early
    // close the chance to show.
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(gateway_->activeClients(), 1u) << "still within the limit";
    // Nine seconds and one more reach the limit of ten.
    pair_.clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(MainLoop::runUntil([&] { return gateway_->activeClients() == 0; }));
    g_object_unref(connection);

    // A refused client that stays connected after its answer is let go two seconds later.
    connection =
        g_socket_client_connect_to_host(client, ("127.0.0.1:" + std::to_string(port)).c_str(), 0, nullptr, nullptr);
    ASSERT_TRUE(connection);
    // A complete head without a cookie: it gets its refusal at once, so the ten-second limit on
    // silent clients isn't what ends this connection.
    const std::string head = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection)), head.data(), head.size(),
                              nullptr, nullptr, nullptr);
    ASSERT_TRUE(MainLoop::runUntil([&] { return gateway_->activeClients() == 1; }));
    // Gives the loop time to read the head and send the answer before the count is checked.
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(gateway_->activeClients(), 1u) << "answered, and waiting for the client to close";
    pair_.clock->advance(BrowserLocalGateway::drainLimit);
    EXPECT_TRUE(MainLoop::runUntil([&] { return gateway_->activeClients() == 0; }));
    g_object_unref(connection);
    g_object_unref(client);

    // Takes effect on the next dial. The forward and its cookie are still valid, so the request is
    // admitted and fails at the host, hence 502 and not 403.
    refuseDials_ = true;
    EXPECT_EQ(fetch("localhost", port, cookieFor(origin)).output, text(BrowserLocalGateway::answer("502 Bad Gateway")));
}

// The listeners are open to every local user: another user's program that opens the most connections it
// may and holds them, silent, leaves the web view's own requests their slots.
TEST_F(BrowserGatewayForwards, AnotherUsersHeldConnectionsLeaveTheWebViewsRequestsTheirSlots) {
    if (!testing::OtherUserConnections::possible()) GTEST_SKIP() << "another user's program needs root to start";
    const auto port = freePort();
    const auto origin = plain("localhost", port);
    ASSERT_TRUE(forward(origin, Uuid::random())->value);
    const auto other = testing::OtherUserConnections::uid;
    const auto cap = BrowserLocalGateway::maximumClients;
    testing::OtherUserConnections holding("127.0.0.1", port, cap);
    // Waits for either result, so a program that couldn't connect ends the wait at once and is
    // reported by the next check.
    ASSERT_TRUE(MainLoop::runUntil([&] { return holding.connected() || holding.failed(); }));
    ASSERT_FALSE(holding.failed());
    // Connections are counted per user, and the other user must have reached its limit before the
    // web view's requests are tried.
    ASSERT_TRUE(MainLoop::runUntil([&] { return gateway_->activeClients(other) == cap; }));

    for (const char* host : {"localhost", "127.0.0.1"}) {
        const auto run = fetch(host, port, cookieFor(origin));
        if (std::string(host) == "localhost") EXPECT_EQ(body(run.output), page_) << run.output;
        else EXPECT_EQ(run.output, text(BrowserLocalGateway::answer("403 Forbidden"))) << "answered, not dropped";
    }
    // Confirms that the requests above were served next to the held connections and not because
    // some of them had been let go.
    EXPECT_EQ(gateway_->activeClients(other), cap) << "still held";
}

TEST_F(BrowserGatewayForwards, StoppingEndsForwardsAndTellsEveryWindowOnce) {
    const auto port = freePort();
    const auto origin = plain("localhost", port);
    ASSERT_TRUE(forward(origin, Uuid::random())->value);
    // Fetched before the stop, so its retirement can be checked after the gateway has dropped the
    // forward.
    const auto grant = gateway_->grant(origin);
    int heard = 0;
    gateway_->addBrowser(Uuid::random(), [&](std::exception_ptr) { ++heard; });
    gateway_->addBrowser(Uuid::random(), [&](std::exception_ptr) { ++heard; });
    gateway_->stop(std::make_exception_ptr(URLError(URLErrorCode::networkConnectionLost)));
    gateway_->stop(std::make_exception_ptr(URLError(URLErrorCode::networkConnectionLost)));
    // Two windows and two stops make 2 calls, not 4: the second stop finds nothing left to tell.
    EXPECT_EQ(heard, 2);
    EXPECT_TRUE(grant->retired());
    EXPECT_FALSE(gateway_->hasBinding(port));
    // After a stop a forward ends as cancelled, with no port error for a tab to show.
    EXPECT_TRUE(forward(origin, Uuid::random())->cancelled());
    EXPECT_EQ(fetch("localhost", port, cookieFor(origin)).status, 7);
}

TEST_F(BrowserGatewayForwards, ClearingEverythingPlantsTheOpenOriginsCookiesAgain) {
    const auto port = freePort();
    const auto origin = plain("localhost", port);
    ASSERT_TRUE(forward(origin, Uuid::random())->value);
    // Clearing every kind also removes the grant's cookie, and without it the web view's next
    // request to the open origin would be refused.
    auto [out, task] = testing::start(BrowserLocalGateway::clearWebsiteData(gateway_, WebsiteDataKind::all));
    ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; }));
    EXPECT_EQ(out->value, true);
    auto [cookies, reading] = testing::start(gateway_->store()->cookies()->cookies(origin.originString() + "/"));
    ASSERT_TRUE(MainLoop::runUntil([&] { return cookies->done; }));
    ASSERT_TRUE(cookies->value);
    std::vector<std::string> names;
    for (const auto& cookie : *cookies->value) names.push_back(cookie.name);
    // An exact comparison, so it fails when the cookie is missing, when it is there twice and when
    // a foreign one is left.
    EXPECT_EQ(names, std::vector<std::string>{gateway_->grant(origin)->name()});
}

TEST_F(BrowserGatewayForwards, ATrustChangeMovesTheGatewayToTheStoreOfTheTrustedSet) {
    // The gateway from SetUp uses memoryStore and is shared under this registration. Unless it is
    // stopped first, forTunnel would return it again and the factory in the next line would go
    // unused.
    gateway_->stop();
    gateway_ = BrowserLocalGateway::forTunnel(pair_.viewer, BrowserWebsiteData::dataStore, pair_.clock);
    const auto registration = *pair_.viewer->viewerRegistration();
    ASSERT_TRUE(gateway_->authorities());
    EXPECT_EQ(gateway_->store()->identifier(), registration) << "no authority trusted: the base store";
    platform::net::testing::TestCertificates certificates;
    std::ifstream file(certificates.authorityFile());
    // The stream iterators read the file as it is, white space included. The extra parentheses
    // keep the declaration from being parsed as a function.
    const std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto authority = BrowserAuthority::fromData(Bytes(pem.begin(), pem.end()));
    ASSERT_TRUE(authority);
    // An offer alone adds the authority to the list and doesn't trust it; the store changes once
    // it is enabled below.
    pair_.viewer->offeredAuthorities.set({*authority});
    ASSERT_EQ(gateway_->authorities()->items.get().size(), 1u) << "the offer reached the store";

    const auto port = freePort();
    const auto origin = plain("localhost", port);
    ASSERT_TRUE(forward(origin, Uuid::random())->value);
    int events = 0;
    auto counting = gateway_->trustChanged().connect([&] { ++events; });
    // A copy, so the name from before the switch can be compared with the one after it.
    const auto user = gateway_->username();
    // Enabling changes the trusted set and with it the store that belongs to the set. The gateway
    // moves there in one step: it ends its forwards, draws a new user name and signals the change
    // once.
    gateway_->authorities()->setEnabled(true, authority->id);
    EXPECT_EQ(events, 1);
    const auto trusted = gateway_->store()->identifier();
    EXPECT_NE(trusted, registration);
    EXPECT_FALSE(gateway_->hasForward(origin)) << "the forwards ended with the old store";
    EXPECT_FALSE(gateway_->hasBinding(origin.port));
    EXPECT_NE(gateway_->username(), user);

    // The same set again maps to the store in use: nothing happens.
    gateway_->authorities()->onTrustChange({authority->id});
    // The event count shows that it is the store that decides, not the notification: a set that
    // maps to the current store ends no forwards.
    EXPECT_EQ(events, 1);
    EXPECT_EQ(gateway_->store()->identifier(), trusted);

    gateway_->authorities()->setEnabled(false, authority->id);
    EXPECT_EQ(events, 2);
    // An empty set maps to the registration's own identifier again, so the peer gets back the
    // store it began with.
    EXPECT_EQ(gateway_->store()->identifier(), registration) << "back on the base store";
}

// The text a tab shows for a port the gateway cannot listen on.
TEST(BrowserPortFailure, BindFailuresNameThePort) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::uint16_t port;
        // Empty means that portFailure has no text of its own for the error and must hand it back.
        std::optional<std::string> key;
    };
    // EACCES appears twice to show that the port matters too: on 80 it is explained as privileged,
    // on 8080 it is passed through.
    const Case cases[] = {
        {"in use", std::make_exception_ptr(SystemError(EADDRINUSE, "bind")), 3000, "browser.port.in.use"},
        {"privileged", std::make_exception_ptr(SystemError(EACCES, "bind")), 80, "browser.port.privileged"},
        {"refused above 1023", std::make_exception_ptr(SystemError(EACCES, "bind")), 8080, std::nullopt},
        {"another error", std::make_exception_ptr(URLError(URLErrorCode::timedOut)), 3000, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto shown = portFailure(c.error, c.port);
        try {
            std::rethrow_exception(shown);
        } catch (const BrowserPortError& e) {
            // An empty key never equals a real one, so this also fails when an error that should
            // pass through was translated.
            EXPECT_EQ(c.key, e.key()) << c.name;
            EXPECT_NE(e.localizedDescription().find(std::to_string(c.port)), std::string::npos) << c.name;
        } catch (...) {
            EXPECT_FALSE(c.key) << c.name;
            // Equal exception pointers refer to the same exception object, so the error came back
            // itself and wasn't wrapped or copied.
            EXPECT_EQ(shown, c.error) << c.name;
        }
    }
}

}  // namespace
}  // namespace vexa::browser
