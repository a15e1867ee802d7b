/*
 * Runs one browser tab: it prepares a web view behind the local gateway, carries loads into it and
 * turns the view's callbacks into the state that observers of the tab read. A load requested
 * before the view exists waits as a pending request until start-up has brought up the proxy, the
 * default content rules and the view. Loads, history steps and reloads then share one path, which
 * first makes the address's loopback origin the selected one and then acts on the view. Long work
 * runs in coroutines that hold the tab weakly and compare a generation number after waiting, so a
 * newer navigation or a stop makes older work give up. Stopping releases the gateway holders, the
 * rules and the view, and is final.
 */
#include "browser/web_tab.h"

#include <glib.h>

#include <algorithm>

#include "base/error.h"
#include "base/settled.h"
#include "base/strings.h"
#include "browser/address.h"
#include "browser/content_rules.h"
#include "browser/url_error.h"

namespace vexa::browser {
namespace {

using platform::webview::BrowsingAction;
using platform::webview::BrowsingFailure;
using platform::webview::BrowsingResponse;
using platform::webview::Decision;
using platform::webview::NavigationType;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// plain char can give for non-ASCII bytes.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string schemeOf(const std::string& address) {
    const auto colon = address.find(':');
    return colon == std::string::npos ? std::string() : lower(address.substr(0, colon));
}

// Turns "[::1]" into "::1" so that IPv6 hosts compare equal however they were written. The size
// test keeps a lone "[" from being cut.
std::string withoutBrackets(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return lower(host);
}

struct HostPort {
    std::string host;
    int port = -1;  // none written
};

// The host and the written port of an http(s) address.
std::optional<HostPort> hostPortOf(const std::string& address) {
    GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return std::nullopt;
    HostPort out;
    if (const char* host = g_uri_get_host(uri)) out.host = host;
    out.port = g_uri_get_port(uri);
    g_uri_unref(uri);
    return out;
}

// Same scheme, host and written port.
bool sameServer(const std::string& a, const std::string& b) {
    const auto one = hostPortOf(a), other = hostPortOf(b);
    return one && other && schemeOf(a) == schemeOf(b) && lower(one->host) == lower(other->host) &&
           one->port == other->port;
}

// Takes an int so that callers can hand in the -1 of an unwritten port, which is never found.
bool contains(const std::vector<std::uint16_t>& ports, int port) {
    return port >= 0 && std::find(ports.begin(), ports.end(), port) != ports.end();
}

}  // namespace

// Both lambdas share ownership of the rule store holder and call get() at the time of use, not
// here. Removal is spawned without being awaited, so the caller learns nothing of its outcome.
RemoteBrowserWebTab::Environment RemoteBrowserWebTab::Environment::standard(
    std::shared_ptr<BrowserPreferences> preferences,
    std::shared_ptr<platform::webview::DeferredContentRuleStore> rules) {
    Environment environment;
    environment.preferences = std::move(preferences);
    environment.views = platform::webview::defaultBrowsingViewFactory();
    environment.compileRules = [rules](std::string identifier, std::string json) {
        return platform::webview::ContentRuleStore::compile(rules->get(), std::move(identifier), std::move(json));
    };
    environment.removeRules = [rules](std::string identifier) {
        spawn(platform::webview::ContentRuleStore::remove(rules->get(), std::move(identifier)));
    };
    return environment;
}

std::shared_ptr<RemoteBrowserWebTab> RemoteBrowserWebTab::create(std::shared_ptr<BrowserTunnelSession> session,
                                                                 std::shared_ptr<BrowserLocalGateway> gateway,
                                                                 std::optional<BrowserTabSession::Page> page,
                                                                 Environment environment) {
    // The tab has to live in a shared_ptr, because start and navigate hand weak_from_this() to
    // their coroutines.
    std::shared_ptr<RemoteBrowserWebTab> tab(
        new RemoteBrowserWebTab(std::move(session), std::move(gateway), std::move(environment)));
    // A restored page shows its address and title at once, while its load only waits as a pending
    // GET until start() has produced a view. A page without a web address is ignored as a whole,
    // its pinned state included.
    if (page && page->url && BrowserAddress::isWebURL(*page->url)) {
        tab->url_ = page->url;
        tab->title_ = page->title;
        tab->pinned_ = page->pinned.value_or(false);
        tab->pendingRequest_ = std::make_pair(*page->url, std::string("GET"));
    }
    return tab;
}

// The tab's own id goes into the rule identifier, so tabs compiling into the same store do not use
// one another's names.
RemoteBrowserWebTab::RemoteBrowserWebTab(std::shared_ptr<BrowserTunnelSession> session,
                                         std::shared_ptr<BrowserLocalGateway> gateway, Environment environment)
    : session_(std::move(session)),
      gateway_(std::move(gateway)),
      environment_(std::move(environment)),
      ruleID_(std::string(ruleIDPrefix) + id.string()) {}

// A tab dropped without a stop still gives back its gateway holders and rules here. Weak pointers
// to it no longer lock at this point, so coroutines still waiting find it gone.
RemoteBrowserWebTab::~RemoteBrowserWebTab() {
    if (!stopped_) stop(nullptr);
}

void RemoteBrowserWebTab::announce() { changed.emit(); }

void RemoteBrowserWebTab::setPageError(std::string message, bool keepsTypedAddress,
                                       std::optional<BrowserCertificate> certificate) {
    // The random id makes two reports with the same text distinct values.
    pageError_ = BrowserPageError{Uuid::random(), std::move(message), std::move(certificate), keepsTypedAddress};
    announce();
}

// A first load that failed or was stopped leaves retryURL_ set, so such a tab is not blank
// although url_ is empty.
bool RemoteBrowserWebTab::isBlank() const { return !url_ && !retryURL_ && !pendingRequest_ && !loading_; }

// While loading, the address asked for comes before that of the page still shown. When loading is
// over, an address kept for a retry comes before the last page's, so a failed first load stays
// readable.
std::optional<std::string> RemoteBrowserWebTab::displayedAddress() const {
    if (loading_) {
        if (requestedGETURL_) return requestedGETURL_;
        if (url_) return url_;
        if (view_) {
            if (auto shown = view_->url()) return explicitPortURL(*shown);
        }
        return std::nullopt;
    }
    return retryURL_ ? retryURL_ : url_;
}

