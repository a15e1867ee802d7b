/*
 * Turns a peer's request to show a page or a file into a window, from the question to the outcome
 * reported back. PresentationWindows owns the windows and puts a PeerPresentationView in each. The
 * view asks, or accepts at once where the policy allows it, then shows the page or fetches a copy
 * of the file for PresentationPreview to display. At most one outcome is reported per view, and
 * destroying an unanswered view reports a decline. Closing from inside a window goes through the
 * main loop, because it destroys the widgets whose handlers ask for it.
 */
#include "files/views/presentation_windows.h"

#include <gio/gio.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <fstream>

#include "base/error.h"
#include "base/strings.h"
#include "files/protocol/file_names.h"
#include "files/session/file_connection.h"
#include "platform/monitors/monitors.h"
#include "session/feature_host.h"
// Xlib's macros clash with gtkmm: X11 comes last.
#include <gdk/x11/gdkx.h>

namespace vexa::files::views {

namespace fs = std::filesystem;

namespace {

std::string fileURL(const fs::path& file) {
    char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

// Makes text fit for element content and for quoted attributes alike. Invalid bytes are replaced
// first, since g_markup_escape_text() expects valid UTF-8; after that a<b becomes a&lt;b.
std::string escaped(std::string_view text) {
    char* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
    char* markup = g_markup_escape_text(valid, -1);
    std::string out = markup;
    g_free(markup);
    g_free(valid);
    return out;
}

// Guesses from the file name together with the first 4096 bytes. The sample shrinks to what was
// really read, so a 10-byte file is judged on 10 bytes and one that cannot be opened on its name
// alone.
std::string mimeTypeOf(const fs::path& file) {
    std::string sample(4096, '\0');
    std::ifstream in(file, std::ios::binary);
    in.read(sample.data(), std::streamsize(sample.size()));
    sample.resize(std::size_t(in.gcount()));
    gboolean uncertain = FALSE;
    char* type = g_content_type_guess(file.filename().c_str(), reinterpret_cast<const guchar*>(sample.data()),
                                      sample.size(), &uncertain);
    char* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    std::string out = mime ? mime : "application/octet-stream";
    g_free(mime);
    g_free(type);
    return out;
}

// Goes from the MIME type back to the platform's content type to get a readable description;
// without one, the MIME type itself is shown.
std::string describedKind(const fs::path& file) {
    const std::string mime = mimeTypeOf(file);
    char* type = g_content_type_from_mime_type(mime.c_str());
    char* description = type ? g_content_type_get_description(type) : nullptr;
    std::string out = description ? description : mime;
    g_free(description);
    g_free(type);
    return out;
}

// The style is inline because the content policy that previewPage() writes admits no external
// style sheet.
const char* pageStyle =
    "<style>html,body{margin:0;height:100%;background:#0B0E0D;color:#EEF2F0;font:13px sans-serif}"
    "body{display:flex;align-items:center;justify-content:center}"
    "img{max-width:100%;max-height:100%;object-fit:contain}"
    "pre{align-self:flex-start;margin:12px;white-space:pre-wrap;word-break:break-word;font:12px monospace}</style>";

// User data of decidePolicy(). The URI in `allowed` is compared as a whole string, so a link to a
// neighbouring file does not match.
struct PreviewPolicy {
    std::string allowed;
    bool pdf = false;
};

// The web view shows a PDF in its own viewer, which it opens from a scheme of its own.
bool isPdfViewer(std::string_view uri) { return uri.starts_with("webkit-pdfjs-viewer:"); }

// Navigation only to the copy itself; no new windows; a response the view cannot show is refused
// rather than downloaded.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    const auto* policy = static_cast<const PreviewPolicy*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A missing URI is refused too, and the viewer's scheme counts only when the file is a
        // PDF.
        if (uri && (policy->allowed == uri || (policy->pdf && isPdfViewer(uri)))) webkit_policy_decision_use(decision);
        else webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(response)) webkit_policy_decision_use(decision);
        else webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Requests for a new window end here. Returning TRUE tells WebKit that the decision has been
    // made, so its default handling does not run.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void refuseDownload(WebKitNetworkSession*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

// Prefers the peer's name, then the last 8 characters of its fingerprint: a1b2c3d4e5f6 gives
// c3d4e5f6. A shorter fingerprint is passed over and the result is empty.
std::string who(const session::FeatureHost& model) {
    if (const auto& name = model.peerDisplayName().get()) return sanitizedText(*name);
    if (const auto& fingerprint = model.peerFingerprint().get(); fingerprint && fingerprint->size() >= 8)
        return fingerprint->substr(fingerprint->size() - 8);
    return "";
}

// A preview's path parts are joined with slashes, so "docs" and "a.txt" read docs/a.txt. The last
// line expects an OfferedFile: a further alternative in the variant would still compile, but
// std::get would throw for it.
std::string whatOf(const PeerPresentation& content) {
    if (const auto* page = std::get_if<PeerPresentation::Browser>(&content.value)) return sanitizedText(page->text);
    if (const auto* preview = std::get_if<PeerPresentation::Preview>(&content.value)) {
        std::string joined;
        for (const auto& p : preview->path) joined += (joined.empty() ? "" : "/") + p;
        return sanitizedText(joined);
    }
    return sanitizedText(std::get<PeerPresentation::OfferedFile>(content.value).name);
}

// Removing a child destroys it only if the box held its last reference. Managed widgets go away,
// while those that are members of the view survive and can be appended again.
void removeChildren(Gtk::Box& box) {
    while (auto* child = box.get_first_child()) box.remove(*child);
}

}  // namespace

// Compares whole MIME types, and whatever is not listed ends as `other`, which gets no web view.
// SVG is shown through an img element, where its scripts do not run.
PreviewKind previewKindOf(const fs::path& file) {
    const std::string mime = mimeTypeOf(file);
    for (const char* image : {"image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp", "image/svg+xml"})
        if (mime == image) return PreviewKind::image;
    if (mime == "application/pdf") return PreviewKind::pdf;
    // Only plain text: HTML, scripts and other text types are described, not shown.
    if (mime == "text/plain") return PreviewKind::text;
    return PreviewKind::other;
}

// Returns nothing for a PDF, which makes the preview load the file itself. The content policy in
// the head admits only images from file: and inline styles, so the page loads nothing from the
// network.
std::optional<std::string> previewPage(const fs::path& file, PreviewKind kind) {
    const std::string head =
        "<!doctype html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
        "content=\"default-src 'none'; img-src file:; style-src 'unsafe-inline'\">" +
        std::string(pageStyle) + "</head><body>";
    if (kind == PreviewKind::image) return head + "<img alt=\"\" src=\"" + escaped(fileURL(file)) + "\"></body></html>";
    if (kind != PreviewKind::text) return std::nullopt;
    // A presented file is at most 64 MiB; the preview shows its first mebibyte.
    std::string text(1 << 20, '\0');
    std::ifstream in(file, std::ios::binary);
    in.read(text.data(), std::streamsize(text.size()));
    // A 300-byte file leaves 300 bytes, while one above 1,048,576 bytes fills the buffer. If the
    // cut splits a character, escaped() replaces the stray bytes.
    text.resize(std::size_t(in.gcount()));
    return head + "<pre>" + escaped(text) + "</pre></body></html>";
}

// --- the preview ------------------------------------------------------------------------------------

PresentationPreview::PresentationPreview(fs::path file)
    : Gtk::Box(Gtk::Orientation::VERTICAL), file_(std::move(file)), kind_(previewKindOf(file_)) {
    set_expand(true);
    // This branch returns before a web view is made, which is the case the destructor tests for.
    if (kind_ == PreviewKind::other) {
        auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
        box->set_valign(Gtk::Align::CENTER);
        box->set_expand(true);
        std::error_code error;
        const auto size = fs::file_size(file_, error);
        // On failure file_size() returns the largest possible number, so zero is shown in its
        // place.
        char* formatted = g_format_size(error ? 0 : size);
        for (const std::string& line :
             {sanitizedText(file_.filename().string()), describedKind(file_), std::string(formatted)}) {
            auto* label = Gtk::make_managed<Gtk::Label>(line);
            label->set_selectable(true);
            label->set_wrap(true);
            box->append(*label);
        }
        g_free(formatted);
        append(*box);
        return;
    }
    // An ephemeral session keeps cookies, cache and other site data off the disk.
    WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
    g_signal_connect(session, "download-started", G_CALLBACK(refuseDownload), nullptr);
    WebKitSettings* settings = webkit_settings_new();
    // Script only for the web view's own PDF viewer; never for a page or an image.
    webkit_settings_set_enable_javascript(settings, kind_ == PreviewKind::pdf);
    webkit_settings_set_enable_javascript_markup(settings, kind_ == PreviewKind::pdf);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The network session can be given only at construction, hence g_object_new(). The view holds
    // its own references to both objects, so the local ones are dropped right away.
    webView_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(session);
    // The signal's closure owns the policy and deletes it when the handler goes away with the
    // view, so the raw pointer can still be read for the loads below.
    auto* policy = new PreviewPolicy{fileURL(file_), kind_ == PreviewKind::pdf};
    g_signal_connect_data(
        webView_, "decide-policy", G_CALLBACK(decidePolicy), policy,
        [](gpointer data, GClosure*) { delete static_cast<PreviewPolicy*>(data); }, GConnectFlags(0));
    gtk_widget_set_hexpand(GTK_WIDGET(webView_), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(webView_), TRUE);
    // A reference of the preview's own, besides the box's: the destructor can still stop the load
    // if the box has already let go of its child.
    g_object_ref_sink(webView_);
    gtk_box_append(gobj(), GTK_WIDGET(webView_));
    // The generated page takes the file's URL as its base, and decidePolicy() sees that URL as the
    // target. It therefore passes the same comparison as a PDF loaded directly.
    if (auto page = previewPage(file_, kind_)) webkit_web_view_load_html(webView_, page->c_str(), policy->allowed.c_str());
    else webkit_web_view_load_uri(webView_, policy->allowed.c_str());
}

PresentationPreview::~PresentationPreview() {
    if (!webView_) return;
    webkit_web_view_stop_loading(webView_);
    g_object_unref(webView_);
}

// --- one window's content ---------------------------------------------------------------------------

Gtk::Widget* placeholderPage(const PeerPresentationRequest&, const std::string& address, std::function<void()>) {
    // Shows the address as text and loads nothing. The parameters match the way show() calls a
    // page builder.
    auto* label = Gtk::make_managed<Gtk::Label>(sanitizedText(address));
    label->set_selectable(true);
    label->set_wrap(true);
    label->set_expand(true);
    return label;
}

// The view can leave this constructor already fetching or showing, since an allowed request is
// accepted in its last lines. Whatever accept() and show() use has to be set up before that.
PeerPresentationView::PeerPresentationView(std::shared_ptr<PeerPresentationRequest> request,
                                           std::function<void()> close, PageBuilder page)
    : Gtk::Box(Gtk::Orientation::VERTICAL),
      request_(std::move(request)),
      close_(std::move(close)),
      page_(std::move(page)) {
    set_expand(true);
    content_.set_expand(true);
    content_.set_valign(Gtk::Align::FILL);
    content_.set_margin(16);
    append(content_);
    title_.set_text(localized("mcp.presentationrequest"));
    title_.add_css_class("vexa-headline");
    what_.set_selectable(true);
    what_.set_wrap(true);
    what_.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    what_.set_lines(4);
    what_.set_ellipsize(Pango::EllipsizeMode::END);
    what_.set_text(whatOf(request_->content));
    message_.set_wrap(true);
    open_.set_label(localized("mcp.open"));
    cancel_.set_label(localized("action.cancel"));
    closeButton_.set_label(localized("action.close"));
    open_.signal_clicked().connect([this] { accept(); });
    // Also serves the fetching state, where the button is shown again; the running fetch is
    // cancelled when the view is destroyed.
    cancel_.signal_clicked().connect([this] {
        report(PeerPresentationState::declined);
        if (close_) close_();
    });
    closeButton_.signal_clicked().connect([this] {
        if (close_) close_();
    });

    // Generic because the observed values may differ in type. The value is ignored, as evaluate()
    // asks the request afresh.
    auto reevaluate = [this](const auto&) { evaluate(); };
    observations_.push_back(request_->cancelled.observe(reevaluate));
    // If the model is already gone, the sender's name stays blank and no policy is looked up.
    if (auto m = request_->model.lock()) {
        who_.set_text(who(*m));
        observations_.push_back(m->observePhase(reevaluate));
        if (auto* browser = m->featureFor("browser"); browser && browser->viewerTool())
            observations_.push_back(browser->viewerTool()->observe(reevaluate));
        if (auto* connection = FileConnection::of(*m))
            observations_.push_back(connection->viewer().sharedFolders.observe(reevaluate));
        accepted_ = presentationPolicy(request_->content, *m) == PeerPresentationPolicy::allow;
    }
    // Also catches a request that was unavailable from the start: accept() turns it away without
    // showing anything, and this check then closes the window.
    signal_map().connect([this] {
        // Focus on a button, not on the selectable text, which would come up selected whole.
        if (state_ == State::asking) cancel_.grab_focus();
        evaluate();
    });
    if (accepted_) {
        // accept() returns at once while the flag is set, so it is cleared here and set again
        // there. Left set, an allowed request would show nothing.
        accepted_ = false;
        accept();
    } else {
        show(State::asking);
    }
}

// alive_ goes first, so that a pending idle callback or a resumed fetch finds the view gone. The
// observers are dropped before the report, which keeps a change it causes from reaching
// evaluate(). The decline counts only if nothing was reported earlier.
PeerPresentationView::~PeerPresentationView() {
    alive_.reset();
    fetching_.cancel();
    observations_.clear();
    copy_.reset();
    report(PeerPresentationState::declined);
}

// The first outcome wins: after `opened`, the `declined` from the destructor is dropped.
void PeerPresentationView::report(PeerPresentationState state) {
    if (reported_) return;
    reported_ = true;
    request_->reportResult(state);
}

// Closes the window once the request is no longer available. closing_ limits this to one idle
// callback, however many observers fire.
void PeerPresentationView::evaluate() {
    if (closing_ || request_->isAvailable()) return;
    closing_ = true;
    // Closed from the main loop: the change that made it unavailable may come from inside this view.
    Glib::signal_idle().connect_once([weak = std::weak_ptr<bool>(alive_), close = close_] {
        // Works on a copy of close_ and a weak link to alive_, so it touches no member of a view
        // destroyed in the meantime.
        if (!weak.expired() && close) close();
    });
}

// Runs at most once past the guard, so a second click starts no second fetch. A page needs no copy
// and is shown at once; a file goes through fetch(), which reports the outcome later.
void PeerPresentationView::accept() {
    if (accepted_ || !request_->isAvailable()) return;
    accepted_ = true;
    if (request_->content.browserURL()) {
        show(State::showing);
        report(PeerPresentationState::opened);
        return;
    }
    show(State::fetching);
    fetching_ = spawn(fetch(this, request_));
}

// Holds the request by value for the whole wait but the view only as a raw pointer, with a weak
// link to alive_ to tell whether that pointer may still be used.
Task<void> PeerPresentationView::fetch(PeerPresentationView* view, std::shared_ptr<PeerPresentationRequest> request) {
    std::weak_ptr<bool> alive = view->alive_;
    std::shared_ptr<PresentationFileCopy> copy;
    std::string failure;
    try {
        auto preparing = PeerPresentationRequest::prepareCopy(request);
        copy = co_await std::move(preparing);
    } catch (const CancellationError&) {
        // The view's destructor cancels the fetch and makes the report itself, so nothing is shown
        // or reported from here.
        co_return;
    } catch (const KeyedError& e) {
        // The first matching handler is taken, so this one has to stand before the general one to
        // supply the localized text.
        failure = e.localizedDescription();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // The view may have been destroyed during the wait; past this point it is known to exist.
    if (alive.expired()) co_return;
    if (!copy) {
        view->message_.set_text(failure);
        view->show(State::failed);
        view->report(PeerPresentationState::unavailable);
        co_return;
    }
    // The copy must be in place before show(), which reads its path to build the preview.
    view->copy_ = std::move(copy);
    view->show(State::showing);
    view->report(PeerPresentationState::opened);
}

// Rebuilds the content from nothing for every state, so any state can follow any other. The labels
// and buttons are members and are merely moved; the preview and the page are made anew.
void PeerPresentationView::show(State state) {
    state_ = state;
    removeChildren(content_);
    removeChildren(buttons_);
    // The preview was a managed child of content_ and has just been removed, so the pointer must
    // not outlive it.
    preview_ = nullptr;
    content_.set_margin(16);
    auto centred = [this] {
        content_.set_valign(Gtk::Align::CENTER);
        content_.set_halign(Gtk::Align::CENTER);
        buttons_.set_halign(Gtk::Align::CENTER);
    };
    switch (state) {
        case State::asking:
            centred();
            content_.append(title_);
            content_.append(who_);
            content_.append(what_);
            buttons_.append(cancel_);
            buttons_.append(open_);
            content_.append(buttons_);
            break;
        case State::fetching: {
            centred();
            spinner_.start();
            content_.append(spinner_);
            auto* receiving = Gtk::make_managed<Gtk::Label>(localized("mcp.receiving"));
            content_.append(*receiving);
            buttons_.append(cancel_);
            content_.append(buttons_);
            break;
        }
        case State::failed:
            centred();
            content_.append(message_);
            buttons_.append(closeButton_);
            content_.append(buttons_);
            break;
        case State::showing: {
            // Undoes the centring left over from the asking or fetching state.
            content_.set_valign(Gtk::Align::FILL);
            content_.set_halign(Gtk::Align::FILL);
            if (auto address = request_->content.browserURL()) {
                // The page takes the whole window.
                content_.set_margin(0);
                // Without a page builder, or when it returns null, the window stays empty.
                if (auto* page = page_ ? page_(*request_, *address, close_) : nullptr) {
                    page->set_expand(true);
                    content_.append(*page);
                }
                break;
            }
            buttons_.set_halign(Gtk::Align::END);
            buttons_.append(closeButton_);
            content_.append(buttons_);
            preview_ = Gtk::make_managed<PresentationPreview>(copy_->url());
            content_.append(*preview_);
            break;
        }
    }
}

// --- the windows ------------------------------------------------------------------------------------

struct PresentationWindows::Entry {
    // The entry owns the window; the view is a managed child of it, so `view` is valid only while
    // it sits there.
    std::unique_ptr<Gtk::Window> window;
    PeerPresentationView* view = nullptr;
};

PresentationWindows::PresentationWindows(PeerPresentationView::PageBuilder page) : page_(std::move(page)) {}

// Each call takes the front entry off the list, which is what ends the loop.
PresentationWindows::~PresentationWindows() {
    while (!windows_.empty()) close(windows_.front()->window.get());
}

std::vector<Gtk::Window*> PresentationWindows::windows() const {
    std::vector<Gtk::Window*> out;
    for (const auto& e : windows_) out.push_back(e->window.get());
    return out;
}

PeerPresentationView* PresentationWindows::viewOf(Gtk::Window* window) const {
    for (const auto& e : windows_)
        if (e->window.get() == window) return e->view;
    return nullptr;
}

// An unknown window is ignored, so a second close request queued for the same window finds nothing
// to do.
void PresentationWindows::close(Gtk::Window* window) {
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& e) { return e->window.get() == window; });
    if (it == windows_.end()) return;
    // The entry leaves the list before the view is destroyed, so code that runs on the reported
    // outcome already sees the list without it. The window itself is deleted when `entry` goes out
    // of scope.
    auto entry = std::move(*it);
    windows_.erase(it);
    // The view leaves the window first: its copy goes and its outcome is reported now.
    entry->window->unset_child();
    entry->window->hide();
}

