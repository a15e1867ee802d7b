// A tab over a browsing view the test steers, a real gateway on a tunnel pair, and rule lists known
// by name: what the tab loads, which origin it makes the gateway serve, what it lets the page do and
// what it shows when something fails.
#include "browser/web_tab.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/strings.h"
#include "base/testing/reserved_port.h"
#include "browser/loopback_tls.h"
#include "browser/testing/outcome.h"
#include "browser/testing/tunnel_pair.h"

namespace vexa::browser {
namespace {

using platform::webview::BrowsingAction;
using platform::webview::BrowsingConfiguration;
using platform::webview::BrowsingFailure;
using platform::webview::BrowsingResponse;
using platform::webview::BrowsingView;
using platform::webview::ContentRuleList;
using platform::webview::NavigationType;
using platform::webview::WebsiteDataStore;

class FakeView : public BrowsingView {
public:
    std::vector<std::string> loads;
    std::vector<std::string> rules;  // installed, by identifier
    std::vector<std::pair<std::string, Bytes>> allowed;
    std::optional<std::string> current;
    std::optional<std::string> pageTitle;
    bool busy = false;
    bool history = false;
    std::optional<Bytes> certificate;
    bool onlySecure = true;
    int emptied = 0;
    std::vector<std::optional<std::string>> agents;

    void load(const std::string& url) override {
        loads.push_back(url);
        busy = true;
    }
    void loadEmpty() override { ++emptied; }
    void reload() override { loads.push_back("reload"); }
    void stopLoading() override { busy = false; }
    std::optional<std::string> historyURL(bool) const override { return std::nullopt; }
    void go(bool) override {}
    bool hasCurrentItem() const override { return history; }
    std::optional<std::string> currentItemURL() const override { return history ? current : std::nullopt; }
    std::optional<std::string> url() const override { return current; }
    std::optional<std::string> title() const override { return pageTitle; }
    bool isLoading() const override { return busy; }
    double progress() const override { return busy ? 0.5 : 1; }
    bool canGoBack() const override { return false; }
    bool canGoForward() const override { return false; }
    std::optional<Bytes> serverCertificate() const override { return certificate; }
    bool hasOnlySecureContent() const override { return onlySecure; }
    void addRules(const std::shared_ptr<ContentRuleList>& list) override { rules.push_back(list->identifier()); }
    void removeRules(const std::shared_ptr<ContentRuleList>& list) override { std::erase(rules, list->identifier()); }
    void setUserAgent(const std::optional<std::string>& agent) override { agents.push_back(agent); }
    void allowCertificate(const Bytes& der, const std::string& host) override { allowed.emplace_back(host, der); }

    // Page scripts by source, in the order installed; every evaluation succeeds unless told otherwise.
    struct Script : platform::webview::PageScript {
        std::string source, world;
    };
    std::vector<std::shared_ptr<Script>> scripts;
    std::vector<std::string> evaluated;
    std::vector<std::string> handlers;
    bool evaluationFails = false;
    std::optional<std::string> pagePorts;  // what the page answers the port discovery's query
    std::shared_ptr<platform::webview::PageScript> addScript(const std::string& source, const std::string& world) override {
        auto script = std::make_shared<Script>();
        script->source = source;
        script->world = world;
        scripts.push_back(script);
        return script;
    }
    void removeScript(const std::shared_ptr<platform::webview::PageScript>& script) override {
        std::erase_if(scripts, [&](const auto& kept) { return kept == script; });
    }
    void addMessageHandler(const std::string& name, const std::string&,
                           std::function<void(const std::string&)>) override {
        handlers.push_back(name);
    }
    void evaluate(const std::string& source, const std::string&,
                  std::function<void(std::optional<std::string>, std::string)> done) override {
        evaluated.push_back(source);
        if (evaluationFails) return done(std::nullopt, "the page is being replaced");
        if (source == BrowserPortDiscovery::query && pagePorts) return done(*pagePorts, "");
        done(std::string("null"), "");
    }
    std::size_t portScripts() const {
        return std::size_t(std::count_if(scripts.begin(), scripts.end(), [](const auto& script) {
            return script->source.find("__vexa_port_request=") != std::string::npos;
        }));
    }

