// The gateway's local proxy in front of a real tunnel: curl speaks SOCKS5 to it, the tunnel carries
// the bytes, and the host side dials a python3 web server on this machine's loopback.
#include "browser/local_gateway.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>

#include "browser/socket_relay.h"
#include "browser/testing/outcome.h"
#include "browser/testing/run_tool.h"
#include "browser/testing/tunnel_pair.h"
#include "browser/testing/web_server.h"

namespace vexa::browser {
namespace {

using platform::webview::WebsiteDataKind;
using platform::webview::WebsiteDataStore;
using testing::runTool;
using testing::WebServer;

// Each test gets its own folder with one page and a connected tunnel pair on the main loop. pair_
// is built with the default dial, so the port in a requested URL must be the web server's own. The
// gateways under test are made per test through gateway(), not here.
class BrowserGatewayProxy : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        MainLoop::adoptCurrentThread();
        // The random part keeps test processes that run side by side out of one another's folder.
        folder_ = std::filesystem::temp_directory_path() / ("gateway-site-" + Uuid::random().string());
        std::filesystem::create_directories(folder_);
        // The stream is a temporary that closes at the end of the statement, so the page is on
        // disk before a server reads it.
        std::ofstream(folder_ / "index.html") << page_;
        pair_.ready();
        ASSERT_TRUE(pair_.viewer->isViewer());
    }
    void TearDown() override {
        // Draining first lets work still queued on the loop run while the fixture's members exist.
        MainLoop::drain();
        std::filesystem::remove_all(folder_);
    }

    // Ignores the identifier it is asked for and opens a store without one, so no test depends on
    // website data kept under an identifier.
    static std::shared_ptr<WebsiteDataStore> memoryStore(std::optional<Uuid>) {
        return WebsiteDataStore::open(std::nullopt);
    }
    // Without an argument the gateway is the one for the viewer's tunnel. Repeated calls may
    // return the same object, which the sharing test below relies on.
    std::shared_ptr<BrowserLocalGateway> gateway(std::shared_ptr<BrowserTunnelSession> tunnel = nullptr) {
        return BrowserLocalGateway::forTunnel(tunnel ? tunnel : pair_.viewer, memoryStore, pair_.clock);
    }
    // Runs startProxy to its end on the main loop. Success is a present value, so an error or a
    // cancellation returns false without failing the test; callers decide whether that was
    // expected.
    static bool start(const std::shared_ptr<BrowserLocalGateway>& gateway) {
        auto [out, task] = testing::startVoid(BrowserLocalGateway::startProxy(gateway));
        EXPECT_TRUE(MainLoop::runUntil([&] { return out->done; }));
        return out->value.has_value();
    }
    // curl through the proxy with the name sent to it (ATYP 3), like the web views do.
    testing::ToolRun fetch(std::uint16_t proxy, const std::string& user, const std::string& password,
                           const std::string& url) {
        // The time limit turns a proxy that hangs into a failed run. curl splits the user from the
        // password at the first colon, so the user name must not contain one.
        return runTool({"curl", "-sS", "--max-time", "20", "--socks5-hostname", "127.0.0.1:" + std::to_string(proxy),
                        "--proxy-user", user + ":" + password, url});
    }
    // The URL names localhost rather than an address, so that resolving it is left to the far end
    // of the proxy.
    std::string site(std::uint16_t port) const { return "http://localhost:" + std::to_string(port) + "/index.html"; }

    const std::string page_ = "<html><body>served by the host</body></html>\n";
    std::filesystem::path folder_;
    testing::Pair pair_{makeDefaultDial()};
};

TEST_F(BrowserGatewayProxy, PagesPassThroughTheProxyOnlyWithItsCredential) {
    WebServer server(folder_);
    ASSERT_NE(server.port(), 0);
    auto gw = gateway();
    ASSERT_TRUE(start(gw));
    const auto port = gw->proxyPort();
    ASSERT_TRUE(port);
    // The credential stands in the URI as it is, without escaping, so both parts must consist of
    // characters a URI accepts there.
    EXPECT_EQ(gw->proxyURI(),
              "socks5://" + gw->username() + ":" + gw->password() + "@127.0.0.1:" + std::to_string(*port));
    EXPECT_EQ(gw->username().size(), 36u);
    EXPECT_NE(gw->username(), gw->password());

    struct Case {
        const char* name;
        std::string user, password;
        bool served;
    };
    // The two refused rows each get one half of the credential right, so a proxy that checked just
    // the user or just the password would fail here.
    const Case cases[] = {
        {"the gateway's credential", gw->username(), gw->password(), true},
        {"a wrong password", gw->username(), "wrong", false},
        {"a wrong user", "someone", gw->password(), false},
    };
    for (const auto& c : cases) {
        const auto run = fetch(*port, c.user, c.password, site(server.port()));
        EXPECT_EQ(run.status == 0, c.served) << c.name << ": " << run.output;
        if (c.served) {
            EXPECT_EQ(run.output, page_) << c.name;
        }
    }
    // Addresses that curl resolves itself arrive as IPv4 and go through too.
    const auto byAddress = runTool({"curl", "-sS", "--max-time", "20", "-x", *gw->proxyURI(),
                                    "http://127.0.0.1:" + std::to_string(server.port()) + "/index.html"});
    EXPECT_EQ(byAddress.status, 0) << byAddress.output;
    EXPECT_EQ(byAddress.output, page_);
    // Connections end asynchronously on the main loop, so the count is awaited rather than read at
    // once.
    EXPECT_TRUE(MainLoop::runUntil([&] { return gw->activeClients() == 0; }));

    // A second start shares the first: same listener, same port.
    ASSERT_TRUE(start(gw));
    EXPECT_EQ(gw->proxyPort(), port);
}

