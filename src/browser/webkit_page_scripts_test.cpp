// The page scripts and page dialogs of a tab in WebKit's browsing view, on pages that python3 servers
// on this machine serve (no gateway: the view reaches the servers directly, so a marked request shows
// its marker in the server's log here).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>

#include "base/main_loop.h"
#include "base/settled.h"
#include "browser/port_discovery.h"
#include "browser/port_requests.h"
#include "browser/site_dialogs.h"
#include "browser/testing/logging_server.h"
#include "platform/webview/webkit_browsing_view.h"

namespace vexa::browser {
namespace {

using platform::webview::BrowsingView;
using platform::webview::WebsiteDataStore;

// The page writes its ticket ids in lower case.
std::string lowerID(const Uuid& id) {
    auto text = id.string();
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // have.
    for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Two servers share one folder but write separate logs: pages come from server_, and other_ plays
// the second local port. Both can serve the same files, so the log shows which one was asked.
class BrowserPageScripts : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        MainLoop::adoptCurrentThread();
        folder_ = std::filesystem::temp_directory_path() / ("page-scripts-" + Uuid::random().string());
        std::filesystem::create_directories(folder_);
        std::ofstream(folder_ / "data.txt") << "from Q";
        server_ = std::make_unique<testing::LoggingServer>(folder_, folder_ / "p.log");
        other_ = std::make_unique<testing::LoggingServer>(folder_, folder_ / "q.log");
        ASSERT_NE(server_->port(), 0);
        ASSERT_NE(other_->port(), 0);
        store_ = WebsiteDataStore::open(std::nullopt);
        view_ = platform::webview::makeWebKitBrowsingView({store_, nullptr});
        // The view asks before following an action or accepting a response; answering true at once
        // lets the tests' loads go ahead.
        view_->decideAction = [](const auto&, platform::webview::Decision decide) { decide(true); };
        view_->decideResponse = [](const auto&, platform::webview::Decision decide) { decide(true); };
        window_ = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window_, 600, 400);
        gtk_window_set_child(window_, platform::webview::widgetOf(*view_));
        gtk_window_present(window_);
    }
    void TearDown() override {
        // The view goes before the window that shows its widget. The servers stop after the loop
        // has drained, and the folder goes last because they serve from it and log into it.
        view_.reset();
        gtk_window_destroy(window_);
        MainLoop::drain();
        server_.reset();
        other_.reset();
        std::filesystem::remove_all(folder_);
    }

    // Writes a page into the served folder and returns its address. The temporary stream closes at
    // the end of the statement, so the file is complete before anyone loads it. The title starts
    // as "loading", so a title set by a script can be told apart.
    std::string page(const std::string& name, const std::string& html) {
        std::ofstream(folder_ / name) << "<html><head><title>loading</title></head><body>" << html << "</body></html>";
        return "http://localhost:" + std::to_string(server_->port()) + "/" + name;
    }
    bool loadAndWait(const std::string& address) {
        view_->load(address);
        // Both conditions are needed: just after load() the view may still look idle on the
        // previous page, and the address alone could match before loading has finished.
        return MainLoop::runUntil([&] { return !view_->isLoading() && view_->url() == address; });
    }
    // Returns the script's result as JSON text, "error: " with the message, or "timeout". Scripts
    // that start a fetch finish later than this call, so their tests wait for the title the page
    // sets instead.
    std::string run(const std::string& script) {
        std::optional<std::string> out;
        view_->evaluate(script, "", [&](std::optional<std::string> json, std::string error) {
            out = json.value_or("error: " + error);
        });
        MainLoop::runUntil([&] { return out.has_value(); });
        return out.value_or("timeout");
    }
    bool titleIs(const std::string& expected) {
        return MainLoop::runUntil([&] { return view_->title() == expected; });
    }

    std::filesystem::path folder_;
    std::unique_ptr<testing::LoggingServer> server_, other_;
    std::shared_ptr<WebsiteDataStore> store_;
    std::unique_ptr<BrowsingView> view_;
    GtkWindow* window_ = nullptr;
};

