// Presentation windows on a viewer whose host (in the same process, over a linked transport) shares a
// folder with a PNG, a PDF, an HTML page and a shell script; windows clicked with the pointer, PNGs of
// them in build/test-artifacts.
#include "files/views/presentation_windows.h"

#include <gtest/gtest.h>
#include <gtkmm/init.h>
#include <webkit/webkit.h>

#include "base/testing/build_tree.h"
#include "files/testing/linked_sessions.h"
#include "base/strings.h"
#include "platform/monitors/testing/two_monitors.h"
#include "ui/style_sheet.h"
#include "ui/testing/png_capture.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"
#include "ui/testing/x11_driver.h"
// Xlib's macros clash with gtkmm: X11 comes last.
#include <gdk/x11/gdkx.h>

using namespace vexa;
using namespace vexa::files;
using namespace vexa::files::testing;
using views::PeerPresentationView;
using views::PresentationWindows;

namespace {

// The window's top left corner in root coordinates, found by translating its surface's point (0,
// 0) to the root window. Those coordinates span both monitors, so two windows can be compared
// wherever they stand. None until the window has a surface, and none on a display other than X11.
std::optional<std::pair<int, int>> screenOrigin(Gtk::Window& window) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window.gobj()));
    if (!surface || !GDK_IS_X11_SURFACE(surface)) return std::nullopt;
    Display* xdisplay = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    ::Window child;
    int x = 0, y = 0;
    XTranslateCoordinates(xdisplay, gdk_x11_surface_get_xid(surface), DefaultRootWindow(xdisplay), 0, 0, &x, &y,
                          &child);
    return std::pair{x, y};
}

// The text of the PDF viewer's text layer, as a script in each of the view's frames reports it once the
// page is loaded again; empty when none came.
std::string viewerText(WebKitWebView* web) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(web);
    // The handler, its signal and the script are all in place before the reload below, because a
    // user script runs in pages loaded after it was added.
    webkit_user_content_manager_register_script_message_handler(content, "viewerText", nullptr);
    std::string text;
    const gulong handler = g_signal_connect(content, "script-message-received::viewerText",
                                            G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, gpointer data) {
                                                char* s = jsc_value_to_string(value);
                                                *static_cast<std::string*>(data) = s;
                                                g_free(s);
                                            }),
                                            &text);
    // Loading ends before the viewer has laid out its text, so the script looks again every 200 ms
    // and posts once the layer holds some. It goes into all frames, as the top frame's document
    // need not contain the layer.
    WebKitUserScript* script = webkit_user_script_new(
        "setInterval(() => { const t = document.querySelector('.textLayer');"
        " if (t && t.textContent) window.webkit.messageHandlers.viewerText.postMessage(t.textContent); }, 200);",
        WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_web_view_reload(web);
    // After 30 seconds without a message the text stays empty, and the caller's search for the
    // expected words fails.
    MainLoop::runUntil([&] { return !text.empty(); }, std::chrono::seconds(30));
    // The script's timer goes on posting in the loaded page, and the handler writes into the local
    // `text`, so it must be disconnected before this function returns.
    g_signal_handler_disconnect(content, handler);
    webkit_user_content_manager_remove_all_scripts(content);
    return text;
}

// What the web view draws, as its own snapshot of the visible part; false when it gives none.
bool webSnapshot(WebKitWebView* web, const fs::path& file) {
    struct Shot {
        // Kept apart from `saved` so that a snapshot that fails ends the wait at once instead of
        // using up the 20 seconds.
        bool done = false;
        bool saved = false;
        fs::path file;
    } shot{false, false, file};
    webkit_web_view_get_snapshot(
        web, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<Shot*>(data);
            GError* error = nullptr;
            // A null texture means failure: `saved` stays false and the error is freed below. A
            // texture belongs to the callback, which releases it after writing the PNG.
            if (GdkTexture* texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
                s->saved = gdk_texture_save_to_png(texture, s->file.c_str());
                g_object_unref(texture);
            }
            if (error) g_error_free(error);
            s->done = true;
        },
        &shot);
    MainLoop::runUntil([&] { return shot.done; }, std::chrono::seconds(20));
    return shot.saved;
}

