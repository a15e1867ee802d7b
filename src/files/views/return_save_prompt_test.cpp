// The save panel of a returned file, the desktop's own, driven with the keyboard under Xvfb.
#include "files/views/return_save_prompt.h"

#include <gtest/gtest.h>
#include <gtkmm/init.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/bytes.h"
#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "files/testing/open_dialog.h"
#include "ui/testing/png_capture.h"
#include "ui/testing/x11_driver.h"

using namespace vexa;
namespace fs = std::filesystem;

using files::testing::openDialog;

// Covers both ends of the wait: a path typed into the panel comes back as the result, and
// cancelling the task takes the panel off the screen without a key being pressed.
TEST(ReturnSavePrompt, TheChosenPathComesBackAndACancelledWaitClosesThePanel) {
    ASSERT_TRUE(gtk_init_check()) << "no display";
    Gtk::init_gtkmm_internals();
    MainLoop::adoptCurrentThread();
    if (!ui::testing::hasXdotool()) GTEST_SKIP() << "no xdotool";
    const fs::path folder = fs::temp_directory_path() / ("vexa-save-" + Uuid::random().string());
    fs::create_directories(folder);
    // The proposed name carries a control character, so the panel is opened with a name that has
    // to be made displayable first.
    auto chosen = startTask(files::views::chooseSaveLocation("report\x07.txt", 2048, "Ann's Mac"));
    Gtk::Window* dialog = nullptr;
    MainLoop::runUntil([&] { return (dialog = openDialog()) != nullptr; }, std::chrono::seconds(10));
    ASSERT_TRUE(dialog);
    std::string why;  // pictured once it has painted a frame, however slow the machine
    EXPECT_TRUE(ui::testing::savePng(*dialog, ui::testing::artifacts() / "return-save-panel.png", why)) << why;
    ASSERT_TRUE(ui::testing::focusWindow(*dialog));
    const auto target = folder / "saved.txt";
    files::testing::offerPath(target.string());
    // Select all and paste replace the proposed name with the full path, so the file lands in the
    // test's folder whatever folder the panel opened in. Return then accepts it.
    ASSERT_TRUE(ui::testing::runCommand("xdotool key --clearmodifiers ctrl+a ctrl+v"));
    ASSERT_TRUE(ui::testing::runCommand("xdotool key Return"));
    ASSERT_TRUE(chosen->waitFor(std::chrono::seconds(10)));
    ASSERT_FALSE(chosen->error);
    ASSERT_TRUE(chosen->value);
    EXPECT_EQ(*chosen->value, target);

    auto waiting = startTask(files::views::chooseSaveLocation("x", 1, "Mac"));
    MainLoop::runUntil([&] { return openDialog() != nullptr; }, std::chrono::seconds(10));
    ASSERT_TRUE(openDialog());
    waiting->handle.cancel();
    MainLoop::runUntil([&] { return openDialog() == nullptr; }, std::chrono::seconds(10));
    EXPECT_FALSE(openDialog()) << "the panel closes with the host's cancel";
    fs::remove_all(folder);
}

namespace {

// How far from the top of the display's stack of windows each of these windows is; -1 when not found.
std::vector<int> stackPlaces(const std::vector<Gtk::Window*>& windows) {
    gchar* out = nullptr;
    // Stays -1 for a window that is not a direct child of the root, and for all of them when
    // xwininfo can't be started.
    std::vector<int> places(windows.size(), -1);
    if (!g_spawn_command_line_sync("xwininfo -root -children", &out, nullptr, nullptr, nullptr)) return places;
    // After the count of children, one to a line, top first, each led by its "0x..." id.
    std::vector<unsigned long> stack;
    std::istringstream lines(out ? out : "");
    g_free(out);
    bool children = false;
    for (std::string line; std::getline(lines, line);) {
        // The flag is set after the line has been looked at, so the root window's own id, printed
        // above the "children:" line, never enters the stack. The number parsed is the first "0x"
        // on a line, and parsing stops at the blank after it.
        const auto at = line.find("0x");
        if (children && at != std::string::npos) stack.push_back(std::stoul(line.substr(at), nullptr, 16));
        children = children || line.find("children:") != std::string::npos;
    }
    for (std::size_t w = 0; w < windows.size(); ++w) {
        const auto xid = ui::testing::xidOf(*windows[w]);
        // The index in the list is the place: 0 is the topmost window, so a smaller number means
        // nearer the front.
        for (std::size_t n = 0; n < stack.size(); ++n)
            if (stack[n] == xid) places[w] = int(n);
    }
    return places;
}

}  // namespace

