/*
 * Drives a real web view inside a GTK window, and checks the image drop filter and the X11 window
 * placement beside it. The fixture writes a small page to a temporary folder, hooks the view's
 * callbacks to counters and lists, and lets the tests spin the main loop until those change.
 * Script calls go through run(), which turns a completion callback into a returned result.
 * Geometry is compared with what the xwininfo tool prints, so the tests need a display and, for
 * placement, an X server.
 */
#include "platform/webview/webkit_web_view.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <ostream>

#include "base/main_loop.h"

namespace vexa::platform::webview {
namespace {

// The view's callbacks capture this fixture and write into its fields, so the view has to be gone
// before the fields are.
class WebKitWebViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        MainLoop::adoptCurrentThread();
        char* dir = g_dir_make_tmp("webview-XXXXXX", nullptr);
        dir_ = dir;
        g_free(dir);
        page_ = dir_ / "page.html";
        std::ofstream(page_) << R"(<!DOCTYPE html><html><body><a id="out" href="https://example.invalid/">x</a>
<script>
  window.webkit.messageHandlers.events.postMessage({type: "hello", early: window.early || null});
  window.wait = (ms) => new Promise((r) => setTimeout(() => r(ms), ms));
</script></body></html>)";
        // The page's own script posts window.early back in its hello message. Getting "labels"
        // there rather than null shows that user scripts run before the page's scripts.
        WebViewConfiguration config;
        config.userScripts = {"window.early = 'labels';"};
        config.messageHandlers = {"events"};
        view_ = makeWebKitWebView(config);
        window_ = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window_, 400, 300);
        gtk_window_set_child(window_, widgetOf(*view_));
        view_->onMessage = [this](const Json& body, bool) { messages_.push_back(body); };
        view_->onFinishNavigation = [this] { finished_++; };
        view_->onFailNavigation = [this](const std::string&) { failed_++; };
        view_->onWebProcessTerminated = [this] { terminated_++; };
        view_->decidePolicy = [this](const NavigationAction& action) {
            navigations_.push_back(action);
            return action.url.rfind("file://", 0) == 0 && action.type == NavigationType::other;
        };
    }
    // The window goes first, then the view, and the drain lets work still queued run while the
    // fixture's fields exist. The page's folder is removed last.
    void TearDown() override {
        gtk_window_destroy(window_);
        view_.reset();
        MainLoop::drain();
        std::filesystem::remove_all(dir_);
    }
    // Starts the call, then turns the main loop until the completion has stored a result. After 20
    // seconds without one the test is marked failed and a default result is returned. EXPECT is
    // used because ASSERT cannot stand in a function that returns a value.
    ScriptResult run(const std::function<void(ScriptCompletion)>& call) {
        std::optional<ScriptResult> result;
        call([&](const ScriptResult& r) { result = r; });
        EXPECT_TRUE(MainLoop::runUntil([&] { return result.has_value(); }, std::chrono::seconds(20)));
        return result.value_or(ScriptResult{});
    }

    std::filesystem::path dir_, page_;
    std::unique_ptr<WebView> view_;
    GtkWindow* window_ = nullptr;
    std::vector<Json> messages_;
    std::vector<NavigationAction> navigations_;
    int finished_ = 0, failed_ = 0, terminated_ = 0;
};

