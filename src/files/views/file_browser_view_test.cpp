// The file browser widget on a real share (a viewer and its host in one process), under Xvfb.
#include "files/views/file_browser_view.h"

#include <gtest/gtest.h>
#include <gtkmm/init.h>

#include "files/testing/linked_sessions.h"
#include "ui/testing/png_capture.h"

using namespace vexa;
using namespace vexa::files;
using namespace vexa::files::testing;

namespace {

class FileBrowserWidget : public FileSessions {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        Gtk::init_gtkmm_internals();
        FileSessions::SetUp();
    }
    void idle(RemoteFileBrowser& b) {
        MainLoop::runUntil(
            [&] {
                clock->advance(std::chrono::milliseconds(5));
                return !b.operationRunning();
            },
            std::chrono::seconds(30));
        MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    }
};

}  // namespace

TEST_F(FileBrowserWidget, ShowsTheFolderAndAnUploadsFailuresInOneAlert) {
    for (int n = 1; n <= 12; ++n) std::ofstream(shared / ("file" + std::to_string(n))) << n;
    fs::create_directory(shared / "Pictures");
    Gtk::Window window;
    window.set_default_size(720, 460);
    auto* view = Gtk::make_managed<views::FileBrowserView>(viewer.weak());
    window.set_child(*view);
    window.present();
    idle(view->browser());
    EXPECT_EQ(view->shownRows(), 13u);
    EXPECT_EQ(view->browser().rows()[1].entry.name, "file1");
    EXPECT_EQ(view->browser().rows()[2].entry.name, "file2") << "file2 before file10";
    std::string why;
    EXPECT_TRUE(ui::testing::renderPng(window, ui::testing::artifacts() / "file-browser.png", why)) << why;

    fs::create_directory(local / "folder");
    writeBytes(local / "ok", 10);
    ASSERT_TRUE(view->browser().dropFiles({"file://" + (local / "folder").string(), "file://" + (local / "ok").string()}));
    idle(view->browser());
    EXPECT_TRUE(view->messageLabel().get_visible());
    EXPECT_TRUE(view->messageLabel().get_text().find("folder") != Glib::ustring::npos);
    EXPECT_EQ(view->shownRows(), 14u) << "the uploaded file is listed";
    EXPECT_TRUE(ui::testing::renderPng(window, ui::testing::artifacts() / "file-browser-alert.png", why)) << why;
}