    // The page the last load asked for arrives and commits.
    void commit(const std::string& address, const std::string& title = "Page") {
        if (onStarted) onStarted();
        current = address;
        pageTitle = title;
        history = true;
        busy = false;
        if (onCommitted) onCommitted();
        if (onChange) onChange();
    }
    std::optional<bool> action(BrowsingAction action) {
        std::optional<bool> answer;
        decideAction(action, [&](bool allow) { answer = allow; });
        return answer;
    }
    std::optional<bool> response(BrowsingResponse response) {
        std::optional<bool> answer;
        decideResponse(response, [&](bool allow) { answer = allow; });
        return answer;
    }
};

// Kept while the value lives: a probe's port, once closed, is anyone's again.
::vexa::testing::ReservedPort freePort() { return {}; }

class BrowserWebTab : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        MainLoop::adoptCurrentThread();
        pair_.ready();
        ASSERT_TRUE(pair_.viewer->allowed.get());
        gateway_ = BrowserLocalGateway::forTunnel(
            pair_.viewer, [](std::optional<Uuid>) { return WebsiteDataStore::open(std::nullopt); }, pair_.clock);
    }
    void TearDown() override {
        gateway_->stop();
        MainLoop::drain();
    }

    RemoteBrowserWebTab::Environment environment() {
        RemoteBrowserWebTab::Environment e;
        e.views = [this](const BrowsingConfiguration& configuration) {
            auto view = std::make_unique<FakeView>();
            if (configuration.rules) view->rules.push_back(configuration.rules->identifier());
            views_.push_back(view.get());
            return view;
        };
        e.compileRules = [this](std::string identifier, std::string json) -> Task<std::shared_ptr<ContentRuleList>> {
            compiled_.emplace_back(identifier, json);
            co_await yieldToMainLoop();
            co_return std::make_shared<ContentRuleList>(identifier);
        };
        e.removeRules = [this](std::string identifier) { removed_.push_back(identifier); };
        e.clock = pair_.clock;
        e.preferences = preferences_;
        return e;
    }
    std::shared_ptr<RemoteBrowserWebTab> tab(std::optional<BrowserTabSession::Page> page = std::nullopt) {
        return RemoteBrowserWebTab::create(pair_.viewer, gateway_, std::move(page), environment());
    }
    // A started tab and its view.
    std::pair<std::shared_ptr<RemoteBrowserWebTab>, FakeView*> started() {
        auto t = tab();
        t->start();
        EXPECT_TRUE(MainLoop::runUntil([&] { return t->view() != nullptr; }));
        return {t, static_cast<FakeView*>(t->view())};
    }
    // A started tab that loaded and shows a page of a free loopback port.
    struct LocalPage {
        std::shared_ptr<RemoteBrowserWebTab> tab;
        FakeView* view = nullptr;
        ::vexa::testing::ReservedPort port;
    };
    void showLocalPage(LocalPage& page) {
        std::tie(page.tab, page.view) = started();
        ASSERT_TRUE(page.view);
        page.port = freePort();
        page.tab->load(local(page.port));
        ASSERT_TRUE(settle([&] { return !page.view->loads.empty(); }));
        page.view->commit(local(page.port));
    }
    static bool settle(const std::function<bool()>& done) { return MainLoop::runUntil(done); }
    std::string local(std::uint16_t port) const { return "http://localhost:" + std::to_string(port) + "/"; }

    testing::Pair pair_;
    std::shared_ptr<BrowserLocalGateway> gateway_;
    std::shared_ptr<BrowserPreferences> preferences_ = std::make_shared<BrowserPreferences>(UserDefaults::inMemory());
    std::vector<FakeView*> views_;
    std::vector<std::pair<std::string, std::string>> compiled_;
    std::vector<std::string> removed_;
};