std::string RemoteBrowserWebTab::explicitPortURL(const std::string& address) const {
    return ContentRules::explicitPortURL(address, selected_);
}

// Rethrows the failure to sort it by type. The first matching handler wins, so the std::exception
// handler must stay behind the specific ones or it would take over whichever of them derive from
// it. A null failure falls through to the "?" message.
std::string RemoteBrowserWebTab::errorMessage(std::exception_ptr failure, const std::string& address) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const URLError& e) {
        if (e.code() == URLErrorCode::unsupportedURL) {
            if (auto target = hostPortOf(address)) {
                const auto host = withoutBrackets(target->host);
                if ((host == "localhost" || host == "127.0.0.1" || host == "::1") && target->port <= 0)
                    return localized("browser.localhost.port.hint");
            }
        }
        return localizedFormat("browser.url.error", {caseName(e.code())});
    } catch (const KeyedError& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return localizedFormat("browser.url.error", {e.what()});
    } catch (...) {}
    return localizedFormat("browser.url.error", {"?"});
}

// Answers only while the view's address maps to the selected origin, and gives nothing if that
// address cannot be read as an origin. The port functions use it to notice that the page has moved
// elsewhere, since selected_ alone survives a visit to an outside site.
std::optional<BrowserLoopbackOrigin> RemoteBrowserWebTab::pageOrigin() const {
    if (!selected_ || !view_) return std::nullopt;
    const auto shown = view_->url();
    if (!shown) return std::nullopt;
    try {
        auto origin = BrowserLoopbackOrigin::fromURL(explicitPortURL(*shown));
        if (origin == selected_) return origin;
    } catch (...) {}
    return std::nullopt;
}

