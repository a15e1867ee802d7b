#pragma once
// One tab of a remote-browser window with its browsing view: the view's website data store is the
// gateway's, so every request leaves through the gateway's authenticated proxy or its loopback
// listeners, and a content rule list blocks every loopback address but the origin the tab selected.
//
// Every load runs as a navigation task that first makes the gateway serve the address's loopback
// origin and only then loads; a newer navigation cancels the older one and waits for it, and every
// continuation gives up when its generation is no longer current, the tab stopped or browsing was
// withdrawn. Main thread only; callbacks and tasks hold the tab weakly.
//
// The engine does not say which frame a page's own navigation action is for, so the action decision
// applies what holds in any frame (web addresses only; about, blob and data pass; another loopback
// origin is left to the content rules, which pass only an allowed extra port of the page's host to a
// subframe), and the main-frame rules run for the loads the tab makes itself, for new windows, at the
// main frame's response, and when the content rules refused a main-frame load (the port hint).
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "browser/authorities.h"
#include "browser/local_gateway.h"
#include "browser/loopback_origin.h"
#include "browser/port_discovery.h"
#include "browser/port_requests.h"
#include "browser/preferences.h"
#include "browser/site_dialogs.h"
#include "browser/tab_list.h"
#include "browser/tab_store.h"
#include "browser/tunnel_session.h"
#include "platform/webview/browsing_view.h"
#include "platform/webview/content_rule_store.h"

namespace vexa::browser {

struct BrowserPageError {
    Uuid id = Uuid::random();
    std::string message;
    std::optional<BrowserCertificate> certificate;
    bool keepsTypedAddress = true;
};

class RemoteBrowserWebTab : public RemoteBrowserTab, public std::enable_shared_from_this<RemoteBrowserWebTab> {
public:
    using BrowsingView = platform::webview::BrowsingView;
    using ContentRuleList = platform::webview::ContentRuleList;

    // What a tab is made with: how its views and rule lists come to be.
    struct Environment {
        platform::webview::BrowsingViewFactory views;
        std::function<Task<std::shared_ptr<ContentRuleList>>(std::string identifier, std::string json)> compileRules;
        std::function<void(std::string identifier)> removeRules;
        std::shared_ptr<Clock> clock = Clock::system();
        // The user agent the views follow; none: each view announces its own.
        std::shared_ptr<BrowserPreferences> preferences;

        // WebKit's views and the rule store given, following `preferences`.
        static Environment standard(std::shared_ptr<BrowserPreferences> preferences,
                                    std::shared_ptr<platform::webview::DeferredContentRuleStore> rules);
    };

    static constexpr const char* ruleIDPrefix = "VEXA-browser-";

    static std::shared_ptr<RemoteBrowserWebTab> create(std::shared_ptr<BrowserTunnelSession> session,
                                                       std::shared_ptr<BrowserLocalGateway> gateway,
                                                       std::optional<BrowserTabSession::Page> page,
                                                       Environment environment);
    ~RemoteBrowserWebTab() override;

    // What the tab list asks.
    std::optional<std::string> url() const override { return url_; }
    std::optional<std::string> title() const override { return title_; }
    std::optional<std::string> displayedAddress() const override;
    bool isPinned() const override { return pinned_; }
    void setPinned(bool pinned) override { pinned_ = pinned; }
    bool isBlank() const override;
    void start() override;
    void stop(std::exception_ptr error) override;
    // An address that is not a web address becomes the page error "browser.url.invalid".
    void load(const std::string& address) override;
    void loadRequest(const std::string& address) override { loadRequest(address, "GET"); }
    void loadRequest(const std::string& address, const std::string& method);
    void setDialogsAvailable(bool available) override { siteDialogs_.setAvailable(available); }
    BrowserSiteDialogs& siteDialogs() { return siteDialogs_; }

    // Returns once the tab has its view or cannot get one.
    static Task<void> started(std::weak_ptr<RemoteBrowserWebTab> weak);

    void go(bool forward);
    void reload();
    // Lets the page of `origin` reach one more port of its host, or takes it away again (reloading the
    // page). CancellationError when the page is elsewhere, the port is 0 or the origin's own, another
    // change runs, or the tab moved on meanwhile; a port taken on this computer names itself.
    static Task<void> setPortAllowed(std::weak_ptr<RemoteBrowserWebTab> weak, std::uint16_t port, bool allowed,
                                     BrowserLoopbackOrigin origin);
    bool updatingPorts() const { return updatingPorts_; }
    // A page's request for a one-time ticket to an allowed port of its host; dropped unless it fits.
    void handlePortRequest(const Uuid& ticket, const BrowserLoopbackOrigin& source, const BrowserLoopbackOrigin& target,
                           std::string method, std::string path);
    // The selected origin while the page is on it.
    std::optional<BrowserLoopbackOrigin> pageOrigin() const;
    void stopLoading();
    // The page came over a verified secure connection with nothing plain in it.
    bool isSecurePage() const;