TEST_F(BrowserWebTab, RestoredPagesAndLoadsBeforeTheViewExists) {
    struct Case {
        const char* name;
        std::optional<std::string> url;
        bool restored;
    };
    const Case cases[] = {
        {"a web page", "http://example.com/", true},
        {"a file address", "file:///etc/passwd", false},
        {"a user name", "http://me@example.com/", false},
        {"no address", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto t = tab(BrowserTabSession::Page(c.url, "Title", true));
        EXPECT_EQ(t->url().has_value(), c.restored) << c.name;
        EXPECT_EQ(t->isPinned(), c.restored) << c.name;
        EXPECT_EQ(t->isBlank(), !c.restored) << c.name;
    }

    // Two loads before the view exists: only the second is loaded once it does.
    auto t = tab();
    t->load("http://example.com/first");
    t->load("http://example.com/second");
    EXPECT_TRUE(t->loading());
    EXPECT_FALSE(t->isBlank()) << "loading without an address is not blank";
    ASSERT_TRUE(settle([&] { return t->view() && !static_cast<FakeView*>(t->view())->loads.empty(); }));
    auto* view = static_cast<FakeView*>(t->view());
    EXPECT_EQ(view->loads, std::vector<std::string>{"http://example.com/second"});
    EXPECT_EQ(view->rules, std::vector<std::string>{t->ruleID() + "-default"});
    EXPECT_EQ(t->displayedAddress(), "http://example.com/second");
}

TEST_F(BrowserWebTab, AddressesThatAreNotWebAddressesBecomeAPageError) {
    auto [t, view] = started();
    for (const std::string address : {"ftp://example.com/", "http://user@example.com/", "javascript:alert(1)", ""}) {
        t->load(address);
        ASSERT_TRUE(t->pageError()) << address;
        EXPECT_EQ(t->pageError()->message, localized("browser.url.invalid")) << address;
        EXPECT_TRUE(t->pageError()->keepsTypedAddress);
    }
    const auto first = t->pageError()->id;
    t->load("nope://");
    EXPECT_NE(t->pageError()->id, first) << "a repeated error is a new one";
    EXPECT_TRUE(view->loads.empty());
}

TEST_F(BrowserWebTab, ALoopbackPageIsLoadedOnceTheGatewayServesItsOrigin) {
    auto [t, view] = started();
    const auto port = freePort();
    t->load(local(port));
    ASSERT_TRUE(settle([&] { return !view->loads.empty(); }));
    EXPECT_EQ(view->loads, std::vector<std::string>{local(port)});
    ASSERT_TRUE(t->selected());
    EXPECT_EQ(*t->selected(), (BrowserLoopbackOrigin{"localhost", port, false}));
    EXPECT_TRUE(gateway_->hasBinding(port));
    EXPECT_EQ(view->rules, std::vector<std::string>{t->ruleID() + "-local"}) << "the local list replaced the default";
    view->commit(local(port), "Local");
    EXPECT_EQ(t->url(), local(port));
    EXPECT_EQ(t->title(), "Local");
    EXPECT_FALSE(t->loading());

    // Another port: a new origin, its list under the other name, the first origin released.
    const auto other = freePort();
    t->load(local(other));
    ASSERT_TRUE(settle([&] { return view->loads.size() == 2; }));
    EXPECT_EQ(view->rules, std::vector<std::string>{t->ruleID() + "-local-extra"});
    EXPECT_FALSE(gateway_->hasBinding(port));
    EXPECT_TRUE(gateway_->hasBinding(other));

    // A site elsewhere keeps the origin and loads straight away through the proxy.
    t->load("https://example.com/");
    ASSERT_TRUE(settle([&] { return view->loads.size() == 3; }));
    EXPECT_TRUE(gateway_->hasBinding(other));
}

TEST_F(BrowserWebTab, OnlyTheLatestOfTwoQuickNavigationsLoads) {
    auto [t, view] = started();
    const auto first = freePort(), second = freePort();
    t->load(local(first));
    t->load(local(second));
    ASSERT_TRUE(settle([&] { return !view->loads.empty(); }));
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(view->loads, std::vector<std::string>{local(second)});
    EXPECT_FALSE(t->pageError()) << "the cancelled navigation shows nothing";
    EXPECT_FALSE(gateway_->hasBinding(first));
}

TEST_F(BrowserWebTab, APortTakenOnThisComputerIsNamedInThePageError) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const auto port = ntohs(address.sin_port);

    auto [t, view] = started();
    t->load(local(port));
    ASSERT_TRUE(settle([&] { return t->pageError().has_value(); }));
    EXPECT_EQ(t->pageError()->message, localizedFormat("browser.port.in.use", {std::to_string(port)}));
    EXPECT_TRUE(view->loads.empty());
    EXPECT_FALSE(t->selected());
    EXPECT_FALSE(gateway_->hasBinding(port));
    close(fd);
}