// Allowing a port first opens its forward, then swaps the content rules, then updates the page's
// script. Withdrawing it changes rules and script first and releases the forward last, so the page
// is not offered a port whose forward is already gone. The tab is held weakly and may disappear
// during any of the waits.
Task<void> RemoteBrowserWebTab::setPortAllowed(std::weak_ptr<RemoteBrowserWebTab> weak, std::uint16_t port,
                                               bool allowed, BrowserLoopbackOrigin origin) {
    Uuid holder;
    int generation = 0;
    std::vector<std::uint16_t> ports;
    std::shared_ptr<BrowserLocalGateway> gateway;
    {
        auto tab = weak.lock();
        // A stale origin, port 0, the origin's own port or a second change while one is running
        // all end as a cancellation, before any state is touched.
        if (!tab || tab->pageOrigin() != origin || port == 0 || port == origin.port || tab->updatingPorts_ ||
            !tab->view_ || !tab->localRules_)
            throw CancellationError();
        // The port is already in the wanted state, which counts as success; updatingPorts_ is not
        // set yet, so nothing needs undoing.
        if (contains(tab->additionalPorts_, port) == allowed) co_return;
        generation = tab->generation_;
        // A port that still has a holder keeps it, so a later removal releases that same forward.
        // Otherwise a new random holder is made.
        auto held = tab->portHolders_.find(port);
        holder = held != tab->portHolders_.end() ? held->second : Uuid::random();
        ports = tab->additionalPorts_;
        // Set before the first wait, so a second call cannot work from the same old port list. The
        // success path and the failure path below both clear it.
        tab->updatingPorts_ = true;
        gateway = tab->gateway_;
        if (allowed) {
            ports.push_back(port);
            tab->portHolders_[port] = holder;
        } else {
            std::erase(ports, port);
        }
        tab->announce();
    }
    // Sorting makes the rules depend on the set of ports and not on the order of allowing: 9000
    // and then 3000 gives {3000, 9000}.
    std::sort(ports.begin(), ports.end());
    std::exception_ptr failure;
    bool published = false;
    try {
        if (allowed) {
            auto forwarding = BrowserLocalGateway::forward(gateway, BrowserLoopbackOrigin{origin.host, port, origin.secure},
                                                           holder);
            co_await std::move(forwarding);
        }
        co_await checkCancellation();
        {
            // The forward may take a while, and navigate and stop both raise the generation in the
            // meantime. The lock is scoped so that the tab is not kept alive during the compile
            // that follows.
            auto tab = weak.lock();
            if (!tab || !tab->current(generation)) throw CancellationError();
        }
        auto compiling = compile(weak, origin, ports);
        auto rules = co_await std::move(compiling);
        co_await checkCancellation();
        auto tab = weak.lock();
        if (!tab || !tab->current(generation) || tab->pageOrigin() != origin) throw CancellationError();
        if (allowed) tab->trustOwnCertificate(BrowserLoopbackOrigin{origin.host, port, origin.secure});
        // The new list goes in before the old one comes out, so the view is at no point without
        // rules. From here to the script update nothing waits, so rules, localRules_ and
        // additionalPorts_ change together.
        tab->view_->addRules(rules);
        tab->view_->removeRules(tab->localRules_);
        tab->localRules_ = rules;
        tab->additionalPorts_ = ports;
        tab->announce();
        // From here the port is published: a failing run of the page script keeps its forward, and
        // later pages of the origin get the script at their start.
        published = true;
        auto requests = tab->portRequests_;
        // Dropping the strong reference lets the tab be destroyed while the page script runs; it
        // is locked again afterwards.
        tab.reset();
        auto updating = BrowserPortRequests::update(requests, origin, ports);
        co_await std::move(updating);
        tab = weak.lock();
        if (!tab) throw CancellationError();
        if (!allowed) {
            // During the wait resetOrigin may have emptied the map, and a later entry for this
            // port would carry another holder. The comparison keeps this call from releasing a
            // forward it does not own.
            if (auto held = tab->portHolders_.find(port); held != tab->portHolders_.end() && held->second == holder) {
                tab->portHolders_.erase(held);
                tab->gateway_->removeTab(holder);
                if (tab->pageOrigin() == origin) tab->reload();
            }
        }
        tab->updatingPorts_ = false;
        tab->announce();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (auto tab = weak.lock()) {
        // An allow that failed before publishing gives its forward back. A failed withdrawal
        // leaves the holder in the map, where the next change of this port finds it or resetOrigin
        // releases it.
        if (allowed && !published) {
            if (auto held = tab->portHolders_.find(port); held != tab->portHolders_.end() && held->second == holder) {
                tab->portHolders_.erase(held);
                tab->gateway_->removeTab(holder);
            }
        }
        tab->updatingPorts_ = false;
        tab->announce();
    }
    std::rethrow_exception(portFailure(failure, port));
}

// Keeps the detected order: {5173, 3000, 8080} with 3000 already allowed gives {5173, 8080}.
std::vector<std::uint16_t> RemoteBrowserWebTab::suggestedPorts(const std::vector<std::uint16_t>& detected,
                                                               const std::vector<std::uint16_t>& additional) {
    std::vector<std::uint16_t> out;
    for (auto port : detected)
        if (!contains(additional, port)) out.push_back(port);
    return out;
}

// Checks a request from the page against what the tab shows now. The source must be the current
// page's origin and the target must share its host and scheme; anything else is dropped without a
// ticket or an error.
void RemoteBrowserWebTab::handlePortRequest(const Uuid& ticket, const BrowserLoopbackOrigin& source,
                                            const BrowserLoopbackOrigin& target, std::string method, std::string path) {
    const auto page = pageOrigin();
    if (!page || *page != source || target.host != page->host || target.secure != page->secure) return;
    auto held = portHolders_.find(target.port);
    // Both tests are needed: during a withdrawal the port leaves additionalPorts_ first and its
    // holder is released only after the script update, and during an allow the holder exists
    // before the port is listed.
    if (!contains(additionalPorts_, target.port) || held == portHolders_.end()) return;
    gateway_->issueTicket(BrowserPortTicket{ticket, held->second, page->originString(), std::move(path),
                                            std::move(method),
                                            environment_.clock->continuousNow() + BrowserPortTicket::lifetime, false},
                          target);
}

// --- loading and start-up ----------------------------------------------------------------------------

void RemoteBrowserWebTab::load(const std::string& address) {
    // A refused address only sets the error; the page, its address and a running load stay as they
    // are.
    if (!BrowserAddress::isWebURL(address)) {
        setPageError(localized("browser.url.invalid"));
        return;
    }
    loadRequest(address, "GET");
}

void RemoteBrowserWebTab::loadRequest(const std::string& address, const std::string& method) {
    if (stopped_ || address.empty()) return;
    // Only a GET address is remembered, because this value is shown while loading and may later
    // become the retry address.
    requestedGETURL_ = method == "GET" ? std::optional<std::string>(address) : std::nullopt;
    retryURL_.reset();
    if (view_) {
        navigate(address, [address](BrowsingView& view) { view.load(address); });
        return;
    }
    // Without a view the request is parked, and a newer one replaces it: two loads during start-up
    // end in only the second being made. If start-up is already running, prepareView picks it up
    // at its end.
    pendingRequest_ = std::make_pair(address, method);
    progress_ = 0;
    loading_ = true;
    announce();
    if (!startup_.isRunning()) start();
}

// Does nothing when the tab is not allowed, is stopped, has its view or is already starting, so
// repeated calls are harmless.
void RemoteBrowserWebTab::start() {
    if (!allowed() || stopped_ || view_ || startup_.isRunning()) return;
    if (pendingRequest_) loading_ = true;
    startup_ = spawn(prepareView(weak_from_this()));
}

// Waits by looking once per main loop turn and lets go of the tab before each yield, so waiting
// does not keep it alive. It returns after a failed start-up as well, so the caller cannot
// conclude from it that a view exists.
Task<void> RemoteBrowserWebTab::started(std::weak_ptr<RemoteBrowserWebTab> weak) {
    if (auto tab = weak.lock()) tab->start();
    for (;;) {
        auto tab = weak.lock();
        if (!tab || tab->stopped_ || tab->view_ || !tab->startup_.isRunning()) co_return;
        tab.reset();
        co_await yieldToMainLoop();
    }
}

// The proxy and the default rules must both be ready before the view is made, so the first page
// already loads under them. The tab is checked again after each wait, because it may have been
// stopped or disallowed meanwhile.
Task<void> RemoteBrowserWebTab::prepareView(std::weak_ptr<RemoteBrowserWebTab> weak) {
    std::exception_ptr failure;
    try {
        std::shared_ptr<BrowserLocalGateway> gateway;
        {
            auto tab = weak.lock();
            if (!tab) co_return;
            gateway = tab->gateway_;
        }
        auto proxy = BrowserLocalGateway::startProxy(gateway);
        gateway.reset();
        co_await std::move(proxy);
        co_await checkCancellation();
        {
            auto tab = weak.lock();
            if (!tab || tab->stopped_ || !tab->allowed()) throw CancellationError();
        }
        // No origin and no ports yields the default list, which the view falls back to whenever no
        // loopback origin is selected.
        auto compiling = compile(weak, std::nullopt, {});
        auto rules = co_await std::move(compiling);
        co_await checkCancellation();
        auto tab = weak.lock();
        if (!tab || tab->stopped_ || !tab->allowed()) throw CancellationError();

        platform::webview::BrowsingConfiguration configuration{tab->gateway_->store(), rules};
        tab->defaultRules_ = rules;
        tab->view_ = tab->environment_.views(configuration);
        BrowsingView* view = tab->view_.get();
        tab->discovery_ = BrowserPortDiscovery::create([weak](std::vector<std::uint16_t> ports) {
            auto t = weak.lock();
            // Also once stopped: the tear-down's empty list clears what the last page referred to.
            if (!t || t->detectedPorts_ == ports) return;
            t->detectedPorts_ = std::move(ports);
            t->announce();
        });
        // Discovery and port requests are attached before the pending load is started at the end,
        // so they are in place for the first page.
        tab->discovery_->install(*view);
        tab->portRequests_ = BrowserPortRequests::create();
        tab->portRequests_->attach(*view, [weak](const BrowserPortRequests::Ticket& ticket) {
            if (auto t = weak.lock()) t->handlePortRequest(ticket.id, ticket.source, ticket.target, ticket.method, ticket.path);
        });
        // The raw view pointer is used only after it has been found equal to the tab's current
        // view. Once stop has reset view_, the comparison fails and the pointer is not followed.
        view->onDialog = [weak, view](platform::webview::PageDialog dialog) {
            auto t = weak.lock();
            if (!t || t->view_.get() != view) return;
            t->siteDialogs_.show(std::move(dialog), view->url());
        };
        view->onFileChoice = [weak, view](platform::webview::FileChoice choice) {
            auto t = weak.lock();
            if (!t || t->view_.get() != view) return;
            t->siteDialogs_.showFileChooser(std::move(choice));
        };
        // Without preferences the view's user agent is left alone. The subscription lives in
        // userAgentObserver_ until stop clears it.
        if (const auto& preferences = tab->environment_.preferences)
            tab->userAgentObserver_ = preferences->follow([weak, view](BrowserUserAgent agent) {
                auto t = weak.lock();
                if (t && t->view_.get() == view) view->setUserAgent(customUserAgent(agent));
            });
        tab->observeView();
        tab->announce();
        // The request is taken out before it is replayed, so it cannot run twice. loadRequest now
        // finds view_ set and goes on to navigate.
        if (auto pending = std::exchange(tab->pendingRequest_, std::nullopt))
            tab->loadRequest(pending->first, pending->second);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    auto tab = weak.lock();
    // After a stop the failure is dropped, since stop has already set the tab's final error state.
    if (!tab || tab->stopped_) co_return;
    // The task is ending by itself: its handle goes on a later turn so that dropping it cancels nothing.
    auto done = std::make_shared<ScopedTask>(std::move(tab->startup_));
    MainLoop::post([done] {});
    // pendingRequest_ is left in place on failure and startup_ has just been emptied, so a later
    // start() tries the same request again.
    tab->loading_ = false;
    tab->setPageError(holds<CancellationError>(failure) ? localized("browser.url.cancelled")
                                                        : errorMessage(failure, tab->url_.value_or("")));
}

// Copies what it needs while the tab is locked and compiles without holding it, so the tab can go
// away in the meantime. The result is handed back and not installed; swapping lists in the view is
// up to the caller.
Task<std::shared_ptr<platform::webview::ContentRuleList>> RemoteBrowserWebTab::compile(
    std::weak_ptr<RemoteBrowserWebTab> weak, std::optional<BrowserLoopbackOrigin> origin,
    std::vector<std::uint16_t> ports) {
    std::string identifier, json;
    std::function<Task<std::shared_ptr<ContentRuleList>>(std::string, std::string)> compiler;
    std::function<void(std::string)> remover;
    {
        auto tab = weak.lock();
        if (!tab) throw CancellationError();
        // The identifier of the local list in use is passed along, so the new list's name can be
        // chosen with regard to the one the view still holds.
        identifier = origin ? ContentRules::localIdentifier(
                                  tab->ruleID_, tab->localRules_ ? std::optional(tab->localRules_->identifier()) : std::nullopt)
                            : ContentRules::defaultIdentifier(tab->ruleID_);
        json = ContentRules::ruleListJSON(origin, ports);
        compiler = tab->environment_.compileRules;
        remover = tab->environment_.removeRules;
    }
    auto compiling = compiler(identifier, json);
    auto list = co_await std::move(compiling);
    auto tab = weak.lock();
    // stop has already removed the tab's rules by now, so a list finished later has to be taken
    // out of the store here or it would stay behind.
    if (!tab || tab->stopped_) {
        if (remover) remover(identifier);
        throw CancellationError();
    }
    // Turning an empty result into an error means that callers never have to handle a null list.
    if (!list) throw URLError(URLErrorCode::cannotDecodeContentData);
    co_return std::move(list);
}

// The tab owns the view and the view keeps these callbacks, so they capture the tab weakly; a
// shared_ptr would form a cycle and neither would be freed.
void RemoteBrowserWebTab::observeView() {
    std::weak_ptr<RemoteBrowserWebTab> weak = weak_from_this();
    view_->onChange = [weak] {
        if (auto tab = weak.lock()) tab->syncFromView();
    };
    view_->onSecurityChange = [weak] {
        if (auto tab = weak.lock()) tab->announce();
    };
    view_->decideAction = [weak](const BrowsingAction& action, Decision decide) {
        auto tab = weak.lock();
        // The decision is answered even when the tab is gone, so the view's question is not left
        // open.
        if (!tab) return decide(false);
        tab->decideAction(action, std::move(decide));
    };
    view_->decideResponse = [weak](const BrowsingResponse& response, Decision decide) {
        auto tab = weak.lock();
        if (!tab) return decide(false);
        tab->decideResponse(response, std::move(decide));
    };
    view_->onStarted = [weak] {
        if (auto tab = weak.lock()) tab->navigationStarted();
    };
    view_->onCommitted = [weak] {
        if (auto tab = weak.lock()) tab->navigationCommitted();
    };
    view_->onFailed = [weak](const BrowsingFailure& failure) {
        if (auto tab = weak.lock()) tab->navigationFailed(failure);
    };
    view_->onCertificateFailure = [weak](const std::string& address, const std::string& host,
                                         const std::vector<Bytes>& chain) {
        if (auto tab = weak.lock()) tab->certificateFailed(address, host, chain);
    };
    view_->onDownload = [weak] {
        if (auto tab = weak.lock(); tab && !tab->stopped_) tab->setPageError(localized("browser.download.unsupported"), false);
    };
}

void RemoteBrowserWebTab::syncFromView() {
    if (!view_ || stopped_) return;
    const bool viewLoading = view_->isLoading();
    if (view_->hasCurrentItem()) {
        // A provisional or history navigation shows its address only once it committed.
        const auto shown = view_->url();
        if (shown && (!viewLoading || (!uncommitted_ && view_->currentItemURL() == shown))) {
            const auto address = explicitPortURL(*shown);
            const auto title = view_->title();
            // pageDidChange runs only when address or title differ from the stored ones, so the
            // many change signals of one load do not repeat it.
            if (address != url_ || title != title_) {
                url_ = address;
                title_ = title;
                if (pageDidChange) pageDidChange();
            }
        }
    }
    // A navigation task counts as loading even before the view does, because selecting an origin
    // can take time. Progress is 0 meanwhile, as the view's own figure still belongs to the old
    // page. A cancelled task that has not ended yet is not counted.
    const bool navigating = navigationTask_.isRunning() && !navigationTask_.handle().isCancelled();
    loading_ = viewLoading || navigating;
    progress_ = navigating ? 0 : view_->progress();
    canGoBack_ = view_->canGoBack();
    canGoForward_ = view_->canGoForward();
    announce();
}

// --- navigation ----------------------------------------------------------------------------------------

void RemoteBrowserWebTab::navigate(const std::string& address, std::function<void(BrowsingView&)> action) {
    if (!view_ || stopped_) return;
    // The old task is cancelled but may still be unwinding, so its handle goes to the new task,
    // which waits for it to end.
    TaskHandle previous = navigationTask_.handle();
    previous.cancel();
    // Raising the generation makes the older navigation, and a port change still waiting, fail
    // their next check. Their late results then cannot touch the new page.
    const int generation = ++generation_;
    pageError_.reset();
    progress_ = 0;
    loading_ = true;
    announce();
    // The old task was cancelled above; moving its handle out keeps the assignment from cancelling twice.
    auto old = std::make_shared<ScopedTask>(std::move(navigationTask_));
    MainLoop::post([old] {});
    navigationTask_ = spawn(runNavigation(weak_from_this(), previous, generation, address, std::move(action)));
}

// Waits for the previous navigation to end, so that two of them never swap rules and gateway
// holders at the same time. It then selects the address's origin and lets the action loose on the
// view only after that, since the load needs the forward and the rules in place.
Task<void> RemoteBrowserWebTab::runNavigation(std::weak_ptr<RemoteBrowserWebTab> weak, TaskHandle previous,
                                              int generation, std::string address,
                                              std::function<void(BrowsingView&)> action) {
    while (previous.isRunning()) co_await yieldToMainLoop();
    std::exception_ptr failure;
    try {
        std::optional<BrowserLoopbackOrigin> origin;
        {
            auto tab = weak.lock();
            if (!tab) co_return;
            origin = BrowserLoopbackOrigin::fromURL(tab->explicitPortURL(address));
        }
        auto selecting = selectOrigin(weak, origin, generation);
        co_await std::move(selecting);
        co_await checkCancellation();
        auto tab = weak.lock();
        if (!tab || !tab->current(generation)) throw CancellationError();
        // Must be set before the action, because the view can ask decideAction as soon as the load
        // begins, and the flag is what marks that question as the main frame's. navigationStarted
        // clears it.
        tab->ownLoad_ = true;
        action(*tab->view_);
        tab->finishNavigation(generation);
        co_return;
    } catch (...) {
        // The failure is kept for later because co_await, needed below to ask about cancellation,
        // is not permitted inside a catch handler.
        failure = std::current_exception();
    }
    auto tab = weak.lock();
    if (!tab) co_return;
    const bool cancelled = co_await isCancelled();
    // A cancelled or overtaken navigation reports nothing, as the error shown must belong to the
    // newest one.
    if (!tab->stopped_ && !cancelled && generation == tab->generation_ && !holds<CancellationError>(failure)) {
        // When the view has no page yet, the address asked for is kept so that reload() can try it
        // again.
        if (tab->view_ && !tab->view_->hasCurrentItem()) tab->retryURL_ = tab->requestedGETURL_;
        const auto target = hostPortOf(address);
        const auto shown = portFailure(failure, target && target->port > 0 ? std::uint16_t(target->port) : 0);
        std::string message;
        if (target && target->port > 0 && holds<BrowserPortError>(shown)) {
            try {
                std::rethrow_exception(shown);
            } catch (const BrowserPortError& e) {
                message = e.localizedDescription();
            }
        } else {
            message = errorMessage(failure, address);
        }
        tab->setPageError(message);
    }
    // A newer navigation may have stored its own address here, so it is cleared only if this one
    // is still the latest.
    if (generation == tab->generation_) tab->requestedGETURL_.reset();
    tab->finishNavigation(generation);
}

// With an older generation navigationTask_ already belongs to a newer navigation and must not be
// released here.
void RemoteBrowserWebTab::finishNavigation(int generation) {
    if (generation != generation_) return;
    // The task is ending by itself: released on a later turn.
    auto done = std::make_shared<ScopedTask>(std::move(navigationTask_));
    MainLoop::post([done] {});
    loading_ = view_ && view_->isLoading();
    announce();
}

// Makes an origin the selected one in two phases. Forwarding and compiling may wait and fail, and
// until both have succeeded the old origin stays fully in place. The switch at the end then runs
// without waiting. Each attempt uses a new holder, which every failing exit after the forward
// releases.
Task<void> RemoteBrowserWebTab::selectOrigin(std::weak_ptr<RemoteBrowserWebTab> weak,
                                             std::optional<BrowserLoopbackOrigin> origin, int generation) {
    co_await checkCancellation();
    std::shared_ptr<BrowserLocalGateway> gateway;
    const Uuid holder = Uuid::random();
    {
        auto tab = weak.lock();
        if (!tab || !tab->current(generation)) throw CancellationError();
        // An address outside the loopback has no origin and leaves the selected one with its
        // forward and rules as they are. Returning to that origin later therefore needs no new
        // selection.
        if (!origin || origin == tab->selected_ || !tab->view_ || !tab->defaultRules_) co_return;
        gateway = tab->gateway_;
    }
    auto release = [gateway, holder] { gateway->removeTab(holder); };
    auto forwarding = BrowserLocalGateway::forward(gateway, origin, holder);
    // settled turns a thrown failure into a value, so the holder can be released before the
    // failure travels on.
    auto forwarded = co_await settled(std::move(forwarding));
    if (!forwarded) {
        release();
        std::rethrow_exception(forwarded.error);
    }
    if (co_await isCancelled()) {
        release();
        throw CancellationError();
    }
    {
        auto tab = weak.lock();
        if (!tab || !tab->current(generation)) {
            release();
            throw CancellationError();
        }
    }
    auto compiling = compile(weak, origin, {});
    auto compiled = co_await settled(std::move(compiling));
    if (!compiled) {
        release();
        std::rethrow_exception(compiled.error);
    }
    auto tab = weak.lock();
    if (!tab || !tab->current(generation) || (co_await isCancelled())) {
        release();
        throw CancellationError();
    }
    // resetOrigin puts the default list back before taking the old local one out, and the default
    // leaves only after the new list is in. The view thus goes from old, to default, to default
    // and new, to new, with a list in force at each step.
    tab->resetOrigin();
    tab->trustOwnCertificate(*origin);
    tab->view_->addRules(*compiled);
    tab->view_->removeRules(tab->defaultRules_);
    tab->localRules_ = *compiled;
    tab->selected_ = origin;
    // From here the tab owns the holder, and resetOrigin gives it back.
    tab->pagePortHolder_ = holder;
}

// The gateway's listener for a secure origin shows a certificate of its own making: the view accepts it
// for that host before the first load, instead of after a failed one.
void RemoteBrowserWebTab::trustOwnCertificate(const BrowserLoopbackOrigin& origin) {
    if (!origin.secure || !view_) return;
    const auto own = gateway_->certificate(origin);
    if (!own) return;
    auto entry = std::make_pair(origin.host, *own);
    // This list is kept apart from allowedCertificates_. An entry there means a certificate was
    // accepted after a failed load, and a second failure is then refused; recording it there now
    // would use up that one retry.
    if (std::find(trustedBeforehand_.begin(), trustedBeforehand_.end(), entry) != trustedBeforehand_.end()) return;
    view_->allowCertificate(*own, origin.host);
    trustedBeforehand_.push_back(std::move(entry));
}

// Undoes everything tied to the selected origin: rules, its own forward, the extra ports with
// their script and their forwards. It must run while view_ is still set, or the rule swap and the
// message to the page are skipped.
void RemoteBrowserWebTab::resetOrigin() {
    if (localRules_ && defaultRules_ && view_) {
        view_->addRules(defaultRules_);
        view_->removeRules(localRules_);
    }
    localRules_.reset();
    selected_.reset();
    if (pagePortHolder_) gateway_->removeTab(*std::exchange(pagePortHolder_, std::nullopt));
    additionalPorts_.clear();
    if (portRequests_ && view_ && portRequests_->hasScript()) {
        // The page still shown forgets the ports it was given.
        view_->evaluate("window." + portRequests_->name() + "?.([])", "", [](std::optional<std::string>, std::string) {});
    }
    if (portRequests_) portRequests_->removeScript();
    for (const auto& [port, holder] : portHolders_) gateway_->removeTab(holder);
    portHolders_.clear();
}

// The target is read from the history before moving, so navigate can select its origin first.
// Clearing requestedGETURL_ leaves the current page's address on display meanwhile.
void RemoteBrowserWebTab::go(bool forward) {
    if (!view_ || stopped_) return;
    const auto target = view_->historyURL(forward);
    if (!target) return;
    requestedGETURL_.reset();
    navigate(withDefaultPort(*target), [forward](BrowsingView& view) { view.go(forward); });
}

// Reloads the page the view holds, if any. Otherwise it loads the address kept for a retry, or
// else the last known one, which also covers a restored tab whose view does not exist yet.
void RemoteBrowserWebTab::reload() {
    if (stopped_) return;
    if (view_ && view_->hasCurrentItem()) {
        if (const auto current = view_->currentItemURL()) {
            requestedGETURL_.reset();
            navigate(withDefaultPort(*current), [](BrowsingView& view) { view.reload(); });
            return;
        }
    }
    if (const auto again = retryURL_ ? retryURL_ : url_) load(*again);
}

void RemoteBrowserWebTab::stopLoading() {
    if (stopped_ || !(loading_ || (view_ && view_->isLoading()))) return;
    // Has to come before requestedGETURL_ is cleared below. With no page in the view, the stopped
    // address is kept so that it stays on display and reload() can use it.
    if (view_ && !view_->hasCurrentItem()) retryURL_ = requestedGETURL_;
    pendingRequest_.reset();
    requestedGETURL_.reset();
    navigationTask_.cancel();
    if (view_) view_->stopLoading();
    loading_ = false;
    announce();
}

bool RemoteBrowserWebTab::isSecurePage() const {
    if (!view_) return false;
    const auto kept = displayedAddress();
    if (!kept || kept != url_) return false;
    if (!view_->isLoading()) {
        const auto shown = view_->url();
        if (!shown || explicitPortURL(*shown) != *kept) return false;
    }
    return view_->serverCertificate().has_value() && view_->hasOnlySecureContent();
}

// --- the view's questions --------------------------------------------------------------------------------

void RemoteBrowserWebTab::decideAction(const BrowsingAction& action, Decision decide) {
    if (stopped_ || !allowed() || action.url.empty()) return decide(false);
    // A load the tab asked for is the main frame's, and a new window has no frame yet; the engine does not
    // say which frame the page's other navigations are for, so they may be a subframe's.
    const bool topLevel = ownLoad_ || action.newWindow;
    const auto scheme = schemeOf(action.url);
    // These schemes pass only for navigations the page made itself. For the tab's own load or a
    // new window they go on to the web address test.
    if (!topLevel && (scheme == "about" || scheme == "blob" || scheme == "data")) return decide(true);
    if (!BrowserAddress::isWebURL(action.url)) return decide(false);

    // A refusal that the main frame would show as the port hint. For a navigation of either frame, the
    // content rules refuse it as well, before anything is sent: they pass no loopback origin but the
    // selected one, and for a subframe of its page also the allowed extra ports. Only the main frame
    // reports their refusal, which shows the hint; a subframe's stays silent.
    const std::string hint = localized("browser.localhost.port.hint");
    // For example, a page on localhost:3000 navigates to localhost:9000, which is not allowed.
    // topLevel is false and the message is the hint, so the answer is true and the content rules
    // block the load. In the main frame that comes back as a blocked failure, and navigationFailed
    // shows the hint.
    const auto refuse = [&](const std::string& message) {
        if (topLevel) setPageError(message);
        decide(!topLevel && message == hint);
    };
    std::string judged = action.url;
    if (!topLevel && contains(additionalPorts_, scheme == "https" ? 443 : 80)) judged = withDefaultPort(action.url);
    std::optional<BrowserLoopbackOrigin> origin;
    try {
        origin = BrowserLoopbackOrigin::fromURL(explicitPortURL(judged));
    } catch (...) {
        return refuse(errorMessage(std::current_exception(), action.url));
    }
    if (origin && origin != selected_) {
        const auto page = pageOrigin();
        // With the page on localhost:3000 and 5173 allowed, a frame may go to localhost:5173 under
        // the same scheme. The tab's own loads get no such exception, as they have already made
        // their origin the selected one.
        const bool extraPort = !topLevel && page && page->host == origin->host && page->secure == origin->secure &&
                               contains(additionalPorts_, origin->port);
        if (!extraPort) return refuse(hint);
    }
    // The view never opens a window itself. A clicked link is handed to openLinkInNewTab if that
    // is set, with its port written out; other window requests end here.
    if (action.newWindow) {
        if (action.type == NavigationType::linkClicked && openLinkInNewTab) openLinkInNewTab(explicitPortURL(action.url));
        return decide(false);
    }
    // Marked already at the decision, so that syncFromView keeps showing the old page's address
    // until the history step commits.
    if (action.type == NavigationType::backForward) uncommitted_ = true;
    decide(true);
}

void RemoteBrowserWebTab::decideResponse(const BrowsingResponse& response, Decision decide) {
    if (stopped_) return decide(false);
    if (!response.canShow) {
        // A frame's content that cannot be shown is refused silently; only the main frame's
        // becomes a page error.
        if (response.mainFrame) setPageError(localized("browser.download.unsupported"), false);
        return decide(false);
    }
    if (response.mainFrame) {
        // The main frame's page must be on the selected origin or leave the loopback altogether.
        std::optional<BrowserLoopbackOrigin> origin;
        // The response's address is judged afresh, because a redirect can have led away from the
        // one first asked for.
        try {
            origin = BrowserLoopbackOrigin::fromURL(explicitPortURL(response.url));
        } catch (...) {
            setPageError(errorMessage(std::current_exception(), response.url));
            return decide(false);
        }
        if (origin && origin != selected_) {
            setPageError(localized("browser.localhost.port.hint"));
            return decide(false);
        }
        if (!allowed()) return decide(false);
        // 204 and 205 bring no document, so the load breaks off without being a download. Leaving
        // the flag false lets navigationFailed pass over that interruption without an error.
        responseAccepted_ = response.status != 204 && response.status != 205;
    }
    decide(true);
}

void RemoteBrowserWebTab::certificateFailed(const std::string& address, const std::string& host,
                                            const std::vector<Bytes>& chain) {
    if (stopped_) return;
    // A late report of a load the tab has left behind.
    if (requestedGETURL_ && !sameServer(*requestedGETURL_, address)) return;
    if (!allowed() || chain.empty()) return refuseCertificate(host, chain);
    // Starts as true so that a host the check throws on takes the loopback branch, where nothing
    // but the gateway's own certificate is accepted.
    bool loopback = true;
    try {
        loopback = BrowserLoopbackOrigin::isLoopbackHost(host);
    } catch (...) {}
    if (!loopback) {
        spawn(trustAuthority(weak_from_this(), address, host, chain));
        return;
    }
    const auto target = hostPortOf(address);
    const int port = target ? (target->port > 0 ? target->port : 443) : -1;
    if (!selected_ || !selected_->secure || !(port == selected_->port || contains(additionalPorts_, port)) ||
        withoutBrackets(host) != selected_->host)
        return refuseCertificate(host, chain);
    const auto own = gateway_->certificate(BrowserLoopbackOrigin{selected_->host, std::uint16_t(port), true});
    // The leaf must be byte for byte the certificate the gateway holds for this host and port; a
    // similar name is not enough.
    if (!own || chain.front() != *own) return refuseCertificate(host, chain);
    acceptCertificate(*own, host, address, chain);
}

// Lets the gateway's authorities judge a certificate the view refused for a host outside the
// loopback. The chain must not be empty, which certificateFailed checks before spawning this,
// because its first element is taken as the leaf below.
Task<void> RemoteBrowserWebTab::trustAuthority(std::weak_ptr<RemoteBrowserWebTab> weak, std::string address,
                                               std::string host, std::vector<Bytes> chain) {
    std::shared_ptr<BrowserAuthorities> authorities;
    std::shared_ptr<Clock> clock;
    {
        auto tab = weak.lock();
        if (!tab) co_return;
        authorities = tab->gateway_->authorities();
        clock = tab->environment_.clock;
        if (!authorities) {
            tab->refuseCertificate(host, chain);
            co_return;
        }
    }
    BrowserAuthorities::ServerTrust trust{chain, clock->now()};
    auto evaluating = BrowserAuthorities::evaluate(authorities, trust, host);
    auto evaluated = co_await settled(std::move(evaluating));
    auto tab = weak.lock();
    if (!tab || tab->stopped_ || !tab->allowed()) co_return;
    // A failed evaluation and a negative answer are treated alike: both refuse the certificate.
    if (!evaluated || !*evaluated) {
        tab->refuseCertificate(host, chain);
        co_return;
    }
    tab->acceptCertificate(chain.front(), host, address, chain);
}

void RemoteBrowserWebTab::acceptCertificate(const Bytes& leaf, const std::string& host, const std::string& address,
                                            const std::vector<Bytes>& chain) {
    // Remembering host and leaf limits this to one new load per certificate. Without it, a leaf
    // the view keeps refusing would be accepted and reloaded without end.
    const auto entry = std::make_pair(host, leaf);
    // Accepted once already and refused again: the engine will not take it; show why.
    if (std::find(allowedCertificates_.begin(), allowedCertificates_.end(), entry) != allowedCertificates_.end())
        return refuseCertificate(host, chain);
    allowedCertificates_.push_back(entry);
    view_->allowCertificate(leaf, host);
    navigate(address, [address](BrowsingView& view) { view.load(address); });
}

void RemoteBrowserWebTab::refuseCertificate(const std::string& host, const std::vector<Bytes>& chain) {
    if (stopped_) return;
    uncommitted_ = false;
    loading_ = false;
    setPageError(localized("browser.certificate.untrusted"), true, BrowserCertificate::describe(host, chain));
}

void RemoteBrowserWebTab::navigationStarted() {
    if (stopped_) return;
    uncommitted_ = true;
    responseAccepted_ = false;
    // A navigation the page began itself makes the remembered address obsolete. While a navigation
    // task is running, that address belongs to the tab's coming load and is kept.
    if (!ownLoad_ && !navigationTask_.isRunning()) requestedGETURL_.reset();
    // The flag covers a single load; later navigations by the page must not be taken for the tab's
    // own.
    ownLoad_ = false;
    pageError_.reset();
    announce();
}

// The new page is now the real one, so the error and the retry address go. uncommitted_ has to be
// false before syncFromView, which would otherwise hold back the new address while the view is
// still loading.
void RemoteBrowserWebTab::navigationCommitted() {
    if (stopped_) return;
    uncommitted_ = false;
    responseAccepted_ = false;
    pageError_.reset();
    if (!navigationTask_.isRunning()) requestedGETURL_.reset();
    retryURL_.reset();
    if (discovery_ && view_) discovery_->detectedPorts(*view_);
    syncFromView();
}

void RemoteBrowserWebTab::navigationFailed(const BrowsingFailure& failure) {
    if (stopped_) return;
    uncommitted_ = false;
    // Read and cleared at once, so the answer to this load's response cannot colour a later
    // failure.
    const bool accepted = std::exchange(responseAccepted_, false);
    // Copied before it is cleared, because the retry address further down still needs it.
    const auto requested = requestedGETURL_;
    if (!navigationTask_.isRunning()) requestedGETURL_.reset();
    if (failure.kind == BrowsingFailure::Kind::cancelled) return syncFromView();
    // An interruption after an accepted response, such as a 200, is reported as an unsupported
    // download; after a 204 it stays silent.
    if (failure.kind == BrowsingFailure::Kind::interrupted) {
        if (accepted) setPageError(localized("browser.download.unsupported"), false);
        return syncFromView();
    }
    // The content rules refuse only loopback origins the tab may not show in its main frame.
    if (failure.kind == BrowsingFailure::Kind::blocked) {
        setPageError(localized("browser.localhost.port.hint"));
        return syncFromView();
    }
    if (view_ && !view_->hasCurrentItem()) retryURL_ = requested;
    setPageError(failure.message);
    syncFromView();
}

// --- tear-down -------------------------------------------------------------------------------------------

void RemoteBrowserWebTab::stop(std::exception_ptr error) {
    if (stopped_) return;
    siteDialogs_.setAvailable(false);
    // Set before the rest of the tear-down, so callbacks and coroutines it sets off find the tab
    // stopped and return early.
    stopped_ = true;
    if (error) {
        std::string message;
        try {
            std::rethrow_exception(error);
        } catch (const KeyedError& e) {
            message = e.localizedDescription();
        } catch (...) {
            message = errorMessage(error, url_.value_or(""));
        }
        // Assigned directly instead of through setPageError, so observers are told once, at the
        // end, when the whole tab is torn down.
        pageError_ = BrowserPageError{Uuid::random(), message, std::nullopt, true};
    } else {
        pageError_.reset();
    }
    openLinkInNewTab = nullptr;
    startup_.cancel();
    pendingRequest_.reset();
    requestedGETURL_.reset();
    retryURL_.reset();
    loading_ = false;
    // Cancellation takes effect only when a coroutine next checks for it; the raised generation
    // also rejects one that goes on until then.
    ++generation_;
    navigationTask_.cancel();
    // This and the detach calls below work on the view, so they come before it is reset.
    resetOrigin();
    userAgentObserver_ = Subscription();
    if (discovery_) discovery_->detach();
    if (portRequests_) portRequests_->detach();
    if (view_) {
        view_->stopLoading();
        // The callbacks are taken off before the empty page is loaded, so that load causes no
        // decisions and no changes to the tab.
        view_->decideAction = nullptr;
        view_->decideResponse = nullptr;
        view_->onStarted = nullptr;
        view_->onCommitted = nullptr;
        view_->onFailed = nullptr;
        view_->onCertificateFailure = nullptr;
        view_->onChange = nullptr;
        view_->onSecurityChange = nullptr;
        view_->onDownload = nullptr;
        view_->onDialog = nullptr;
        view_->onFileChoice = nullptr;
        view_->loadEmpty();
        view_.reset();
    }
    if (environment_.removeRules) {
        // Removes the names a tab's lists can have, whether or not each was compiled. The view is
        // gone by now, so none of them is still in use there.
        for (const char* suffix : {"-default", "-local", "-local-extra"}) environment_.removeRules(ruleID_ + suffix);
    }
    announce();
}

// Each tab made by the factory shares the session and gets a copy of the environment, while the
// gateway is supplied per call.
RemoteBrowserTabs::TabFactory webTabs(std::shared_ptr<BrowserTunnelSession> session,
                                      RemoteBrowserWebTab::Environment environment) {
    return [session, environment](std::optional<BrowserTabSession::Page> page,
                                  const std::shared_ptr<BrowserLocalGateway>& gateway) -> std::shared_ptr<RemoteBrowserTab> {
        return RemoteBrowserWebTab::create(session, gateway, std::move(page), environment);
    };
}

}  // namespace vexa::browser
