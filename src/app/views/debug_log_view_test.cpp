// The debug log page in a window of the test display: the proposed file name, the empty state, a long
// log built row by row as it scrolls, a row's text copied, and saves through the real save panel, into
// a place that cannot be written, and cancelled.
#include "app/views/debug_log_view.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/debug_log_export.h"
#include "app/views/appearance_controller.h"
#include "base/strings.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"
#include "ui/testing/x11_driver.h"

namespace vexa::app::views {
namespace {

using namespace std::chrono_literals;

// 14 March 2025, 08:26:53.5 UTC.
const Date kMorning = Date(std::chrono::seconds(1741940813)) + 500ms;

// Shifting 08:26:53.5 UTC by the offset gives the name: an hour east reads 09-26-53, and nine
// hours west lands at 23-26-53 on the 13th. The half second is dropped, not rounded up to 54.
TEST(DebugLogFileName, TheLocalTimeToTheSecondWithoutColons) {
    struct Case {
        Date date;
        int offset;
        const char* name;
    };
    const Case cases[] = {
        {kMorning, 3600, "VEXA-debug-2025-03-14T09-26-53.txt"},
        {kMorning, 0, "VEXA-debug-2025-03-14T08-26-53.txt"},
        // West of UTC the local date is the day before.
        {kMorning, -9 * 3600, "VEXA-debug-2025-03-13T23-26-53.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(debugLogFileName(c.date, TimeZone::fixedOffset(c.offset)), c.name);
}

// Deletes whatever an earlier run left under this name before making the folder anew, so each test
// needs a name of its own and nothing worth keeping may live there.
std::filesystem::path scratch(const char* name) {
    auto folder = std::filesystem::path(g_get_user_runtime_dir()) / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// A file that cannot be opened reads as an empty string, so a missing file fails a comparison
// instead of throwing, and a wait can poll it before it exists.
std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts the widget itself and its whole subtree, mapped or not, so rows the list has built but
// not shown are included.
int labelsUnder(GtkWidget* widget) {
    int count = GTK_IS_LABEL(widget) ? 1 : 0;
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
        count += labelsUnder(child);
    return count;
}

// Matches the end of the text, not any part of it: "entry.0" finds the oldest line but not
// "entry.10" or "entry.990".
bool hasLabelEndingWith(GtkWidget* widget, const std::string& end) {
    if (GTK_IS_LABEL(widget) && std::string(gtk_label_get_text(GTK_LABEL(widget))).ends_with(end)) return true;
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
        if (hasLabelEndingWith(child, end)) return true;
    return false;
}

// Goes depth first in child order and skips labels that are not mapped, since a list can hold
// built rows that are not on screen. The pointer is borrowed, and null when no label is mapped.
GtkWidget* firstLabel(GtkWidget* widget) {
    if (GTK_IS_LABEL(widget) && gtk_widget_get_mapped(widget)) return widget;
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
        if (GtkWidget* found = firstLabel(child)) return found;
    return nullptr;
}

// Pins everything that would vary between runs: the clock stands at kMorning and both the store
// and the view use UTC+1, so file names and export texts can be compared exactly. Store and clock
// are shared with the view rather than lent to it.
class DebugLogViewTest : public ui::testing::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        appearance = std::make_unique<AppearanceController>(UserDefaults::inMemory(), nullptr);
        appearance->start();
        store = std::make_shared<DebugLogStore>(TimeZone::fixedOffset(3600));
        clock->setDate(kMorning);
    }
    // Without `choose` the view opens the native save panel. The export function is left unset
    // too, so saves go through the application's own export, the one expectedExport() calls.
    DebugLogView& showView(DebugLogView::ChooseFile choose = nullptr) {
        DebugLogView::Options options{.clock = clock, .timeZone = TimeZone::fixedOffset(3600), .chooseFile = choose};
        auto& shown = show(std::make_unique<DebugLogView>(store, options), 640);
        // At this height only a small part of a thousand lines fits, which the row counting test
        // relies on.
        window_->set_default_size(640, 480);
        catchUp();
        return shown;
    }
    // Reads the store as it is at the call, so compare a saved file before appending anything
    // more.
    std::string expectedExport() { return debugLogExportText(kMorning, *store); }
    void fill(int count) {
        // Every line carries the same date, so newest first can only come from the order of
        // appending.
        for (int i = 0; i < count; ++i) store->append("entry." + std::to_string(i), std::nullopt, kMorning);
        ui::testing::runPending();
    }

    std::unique_ptr<AppearanceController> appearance;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<DebugLogStore> store;
};

// The chooser here answers within the call and no main loop runs between save() and reading the
// file, so the test also holds the write to being finished when save() returns.
TEST_F(DebugLogViewTest, AnEmptyLogShowsItsStateAndStillSavesTheHeader) {
    std::optional<std::string> proposed;
    GFile* target = nullptr;
    const auto folder = scratch("vexa-debug-log-empty");
    auto& view = showView([&](GtkWindow*, const std::string& name, std::function<void(GFile*)> chosen) {
        proposed = name;
        target = g_file_new_for_path((folder / name).c_str());
        chosen(target);
    });
    EXPECT_TRUE(view.emptyState().get_mapped());
    EXPECT_FALSE(view.entries().get_visible());
    ui::testing::saveWindowPng(*window_, ui::testing::artifacts() / "debug-log-empty.png");
    view.save();
    // Stops the test when the chooser was never asked, because the next lines dereference the
    // name.
    ASSERT_EQ(proposed, "VEXA-debug-2025-03-14T09-26-53.txt");
    EXPECT_EQ(contents(folder / *proposed), expectedExport());
    EXPECT_FALSE(view.alert());
    g_object_unref(target);
    std::filesystem::remove_all(folder);
}

TEST_F(DebugLogViewTest, AThousandLinesShowNewestFirstInFewRowsAndARowsTextCanBeCopied) {
    fill(1000);
    auto& view = showView();
    ASSERT_TRUE(view.entries().get_mapped());
    const auto lines = view.shownLines();
    // Must stop on a wrong size: front() and back() on an empty vector would be undefined.
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_NE(lines.front().find("entry.999"), std::string::npos);
    EXPECT_NE(lines.back().find("entry.0"), std::string::npos);
    // Rows are made around what is on screen (the list keeps at most 200), not for every line.
    const int rows = labelsUnder(view.list());
    // Without a lower bound, a list that built nothing would pass the upper one.
    EXPECT_GT(rows, 0);
    EXPECT_LE(rows, 210);
    EXPECT_FALSE(hasLabelEndingWith(view.list(), "entry.0"));
    ui::testing::saveWindowPng(*window_, ui::testing::artifacts() / "debug-log-entries.png");
    // The oldest line's row is built once it scrolls into view.
    auto* scroller = GTK_SCROLLED_WINDOW(view.entries().gobj());
    GtkAdjustment* vertical = gtk_scrolled_window_get_vadjustment(scroller);
    // The adjustment clamps the value to the last full page, and its upper end can move as rows
    // are laid out, so one jump may stop short. Twenty tries bound the loop if the row never
    // appears.
    for (int i = 0; i < 20 && !hasLabelEndingWith(view.list(), "entry.0"); ++i) {
        gtk_adjustment_set_value(vertical, gtk_adjustment_get_upper(vertical));
        catchUp();
    }
    EXPECT_TRUE(hasLabelEndingWith(view.list(), "entry.0"));
    EXPECT_LE(labelsUnder(view.list()), 210);
    // Back to the top, so that the row of the next line added is on screen for firstLabel() to
    // find.
    gtk_adjustment_set_value(vertical, 0);
    catchUp();

    // A line added while the page is open comes in at the top.
    store->append("late.entry", std::nullopt, kMorning);
    // The list may follow the store only on a later turn of the main loop. The result of the wait
    // is ignored because the check after it decides.
    MainLoop::runUntil([&] { return view.shownLines().front().find("late.entry") != std::string::npos; }, 2s);
    EXPECT_NE(view.shownLines().front().find("late.entry"), std::string::npos);
    // 1001 lines have been appended by now and 1000 are shown: one had to make way.
    EXPECT_EQ(view.shownLines().size(), 1000u);
    catchUp();

    GtkWidget* row = firstLabel(view.list());
    ASSERT_TRUE(row);
    EXPECT_TRUE(gtk_label_get_selectable(GTK_LABEL(row)));
    const std::string text = gtk_label_get_text(GTK_LABEL(row));
    EXPECT_NE(text.find("late.entry"), std::string::npos);
    GdkClipboard* clipboard = gtk_widget_get_clipboard(row);
    // Known content goes in first, so that text left on the clipboard by something else cannot
    // pass for a successful copy.
    gdk_clipboard_set_text(clipboard, "before");
    // An end of -1 selects to the end of the text; the copy action works on the selection.
    gtk_label_select_region(GTK_LABEL(row), 0, -1);
    ASSERT_TRUE(gtk_widget_activate_action(row, "clipboard.copy", nullptr));
    std::optional<std::string> copied;
    gdk_clipboard_read_text_async(
        clipboard, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // The finish call hands over a string to be freed, or null on failure. Null is stored
            // as "", which ends the wait below and then fails the comparison, as the row's text is
            // not empty.
            char* value = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
            *static_cast<std::optional<std::string>*>(data) = value ? value : "";
            g_free(value);
        },
        &copied);
    MainLoop::runUntil([&] { return copied.has_value(); }, 3s);
    EXPECT_EQ(copied, text);
}

TEST_F(DebugLogViewTest, TheHeaderAndTheLinesShowInTheirTextStyles) {
    fill(3);
    auto& view = showView();
    ui::testing::expectTextStyles(&view, {{localized("debug.log.title"), "vexa-title-2"},
                                          {localized("debug.log.retention.hint"), "vexa-subheadline"},
                                          {localized("debug.log.save.warning"), "vexa-footnote"},
                                          {"entry.2", "vexa-footnote"}});
}

// The target lies beneath "plain", which is a file and not a folder, so creating it fails whatever
// rights the user running the test has.
TEST_F(DebugLogViewTest, ASaveIntoARegularFileShowsTheSystemsMessageAndACancelShowsNothing) {
    fill(3);
    const auto folder = scratch("vexa-debug-log-fail");
    { std::ofstream(folder / "plain") << "x"; }
    // Captured by reference, so one view can first fail and later be cancelled.
    bool cancel = false;
    auto& view = showView([&](GtkWindow*, const std::string& name, std::function<void(GFile*)> chosen) {
        if (cancel) return chosen(nullptr);
        GFile* inside = g_file_new_for_path((folder / "plain" / name).c_str());
        chosen(inside);
        // The reference is dropped as soon as `chosen` returns; a view that needed the file for
        // longer would have to hold its own.
        g_object_unref(inside);
    });
    view.save();
    ASSERT_TRUE(view.alert());
    ASSERT_TRUE(view.saveError());
    EXPECT_FALSE(view.saveError()->empty());
    gchar* message = nullptr;
    // Reading a string property gives a copy, freed below.
    g_object_get(view.alert(), "secondary-text", &message, nullptr);
    EXPECT_EQ(std::string(message ? message : ""), *view.saveError());
    g_free(message);
    ui::testing::settleWindow(GTK_WIDGET(view.alert()));
    ui::testing::saveWindowPng(*Glib::wrap(GTK_WINDOW(view.alert())),
                               ui::testing::artifacts() / "debug-log-save-failed.png");
    // Answers the dialog as its button would; both the alert and the stored message must be gone
    // afterwards.
    gtk_dialog_response(GTK_DIALOG(view.alert()), GTK_RESPONSE_OK);
    EXPECT_FALSE(view.alert());
    EXPECT_FALSE(view.saveError());

    cancel = true;
    view.save();
    EXPECT_FALSE(view.alert());
    // The one entry is "plain" itself, so neither the failed save nor the cancelled one left a
    // file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
    std::filesystem::remove_all(folder);
}

// Runs the main loop for up to ten seconds until a file chooser window is mapped, and returns null
// if none comes.
GtkWindow* openSavePanel() {
    GtkWindow* found = nullptr;
    MainLoop::runUntil(
        [&] {
            GListModel* toplevels = gtk_window_get_toplevels();
            for (guint i = 0; i < g_list_model_get_n_items(toplevels) && !found; ++i) {
                auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
                if (GTK_IS_FILE_CHOOSER(window) && gtk_widget_get_mapped(GTK_WIDGET(window))) found = window;
                // The list model returns a new reference for each item. Dropping it leaves the
                // window to GTK, which keeps its toplevels alive, so the caller gets a borrowed
                // pointer.
                g_object_unref(window);
            }
            return found != nullptr;
        },
        10s);
    return found;
}

// Keys typed into the focused panel while this process's main loop runs.
void typeInto(GtkWindow* window, const std::string& text) {
    // Needs a realized window on an X11 display, since the keys are aimed at its X window id.
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    const std::string id = std::to_string(gdk_x11_surface_get_xid(surface));
    // Ctrl+A selects the proposed name so that typing replaces it, and Return confirms. The text
    // stands between single quotes in a shell command, so it must contain none.
    const std::string script = "xdotool windowfocus --sync " + id + " && sleep 0.3 && xdotool key --clearmodifiers ctrl+a" +
                               " && xdotool type --delay 20 '" + text + "' && sleep 0.3 && xdotool key Return";
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    // Started without waiting, because blocking here would stop the loop that has to receive the
    // keys. A failed assertion leaves only this function, not the test that called it.
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                              nullptr, nullptr));
}