// Plays the application's part on the viewer's side: a request from the host arrives as a
// notification, the observer claims it and opens its window, and the tests then compare what the
// window shows with the state the host holds for the same request id.
class PresentationWindowsTest : public FileSessions {
protected:
    void SetUp() override {
        // GTK is initialised here and not by a Gtk::Application, so gtkmm's own type wrappers have
        // to be set up by the call after it, before a widget is made.
        ASSERT_TRUE(gtk_init_check()) << "no display";
        Gtk::init_gtkmm_internals();
        FileSessions::SetUp();
        const fs::path data = fs::path(::vexa::testing::sourceDir()) / "tests/e2e/files/data";
        fs::copy_file(data / "pic.png", shared / "pic.png");
        fs::copy_file(data / "doc.pdf", shared / "doc.pdf");
        // Both files would leave a trace if they ran: the page changes its title, and the shell
        // script creates the file `ran` in `top`, outside the shared folder.
        std::ofstream(shared / "page.html") << "<script>document.title='ran'</script><h1>page</h1>";
        std::ofstream(shared / "run.sh") << "#!/bin/sh\ntouch " << (top / "ran").string() << "\n";
        // The grant names the shared folder in the requests that present() sends. The registration
        // is the id under which the viewer knows the host, and policy() builds its preference key
        // from it.
        root = viewer.viewerEnd().sharedFolders.get().front().grant;
        registration = *viewer.identity->registrationID(host.identity->fingerprint());
        observation = viewer.model->cloudPreferences()->notifications().observe(
            kPeerPresentationRequested, nullptr, [this](const Notification& n) {
                const auto* r = std::any_cast<std::shared_ptr<PeerPresentationRequest>>(&n.userInfo);
                // A notification with another payload, or for a request that is no longer
                // available, opens nothing. The claim is set before open(), which expects a
                // claimed request.
                if (!r || !(*r)->isAvailable()) return;
                (*r)->claimed = true;
                windows->open(*r);
            });
    }
    void TearDown() override {
        ui::testing::expectNamed(names);
        // The windows go while both sessions still exist, since a view that has reported nothing
        // reports "declined" as it is destroyed. settle() then gives that answer time to travel
        // before the sessions are torn down.
        windows.reset();
        settle();
        FileSessions::TearDown();
    }
    void policy(const char* value) {
        viewer.model->cloudPreferences()->set(presentationPolicyKey(registration, false), std::string(value));
    }
    // Has the host ask for a preview of one shared file and returns the request's id, the key for
    // state(). Waits until the host's state leaves `requested` or 300 ms pass. Under "ask" nothing
    // answers, so the whole 300 ms go by, time in which the window opens. Set the policy before
    // calling it.
    Uuid present(const std::string& file) {
        const Uuid id = Uuid::random();
        run(FileHost::sendFrame(host.files().weakHost(), {PeerPresentation::Preview{root, {file}}}, id));
        MainLoop::runUntil([&] { return host.hostEnd().presentationState(id) != PeerPresentationState::requested; },
                           std::chrono::milliseconds(300));
        return id;
    }
    // The list runs oldest first, so the last window is the newest. Null when none is open.
    PeerPresentationView* newest() {
        auto all = windows->windows();
        return all.empty() ? nullptr : windows->viewOf(all.back());
    }
    // Running out of time is not reported here, so the tests check the same condition again after
    // the wait.
    void waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        MainLoop::runUntil(done, limit);
    }
    void snapshot(Gtk::Window& window, const std::string& name) {
        // The condition never holds, so this runs the main loop for the full 400 ms and lets
        // pending layout and drawing finish before the picture is taken.
        MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(400));
        std::string why;
        EXPECT_TRUE(ui::testing::renderPng(window, ui::testing::artifacts() / name, why)) << why;
    }
    std::optional<PeerPresentationState> state(const Uuid& id) { return host.hostEnd().presentationState(id); }

    Uuid root, registration;
    std::unique_ptr<PresentationWindows> windows = std::make_unique<PresentationWindows>();
    Subscription observation;
    ui::testing::NamesWatch names;
};

}  // namespace

TEST_F(PresentationWindowsTest, AskingThenOpenShowsThePreviewAndReportsOpened) {
    ui::installStyles();  // as the application does at its start
    policy("ask");
    const Uuid id = present("pic.png");
    auto* view = newest();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->state(), PeerPresentationView::State::asking);
    EXPECT_EQ(state(id), PeerPresentationState::requested) << "nothing is answered while the user decides";
    auto* window = windows->windows().back();
    EXPECT_EQ(window->get_title(), "VEXA") << "a peer without a display name";
    EXPECT_TRUE(ui::testing::showsInTextStyle(view, localized("mcp.presentationrequest"), "vexa-headline"));
    snapshot(*window, "presentation-asking.png");
    // With xdotool a real pointer click also proves that the button can be reached on screen;
    // without it the button is activated directly.
    if (ui::testing::hasXdotool()) EXPECT_TRUE(ui::testing::clickButtonWithPointer(view->openButton()));
    else view->openButton().activate();
    waitFor([&] { return view->state() == PeerPresentationView::State::showing; });
    ASSERT_EQ(view->state(), PeerPresentationView::State::showing);
    ASSERT_TRUE(view->preview());
    EXPECT_EQ(view->preview()->kind(), views::PreviewKind::image);
    // The view shows the preview before the host has heard of it: the report still has to cross
    // the transport.
    waitFor([&] { return state(id) == PeerPresentationState::opened; });
    EXPECT_EQ(state(id), PeerPresentationState::opened);
    // `showing` means that the preview is mounted, not that its page has loaded, so the pictures
    // wait for the web view too.
    waitFor([&] { return !webkit_web_view_is_loading(view->preview()->webView()); });
    snapshot(*window, "presentation-png.png");
    EXPECT_TRUE(webSnapshot(view->preview()->webView(), ui::testing::artifacts() / "presentation-png-page.png"));
}

