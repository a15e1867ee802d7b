#pragma once
// A web view that browses web sites: it loads addresses through the network session of the website
// data store it was made with, asks before every navigation and every response (each answered once,
// now or later), reports certificate failures with the server's chain, and refuses downloads. The
// page gets no WebGL, web audio, media capture, encrypted media, developer tools, file-URL access,
// script-opened windows or data-URL top navigation. The WebKitGTK implementation is in
// webkit_browsing_view.h; tests steer a fake.
//
// The engine does not say which frame a navigation action is for: `BrowsingAction` carries no frame,
// only whether a new window was asked for (its target frame's name is none even for a link aimed at a
// named frame). The response says whether it is the main frame's page, and only the main frame's loads
// report their failures, among them a load the content rules refused.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "platform/webview/content_rule_store.h"
#include "platform/webview/web_view.h"
#include "platform/webview/website_data_store.h"

namespace vexa::platform::webview {

struct BrowsingAction {
    std::string url;
    std::string method = "GET";
    NavigationType type = NavigationType::other;
    // The page asked for a new window (a link with a target, window.open).
    bool newWindow = false;
};

struct BrowsingResponse {
    std::string url;
    bool mainFrame = true;
    // The view can show the content (not a download).
    bool canShow = true;
    int status = 200;
};

struct BrowsingFailure {
    // cancelled: a newer load or a stop replaced it; interrupted: a policy decision cut it off; blocked:
    // the content rules refused it before it was sent.
    enum class Kind { cancelled, interrupted, blocked, other };
    Kind kind = Kind::other;
    std::string message;
};

// A page's alert, confirm or prompt. `answer` is called once: a text when accepted (ignored for an
// alert, true for a confirm), none when cancelled; dropped unanswered, it counts as cancelled.
struct PageDialog {
    enum class Kind { alert, confirm, prompt };
    Kind kind = Kind::alert;
    std::string message;
    std::string defaultText;
    std::function<void(std::optional<std::string>)> answer;
};

// A page's file upload field asking for files. `answer` is called once with the chosen paths, none
// (or dropped unanswered) when nothing was chosen. The engine gives no directory flag.
struct FileChoice {
    bool multiple = false;
    std::function<void(std::optional<std::vector<std::string>>)> answer;
};

// A script the view injects into every top-frame document at its start.
class PageScript {
public:
    virtual ~PageScript() = default;
};

// allow (true) or cancel (false), called once.
using Decision = std::function<void(bool allow)>;

struct BrowsingConfiguration {
    std::shared_ptr<WebsiteDataStore> store;
    // Installed before the first load.
    std::shared_ptr<ContentRuleList> rules;
};

class BrowsingView {
public:
    virtual ~BrowsingView() = default;

    virtual void load(const std::string& url) = 0;
    // An empty page without a base address.
    virtual void loadEmpty() = 0;
    virtual void reload() = 0;
    virtual void stopLoading() = 0;
    // The address of the history entry behind or ahead of the current one.
    virtual std::optional<std::string> historyURL(bool forward) const = 0;
    virtual void go(bool forward) = 0;
    virtual bool hasCurrentItem() const = 0;
    virtual std::optional<std::string> currentItemURL() const = 0;

    virtual std::optional<std::string> url() const = 0;
    virtual std::optional<std::string> title() const = 0;
    virtual bool isLoading() const = 0;
    virtual double progress() const = 0;
    virtual bool canGoBack() const = 0;
    virtual bool canGoForward() const = 0;
    // The leaf certificate (DER) of the page's secure connection; none for a plain page.
    virtual std::optional<Bytes> serverCertificate() const = 0;
    // No plain content was loaded into the page since it committed.
    virtual bool hasOnlySecureContent() const = 0;

    virtual void addRules(const std::shared_ptr<ContentRuleList>& rules) = 0;
    virtual void removeRules(const std::shared_ptr<ContentRuleList>& rules) = 0;
    // None: the engine's own.
    virtual void setUserAgent(const std::optional<std::string>& agent) = 0;
    // Accepts that certificate for the host in the view's network session from now on.
    virtual void allowCertificate(const Bytes& der, const std::string& host) = 0;

    // Page scripts, top frame only, at document start; an empty world is the page's own. Removing one
    // keeps the others in their order.
    virtual std::shared_ptr<PageScript> addScript(const std::string& /*source*/, const std::string& /*world*/) {
        return nullptr;
    }
    virtual void removeScript(const std::shared_ptr<PageScript>& /*script*/) {}
    // Messages posted to `window.webkit.messageHandlers.<name>` in that world, as JSON text ("null"
    // for no value). The engine says neither frame nor origin of a message.
    virtual void addMessageHandler(const std::string& /*name*/, const std::string& /*world*/,
                                   std::function<void(const std::string& json)> /*receive*/) {}
    // Runs the source in the top frame; `done` gets the result as JSON text, or none and the failure's text.
    virtual void evaluate(const std::string& /*source*/, const std::string& /*world*/,
                          std::function<void(std::optional<std::string> json, std::string error)> done) {
        done(std::nullopt, "unsupported");
    }

    // Events, on the main thread.
    // Unset: every page dialog is cancelled at once, every file chooser gets nothing.
    std::function<void(PageDialog)> onDialog;
    std::function<void(FileChoice)> onFileChoice;
    std::function<void(const BrowsingAction&, Decision)> decideAction;
    std::function<void(const BrowsingResponse&, Decision)> decideResponse;
    std::function<void()> onStarted;
    std::function<void()> onCommitted;
    std::function<void(const BrowsingFailure&)> onFailed;
    // A secure page whose server certificate the session does not accept: the address, its host and
    // the server's chain (leaf first). The load ends without another failure.
    std::function<void(const std::string& url, const std::string& host, const std::vector<Bytes>& chain)>
        onCertificateFailure;
    // A download began; it was cancelled.
    std::function<void()> onDownload;
    // The address, title, loading state, progress or history changed.
    std::function<void()> onChange;
    // The certificate or the secure-content state changed.
    std::function<void()> onSecurityChange;
};

using BrowsingViewFactory = std::function<std::unique_ptr<BrowsingView>(const BrowsingConfiguration&)>;

// The platform's browsing view (WebKitGTK).
BrowsingViewFactory defaultBrowsingViewFactory();

}  // namespace vexa::platform::webview
