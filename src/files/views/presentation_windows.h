#pragma once
// The windows of the requests a peer asks this computer to show. Each window asks first (unless the
// peer's policy allows the kind), then shows the page, or a preview of a private copy of the file, and
// reports one outcome; it closes itself once its request can no longer be shown. At most 10 are open,
// each new one 24 points right of and below the last visible one. Nothing presented is handed to
// another program or made executable: the preview is our own web view on an ephemeral session that
// loads only the copy, never downloads, and runs script only for the PDF viewer. Main thread only.
#include <gtkmm.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/task.h"
#include "files/session/presentation_request.h"

typedef struct _WebKitWebView WebKitWebView;

namespace vexa::files::views {

// How a local file is previewed: an image in a generated page, a PDF in the web view's own viewer, plain
// text escaped into a page; anything else (HTML and scripts too) only by its name, kind and size.
enum class PreviewKind { image, pdf, text, other };
PreviewKind previewKindOf(const std::filesystem::path& file);
// The page shown for an image or a text; none for the other kinds.
std::optional<std::string> previewPage(const std::filesystem::path& file, PreviewKind kind);

class PresentationPreview : public Gtk::Box {
public:
    explicit PresentationPreview(std::filesystem::path file);
    ~PresentationPreview() override;
    PreviewKind kind() const { return kind_; }
    // None for a file described by its name, kind and size.
    WebKitWebView* webView() const { return webView_; }

private:
    std::filesystem::path file_;
    PreviewKind kind_;
    WebKitWebView* webView_ = nullptr;
};

class PeerPresentationView : public Gtk::Box {
public:
    // The page shown for a web address the request presents; its back action is `close`.
    using PageBuilder = std::function<Gtk::Widget*(const PeerPresentationRequest& request, const std::string& address,
                                                   std::function<void()> close)>;
    enum class State { asking, fetching, showing, failed };

    PeerPresentationView(std::shared_ptr<PeerPresentationRequest> request, std::function<void()> close,
                         PageBuilder page);
    // The view leaves its window: the copy goes, and "declined" is reported unless something was.
    ~PeerPresentationView() override;

    State state() const { return state_; }
    const std::shared_ptr<PeerPresentationRequest>& request() const { return request_; }
    // Only the first report of a window counts.
    void report(PeerPresentationState state);
    Gtk::Button& openButton() { return open_; }
    Gtk::Button& cancelButton() { return cancel_; }
    PresentationPreview* preview() const { return preview_; }

private:
    void evaluate();
    void accept();
    void show(State state);
    static Task<void> fetch(PeerPresentationView* view, std::shared_ptr<PeerPresentationRequest> request);

    std::shared_ptr<PeerPresentationRequest> request_;
    std::function<void()> close_;
    PageBuilder page_;
    State state_ = State::asking;
    bool accepted_ = false;
    bool reported_ = false;
    bool closing_ = false;
    std::shared_ptr<PresentationFileCopy> copy_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    TaskHandle fetching_;
    std::vector<Subscription> observations_;
    Gtk::Label title_, who_, what_, message_;
    Gtk::Box buttons_{Gtk::Orientation::HORIZONTAL, 8};
    Gtk::Button open_, cancel_, closeButton_;
    Gtk::Spinner spinner_;
    Gtk::Box content_{Gtk::Orientation::VERTICAL, 10};
    PresentationPreview* preview_ = nullptr;
};

// Placeholder for a page until the remote browser view is mounted here.
Gtk::Widget* placeholderPage(const PeerPresentationRequest& request, const std::string& address,
                             std::function<void()> close);

class PresentationWindows {
public:
    static constexpr int maximumWindows = 10;
    static constexpr int cascadeOffset = 24;
    static constexpr int width = 720, height = 520;

    explicit PresentationWindows(PeerPresentationView::PageBuilder page = placeholderPage);
    ~PresentationWindows();
    PresentationWindows(const PresentationWindows&) = delete;
    PresentationWindows& operator=(const PresentationWindows&) = delete;

    // Opens the window of a claimed request, closing the oldest first when 10 are open.
    void open(std::shared_ptr<PeerPresentationRequest> request);
    // Oldest first.
    std::vector<Gtk::Window*> windows() const;
    PeerPresentationView* viewOf(Gtk::Window* window) const;

private:
    struct Entry;
    void close(Gtk::Window* window);
    void place(Gtk::Window& window, Gtk::Window* previous);

    PeerPresentationView::PageBuilder page_;
    std::vector<std::unique_ptr<Entry>> windows_;
};

}  // namespace vexa::files::views