TEST_F(BrowserWebTab, NavigationActionsStayOnTheSelectedOrigin) {
    LocalPage page;
    ASSERT_NO_FATAL_FAILURE(showLocalPage(page));
    auto& [t, view, port] = page;
    std::vector<std::string> opened;
    t->openLinkInNewTab = [&](std::string address) { opened.push_back(address); };

    // allowed: let through to the view; another loopback origin goes on to the content rules, which refuse it
    // in the main frame and in a subframe (the main frame then shows the port hint).
    struct Case {
        const char* name;
        BrowsingAction action;
        bool allowed;
    };
    const std::string selected = "http://localhost:" + std::to_string(port);
    const auto other = freePort();
    const Case cases[] = {
        {"the selected origin", {selected + "/next", "GET", NavigationType::linkClicked, false}, true},
        {"a site elsewhere", {"https://example.com/", "GET", NavigationType::linkClicked, false}, true},
        {"another loopback port", {"http://localhost:" + std::to_string(other) + "/", "GET", NavigationType::linkClicked, false}, true},
        {"127.0.0.1 on the same port", {"http://127.0.0.1:" + std::to_string(port) + "/", "GET", NavigationType::other, false}, true},
        {"localhost without a port", {"http://localhost/", "GET", NavigationType::linkClicked, false}, true},
        {"another way of writing this machine", {"http://127.1:" + std::to_string(port) + "/", "GET", NavigationType::other, false}, false},
        {"a subdomain of localhost", {"http://app.localhost:" + std::to_string(port) + "/", "GET", NavigationType::other, false}, false},
        {"about:blank", {"about:blank", "GET", NavigationType::other, false}, true},
        {"a data address", {"data:text/html,hi", "GET", NavigationType::other, false}, true},
        {"a blob", {"blob:http://localhost/1", "GET", NavigationType::other, false}, true},
        {"a file", {"file:///etc/passwd", "GET", NavigationType::other, false}, false},
        {"a user name", {"http://me@example.com/", "GET", NavigationType::linkClicked, false}, false},
        {"a new-window link", {selected + "/other", "GET", NavigationType::linkClicked, true}, false},
        {"a script-opened window", {"https://example.com/", "GET", NavigationType::other, true}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(view->action(c.action), c.allowed) << c.name;
    }
    EXPECT_EQ(opened, std::vector<std::string>{selected + "/other"}) << "only the clicked link opens a tab";
    EXPECT_FALSE(t->pageError()) << "refusals of the page's own navigations show nothing";
}

// The main frame's and a new window's refusals show why: the port hint for another loopback origin, the
// failure's text for an address no origin can be made of. A main-frame load the content rules refused is
// the page's own navigation to another loopback origin.
TEST_F(BrowserWebTab, RefusalsOfTheMainFrameAndOfNewWindowsShowThePortHint) {
    LocalPage page;
    ASSERT_NO_FATAL_FAILURE(showLocalPage(page));
    auto& [t, view, port] = page;
    std::vector<std::string> opened;
    t->openLinkInNewTab = [&](std::string address) { opened.push_back(address); };
    const auto other = freePort();
    const std::string elsewhere = "http://localhost:" + std::to_string(other) + "/";
    const std::string alias = "http://127.1:" + std::to_string(port) + "/";

    EXPECT_EQ(view->action({elsewhere, "GET", NavigationType::linkClicked, true}), false);
    ASSERT_TRUE(t->pageError());
    EXPECT_EQ(t->pageError()->message, localized("browser.localhost.port.hint"));
    EXPECT_TRUE(t->pageError()->keepsTypedAddress);
    EXPECT_EQ(view->action({alias, "GET", NavigationType::linkClicked, true}), false);
    ASSERT_TRUE(t->pageError());
    EXPECT_EQ(t->pageError()->message,
              RemoteBrowserWebTab::errorMessage(std::make_exception_ptr(URLError(URLErrorCode::unsupportedURL)), alias));
    EXPECT_TRUE(opened.empty()) << "no tab for a refused window";

    EXPECT_EQ(view->action({elsewhere, "GET", NavigationType::linkClicked, false}), true);
    view->onStarted();
    EXPECT_FALSE(t->pageError());
    view->onFailed({BrowsingFailure::Kind::blocked, "The URL was blocked by a content blocker"});
    ASSERT_TRUE(t->pageError());
    EXPECT_EQ(t->pageError()->message, localized("browser.localhost.port.hint"));
    EXPECT_TRUE(t->pageError()->keepsTypedAddress);
    EXPECT_FALSE(t->pageError()->certificate);
    EXPECT_EQ(t->url(), local(port)) << "the page stays";
}

TEST_F(BrowserWebTab, ResponsesThatCannotBeShownAndFailures) {
    auto [t, view] = started();
    t->load("https://example.com/");
    ASSERT_TRUE(settle([&] { return !view->loads.empty(); }));
    struct Case {
        const char* name;
        BrowsingResponse response;
        BrowsingFailure failure;
        bool allowed;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"a download", {"https://example.com/a.zip", true, false, 200}, {BrowsingFailure::Kind::interrupted, ""}, false,
         localized("browser.download.unsupported")},
        {"a page interrupted after it was accepted", {"https://example.com/", true, true, 200},
         {BrowsingFailure::Kind::interrupted, ""}, true, localized("browser.download.unsupported")},
        {"204 interrupted", {"https://example.com/", true, true, 204}, {BrowsingFailure::Kind::interrupted, ""}, true,
         std::nullopt},
        {"a cancelled load", {"https://example.com/", true, true, 200}, {BrowsingFailure::Kind::cancelled, ""}, true,
         std::nullopt},
        {"a subframe download", {"https://example.com/a.zip", false, false, 200}, {BrowsingFailure::Kind::cancelled, ""},
         false, std::nullopt},
    };
    for (const auto& c : cases) {
        view->onStarted();
        EXPECT_EQ(view->response(c.response), c.allowed) << c.name;
        if (c.allowed || !c.response.mainFrame) view->onFailed(c.failure);
        EXPECT_EQ(t->pageError() ? std::optional(t->pageError()->message) : std::nullopt, c.error) << c.name;
    }
    // A load of the tab's own that failed before anything committed can be retried.
    t->load("https://example.com/retry");
    ASSERT_TRUE(settle([&] { return view->loads.size() == 2; }));
    view->onStarted();
    view->onFailed({BrowsingFailure::Kind::other, "no route"});
    EXPECT_EQ(t->pageError()->message, "no route");
    EXPECT_EQ(t->retryURL(), "https://example.com/retry");
    EXPECT_FALSE(t->isBlank());
}