TEST_F(DebugLogViewTest, TheRealSavePanelWritesTheExportUnderTheTypedPath) {
    if (!ui::testing::hasXdotool()) GTEST_SKIP() << "needs xdotool";
    fill(5);
    const auto folder = scratch("vexa-debug-log-panel");
    auto& view = showView();
    // Goes through the button rather than save(), so the button's connection is tested as well.
    view.saveButton().activate();
    GtkWindow* panel = openSavePanel();
    ASSERT_TRUE(panel) << "no save panel";
    ui::testing::settleWindow(GTK_WIDGET(panel));
    ui::testing::saveWindowPng(*Glib::wrap(panel), ui::testing::artifacts() / "debug-log-save-panel.png");
    // The panel proposes the file's name.
    GFile* proposed = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(panel));
    gchar* proposedName = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(panel));
    EXPECT_EQ(std::string(proposedName ? proposedName : ""), "VEXA-debug-2025-03-14T09-26-53.txt");
    g_free(proposedName);
    if (proposed) g_object_unref(proposed);
    const auto target = folder / "saved-log.txt";
    // An absolute path sets folder and name in one go, whatever folder the panel opened in.
    typeInto(panel, target.string());
    // The file can exist before its text is in it, so the wait asks for content too.
    MainLoop::runUntil([&] { return std::filesystem::exists(target) && !contents(target).empty(); }, 15s);
    EXPECT_EQ(contents(target), expectedExport());
    EXPECT_FALSE(view.alert());
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vexa::app::views
