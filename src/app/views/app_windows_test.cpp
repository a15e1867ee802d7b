// The application's windows on the test display: a tab dragged from one window onto another's bar.
#include "app/views/app_windows.h"
#include "app/views/main_window.h"

#include <gtest/gtest.h>

#include <gtkmm.h>
#include <gtkmm/init.h>

#include "base/main_loop.h"
#include "session/testing/test_support.h"
#include "terminal/local_terminal_session.h"
#include "terminal/terminal_surface.h"
#include "terminal/testing/fake_web_view.h"
#include "ui/testing/settle.h"
#include "workspace/views/workspace_bar.h"

namespace vexa::app::views {
namespace {

using workspace::MacWorkspacePage;
using Tab = workspace::TerminalWorkspace::Tab;

// Fixture that gives each test its own AppWindows on the test display, with no bus and fake web
// views. AppWindows keeps both the application pointer and the delegate, so SetUp builds those two
// first and TearDown lets the windows go before either.
class AppWindowsTest : public session::testing::SessionTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        Gtk::init_gtkmm_internals();
        SessionTest::SetUp();
        // Set before any window exists, so that a terminal surface created later gets a fake view
        // and no real web engine is needed.
        terminal::TerminalSurface::setWebViewFactory([](const platform::webview::WebViewConfiguration&) {
            return std::make_unique<terminal::testing::FakeWebView>();
        });
        app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
        delegate = std::make_shared<VEXAAppDelegate>(makeModel(nullptr), "VEXA.MainWindow", preferences, nullptr,
                                                     AppEnvironment{});
        windows = std::make_shared<AppWindows>(app, delegate);
    }
    void TearDown() override {
        // Tabs are closed while their windows and the delegate are still there; work this posts to
        // the main loop is run by the drain below, before the factory is reset.
        for (const auto& w : windows->windows()) w->workspace()->closeAllTabs();
        windows.reset();
        delegate.reset();
        g_object_unref(app);
        MainLoop::drain();
        terminal::TerminalSurface::setWebViewFactory(nullptr);
        SessionTest::TearDown();
    }
    // A window shown with `count` local tabs whose shells never started.
    std::shared_ptr<UnifiedWorkspaceWindow> shown(std::shared_ptr<UnifiedWorkspaceWindow> window, int count) {
        // Works on a copy and sets it once, so the workspace sees one change however many tabs are
        // added. A count of 0 leaves the window as it was opened.
        auto tabs = window->workspace()->tabs.get();
        for (int i = 0; i < count; ++i) tabs.push_back(Tab::local(terminal::LocalTerminalSession::create("/")));
        window->workspace()->tabs.set(tabs);
        windows->bringForward(window);
        ui::testing::settleWindow(GTK_WIDGET(window->window()));
        return window;
    }
    static bool visible(const UnifiedWorkspaceWindow& window) {
        return gtk_widget_get_visible(GTK_WIDGET(window.window()));
    }
    // Drops the first tab of `from` on the bar of `onto`.
    static bool drop(UnifiedWorkspaceWindow& from, UnifiedWorkspaceWindow& onto) {
        // The payload carries only ids: the window's number and the tab's id. `from` must have at
        // least one tab, since front() on an empty list is undefined.
        const workspace::views::TabDragPayload payload{from.windowID(), from.workspace()->tabs.get().front().id()};
        const bool taken = onto.root().bar().onTabDrop(payload, 0);
        // Lets work posted by the drop finish, so the caller can check visibility and window
        // counts straight away.
        MainLoop::drain();
        return taken;
    }

    GtkApplication* app = nullptr;
    std::shared_ptr<VEXAAppDelegate> delegate;
    std::shared_ptr<AppWindows> windows;
};

// The window a tab was dragged out of closes once it has none left, as its close button closes it: the
// main window is hidden, another window goes.
TEST_F(AppWindowsTest, AWindowLeftWithoutTabsClosesAsItsCloseButtonDoes) {
    auto main = shown(windows->ensureMainWindow(), 1);
    auto other = shown(windows->openAdditionalWindow(main, {0, 0}), 2);
    // Numbering of further windows starts at 2, after the main window, and the number is appended
    // to the main window's name.
    EXPECT_EQ(other->autosaveName(), "VEXA.MainWindow.2");

    ASSERT_TRUE(drop(*main, *other));
    // The 2 tabs it was shown with plus the dropped one.
    EXPECT_EQ(other->workspace()->tabs->size(), 3u);
    EXPECT_EQ(other->navigation()->page.get(), MacWorkspacePage::terminal);
    EXPECT_FALSE(visible(*main)) << "the emptied main window is hidden";
    EXPECT_EQ(windows->mainWindow(), main) << "and kept";

    // The hidden main window still serves as the source for a new one. The third window starts
    // empty, so the three drops take `other` from 3 tabs to 2, 1 and 0.
    auto third = shown(windows->openAdditionalWindow(main, {0, 0}), 0);
    ASSERT_TRUE(drop(*other, *third));
    EXPECT_TRUE(visible(*other)) << "two tabs are left in it";
    ASSERT_TRUE(drop(*other, *third));
    ASSERT_TRUE(drop(*other, *third));
    // The local pointer keeps the object alive, so it can still be asked after AppWindows has
    // dropped it.
    EXPECT_FALSE(visible(*other));
    // The main window, though hidden, and the third.
    EXPECT_EQ(windows->windows().size(), 2u) << "the emptied window is gone";
    EXPECT_EQ(third->workspace()->tabs->size(), 3u);
}

}  // namespace
}  // namespace vexa::app::views