TEST_F(BrowserWebTab, OnlyTheGatewaysOwnCertificateOpensTheSecureLoopbackOrigin) {
    auto [t, view] = started();
    const auto port = freePort();
    const std::string address = "https://localhost:" + std::to_string(port) + "/";
    t->load(address);
    ASSERT_TRUE(settle([&] { return !view->loads.empty(); }));
    const auto own = gateway_->certificate({"localhost", port, true});
    ASSERT_TRUE(own);
    const auto foreign = BrowserLoopbackTLS::create()->certificate();
    const auto ownAllowed = std::make_pair(std::string("localhost"), *own);
    EXPECT_EQ(view->allowed, std::vector{ownAllowed}) << "the gateway's certificate is accepted before the load";

    view->onCertificateFailure(address, "localhost", {foreign});
    ASSERT_TRUE(t->pageError());
    EXPECT_EQ(t->pageError()->message, localized("browser.certificate.untrusted"));
    ASSERT_TRUE(t->pageError()->certificate);
    EXPECT_EQ(t->pageError()->certificate->fingerprint, fingerprintText(foreign));
    EXPECT_EQ(view->allowed.size(), 1u);

    view->onCertificateFailure(address, "localhost", {*own});
    ASSERT_EQ(view->allowed.size(), 2u);
    EXPECT_EQ(view->allowed[1], ownAllowed);
    ASSERT_TRUE(settle([&] { return view->loads.size() == 2; })) << "loaded again once allowed";
    EXPECT_FALSE(t->pageError());
    // The same certificate refused again after it was allowed is not allowed a second time.
    view->onCertificateFailure(address, "localhost", {*own});
    EXPECT_EQ(view->allowed.size(), 2u);
    EXPECT_TRUE(t->pageError());

    // A late report for a server the tab no longer loads changes nothing.
    const auto shown = t->pageError()->id;
    view->onCertificateFailure("https://localhost:1/", "localhost", {*own});
    EXPECT_EQ(t->pageError()->id, shown);

    // A site elsewhere without trusted authorities is refused with its certificate described.
    t->load("https://example.com/");
    ASSERT_TRUE(settle([&] { return view->loads.size() == 3; }));
    view->onCertificateFailure("https://example.com/", "example.com", {foreign});
    EXPECT_TRUE(settle([&] { return t->pageError() && t->pageError()->certificate; }));
    EXPECT_EQ(view->allowed.size(), 2u);
}

TEST_F(BrowserWebTab, ASecurePageNeedsACertificateAndNothingPlain) {
    auto [t, view] = started();
    t->load("https://example.com/");
    ASSERT_TRUE(settle([&] { return !view->loads.empty(); }));
    view->commit("https://example.com/");
    struct Case {
        const char* name;
        std::optional<Bytes> certificate;
        bool onlySecure;
        bool secure;
    };
    const Case cases[] = {
        {"a verified page", Bytes{1, 2, 3}, true, true},
        {"a plain page", std::nullopt, true, false},
        {"mixed content", Bytes{1, 2, 3}, false, false},
    };
    for (const auto& c : cases) {
        view->certificate = c.certificate;
        view->onlySecure = c.onlySecure;
        EXPECT_EQ(t->isSecurePage(), c.secure) << c.name;
    }
    // While another address is being loaded the page is not called secure.
    view->certificate = Bytes{1};
    view->onlySecure = true;
    t->load("https://example.org/");
    EXPECT_FALSE(t->isSecurePage());
}