// The front of the list is the oldest window, and it is closed to make room. With a limit of 3 and
// 3 windows open, one would go and the new one become the third.
void PresentationWindows::open(std::shared_ptr<PeerPresentationRequest> request) {
    while (int(windows_.size()) >= maximumWindows) close(windows_.front()->window.get());
    auto entry = std::make_unique<Entry>();
    auto* window = new Gtk::Window();
    entry->window.reset(window);
    std::string title = "VEXA";
    if (auto m = request->model.lock(); m && m->peerDisplayName().get()) title = sanitizedText(*m->peerDisplayName().get());
    window->set_title(title);
    window->set_resizable(true);
    window->set_default_size(width, height);
    // Deferred because close() deletes the window while one of its own handlers may be running. It
    // also lets a view ask to be closed from its constructor, before the entry is on the list.
    auto closeThis = [this, window] {
        Glib::signal_idle().connect_once([this, window] { close(window); });
    };
    auto* view = Gtk::make_managed<PeerPresentationView>(std::move(request), closeThis, page_);
    entry->view = view;
    window->set_child(*view);
    window->signal_close_request().connect(
        [closeThis] {
            // Returning true stops GTK's own handling of the close request, leaving the window to
            // close().
            closeThis();
            return true;
        },
        false);
    // The newest visible window, looked up before the new entry is added so that the search cannot
    // find the new window itself.
    Gtk::Window* previous = nullptr;
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
        if ((*it)->window->get_visible()) {
            previous = (*it)->window.get();
            break;
        }
    windows_.push_back(std::move(entry));
    // Placing needs the window's surface, so it waits for the map signal, connected before
    // present() can cause it.
    window->signal_map().connect([this, window, previous] { place(*window, previous); });
    window->present();
}

