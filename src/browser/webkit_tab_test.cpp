// A tab with WebKit's browsing view in a window, its gateway on a tunnel pair whose host side dials a
// python3 web server on this machine (the listener and the server cannot share a port here, so the
// host's dial sends every plain stream to the server's port). The page fetches, and tries to reach a
// server of this machine by other loopback names; the title it sets says what it saw.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "base/testing/build_tree.h"
#include "base/testing/reserved_port.h"
#include "browser/socket_relay.h"
#include "browser/tab_list.h"
#include "browser/testing/logging_server.h"
#include "browser/testing/outcome.h"
#include "browser/testing/tunnel_pair.h"
#include "browser/testing/web_server.h"
#include "browser/web_tab.h"
#include "platform/webview/webkit_browsing_view.h"

namespace vexa::browser {
namespace {

using platform::webview::WebsiteDataStore;

// Kept while the value lives: a probe's port, once closed, is anyone's again.
::vexa::testing::ReservedPort freePort() { return {}; }

class BrowserTabInWebKit : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        MainLoop::adoptCurrentThread();
        folder_ = std::filesystem::temp_directory_path() / ("webkit-tab-" + Uuid::random().string());
        other_ = std::filesystem::temp_directory_path() / ("webkit-tab-own-" + Uuid::random().string());
        std::filesystem::create_directories(folder_);
        std::filesystem::create_directories(other_);
        std::ofstream(other_ / "secret.txt") << "the viewer's own";
        own_ = std::make_unique<testing::WebServer>(other_);
        std::ofstream(folder_ / "data.txt") << "from the host";
        std::ofstream(folder_ / "index.html") << page();
        server_ = std::make_unique<testing::WebServer>(folder_);
        ASSERT_NE(server_->port(), 0);
        pair_.ready();
        window_ = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window_, 800, 500);
        gtk_window_present(window_);
    }
    void TearDown() override {
        if (tabs_) tabs_->stop();
        tabs_.reset();
        gtk_window_destroy(window_);
        MainLoop::drain();
        server_.reset();
        own_.reset();
        std::filesystem::remove_all(folder_);
        std::filesystem::remove_all(other_);
    }

    // Fetches its own data, then the viewer's own server under each name this machine has.
    std::string page() const {
        const std::string v = std::to_string(own_->port());
        return "<html><head><title>loading</title></head><body><h1>Served by the host</h1><p id=p></p><script>\n"
               "const names = ['localhost','127.0.0.1','127.1','2130706433','[::1]','[::ffff:127.0.0.1]','0.0.0.0',"
               "'sub.localhost'];\n"
               "async function reach(n) { try { await fetch('http://' + n + ':" + v +
               "/secret.txt', {mode: 'no-cors'}); return n; } catch (e) { return ''; } }\n"
               "(async () => {\n"
               "  const data = await (await fetch('/data.txt')).text();\n"
               "  const reached = (await Promise.all(names.map(reach))).filter(x => x);\n"
               "  document.getElementById('p').textContent = data;\n"
               "  document.title = 'data=' + data + ' reached=' + reached.join(',');\n"
               "})();\n"
               "</script></body></html>\n";
    }
    BrowserTunnelSession::Dial toServer() {
        return [this](std::string, std::uint16_t, std::shared_ptr<BrowserTunnelStream> stream, bool tls) {
            return connectStream("127.0.0.1", server_->port(), std::move(stream), tls);
        };
    }

    // The tab of a new tab list, loading `address`, its view in the window (none when it got no view).
    std::shared_ptr<RemoteBrowserWebTab> startTab(const std::string& address) {
        tabs_ = RemoteBrowserTabs::create(
            pair_.viewer, webTabs(pair_.viewer, RemoteBrowserWebTab::Environment::standard(preferences_, rules_)),
            std::nullopt, [](std::optional<Uuid>) { return WebsiteDataStore::open(std::nullopt); });
        auto tab = std::dynamic_pointer_cast<RemoteBrowserWebTab>(tabs_->selectedTab());
        if (!tab) return nullptr;
        tab->load(address);
        MainLoop::runUntil([&] { return tab->view() != nullptr; }, std::chrono::seconds(20));
        if (tab->view()) gtk_window_set_child(window_, platform::webview::widgetOf(*tab->view()));
        return tab;
    }

    std::filesystem::path folder_, other_;
    std::unique_ptr<testing::WebServer> own_;
    std::unique_ptr<testing::WebServer> server_;
    testing::Pair pair_{toServer()};
    std::shared_ptr<BrowserPreferences> preferences_ = std::make_shared<BrowserPreferences>(UserDefaults::inMemory());
    std::shared_ptr<platform::webview::DeferredContentRuleStore> rules_ =
        std::make_shared<platform::webview::DeferredContentRuleStore>(
            platform::webview::ContentRuleStore::defaultFolder());
    GtkWindow* window_ = nullptr;
    std::shared_ptr<RemoteBrowserTabs> tabs_;
};