TEST_F(BrowserWebTab, StoppingEndsEverythingOnce) {
    LocalPage page;
    ASSERT_NO_FATAL_FAILURE(showLocalPage(page));
    auto& [t, view, port] = page;
    view->pagePorts = "[5173]";
    view->commit(local(port));
    ASSERT_EQ(t->detectedPorts(), std::vector<std::uint16_t>{5173});
    const auto rule = t->ruleID();
    t->stop(std::make_exception_ptr(URLError(URLErrorCode::networkConnectionLost)));
    EXPECT_TRUE(t->stopped());
    EXPECT_TRUE(t->detectedPorts().empty()) << "the torn-down page refers to no port";
    EXPECT_EQ(t->view(), nullptr);
    EXPECT_FALSE(gateway_->hasBinding(port)) << "the origin is released";
    EXPECT_EQ(removed_, (std::vector<std::string>{rule + "-default", rule + "-local", rule + "-local-extra"}));
    ASSERT_TRUE(t->pageError());
    EXPECT_TRUE(t->pageError()->keepsTypedAddress);
    EXPECT_EQ(t->displayedAddress(), local(port));
    const auto error = t->pageError()->id;
    t->stop(nullptr);
    EXPECT_EQ(t->pageError()->id, error) << "a second stop changes nothing";
    t->load("http://example.com/");
    EXPECT_FALSE(t->loading());
    EXPECT_EQ(removed_.size(), 3u);
}

TEST_F(BrowserWebTab, TheShownPageFollowsTheViewOnlyOnceItCommitted) {
    auto [t, view] = started();
    t->load("https://example.com/a");
    ASSERT_TRUE(settle([&] { return !view->loads.empty(); }));
    view->commit("https://example.com/a", "A");
    int changes = 0;
    t->pageDidChange = [&] { ++changes; };

    // A history step on its way: the address and title stay those of the page shown.
    EXPECT_EQ(view->action({"https://example.com/b", "GET", NavigationType::backForward, false}), true);
    view->onStarted();
    view->current = "https://example.com/b";
    view->pageTitle = "B";
    view->busy = true;
    view->onChange();
    EXPECT_EQ(t->url(), "https://example.com/a");
    EXPECT_EQ(t->title(), "A");
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(t->loading());

    view->commit("https://example.com/b", "B");
    EXPECT_EQ(t->url(), "https://example.com/b");
    EXPECT_EQ(t->title(), "B");
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(t->loading());
}

TEST_F(BrowserWebTab, TheViewAnnouncesTheChosenUserAgent) {
    auto [t, view] = started();
    preferences_->setUserAgent(BrowserUserAgent::mobileSafari);
    preferences_->setUserAgent(BrowserUserAgent::system);
    ASSERT_EQ(view->agents.size(), 3u) << "the current choice first, then each new one";
    EXPECT_EQ(view->agents[0], std::nullopt);
    EXPECT_EQ(view->agents[1], customUserAgent(BrowserUserAgent::mobileSafari));
    EXPECT_EQ(view->agents[2], std::nullopt);
}