// Under "allow" no button is pressed: each window must get from the request to its preview by
// itself. The earlier windows stay open during the loop, so the case at hand is the newest one.
TEST_F(PresentationWindowsTest, AllowFetchesAtOnceAndEachKindShowsOnlyWhatItMay) {
    policy("allow");
    struct Case {
        const char* file;
        views::PreviewKind kind;
    };
    const Case cases[] = {{"doc.pdf", views::PreviewKind::pdf},
                          {"page.html", views::PreviewKind::other},
                          {"run.sh", views::PreviewKind::other}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Uuid id = present(c.file);
        auto* view = newest();
        ASSERT_TRUE(view);
        waitFor([&] { return view->state() == PeerPresentationView::State::showing; });
        ASSERT_TRUE(view->preview());
        EXPECT_EQ(view->preview()->kind(), c.kind);
        // Of these three only the PDF may have a web view; the page and the script are described
        // without one, so nothing could interpret them.
        EXPECT_EQ(view->preview()->webView() != nullptr, c.kind == views::PreviewKind::pdf);
        waitFor([&] { return state(id) == PeerPresentationState::opened; });
        EXPECT_EQ(state(id), PeerPresentationState::opened);
        if (auto* web = view->preview()->webView()) {
            waitFor([&] { return !webkit_web_view_is_loading(web); });
            // The PDF viewer lays its text out over the page once it has drawn it, in a frame of its own:
            // a script in every frame reports that text, the page loaded again to take it.
            if (c.kind == views::PreviewKind::pdf) {
                const auto text = viewerText(web);
                EXPECT_NE(text.find("A presented document"), std::string::npos) << "the viewer says: " << text;
            }
            EXPECT_TRUE(
                webSnapshot(web, ui::testing::artifacts() / (std::string("presentation-") + c.file + "-page.png")));
        }
        snapshot(*windows->windows().back(), std::string("presentation-") + c.file + ".png");
    }
    // run.sh creates this file when it is executed, so its absence after the three previews shows
    // that the script was only described.
    EXPECT_FALSE(fs::exists(top / "ran")) << "no presented script runs";
}

TEST_F(PresentationWindowsTest, CancellingClosingAndWithdrawingAnswerDeclinedOnce) {
    policy("ask");
    // The user cancels.
    const Uuid cancelled = present("pic.png");
    newest()->cancelButton().activate();
    waitFor([&] { return windows->windows().empty(); });
    EXPECT_TRUE(windows->windows().empty());
    // The window is gone before the answer reaches the host, so the host's state is awaited
    // separately.
    waitFor([&] { return state(cancelled) == PeerPresentationState::declined; });
    EXPECT_EQ(state(cancelled), PeerPresentationState::declined);

    // The host withdraws an asking window: it closes by itself.
    const Uuid withdrawn = present("pic.png");
    ASSERT_EQ(windows->windows().size(), 1u);
    // The cancel frame is handed straight to the viewer's side, as if it had come from the host.
    // The host still learns the outcome from the viewer's own "declined".
    viewer.files().handle({frames::CancelPresentation{withdrawn}});
    waitFor([&] { return windows->windows().empty(); });
    EXPECT_TRUE(windows->windows().empty());
    waitFor([&] { return state(withdrawn) == PeerPresentationState::declined; });
    EXPECT_EQ(state(withdrawn), PeerPresentationState::declined);

    // Closed while its file is fetched: the copy is deleted, and "declined" is all the host hears.
    policy("allow");
    // The filter drops a frame when it returns false. Frames that are not responses pass, and so
    // do responses of other kinds, so the request arrives and the fetch begins, but without chunks
    // it can't finish and the view stays in `fetching`.
    host.transport->filter = [](const FileTransferFrame& f) {
        const auto* r = std::get_if<frames::Response>(&f.value);
        return !r || r->body.kind != FileTransferResponse::Kind::chunk;  // the file never arrives
    };
    const Uuid fetching = present("pic.png");
    auto* view = newest();
    ASSERT_TRUE(view);
    // An entry in the copies directory shows that the fetch has started, so the close below really
    // interrupts one.
    waitFor([&] { return !fs::is_empty(transferCopiesDirectory()); });
    EXPECT_EQ(view->state(), PeerPresentationView::State::fetching);
    EXPECT_FALSE(fs::is_empty(transferCopiesDirectory()));
    // Closes the window itself and not through a button, so the copy's removal and the report
    // depend on the view's destruction.
    windows->windows().back()->close();
    waitFor([&] { return windows->windows().empty() && fs::is_empty(transferCopiesDirectory()); });
    EXPECT_TRUE(fs::is_empty(transferCopiesDirectory()));
    // Gives a late second answer time to arrive, so that the check below would see it replace
    // "declined".
    settle();
    EXPECT_EQ(state(fetching), PeerPresentationState::declined);
}