void PresentationWindows::place(Gtk::Window& window, Gtk::Window* previous) {
    namespace monitors = platform::monitors;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window.gobj()));
    if (!surface || !GDK_IS_X11_SURFACE(surface)) return;  // elsewhere the compositor places windows
    GdkDisplay* display = gdk_surface_get_display(surface);
    // Falls back on the default size while the window still reports a smaller one, such as 0
    // before its first layout.
    const int w = std::max(window.get_width(), width), h = std::max(window.get_height(), height);
    std::optional<std::pair<int, int>> at;
    // `previous` was remembered when the window was opened and may have been closed since. It is
    // only compared by address here, and used further down only if it is still listed.
    const bool stillOpen = std::any_of(windows_.begin(), windows_.end(),
                                       [&](const auto& e) { return e->window.get() == previous; });
    if (previous && stillOpen && previous->get_visible())
        if (auto origin = monitors::windowOrigin(previous->gobj())) {
            at = std::pair{origin->first + cascadeOffset, origin->second + cascadeOffset};
            // Pulled back onto the previous window's monitor near its edge.
            auto monitor = monitors::monitorOfWindow(previous->gobj());
            if (!monitor) monitor = monitors::mainMonitor(display);
            if (monitor) {
                const auto kept = monitors::constrained({at->first, at->second, w, h}, monitor->workArea);
                at = std::pair{kept.x, kept.y};
            }
        }
    // Reached for the first window, or when the previous one is closed, hidden or has no known
    // origin. With no monitor either, the window stays where the window manager put it.
    if (!at) {
        const auto monitor = monitors::mainMonitor(display);
        if (!monitor) return;
        at = monitors::centredIn(monitor->workArea, w, h);
    }
    monitors::moveWindow(window.gobj(), at->first, at->second);
}

}  // namespace vexa::files::views
