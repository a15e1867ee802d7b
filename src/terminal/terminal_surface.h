#pragma once
// Hosts the terminal page for one display: creates and loads the web view, answers the page's
// messages, feeds it the display's queued updates one at a time, and keeps the page's settings
// (role, appearance, inline images, links, visibility, input and replies, focus) in step.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/task.h"
#include "platform/webview/web_view.h"
#include "terminal/terminal_appearance.h"
#include "terminal/terminal_display.h"

namespace vexa::terminal {

struct TerminalFileLinks {
    std::vector<std::string> roots;
    std::optional<std::string> home;
    std::function<void(const std::string&)> open;
};

// The connection through which a viewer page's dropped images reach the peer; installed by the viewer's
// views, held weakly by the surface.
class TerminalImagePasteSession {
public:
    virtual ~TerminalImagePasteSession() = default;
    // An image may go to the peer from this display now.
    virtual bool canPasteImage(TerminalDisplay& display) = 0;
    // Starts the upload of a dropped image file; false when it cannot go.
    virtual bool uploadImageFile(const std::shared_ptr<TerminalDisplay>& display,
                                 const std::filesystem::path& file) = 0;
};

// The coordinator of one hosted terminal view; the surface holds it weakly.
struct TerminalLinkHandler {
    std::function<void(const std::string& url)> openURL;
    std::optional<TerminalFileLinks> fileLinks;
};

// An HTTP or HTTPS address with a host and without user or password.
bool isWebURL(const std::string& address);

// Output as the page takes it: text and bytes in turn, text first (possibly empty), the bytes (what the
// terminal would not read as that text) in base64.
std::vector<std::string> pageOutputParts(const Bytes& bytes);

class TerminalSurface : public std::enable_shared_from_this<TerminalSurface> {
public:
    // Output calls the page may hold at once.
    static constexpr int kWritesInFlight = 4;

    static std::shared_ptr<TerminalSurface> create(const std::shared_ptr<TerminalDisplay>& display);
    ~TerminalSurface();

    // The web views that surfaces make (tests steer a fake).
    static void setWebViewFactory(platform::webview::WebViewFactory factory);
    // Puts text on the general clipboard; installed by the views layer.
    static void setCopyHandler(std::function<bool(const std::string&)> handler);
    // The page: terminal/terminal.html in the app's resources (nothing when missing).
    static std::optional<std::filesystem::path> pageFile();
    // "window.vexaTerminalLabels = {...}", built once per run.
    static const std::string& labelsScript();

    platform::webview::WebView& webView() { return *webView_; }
    bool isValid() const { return valid_; }
    bool isReady() const { return ready_; }
    bool isEnabled() const { return enabled_; }
    bool backgroundReplies() const { return backgroundReplies_; }
    bool isWriting() const { return writesInFlight_ > 0 || settling_; }
    bool viewportVisible() const { return viewportVisible_; }
    bool inlineImagesEnabled() const { return inlineImagesEnabled_; }
    const TerminalAppearance& appearance() const { return appearance_; }

    // Written by the view.
    bool selected = false;
    bool running = false;

    void pump();
    void handleMessage(const platform::webview::Json& body);
    void updateActivity();
    void setLinkHandler(const std::shared_ptr<TerminalLinkHandler>& handler);
    void setImagePasteSession(const std::shared_ptr<TerminalImagePasteSession>& session) {
        imagePasteSession_ = session;
    }
    std::shared_ptr<TerminalImagePasteSession> imagePasteSession() const { return imagePasteSession_.lock(); }
    void invalidate();
    void focusSoon();
    void focus();
    bool canDropImageFile();
    bool dropImageFile(const std::filesystem::path& file);

    // A page call from a task: resumes with the script's outcome.
    SuspendWith<platform::webview::ScriptResult> call(std::string body, platform::webview::Json arguments);

private:
    explicit TerminalSurface(const std::shared_ptr<TerminalDisplay>& display);
    void start();
    void failLoad();
    void checkPageObject(const platform::webview::ScriptResult& result);
    void setActive(bool enabled, bool replies);
    void applyHostViewport();
    void sendActive();
    void sendLinks();
    void sendAppearance();
    void sendInlineImages();
    void sendViewportActive();
    void onReady();
    void sendOutput(TerminalDisplay& display, Bytes bytes);
    void sendSettling(TerminalDisplay::Update next);

    std::unique_ptr<platform::webview::WebView> webView_;
    std::weak_ptr<TerminalDisplay> display_;
    bool isHost_ = false;
    std::optional<std::filesystem::path> page_;
    bool ready_ = false;
    bool inlineImagesEnabled_ = false;
    Subscription inlineImagesObservation_;
    std::weak_ptr<TerminalLinkHandler> linkHandler_;
    std::weak_ptr<TerminalImagePasteSession> imagePasteSession_;
    bool linksEnabled_ = false;
    std::vector<std::string> sharedPathRoots_;
    std::optional<std::string> sharedPathHome_;
    // Output calls in the page's hands, and whether a grid change or snapshot is.
    int writesInFlight_ = 0;
    bool settling_ = false;
    bool enabled_ = false;
    bool backgroundReplies_ = false;
    TerminalAppearance appearance_;
    Subscription profileObservation_;
    bool viewportVisible_ = false;
    std::optional<std::pair<double, double>> pendingHostViewport_;
    bool valid_ = true;
};

}  // namespace vexa::terminal
