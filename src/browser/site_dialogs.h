#pragma once
// A tab's answers to its page's alert, confirm and prompt and to its file upload field. Nothing is
// queued: while one dialog (or one file chooser) is pending, or while the tab's page is not in front,
// a further request is answered at once as cancelled. Every request is answered exactly once; losing
// availability answers what is pending as cancelled. Main thread.
//
// The engine names no frame for a dialog, so the title is the top page's origin.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/signal.h"
#include "platform/webview/browsing_view.h"

namespace vexa::browser {

class BrowserSiteDialogs {
public:
    struct Request {
        enum class Kind { alert, confirm, prompt };
        Uuid id = Uuid::random();
        Kind kind = Kind::alert;
        std::optional<std::string> origin;
        std::string message;
        bool operator==(const Request& other) const { return id == other.id; }
    };
    struct FileRequest {
        Uuid id = Uuid::random();
        bool multiple = false;
    };

    const Published<std::optional<Request>>& request() const { return request_; }
    [[nodiscard]] Subscription observeRequest(std::function<void(const std::optional<Request>&)> handler) {
        return request_.observe(std::move(handler));
    }
    const std::string& input() const { return input_; }
    void setInput(std::string text) { input_ = std::move(text); }
    bool available() const { return available_; }
    void setAvailable(bool available);

    // The view's delegate entries; `pageAddress` is the top page's address.
    void show(platform::webview::PageDialog dialog, const std::optional<std::string>& pageAddress);
    void showFileChooser(platform::webview::FileChoice choice);

    void finish(const Uuid& id, std::optional<std::string> text);
    void accept(const Uuid& id) { finish(id, input_); }
    void finishFileChooser(const Uuid& id, std::optional<std::vector<std::string>> paths);
    const std::optional<FileRequest>& fileRequest() const { return fileRequest_; }

    // "https://host:port" of an http(s) origin, the port only when not the scheme's default; an IPv6
    // host in brackets; none for any other scheme or an empty host.
    static std::optional<std::string> originText(const std::string& protocol, const std::string& host, int port);
    static std::optional<std::string> originOfAddress(const std::string& address);

    // Set by the window's presenter: shows a chooser for the request and says whether it could (the
    // page is in a window); `closeFileChooser` takes a shown one down without answering.
    std::function<bool(const FileRequest&)> presentFileChooser;
    std::function<void()> closeFileChooser;

private:
    Published<std::optional<Request>> request_;
    std::string input_;
    bool available_ = false;
    std::function<void(std::optional<std::string>)> reply_;
    std::optional<FileRequest> fileRequest_;
    std::function<void(std::optional<std::vector<std::string>>)> fileReply_;
};

}  // namespace vexa::browser