// What a file drag may drop on a terminal: one image file, nothing else.
TEST(DroppableImageFile, isTheOneImageFileOfTheDrag) {
    char* made = g_dir_make_tmp("drop-XXXXXX", nullptr);
    const std::filesystem::path dir = made;
    g_free(made);
    // A file holding just these bytes has to pass as an image in the first case, so no complete
    // picture is needed.
    static constexpr unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    auto write = [&](const std::string& name, bool image) {
        std::ofstream out(dir / name, std::ios::binary);
        if (image) out.write(reinterpret_cast<const char*>(png), sizeof png);
        else out << "plain words\n";
        return dir / name;
    };
    // The control character sits in the name of a file with image content, so that case can fail
    // on its path alone. The hex escape ends at the dot, which is no hex digit.
    const auto shot = write("shot.png", true), other = write("other.png", true), notes = write("notes.txt", false),
               odd = write("odd\x01.png", true);
    // The folder bears an image's name, so a check of the extension alone would wrongly accept it.
    std::filesystem::create_directory(dir / "folder.png");
    auto dropped = [](std::vector<std::filesystem::path> paths) {
        GSList* files = nullptr;
        // Prepending in reverse order leaves the list in the order of paths.
        for (auto it = paths.rbegin(); it != paths.rend(); ++it)
            files = g_slist_prepend(files, g_file_new_for_path(it->c_str()));
        GValue value = G_VALUE_INIT;
        g_value_init(&value, GDK_TYPE_FILE_LIST);
        // The value takes over the boxed file list, and g_value_unset frees it. The GSList built
        // above remains ours and is freed with its file references on the next line.
        g_value_take_boxed(&value, gdk_file_list_new_from_list(files));
        g_slist_free_full(files, g_object_unref);
        auto found = droppableImageFile(&value);
        g_value_unset(&value);
        return found;
    };
    const struct {
        const char* name;
        std::vector<std::filesystem::path> paths;
        std::optional<std::filesystem::path> found;
    } cases[] = {
        {"one image", {shot}, shot},
        {"two images", {shot, other}, std::nullopt},
        {"a text file", {notes}, std::nullopt},
        {"a folder", {dir / "folder.png"}, std::nullopt},
        {"a path with a control character", {odd}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(dropped(c.paths), c.found) << c.name;
    // A missing value must give nothing, as an empty list does.
    EXPECT_EQ(droppableImageFile(nullptr), std::nullopt);
    std::filesystem::remove_all(dir);
}

TEST_F(WebKitWebViewTest, loadsScriptsMessagesPoliciesAndSurvivesItsProcess) {
    gtk_window_present(window_);
    view_->loadFile(page_);
    // The hello message and the end of the load are separate events, so both are awaited before
    // either is checked.
    ASSERT_TRUE(MainLoop::runUntil([&] { return finished_ == 1 && !messages_.empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(messages_[0], (Json{{"type", "hello"}, {"early", "labels"}}));
    EXPECT_TRUE(view_->isInWindow());
    EXPECT_TRUE(view_->drawsTransparentBackground());

    auto value = run([&](ScriptCompletion done) { view_->evaluate("1 + 2", done); });
    EXPECT_TRUE(value.ok);
    EXPECT_EQ(value.value, 3);
    auto awaited = run([&](ScriptCompletion done) {
        // The sum is 20 from wait, 3 for "abc" and 1 if nothing arrived as null. An argument that
        // came through as undefined would give 23.
        view_->callAsync("return await wait(ms) + text.length + (nothing === null ? 1 : 0);",
                         Json{{"ms", 20}, {"text", "abc"}, {"nothing", nullptr}}, done);
    });
    EXPECT_TRUE(awaited.ok);
    EXPECT_EQ(awaited.value, 24);
    // Texts handed over by the engine arrive as they were, one string each; one that is not UTF-8 as "".
    const std::vector<std::string> texts = {"plain", "", "\x1b[1m\xc3\xa9\xf0\x9f\x98\x80\"\\'`${x}", "\xff\xfe",
                                            std::string(300000, 'x')};
    auto handed = run([&](ScriptCompletion done) {
        view_->callAsyncWithTexts("return await wait(ms) && texts.map((t) => typeof t === 'string' ? t.length : -1)",
                                  Json{{"ms", 1}}, texts, done);
    });
    EXPECT_TRUE(handed.ok) << handed.error;
    // Lengths count UTF-16 units. The third text has 4 for the escape sequence, 1 for the accented
    // letter, 2 for the emoji and 8 for the punctuation and x, which makes 15. wait(1) yields 1,
    // which is truthy, so the map runs.
    EXPECT_EQ(handed.value, (Json{5, 0, 15, 0, 300000}));
    // Equal length would not reveal changed characters, so the text with quotes, backslash and
    // template signs is also sent there and back.
    auto special = run(
        [&](ScriptCompletion done) { view_->callAsyncWithTexts("return texts[0]", Json::object(), {texts[2]}, done); });
    EXPECT_EQ(special.value, texts[2]);
    auto thrown = run([&](ScriptCompletion done) { view_->callAsync("throw new Error('no');", Json::object(), done); });
    EXPECT_FALSE(thrown.ok);
    // Undefined is a success with a null value, unlike the thrown error above, which clears ok.
    auto undefinedValue = run([&](ScriptCompletion done) { view_->evaluate("undefined", done); });
    EXPECT_TRUE(undefinedValue.ok);
    EXPECT_TRUE(undefinedValue.value.is_null());

    // A script navigation is refused: the page stays.
    run([&](ScriptCompletion done) { view_->evaluate("location.href = 'https://example.invalid/'; 0", done); });
    // The condition is never true, so this just turns the loop for 300 ms, time for the navigation
    // to be decided and for a wrongly allowed one to replace the page.
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    // The page's own script defines window.wait, so finding it shows that the same document is
    // still loaded.
    auto stillHere = run([&](ScriptCompletion done) { view_->evaluate("typeof window.wait", done); });
    EXPECT_EQ(stillHere.value, "function");
    // At least the file load and the refused script navigation must be recorded. The assertion
    // also guards back() against an empty list.
    ASSERT_GE(navigations_.size(), 2u);
    EXPECT_EQ(navigations_.back().url, "https://example.invalid/");
    EXPECT_EQ(failed_, 0);

    // The page's process ends: the view says so, and a new load brings a working page again.
    view_->terminateWebProcess();
    ASSERT_TRUE(MainLoop::runUntil([&] { return terminated_ == 1; }, std::chrono::seconds(20)));
    // Without the clear, the old hello message would satisfy the wait below at once.
    messages_.clear();
    view_->loadFile(page_);
    ASSERT_TRUE(MainLoop::runUntil([&] { return !messages_.empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(run([&](ScriptCompletion done) { view_->evaluate("6 * 7", done); }).value, 42);
}

// The wait ends on either outcome, so a load that wrongly finishes is reported at once and not
// after 30 seconds.
TEST_F(WebKitWebViewTest, aMissingPageFailsTheLoad) {
    view_->loadFile(dir_ / "missing.html");
    ASSERT_TRUE(MainLoop::runUntil([&] { return failed_ > 0 || finished_ > 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(failed_, 1);
}

// A window's corner and size as the X server reports them to any client (xwininfo).
struct XGeometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const XGeometry&) const = default;
};
// Lets a failed comparison print as, for example, "120,100 500x420".
std::ostream& operator<<(std::ostream& out, const XGeometry& g) {
    return out << g.x << "," << g.y << " " << g.width << "x" << g.height;
}
// Offers every output line to all four patterns. sscanf leaves a field untouched when the label
// does not match, so each line fills at most its own field. If the tool cannot be started or
// prints no such lines, the fields stay 0.
XGeometry xwininfo(const std::string& which) {
    XGeometry g;
    FILE* pipe = ::popen(("xwininfo " + which).c_str(), "r");
    if (!pipe) return g;
    char line[256];
    while (std::fgets(line, sizeof line, pipe)) {
        std::sscanf(line, " Absolute upper-left X: %d", &g.x);
        std::sscanf(line, " Absolute upper-left Y: %d", &g.y);
        std::sscanf(line, " Width: %d", &g.width);
        std::sscanf(line, " Height: %d", &g.height);
    }
    ::pclose(pipe);
    return g;
}

// A terminal grid window tells where it stands, counted from the screen's bottom, and takes the frame it
// is given; any other window has no placement to give.
TEST_F(WebKitWebViewTest, aGridWindowTellsWhereItStandsAndTakesItsFrame) {
    gtk_window_present(window_);
    // The window needs to be mapped, laid out and known to the X server before its geometry can be
    // compared.
    ASSERT_TRUE(MainLoop::runUntil([&] {
        return gtk_widget_get_mapped(GTK_WIDGET(window_)) && view_->size().first > 0 && x11WindowOf(window_);
    }));
    EXPECT_FALSE(view_->gridWindowPlacement());
    markTerminalGridWindow(window_);
    const auto placement = view_->gridWindowPlacement();
    ASSERT_TRUE(placement);
    const std::string id = "-id " + std::to_string(*x11WindowOf(window_));
    const XGeometry screen = xwininfo("-root");
    const XGeometry shown = xwininfo(id);
    EXPECT_EQ(placement->visible, (WindowFrame{0, 0, double(screen.width), double(screen.height)}));
    // X counts y down from the top to the window's upper edge, the placement up from the bottom to
    // its lower edge. On a screen 1000 high, a window at y 200 and 300 high stands at 1000 - 200 -
    // 300 = 500.
    EXPECT_EQ(placement->frame, (WindowFrame{double(shown.x), double(screen.height - shown.y - shown.height),
                                             double(shown.width), double(shown.height)}));
    EXPECT_FALSE(placement->fixed);

    view_->setGridWindowFrame({120, 100, 500, 420});
    // The same conversion backwards: with a screen height of 1000, the upper edge is expected at
    // 1000 - 100 - 420 = 480.
    const XGeometry wanted{120, screen.height - 100 - 420, 500, 420};
    EXPECT_TRUE(MainLoop::runUntil([&] { return xwininfo(id) == wanted; })) << xwininfo(id);
    // Matching once is not enough, since layout work still queued could resize the window again.
    // The queue is emptied and the geometry read a second time.
    MainLoop::drain();
    EXPECT_EQ(xwininfo(id), wanted) << "GTK keeps the size it was given";
    const auto moved = view_->gridWindowPlacement();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->frame, (WindowFrame{120, 100, 500, 420}));
}

}  // namespace
}  // namespace vexa::platform::webview