TEST_F(BrowserGatewayProxy, AResetDrawsANewUserAndAStopClosesThePort) {
    WebServer server(folder_);
    auto gw = gateway();
    ASSERT_TRUE(start(gw));
    // Copied before the reset, because afterwards username() returns the new name.
    const std::string oldUser = gw->username(), password = gw->password();

    // A reset closes the listener but leaves the gateway usable: the port is gone until the next
    // start. The password stays, so the user name is what shuts out clients from before.
    gw->reset();
    EXPECT_FALSE(gw->proxyPort());
    EXPECT_NE(gw->username(), oldUser);
    EXPECT_EQ(gw->password(), password);
    ASSERT_TRUE(start(gw));
    // Kept as a number, since proxyPort() is empty after the stop and the last fetch still has to
    // try this port.
    const auto port = *gw->proxyPort();
    EXPECT_NE(fetch(port, oldUser, password, site(server.port())).status, 0) << "the old user name is refused";
    EXPECT_EQ(fetch(port, gw->username(), password, site(server.port())).output, page_);

    std::vector<std::string> failures;
    // The handler gets an exception_ptr, so rethrowing is how the test learns its type and code.
    gw->addBrowser(Uuid::random(), [&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const URLError& e) {
            failures.push_back(caseName(e.code()));
        }
    });
    // The two stops carry different codes, so the recorded list shows which of them the window
    // heard: the first.
    gw->stop(std::make_exception_ptr(URLError(URLErrorCode::networkConnectionLost)));
    gw->stop(std::make_exception_ptr(URLError(URLErrorCode::timedOut)));
    EXPECT_EQ(failures, std::vector<std::string>{"networkConnectionLost"}) << "a stop happens once";
    EXPECT_FALSE(gw->proxyPort());
    EXPECT_FALSE(start(gw)) << "a stopped gateway listens no more";
    const auto refused = fetch(port, gw->username(), password, site(server.port()));
    // 7 is curl's exit status for a failed connection, which sets a missing listener apart from a
    // proxy that answers and refuses the credential.
    EXPECT_EQ(refused.status, 7) << "nothing listens on the proxy's port: " << refused.output;
}

TEST_F(BrowserGatewayProxy, WindowsOfOneRegistrationShareOneGatewayPerTunnel) {
    auto first = gateway();
    // The registration is the key under which shared() finds a gateway, and why a second request
    // for the same tunnel yields the same object.
    EXPECT_EQ(first->registration(), pair_.viewer->viewerRegistration());
    EXPECT_EQ(gateway(), first);
    EXPECT_EQ(BrowserLocalGateway::shared(*first->registration()), first);

    // A host tunnel has no viewer registration: its gateway is private.
    auto privateOne = gateway(pair_.host);
    EXPECT_FALSE(privateOne->registration());
    EXPECT_NE(gateway(pair_.host), privateOne);

    // The same registration on another tunnel replaces the gateway; windows on the old one hear why.
    std::vector<std::string> heard;
    // One recorder serves the windows of three gateways, so heard holds their messages in order
    // and its size at the end reveals an unwanted extra one.
    auto note = [&heard](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const URLError& e) {
            heard.push_back(caseName(e.code()));
        }
    };
    first->addBrowser(Uuid::random(), note);
    testing::Pair again;
    // Set before ready(), so the second tunnel comes up under the first one's registration.
    again.viewerSide->registration = pair_.viewerSide->registration;
    again.ready();
    auto second = gateway(again.viewer);
    EXPECT_NE(second, first);
    // Nobody called stop on the first gateway: asking for one on the other tunnel did it, and the
    // window was told networkConnectionLost.
    EXPECT_TRUE(first->stopped());
    EXPECT_EQ(BrowserLocalGateway::shared(*first->registration()), second);

    // Removing the peer stops its gateway; the last window closing stops one without a word.
    second->addBrowser(Uuid::random(), note);
    // A static call that finds the gateway by registration, stops it with
    // userCancelledAuthentication and takes it out of the shared lookup.
    BrowserLocalGateway::cancelAuthentications(*second->registration());
    EXPECT_TRUE(second->stopped());
    EXPECT_FALSE(BrowserLocalGateway::shared(*second->registration()));
    EXPECT_EQ(heard, (std::vector<std::string>{"networkConnectionLost", "userCancelledAuthentication"}));

    auto third = gateway();
    const Uuid window = Uuid::random();
    third->addBrowser(window, note);
    // The window is already off the list when the gateway stops, so its handler isn't called and
    // heard stays at two entries.
    third->removeBrowser(window);
    EXPECT_TRUE(third->stopped());
    EXPECT_FALSE(BrowserLocalGateway::shared(*third->registration()));
    EXPECT_EQ(heard.size(), 2u);
}

TEST_F(BrowserGatewayProxy, ClearingReportsWhetherEveryStoreWasCleared) {
    // Takes the real store factory instead of memoryStore, so the clearing works on the stores
    // kept per peer.
    auto gw = BrowserLocalGateway::forTunnel(pair_.viewer, BrowserWebsiteData::dataStore, pair_.clock);
    const auto tabStore = pair_.viewer->tabStore();
    ASSERT_TRUE(tabStore);
    (void)BrowserWebsiteData::storeForPeer(*tabStore, {"AA:01"});
    for (auto kind : {WebsiteDataKind::cache, WebsiteDataKind::all}) {
        auto [out, task] = testing::start(BrowserLocalGateway::clearWebsiteData(gw, kind));
        ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; }));
        // Comparing the optional with true fails on a missing value as well as on false, so
        // neither an error nor a store left uncleared can pass.
        EXPECT_EQ(out->value, true);
    }
}

}  // namespace
}  // namespace vexa::browser
