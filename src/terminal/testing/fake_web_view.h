#pragma once
// A web view for tests that steer the page: it records every script call and lets the test complete
// them and post page messages. Only for the tests of the display and surface.
#include <deque>

#include "platform/webview/web_view.h"

namespace vexa::terminal::testing {

class FakeWebView : public platform::webview::WebView {
public:
    struct Call {
        std::string script;
        platform::webview::Json arguments;
        platform::webview::ScriptCompletion done;
        bool async = false;
    };

    std::vector<std::string> log;  // every script, in order
    std::deque<Call> calls;        // calls with a completion, not yet completed
    std::filesystem::path loaded;
    std::string loadedHTML;
    bool inWindow = true;
    bool windowVisible = true;
    bool focused = false;
    bool focusInText = false;  // the window's focus is in a text field
    bool sheet = false;        // a modal dialog stands over the window
    bool removedHandler = false;
    // The grid window the view is in (none: not such a window), and each frame set on it.
    std::optional<platform::webview::GridWindowPlacement> placement;
    std::vector<platform::webview::WindowFrame> framesSet;

    void loadFile(const std::filesystem::path& file) override { loaded = file; }
    void loadHTML(const std::string& html) override { loadedHTML = html; }
    void stopLoading() override {}
    void evaluate(const std::string& script, platform::webview::ScriptCompletion done) override {
        log.push_back(script);
        if (done) calls.push_back({script, nullptr, std::move(done), false});
    }
    void callAsync(const std::string& body, const platform::webview::Json& arguments,
                   platform::webview::ScriptCompletion done) override {
        log.push_back(body);
        lastArguments[body] = arguments;
        if (done) calls.push_back({body, arguments, std::move(done), true});
    }
    void removeMessageHandler(const std::string&) override { removedHandler = true; }
    void terminateWebProcess() override {
        if (onWebProcessTerminated) onWebProcessTerminated();
    }
    bool isInWindow() const override { return inWindow; }
    bool isWindowVisible() const override { return windowVisible; }
    void setHidden(bool) override {}
    bool takeFocus() override { return focused = inWindow; }
    void dropFocus() override { focused = false; }
    bool hasFocus() const override { return focused; }
    bool windowFocusIsInText() const override { return focusInText; }
    bool windowHasSheet() const override { return sheet; }
    std::pair<double, double> size() const override { return {640, 480}; }
    std::optional<platform::webview::GridWindowPlacement> gridWindowPlacement() const override { return placement; }
    void setGridWindowFrame(const platform::webview::WindowFrame& frame) override {
        framesSet.push_back(frame);
        if (placement) placement->frame = frame;
    }
    bool drawsTransparentBackground() const override { return true; }

    // Completes the oldest call with a value (ok) or an error.
    void complete(platform::webview::Json value = true, bool ok = true) {
        auto call = std::move(calls.front());
        calls.pop_front();
        call.done(platform::webview::ScriptResult{ok, std::move(value), ok ? "" : "failed"});
    }
    void post(platform::webview::Json message) {
        if (onMessage) onMessage(message, true);
    }
    std::map<std::string, platform::webview::Json> lastArguments;
};

}  // namespace vexa::terminal::testing