TEST_F(BrowserPageScripts, PortDiscoveryReportsOnlyPortsOfThePagesOwnHost) {
    // Empty until the first report, which keeps "nothing reported yet" distinct from a report of
    // no ports.
    std::optional<std::vector<std::uint16_t>> last;
    auto discovery = BrowserPortDiscovery::create([&](std::vector<std::uint16_t> ports) { last = std::move(ports); });
    discovery->install(*view_);
    view_->onCommitted = [&] { discovery->detectedPorts(*view_); };

    // The page is http on localhost. Port 8080 counts, and so does 8083 because ws is the
    // unencrypted socket form of http. Port 8081 has another host name, 8082 carries credentials
    // and 8084 is https, so the expected list is 8080 and 8083.
    const auto first = page("dev.html",
                            "<script src='http://localhost:8080/app.js'></script>"
                            "<a href='http://127.0.0.1:8081/'>other name</a>"
                            "<a href='http://user:pw@localhost:8082/'>credentials</a>"
                            "<a href='ws://localhost:8083/'>socket address</a>"
                            "<a href='https://localhost:8084/'>other security</a>");
    ASSERT_TRUE(loadAndWait(first));
    EXPECT_TRUE(MainLoop::runUntil([&] { return last == std::vector<std::uint16_t>{8080, 8083}; }))
        << (last ? last->size() : 99);

    // Twenty ports are requested from 9019 down to 9000, but sixteen are expected: 9004 to 9019,
    // in ascending order although they were requested in descending order. The catch swallows
    // failed fetches, so a port needs no listening server to be noticed.
    const auto many = page("many.html",
                           "<script>for (let p = 9019; p >= 9000; p--) fetch('http://localhost:' + p + '/x', "
                           "{mode: 'no-cors'}).catch(() => {});</script>");
    ASSERT_TRUE(loadAndWait(many));
    std::vector<std::uint16_t> sixteen;
    for (std::uint16_t p = 9004; p <= 9019; ++p) sixteen.push_back(p);
    EXPECT_TRUE(MainLoop::runUntil([&] { return last == sixteen; })) << (last ? last->size() : 99);

    ASSERT_TRUE(loadAndWait("about:blank"));
    // Checked without a further wait, so the empty list must have arrived by the time the blank
    // page has loaded.
    EXPECT_EQ(last, std::vector<std::uint16_t>{}) << "no loopback page: only the empty list";
}

TEST_F(BrowserPageScripts, PortRequestsMarkOnlyRequestsToAllowedPortsAndShowTheUnmarkedAddress) {
    const std::string q = std::to_string(other_->port());
    // Filled in the order the requests are made; the size checks below show that one marked
    // request yields exactly one ticket.
    std::vector<BrowserPortRequests::Ticket> tickets;
    auto requests = BrowserPortRequests::create();
    requests->attach(*view_, [&](const BrowserPortRequests::Ticket& ticket) { tickets.push_back(ticket); });
    const auto address = page("app.html", "<p>app</p>");
    ASSERT_TRUE(loadAndWait(address));
    const BrowserLoopbackOrigin origin{"localhost", server_->port(), false};
    {
        auto updating = BrowserPortRequests::update(requests, origin, {other_->port()});
        // Two layers: the outer optional says the update has finished, the inner bool whether it
        // succeeded. It is shared because the coroutine writes it while the test waits.
        auto done = std::make_shared<std::optional<bool>>();
        // The lambda captures nothing and takes its arguments by value: the lambda object dies at
        // the end of this statement, while the parameters live on in the coroutine's frame.
        spawn([](auto task, auto done) -> Task<void> {
            auto outcome = co_await settled(std::move(task));
            *done = bool(outcome);
        }(std::move(updating), done));
        ASSERT_TRUE(MainLoop::runUntil([&] { return done->has_value(); }));
        ASSERT_TRUE(**done);
    }

    // The response and its clone must both report the address without the marker. The fragment is
    // never sent to a server, so it is absent from the reported address and from the ticket's
    // path.
    run("fetch('http://localhost:" + q + "/data.txt?a=1#frag').then(r => { const c = r.clone(); return r.text().then(t => "
        "document.title = 'url=' + r.url + ' clone=' + c.url + ' body=' + t); })");
    EXPECT_TRUE(titleIs("url=http://localhost:" + q + "/data.txt?a=1 clone=http://localhost:" + q +
                        "/data.txt?a=1 body=from Q"))
        << view_->title().value_or("") << "\n" << other_->log();
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(tickets[0].path, "/data.txt?a=1");
    EXPECT_EQ(tickets[0].method, "GET");
    EXPECT_EQ(tickets[0].source, origin);
    EXPECT_EQ(tickets[0].target, (BrowserLoopbackOrigin{"localhost", other_->port(), false}));
    // The server does see the marker. It is joined with "&" because the address already has a
    // query, "a=1".
    EXPECT_NE(other_->log().find("GET /data.txt?a=1&__vexa_port_request=" + lowerID(tickets[0].id)),
              std::string::npos)
        << other_->log();

    // Passes a Request object instead of an address, with a method, a body and a header that must
    // survive the marking. A JSON content type makes a browser send a preflight across origins,
    // yet the count may rise by one only.
    run("fetch(new Request('http://localhost:" + q + "/store', {method: 'POST', body: '{\"k\":1}', "
        "headers: {'Content-Type': 'application/json'}})).then(r => r.text()).then(t => document.title = 'post=' + t)");
    EXPECT_TRUE(titleIs("post=stored")) << view_->title().value_or("");
    ASSERT_EQ(tickets.size(), 2u);
    EXPECT_EQ(tickets[1].method, "POST");
    EXPECT_EQ(tickets[1].path, "/store");
    EXPECT_EQ(other_->uploads(), "{\"k\":1}");

    // The braces keep x out of the page's global scope. The method is given as "get" to show that
    // the ticket carries it in upper case.
    run("{ const x = new XMLHttpRequest(); x.open('get', 'http://localhost:" + q + "/data.txt'); "
        "x.onload = () => document.title = 'xhr=' + x.responseURL; x.send(); }");
    EXPECT_TRUE(titleIs("xhr=http://localhost:" + q + "/data.txt"));
    ASSERT_EQ(tickets.size(), 3u);
    EXPECT_EQ(tickets[2].method, "GET");

    // Same server and same port, but the host name differs from the page's, so the count stays at
    // three.
    run("fetch('http://127.0.0.1:" + q + "/data.txt?b=2').then(r => document.title = 'other name')");
    EXPECT_TRUE(titleIs("other name"));
    EXPECT_EQ(tickets.size(), 3u) << "another name of this machine is not routed";
    // The newline right after the query proves that no marker was appended.
    EXPECT_NE(other_->log().find("GET /data.txt?b=2\n"), std::string::npos);

    {
        // An empty port list withdraws the permission given above, without reloading the page.
        auto updating = BrowserPortRequests::update(requests, origin, {});
        auto done = std::make_shared<std::optional<bool>>();
        spawn([](auto task, auto done) -> Task<void> {
            auto outcome = co_await settled(std::move(task));
            *done = bool(outcome);
        }(std::move(updating), done));
        ASSERT_TRUE(MainLoop::runUntil([&] { return done->has_value(); }));
    }
    // The new query, c=3, sets this log entry apart from the earlier requests for the same file.
    run("fetch('http://localhost:" + q + "/data.txt?c=3').then(r => document.title = 'withdrawn')");
    EXPECT_TRUE(titleIs("withdrawn"));
    EXPECT_EQ(tickets.size(), 3u) << "a withdrawn port is not routed";
    EXPECT_NE(other_->log().find("GET /data.txt?c=3\n"), std::string::npos);
}

