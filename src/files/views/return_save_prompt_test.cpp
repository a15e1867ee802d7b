// The save panel of a returned file, the desktop's own, driven with the keyboard under Xvfb.
#include "files/views/return_save_prompt.h"

#include <gtest/gtest.h>
#include <gtkmm/init.h>

#include <filesystem>

#include "base/bytes.h"
#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "files/testing/open_dialog.h"
#include "ui/testing/png_capture.h"
#include "ui/testing/x11_driver.h"

using namespace vexa;
namespace fs = std::filesystem;

using files::testing::openDialog;

TEST(ReturnSavePrompt, TheChosenPathComesBackAndACancelledWaitClosesThePanel) {
    ASSERT_TRUE(gtk_init_check()) << "no display";
    Gtk::init_gtkmm_internals();
    MainLoop::adoptCurrentThread();
    if (!ui::testing::hasXdotool()) GTEST_SKIP() << "no xdotool";
    const fs::path folder = fs::temp_directory_path() / ("vexa-save-" + Uuid::random().string());
    fs::create_directories(folder);
    auto chosen = startTask(files::views::chooseSaveLocation("report\x07.txt", 2048, "Ann's Mac"));
    Gtk::Window* dialog = nullptr;
    MainLoop::runUntil([&] { return (dialog = openDialog()) != nullptr; }, std::chrono::seconds(10));
    ASSERT_TRUE(dialog);
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(500));
    std::string why;
    EXPECT_TRUE(ui::testing::renderPng(*dialog, ui::testing::artifacts() / "return-save-panel.png", why)) << why;
    ASSERT_TRUE(ui::testing::focusWindow(*dialog));
    const auto target = folder / "saved.txt";
    files::testing::offerPath(target.string());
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