TEST_F(BrowserWebTab, ExtraPortsOfThePagesHostAreAllowedAndTakenAwayAgain) {
    LocalPage page;
    ASSERT_NO_FATAL_FAILURE(showLocalPage(page));
    auto& [t, view, port] = page;
    const BrowserLoopbackOrigin origin{"localhost", port, false};
    ASSERT_EQ(t->pageOrigin(), origin);
    auto change = [&](std::uint16_t which, bool allowed, BrowserLoopbackOrigin on) {
        auto [out, task] = testing::startVoid(RemoteBrowserWebTab::setPortAllowed(t, which, allowed, on));
        EXPECT_TRUE(settle([&] { return out->done; }));
        return out;
    };
    struct Refused {
        const char* name;
        std::uint16_t port;
        BrowserLoopbackOrigin origin;
    };
    const Refused refused[] = {
        {"port 0", 0, origin},
        {"the origin's own port", port, origin},
        {"another origin than the page's", 4000, {"127.0.0.1", port, false}},
    };
    for (const auto& c : refused) {
        EXPECT_TRUE(change(c.port, true, c.origin)->cancelled()) << c.name;
    }

    const auto extra = freePort();
    ASSERT_TRUE(change(extra, true, origin)->value);
    EXPECT_EQ(t->additionalPorts(), std::vector<std::uint16_t>{extra});
    EXPECT_TRUE(gateway_->hasBinding(extra));
    EXPECT_EQ(view->rules, std::vector<std::string>{t->ruleID() + "-local-extra"});
    EXPECT_NE(compiled_.back().second.find(":" + std::to_string(extra) + "/"), std::string::npos);
    EXPECT_EQ(view->loads.size(), 1u) << "allowing reloads nothing";
    EXPECT_EQ(view->portScripts(), 1u) << "later pages of the origin get the port-request script";
    ASSERT_EQ(view->scripts.size(), 3u);
    EXPECT_EQ(view->scripts[0]->world, BrowserPortDiscovery::worldName) << "discovery first, in its own world";
    EXPECT_EQ(view->scripts[1]->world, "") << "then the reporter, in the page's";
    EXPECT_NE(view->evaluated.back().find("[" + std::to_string(extra) + "]"), std::string::npos)
        << "the running page gets the new list at once";
    EXPECT_TRUE(change(extra, true, origin)->value) << "already allowed";

    // The page may now load subframes from the extra port, and get tickets for requests to it.
    EXPECT_EQ(view->action({local(extra) + "frame", "GET", NavigationType::other, false}), true);
    const BrowserLoopbackOrigin target{"localhost", extra, false};
    struct Ticket {
        const char* name;
        BrowserLoopbackOrigin source, target;
        bool issued;
    };
    const auto notAllowed = freePort();
    const Ticket tickets[] = {
        {"from the page to the extra port", origin, target, true},
        {"from another origin", {"localhost", 1, false}, target, false},
        {"to a port not allowed", origin, {"localhost", notAllowed, false}, false},
        {"to another host", origin, {"127.0.0.1", extra, false}, false},
    };
    for (const auto& c : tickets) {
        const Uuid id = Uuid::random();
        t->handlePortRequest(id, c.source, c.target, "GET", "/data");
        auto grant = gateway_->grant(target);
        ASSERT_TRUE(grant);
        EXPECT_EQ(grant->tickets().contains(id), c.issued) << c.name;
    }

    ASSERT_TRUE(change(extra, false, origin)->value);
    EXPECT_TRUE(t->additionalPorts().empty());
    EXPECT_FALSE(gateway_->hasBinding(extra));
    ASSERT_TRUE(settle([&] { return view->loads.size() == 2; }));
    EXPECT_EQ(view->loads.back(), "reload") << "withdrawing reloads the page";
    EXPECT_EQ(view->portScripts(), 0u) << "no extra port: no port-request script, the other scripts kept";
    EXPECT_EQ(view->scripts.size(), 2u);

    // The running page cannot take the new list: the port stays allowed and keeps its forward.
    view->evaluationFails = true;
    EXPECT_TRUE(change(extra, true, origin)->error);
    EXPECT_EQ(t->additionalPorts(), std::vector<std::uint16_t>{extra});
    EXPECT_TRUE(gateway_->hasBinding(extra));
    EXPECT_FALSE(t->updatingPorts());
    view->evaluationFails = false;
    ASSERT_TRUE(change(extra, false, origin)->value);
    EXPECT_FALSE(gateway_->hasBinding(extra));
    ASSERT_TRUE(settle([&] { return view->loads.size() == 3; }));

    // A port taken on this computer: named in the error, and nothing changes.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const auto taken = ntohs(address.sin_port);
    view->commit(local(port));
    const auto failed = change(taken, true, origin);
    ASSERT_TRUE(failed->error);
    try {
        std::rethrow_exception(failed->error);
    } catch (const BrowserPortError& e) {
        EXPECT_EQ(e.localizedDescription(), localizedFormat("browser.port.in.use", {std::to_string(taken)}));
    } catch (...) {
        ADD_FAILURE() << "another error";
    }
    EXPECT_TRUE(t->additionalPorts().empty());
    EXPECT_FALSE(t->updatingPorts());
    EXPECT_FALSE(gateway_->hasBinding(taken));
    close(fd);
}

// Leaving the origin takes its extra ports from the page that is still shown until the next one commits.
TEST_F(BrowserWebTab, LeavingTheOriginTellsTheShownPageToForgetItsPorts) {
    LocalPage page;
    ASSERT_NO_FATAL_FAILURE(showLocalPage(page));
    auto& [t, view, port] = page;
    const auto extra = freePort();
    auto [allowed, task] = testing::startVoid(RemoteBrowserWebTab::setPortAllowed(t, extra, true, {"localhost", port, false}));
    ASSERT_TRUE(settle([&] { return allowed->done; }));
    ASSERT_TRUE(allowed->value);
    const auto name = std::find_if(view->handlers.begin(), view->handlers.end(),
                                   [](const std::string& h) { return h.starts_with("vexaPort"); });
    ASSERT_NE(name, view->handlers.end());
    const auto evaluated = view->evaluated.size();

    const auto next = freePort();
    t->load(local(next));
    ASSERT_TRUE(settle([&] { return view->loads.size() == 2; }));
    EXPECT_EQ(view->portScripts(), 0u);
    ASSERT_EQ(view->evaluated.size(), evaluated + 1);
    EXPECT_EQ(view->evaluated.back(), "window." + *name + "?.([])");
    EXPECT_TRUE(t->additionalPorts().empty());

    // Without extra ports there is nothing to take back.
    const auto last = freePort();
    t->load(local(last));
    ASSERT_TRUE(settle([&] { return view->loads.size() == 3; }));
    EXPECT_EQ(view->evaluated.size(), evaluated + 1);
    t->stop(nullptr);
}

