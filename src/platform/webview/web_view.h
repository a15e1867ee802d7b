#pragma once
// What the app needs of a web view: load one local page (a file or a text), run scripts in it, receive its script
// messages, decide its navigations, and hear when its page process ends. The WebKitGTK implementation
// is in webkit_web_view.h; tests may steer a fake.
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vexa::platform::webview {

using Json = nlohmann::json;

// The outcome of a script: its value as JSON (undefined reads as null), or the error text.
struct ScriptResult {
    bool ok = false;
    Json value;
    std::string error;
};
using ScriptCompletion = std::function<void(const ScriptResult&)>;

enum class NavigationType { linkClicked, formSubmitted, backForward, reload, formResubmitted, other };

struct NavigationAction {
    std::string url;
    bool mainFrame = true;
    NavigationType type = NavigationType::other;
    bool newWindow = false;
};

struct WebViewConfiguration {
    // Scripts run in the main frame before any page script.
    std::vector<std::string> userScripts;
    // Names under window.webkit.messageHandlers.
    std::vector<std::string> messageHandlers;
    // No cookies, storage or cache outlive the view.
    bool ephemeral = true;
    // The view draws no background of its own.
    bool transparent = true;
    // Layers composited with GL in the web process. Off, the page paints into shared memory that GTK
    // draws at once: a frame sooner for a page that only changes text, and no software GL under Xvfb.
    bool composited = true;
};

// Screen coordinates in points with the origin at the bottom left of the window's screen.
struct WindowFrame {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const WindowFrame&) const = default;
};

struct GridWindowPlacement {
    WindowFrame frame;
    // The part of its screen that windows may take (without panels and docks).
    WindowFrame visible;
    // Maximized or full screen: the window system holds its size.
    bool fixed = false;
};

class WebView {
public:
    virtual ~WebView() = default;

    virtual void loadFile(const std::filesystem::path& file) = 0;
    // Shows `html` as a page of its own: no base address, so it reaches no file or site by a relative link.
    virtual void loadHTML(const std::string& html) = 0;
    virtual void stopLoading() = 0;
    // Evaluates `script` as it stands.
    virtual void evaluate(const std::string& script, ScriptCompletion done) = 0;
    // Runs `body` as the body of an async function whose named arguments are the members of
    // `arguments` (an object); a returned promise is awaited.
    virtual void callAsync(const std::string& body, const Json& arguments, ScriptCompletion done) = 0;
    // As callAsync, with `texts` given to the body as the array `texts` by the engine itself instead of
    // being written into the script's source, so large texts are neither escaped nor parsed as script.
    // Each text is UTF-8 without NUL.
    virtual void callAsyncWithTexts(const std::string& body, const Json& arguments,
                                    const std::vector<std::string>& texts, ScriptCompletion done) {
        Json all = arguments.is_object() ? arguments : Json::object();
        all["texts"] = texts;
        callAsync(body, all, std::move(done));
    }
    virtual void removeMessageHandler(const std::string& name) = 0;
    // Ends the page's process, as a crash would (tests of recovery).
    virtual void terminateWebProcess() = 0;

    // Placement and focus.
    virtual bool isInWindow() const = 0;
    virtual bool isWindowVisible() const = 0;
    virtual void setHidden(bool hidden) = 0;
    virtual bool takeFocus() = 0;
    // Moves the keyboard focus out of the view when it holds it.
    virtual void dropFocus() = 0;
    virtual bool hasFocus() const = 0;
    // Whether the keyboard focus of the view's window is in a text field or text view (being edited).
    virtual bool windowFocusIsInText() const { return false; }
    // Whether a modal dialog (a sheet) stands over the view's window.
    virtual bool windowHasSheet() const { return false; }
    // The web view's own size, in points.
    virtual std::pair<double, double> size() const = 0;
    // Where the terminal grid window that holds the view stands: none when it is not such a window or
    // cannot be sized now (hidden, not yet on a screen, the view without a size).
    virtual std::optional<GridWindowPlacement> gridWindowPlacement() const = 0;
    // Moves and sizes that window (the position only where the window system lets the app place it).
    virtual void setGridWindowFrame(const WindowFrame& frame) = 0;
    virtual bool drawsTransparentBackground() const = 0;
    // Layers composited with GL, or the page painted into shared memory (see WebViewConfiguration).
    // Without compositing a see-through page keeps stale pixels where it repaints: such a page composites.
    virtual void setComposited(bool composited) { (void)composited; }

    // Events, on the main thread. A message body is the posted value as JSON; `mainFrame` tells its origin.
    std::function<void(const Json& body, bool mainFrame)> onMessage;
    std::function<bool(const NavigationAction&)> decidePolicy;
    std::function<void()> onFinishNavigation;
    std::function<void(const std::string& error)> onFailNavigation;
    std::function<void()> onWebProcessTerminated;
    // Moved to another window or out of one, or its window was shown, hidden or minimised.
    std::function<void()> onWindowChange;
    // Image-file drops: asked during a drag, and performed with the file's path.
    std::function<bool()> canDropImageFile;
    std::function<bool(const std::filesystem::path&)> onImageFileDrop;
};

using WebViewFactory = std::function<std::unique_ptr<WebView>(const WebViewConfiguration&)>;

// The platform's web view (WebKitGTK).
WebViewFactory defaultWebViewFactory();

// Names a script argument: JSON is a script literal, so arguments become constants ahead of the body.
std::string asyncFunctionSource(const std::string& body, const Json& arguments);

}  // namespace vexa::platform::webview