TEST_F(BrowserPageScripts, ThePageReadsEachAnswerOfItsDialogs) {
    BrowserSiteDialogs dialogs;
    dialogs.setAvailable(true);
    view_->onDialog = [&](platform::webview::PageDialog dialog) { dialogs.show(std::move(dialog), view_->url()); };
    // Each dialog blocks the script until it is answered, so the title changes only after the
    // alert is dismissed. JSON keeps an emptied field, "", distinct from a cancelled prompt, null.
    const auto address = page("ask.html",
                              "<script>function ask() { const c = confirm('sure?'); const p = prompt('name?', 'Ada');"
                              " alert('done'); document.title = JSON.stringify([c, p]); }</script>");
    ASSERT_TRUE(loadAndWait(address));

    struct Case {
        const char* name;
        bool confirm;
        std::optional<std::string> prompt;  // none: cancelled
        std::string title;
    };
    const Case cases[] = {
        {"OK and the default text", true, std::string("Ada"), "[true,\"Ada\"]"},
        {"OK with an emptied field", true, std::string(""), "[true,\"\"]"},
        {"Cancel", false, std::nullopt, "[false,null]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The timer lets this evaluation return before ask() blocks; called directly, run() would
        // be waiting on a dialog that the test has not yet answered. Resetting the title stops the
        // previous case's result from satisfying the check at the end.
        run("document.title = 'asking'; setTimeout(ask, 0); 0");
        ASSERT_TRUE(MainLoop::runUntil([&] { return dialogs.request().get().has_value(); }));
        EXPECT_EQ(dialogs.request().get()->kind, BrowserSiteDialogs::Request::Kind::confirm);
        EXPECT_EQ(dialogs.request().get()->origin, "http://localhost:" + std::to_string(server_->port()));
        EXPECT_EQ(dialogs.request().get()->message, "sure?");
        // For a confirm, a present string means OK, even an empty one, and no value means Cancel.
        dialogs.finish(dialogs.request().get()->id, c.confirm ? std::optional<std::string>("") : std::nullopt);
        // Any pending request satisfies this wait, so it relies on finish() having cleared the
        // confirm; the default text checked next belongs to the prompt.
        ASSERT_TRUE(MainLoop::runUntil([&] { return dialogs.request().get().has_value(); }));
        EXPECT_EQ(dialogs.input(), "Ada") << "the default text is shown";
        if (c.prompt) {
            // Replaces the shown "Ada" before accepting, so the second case returns "" to the page
            // and not the default.
            dialogs.setInput(*c.prompt);
            dialogs.accept(dialogs.request().get()->id);
        } else {
            dialogs.finish(dialogs.request().get()->id, std::nullopt);
        }
        ASSERT_TRUE(MainLoop::runUntil([&] { return dialogs.request().get().has_value(); }));
        EXPECT_EQ(dialogs.request().get()->kind, BrowserSiteDialogs::Request::Kind::alert);
        dialogs.accept(dialogs.request().get()->id);
        EXPECT_TRUE(titleIs(c.title));
    }

    dialogs.setAvailable(false);
    // No timer is needed here: with the tab unavailable, confirm returns false without waiting for
    // anyone, so the evaluation can finish.
    run("document.title = String(confirm('while away'))");
    EXPECT_TRUE(titleIs("false")) << "an unavailable tab answers at once";
}

}  // namespace
}  // namespace vexa::browser
