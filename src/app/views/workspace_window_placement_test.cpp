// Where a workspace window opens on the dummy Xorg's two monitors: on the monitor it was saved on while
// that monitor is there, on one that exists once it is gone.
#include <gtest/gtest.h>

#include <gtkmm.h>
#include <gtkmm/init.h>

#include "app/views/main_window.h"
#include "app/views/workspace_window.h"
#include "base/main_loop.h"
#include "platform/monitors/testing/two_monitors.h"
#include "workspace/testing/workspace_fixture.h"

namespace vexa::app::views {
namespace {

using platform::monitors::testing::TwoMonitors;

class WorkspaceWindowPlacement : public workspace::testing::WorkspaceFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        Gtk::init_gtkmm_internals();
        WorkspaceFixture::SetUp();
        app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    }
    void TearDown() override {
        win.reset();
        MainLoop::drain();
        monitors.reset();
        g_object_unref(app);
        WorkspaceFixture::TearDown();
    }
    // The window made and shown as the application makes its main window; where it stands once shown.
    std::optional<std::pair<int, int>> open() {
        win.reset();
        MainLoop::drain();
        win = UnifiedWorkspaceWindow::make(app, window(), std::make_shared<workspace::MacWorkspaceNavigation>(),
                                           "VEXA.Test", defaults, true, 1, {});
        gtk_window_present(win->window());
        std::optional<std::pair<int, int>> at;
        // The window is moved once it is mapped.
        MainLoop::runUntil(
            [&] {
                const auto now = win->position();
                const bool still = now && now == at;
                at = now;
                return still;
            },
            std::chrono::seconds(10));
        return at;
    }

    GtkApplication* app = nullptr;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::unique_ptr<TwoMonitors> monitors;
    std::shared_ptr<UnifiedWorkspaceWindow> win;
};

TEST_F(WorkspaceWindowPlacement, AFrameSavedOnAMonitorThatIsGoneOpensOnOneThatExists) {
    monitors = TwoMonitors::open();
    if (!monitors) GTEST_SKIP() << "no dummy Xorg (run through scripts/test-env)";
    monitors->makeDefault();
    monitors->movePointer(100, 100);
    defaults->set("VEXA.Test.v2", frameToJson({1700, 100, 900, 600}));
    EXPECT_EQ(open(), (std::pair{1700, 100})) << "kept on the right monitor";
    EXPECT_EQ(platform::monitors::monitorOfWindow(win->window())->frame, TwoMonitors::second);

    // The right monitor goes; the frame saved on it now lies on no monitor.
    win.reset();
    defaults->set("VEXA.Test.v2", frameToJson({1700, 100, 900, 600}));
    ASSERT_TRUE(monitors->turnOffSecond());
    const auto at = open();
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, (std::pair{350, 300})) << "centred on the pointer's monitor, the one left";
    const auto shown = platform::monitors::monitorOfWindow(win->window());
    ASSERT_TRUE(shown) << "on no monitor";
    EXPECT_EQ(shown->frame, TwoMonitors::first);
}

}  // namespace
}  // namespace vexa::app::views