    // Published state; `changed` fires for every change of the page, its state or its security.
    Signal<> changed;
    bool loading() const { return loading_; }
    double progress() const { return progress_; }
    bool canGoBack() const { return canGoBack_; }
    bool canGoForward() const { return canGoForward_; }
    const std::optional<std::string>& retryURL() const { return retryURL_; }
    const std::optional<BrowserPageError>& pageError() const { return pageError_; }
    const std::optional<BrowserLoopbackOrigin>& selected() const { return selected_; }
    const std::vector<std::uint16_t>& additionalPorts() const { return additionalPorts_; }
    // The loopback ports the page refers to, as the page's scripts saw them.
    const std::vector<std::uint16_t>& detectedPorts() const { return detectedPorts_; }
    // The detected ports not yet allowed, in their order.
    std::vector<std::uint16_t> suggestedPorts() const { return suggestedPorts(detectedPorts_, additionalPorts_); }
    static std::vector<std::uint16_t> suggestedPorts(const std::vector<std::uint16_t>& detected,
                                                     const std::vector<std::uint16_t>& additional);
    const std::string& ruleID() const { return ruleID_; }
    BrowsingView* view() const { return view_.get(); }
    bool stopped() const { return stopped_; }
    int generation() const { return generation_; }

    // The address with its default port written out when it is on the selected origin.
    std::string explicitPortURL(const std::string& address) const;
    // The text of a failed navigation to `address`.
    static std::string errorMessage(std::exception_ptr failure, const std::string& address);

private:
    RemoteBrowserWebTab(std::shared_ptr<BrowserTunnelSession> session, std::shared_ptr<BrowserLocalGateway> gateway,
                        Environment environment);

    bool allowed() const { return session_->allowed.get(); }
    bool current(int generation) const { return !stopped_ && allowed() && generation == generation_; }
    void setPageError(std::string message, bool keepsTypedAddress = true,
                      std::optional<BrowserCertificate> certificate = std::nullopt);
    void announce();

    static Task<void> prepareView(std::weak_ptr<RemoteBrowserWebTab> weak);
    static Task<std::shared_ptr<ContentRuleList>> compile(std::weak_ptr<RemoteBrowserWebTab> weak,
                                                          std::optional<BrowserLoopbackOrigin> origin,
                                                          std::vector<std::uint16_t> ports);
    void observeView();
    void syncFromView();
    void navigate(const std::string& address, std::function<void(BrowsingView&)> action);
    static Task<void> runNavigation(std::weak_ptr<RemoteBrowserWebTab> weak, TaskHandle previous, int generation,
                                    std::string address, std::function<void(BrowsingView&)> action);
    void finishNavigation(int generation);
    static Task<void> selectOrigin(std::weak_ptr<RemoteBrowserWebTab> weak, std::optional<BrowserLoopbackOrigin> origin,
                                   int generation);
    void resetOrigin();
    void trustOwnCertificate(const BrowserLoopbackOrigin& origin);

    void decideAction(const platform::webview::BrowsingAction& action, platform::webview::Decision decide);
    void decideResponse(const platform::webview::BrowsingResponse& response, platform::webview::Decision decide);
    void certificateFailed(const std::string& address, const std::string& host, const std::vector<Bytes>& chain);
    static Task<void> trustAuthority(std::weak_ptr<RemoteBrowserWebTab> weak, std::string address, std::string host,
                                     std::vector<Bytes> chain);
    void acceptCertificate(const Bytes& leaf, const std::string& host, const std::string& address,
                           const std::vector<Bytes>& chain);
    void refuseCertificate(const std::string& host, const std::vector<Bytes>& chain);
    void navigationStarted();
    void navigationCommitted();
    void navigationFailed(const platform::webview::BrowsingFailure& failure);

    std::shared_ptr<BrowserTunnelSession> session_;
    std::shared_ptr<BrowserLocalGateway> gateway_;
    Environment environment_;
    std::string ruleID_;

    bool pinned_ = false;
    std::unique_ptr<BrowsingView> view_;
    std::optional<std::string> url_;
    std::optional<std::string> retryURL_;
    std::optional<std::string> title_;
    bool loading_ = false;
    double progress_ = 0;
    bool canGoBack_ = false;
    bool canGoForward_ = false;
    std::optional<BrowserPageError> pageError_;
    bool uncommitted_ = false;
    bool responseAccepted_ = false;
    // The next load the view starts is the one the tab asked for.
    bool ownLoad_ = false;
    // Certificates allowed for a host by this tab; one failing again after that is refused.
    std::vector<std::pair<std::string, Bytes>> allowedCertificates_;
    // The gateway's own certificates, accepted before the first load of their origin.
    std::vector<std::pair<std::string, Bytes>> trustedBeforehand_;

    ScopedTask startup_;
    std::optional<std::pair<std::string, std::string>> pendingRequest_;  // address, method
    std::optional<std::string> requestedGETURL_;
    std::shared_ptr<ContentRuleList> defaultRules_;
    std::shared_ptr<ContentRuleList> localRules_;
    std::optional<BrowserLoopbackOrigin> selected_;
    std::optional<Uuid> pagePortHolder_;
    std::vector<std::uint16_t> additionalPorts_;
    std::vector<std::uint16_t> detectedPorts_;
    std::shared_ptr<BrowserPortDiscovery> discovery_;
    std::shared_ptr<BrowserPortRequests> portRequests_;
    BrowserSiteDialogs siteDialogs_;
    std::map<std::uint16_t, Uuid> portHolders_;
    bool updatingPorts_ = false;
    ScopedTask navigationTask_;
    int generation_ = 0;
    bool stopped_ = false;
    Subscription userAgentObserver_;
};

// The list's tab factory for tabs of this kind.
RemoteBrowserTabs::TabFactory webTabs(std::shared_ptr<BrowserTunnelSession> session,
                                      RemoteBrowserWebTab::Environment environment);

}  // namespace vexa::browser