TEST_F(PresentationWindowsTest, AnEleventhWindowClosesTheOldestAndEachCascadesFromTheLast) {
    policy("ask");
    std::vector<Uuid> ids;
    for (int n = 0; n < 11; ++n) {
        ids.push_back(present("pic.png"));
        // The pause lets each window reach its place on screen before the next one takes its
        // position from it.
        MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(100));
    }
    EXPECT_EQ(windows->windows().size(), std::size_t(PresentationWindows::maximumWindows));
    waitFor([&] { return state(ids.front()) == PeerPresentationState::declined; });
    EXPECT_EQ(state(ids.front()), PeerPresentationState::declined) << "the oldest closed";
    // With ten open, the eleventh request closes ids[0] first, and ids[1] to ids[10] remain. So
    // all[0] below is the window of ids[1], still unanswered, and all[1] that of ids[2], which
    // must stand 24 points further right and down.
    EXPECT_EQ(state(ids[1]), PeerPresentationState::requested);
    auto all = windows->windows();
    const auto first = screenOrigin(*all[0]), second = screenOrigin(*all[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->first - first->first, PresentationWindows::cascadeOffset);
    EXPECT_EQ(second->second - first->second, PresentationWindows::cascadeOffset);
}

// On two monitors a window cascades from the one before it on that window's monitor, pulled back inside it
// near its edge, not onto the first monitor.
TEST_F(PresentationWindowsTest, AWindowCascadesOnTheMonitorOfTheWindowBeforeIt) {
    auto monitors = platform::monitors::testing::TwoMonitors::open();
    if (!monitors) GTEST_SKIP() << "no dummy Xorg (run through scripts/test-env)";
    // Windows opened from here on must land on this two monitor display, so it becomes the default
    // before the first request.
    monitors->makeDefault();
    policy("ask");
    // Waits until exactly `count` windows are open and the newest is mapped and has a position,
    // then returns it; null when that does not happen in time.
    const auto shown = [&](std::size_t count) {
        waitFor([&] {
            const auto all = windows->windows();
            return all.size() == count && screenOrigin(*all.back()) && all.back()->get_mapped();
        });
        const auto all = windows->windows();
        return all.size() == count ? all.back() : nullptr;
    };
    present("pic.png");
    auto* first = shown(1);
    ASSERT_TRUE(first);
    platform::monitors::moveWindow(first->gobj(), 2500, 100);
    // The X server moves the window asynchronously, and the second window must not cascade from
    // the old position.
    waitFor([&] { return screenOrigin(*first) == std::pair{2500, 100}; });
    ASSERT_EQ(screenOrigin(*first), (std::pair{2500, 100}));

    present("pic.png");
    auto* second = shown(2);
    ASSERT_TRUE(second);
    // Vertically the plain cascade applies: 100 + 24 = 124. Horizontally it would give 2524, with
    // a right edge at 3244 for a width of 720, so x is checked against the monitor's bounds and
    // not for an exact value.
    waitFor([&] { return screenOrigin(*second) && screenOrigin(*second)->second == 124; });
    const auto at = screenOrigin(*second);
    ASSERT_TRUE(at);
    const auto right = platform::monitors::testing::TwoMonitors::second;
    EXPECT_EQ(at->second, 100 + PresentationWindows::cascadeOffset);
    EXPECT_GE(at->first, right.x) << "on the first monitor";
    // The larger of the real and the nominal width is used, so a window not yet given its size
    // can't pass with a width of 0.
    EXPECT_LE(at->first + std::max(second->get_width(), int(PresentationWindows::width)), right.x + right.width)
        << "past the monitor's edge";
    EXPECT_EQ(platform::monitors::monitorOfWindow(second->gobj())->frame, right);
    // The windows live on the display that `monitors` owns, so they go before that local does. The
    // second reset in TearDown then finds nothing to do.
    windows.reset();
    settle();
}