// A navigation while a port change waits ends the change: what it was waiting for is never applied to
// the new page, even on the same origin, and an allowing change gives its holder back.
TEST_F(BrowserWebTab, APortChangeOutlivedByANavigationEndsCancelledAndTouchesNothing) {
    enum class Moment { forward, compile };
    struct Case {
        const char* name;
        bool allowed;
        Moment navigateDuring;
    };
    const Case cases[] = {
        {"allowing, during the forward", true, Moment::forward},
        {"allowing, during the rule compile", true, Moment::compile},
        {"withdrawing, during the rule compile", false, Moment::compile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalPage page;
        ASSERT_NO_FATAL_FAILURE(showLocalPage(page));
        auto& [t, view, port] = page;
        const BrowserLoopbackOrigin origin{"localhost", port, false};
        const auto extra = freePort();
        if (!c.allowed) {
            auto [out, task] = testing::startVoid(RemoteBrowserWebTab::setPortAllowed(t, extra, true, origin));
            ASSERT_TRUE(settle([&] { return out->done; }));
            ASSERT_TRUE(out->value);
        }
        const auto portsBefore = t->additionalPorts();
        const auto rulesBefore = view->rules;
        const auto scriptsBefore = view->portScripts();
        const auto evaluatedBefore = view->evaluated.size();
        const auto loadsBefore = view->loads.size();
        const auto compiles = compiled_.size();

        auto [out, task] = testing::startVoid(RemoteBrowserWebTab::setPortAllowed(t, extra, c.allowed, origin));
        ASSERT_FALSE(out->done) << "the change waits";
        if (c.navigateDuring == Moment::compile) {
            ASSERT_TRUE(settle([&] { return compiled_.size() > compiles; }));
        }
        ASSERT_FALSE(out->done);
        t->load(local(port) + "next");
        ASSERT_TRUE(settle([&] { return out->done; }));
        EXPECT_TRUE(out->cancelled());
        view->commit(local(port) + "next");

        EXPECT_EQ(t->additionalPorts(), portsBefore);
        EXPECT_FALSE(t->updatingPorts());
        EXPECT_EQ(view->rules, rulesBefore);
        EXPECT_EQ(view->portScripts(), scriptsBefore);
        for (auto i = evaluatedBefore; i < view->evaluated.size(); ++i)
            EXPECT_EQ(view->evaluated[i].find(std::to_string(extra)), std::string::npos)
                << "the new page is handed no port list: " << view->evaluated[i];
        EXPECT_EQ(view->loads.size(), loadsBefore + 1) << "only the navigation loads";
        // An allowing change gave its forward back; a withdrawing one leaves the port as it was, forward kept.
        EXPECT_EQ(gateway_->hasBinding(extra), !c.allowed);
        const Uuid ticket = Uuid::random();
        t->handlePortRequest(ticket, origin, {"localhost", extra, false}, "GET", "/data");
        auto grant = gateway_->grant({"localhost", extra, false});
        EXPECT_EQ(grant && grant->tickets().contains(ticket), !c.allowed);

        // Nothing stays locked: the same change on the new page goes through.
        auto [again, retry] = testing::startVoid(RemoteBrowserWebTab::setPortAllowed(t, extra, c.allowed, origin));
        ASSERT_TRUE(settle([&] { return again->done; }));
        EXPECT_TRUE(again->value);
        EXPECT_EQ(gateway_->hasBinding(extra), c.allowed);
        t->stop(nullptr);
    }
}

TEST(BrowserWebTabText, FailuresOfLoopbackAddressesWithoutAPortHintAtThePort) {
    const auto unsupported = std::make_exception_ptr(URLError(URLErrorCode::unsupportedURL));
    struct Case {
        const char* address;
        bool hint;
    };
    const Case cases[] = {
        {"http://localhost/", true},      {"http://[::1]/", true},         {"http://127.0.0.1:0/", true},
        {"http://localhost:3000/", false}, {"http://example.com/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RemoteBrowserWebTab::errorMessage(unsupported, c.address) == localized("browser.localhost.port.hint"),
                  c.hint)
            << c.address;
    }
}

}  // namespace
}  // namespace vexa::browser