// The application's window sits behind another program's when the host sends a file: it comes to the
// front, and the panel opens over it.
TEST(ReturnSavePrompt, TheApplicationsWindowComesForwardAndThePanelOpensOverIt) {
    ASSERT_TRUE(gtk_init_check()) << "no display";
    Gtk::init_gtkmm_internals();
    MainLoop::adoptCurrentThread();
    gchar* lister = g_find_program_in_path("xwininfo");
    g_free(lister);
    if (!lister) GTEST_SKIP() << "no xwininfo";
    // Each run gets an application id of its own. A part of such an id may not begin with a digit,
    // as a UUID can, hence the "s" before it; the dashes become underscores.
    std::string id = "dev.quenmor.vexa.tests.s" + Uuid::random().string();
    std::replace(id.begin(), id.end(), '-', '_');
    GtkApplication* application = gtk_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
    GError* error = nullptr;
    // Registering starts the application up without running its main loop, so windows can be
    // attached to it while the test drives the loop. The check after it matters because the prompt
    // finds its owner through the default application.
    ASSERT_TRUE(g_application_register(G_APPLICATION(application), nullptr, &error)) << (error ? error->message : "");
    ASSERT_EQ(g_application_get_default(), G_APPLICATION(application));
    {
        // The block destroys both windows before the application is released.
        Gtk::Window own, other;
        // Only `own` is attached to the application. `other` belongs to the same process, but the
        // prompt does not find it among the application's windows, so it can stand for another
        // program's.
        gtk_window_set_application(own.gobj(), application);
        own.set_default_size(300, 200);
        own.present();
        ASSERT_TRUE(MainLoop::runUntil([&] { return own.is_active(); }, std::chrono::seconds(5)));
        // Another program's window, in front.
        other.set_default_size(300, 200);
        other.present();
        // Each window is awaited as active in turn, so the starting order is settled before it is
        // measured.
        ASSERT_TRUE(MainLoop::runUntil([&] { return other.is_active() && !own.is_active(); }, std::chrono::seconds(5)));
        auto before = stackPlaces({&own, &other});
        ASSERT_TRUE(before[0] >= 0 && before[1] >= 0);
        ASSERT_LT(before[1], before[0]) << "the other program's window is in front";

        auto waiting = startTask(files::views::chooseSaveLocation("x", 1, "Mac"));
        Gtk::Window* dialog = nullptr;
        // Being open is not enough: the stack is read once the panel is active, when the
        // application's window has been raised as well.
        MainLoop::runUntil([&] { return (dialog = openDialog()) != nullptr && dialog->is_active(); },
                           std::chrono::seconds(10));
        ASSERT_TRUE(dialog);
        // Expected from the front: panel, own, other. With places 0, 1 and 2 both comparisons
        // hold.
        const auto after = stackPlaces({dialog, &own, &other});
        EXPECT_LT(after[1], after[2]) << "the application's window came to the front";
        EXPECT_LT(after[0], after[1]) << "the panel is over it";
        EXPECT_EQ(dialog->get_transient_for(), &own);
        EXPECT_TRUE(dialog->is_active());
        EXPECT_FALSE(other.is_active());
        waiting->handle.cancel();
        MainLoop::runUntil([&] { return openDialog() == nullptr; }, std::chrono::seconds(10));
        // The task must have ended before `own`, the panel's parent, is detached and destroyed.
        EXPECT_TRUE(waiting->waitFor(std::chrono::seconds(5)));
        gtk_window_set_application(own.gobj(), nullptr);
    }
    g_object_unref(application);
}