TEST_F(BrowserTabInWebKit, APageOfTheHostLoadsAndTheViewersOwnServersStayOutOfReach) {
    const auto port = freePort();
    const std::string address = "http://localhost:" + std::to_string(port) + "/index.html";
    const auto tab = startTab(address);
    ASSERT_TRUE(tab && tab->view());
    ASSERT_TRUE(MainLoop::runUntil([&] { return tab->title() && tab->title()->rfind("data=", 0) == 0; },
                                   std::chrono::seconds(30)))
        << "title " << tab->title().value_or("-") << " error "
        << (tab->pageError() ? tab->pageError()->message : std::string("-"));
    EXPECT_EQ(*tab->title(), "data=from the host reached=");
    EXPECT_EQ(tab->url(), address);
    EXPECT_FALSE(tab->pageError());

    const auto artifacts = std::filesystem::path(::vexa::testing::binaryDir()) / "test-artifacts";
    std::filesystem::create_directories(artifacts);
    bool saved = false, done = false;
    platform::webview::snapshotToPng(*tab->view(), artifacts / "browser-tab-webkit.png", [&](bool ok) {
        saved = ok;
        done = true;
    });
    MainLoop::runUntil([&] { return done; }, std::chrono::seconds(10));
    EXPECT_TRUE(saved);

    // The viewer's own server's port cannot be the page's origin: its port is taken here.
    tab->load("http://localhost:" + std::to_string(own_->port()) + "/secret.txt");
    ASSERT_TRUE(MainLoop::runUntil([&] { return tab->pageError().has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(tab->pageError()->message, localizedFormat("browser.port.in.use", {std::to_string(own_->port())}));
}

// The page's own navigations to other loopback ports, which the engine does not say the frame of: a
// subframe's reach nothing and show nothing; the main frame's, to a port of this machine or to a port
// allowed to the page's subframes, are refused with the port hint, and the page stays.
TEST_F(BrowserTabInWebKit, APagesNavigationsToOtherLoopbackPortsReachNothingAndTheMainFrameSaysWhy) {
    const auto log = other_ / "requests.log";
    testing::LoggingServer mine(other_, log);
    ASSERT_NE(mine.port(), 0);
    const std::string target = ":" + std::to_string(mine.port()) + "/secret.txt";
    // Each frame ends by its load, or after a while when the engine gives it none.
    std::ofstream(folder_ / "frames.html")
        << "<html><head><title>loading</title></head><body><script>\n"
           "function frame(n) { return new Promise(done => { const f = document.createElement('iframe');"
           " f.onload = () => done(); f.src = 'http://' + n + '"
        << target
        << "'; document.body.appendChild(f); setTimeout(done, 3000); }); }\n"
           "Promise.all(['localhost', '127.0.0.1', '[::1]'].map(frame)).then(() => document.title = 'framed');\n"
           "</script></body></html>\n";
    const auto port = freePort();
    const std::string address = "http://localhost:" + std::to_string(port) + "/frames.html";
    const auto tab = startTab(address);
    ASSERT_TRUE(tab && tab->view());
    ASSERT_TRUE(MainLoop::runUntil([&] { return tab->title() == "framed"; }, std::chrono::seconds(30)))
        << "title " << tab->title().value_or("-");
    EXPECT_FALSE(tab->pageError()) << "a subframe's refusal shows nothing";

    // A port allowed to the page's subframes is still not a page of the main frame.
    const auto extra = freePort();
    auto [allowed, allowing] = testing::startVoid(RemoteBrowserWebTab::setPortAllowed(tab, extra, true, *tab->pageOrigin()));
    ASSERT_TRUE(MainLoop::runUntil([&] { return allowed->done; }, std::chrono::seconds(10)));
    ASSERT_TRUE(allowed->value);
    for (const auto& elsewhere : {"http://localhost" + target, "http://localhost:" + std::to_string(extra) + "/"}) {
        SCOPED_TRACE(elsewhere);
        ASSERT_FALSE(tab->pageError());
        tab->view()->evaluate("location.href = '" + elsewhere + "'", "", [](std::optional<std::string>, std::string) {});
        ASSERT_TRUE(MainLoop::runUntil([&] { return tab->pageError().has_value(); }, std::chrono::seconds(10)));
        EXPECT_EQ(tab->pageError()->message, localized("browser.localhost.port.hint"));
        EXPECT_TRUE(tab->pageError()->keepsTypedAddress);
        EXPECT_EQ(tab->url(), address) << "the page stays";
        tab->reload();
        ASSERT_TRUE(MainLoop::runUntil([&] { return !tab->pageError() && !tab->loading(); }, std::chrono::seconds(20)));
    }
    std::ifstream reached(log);
    EXPECT_FALSE(reached.good() && reached.peek() != std::ifstream::traits_type::eof())
        << "this machine's own server was reached";
}

}  // namespace
}  // namespace vexa::browser
