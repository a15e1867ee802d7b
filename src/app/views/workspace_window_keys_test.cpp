// A workspace window's own keys and Ctrl+Shift+W on each page, on the test display without key presses.
#include <gtest/gtest.h>

#include <gtkmm.h>
#include <gtkmm/init.h>

#include <algorithm>

#include "app/views/main_window.h"
#include "app/views/workspace_window.h"
#include "base/main_loop.h"
#include "ui/testing/settle.h"
#include "ui/testing/window_fixture.h"
#include "workspace/testing/workspace_fixture.h"
#include "workspace/views/workspace_bar.h"

namespace vexa::app::views {
namespace {

using workspace::MacWorkspacePage;

// Runs a real window on three idle shells with a host that only records: action names go into
// activated, close requests into a counter. The tests call the window's methods or emit button
// signals and then read navigation, tabs and these records.
class WorkspaceWindowKeys : public workspace::testing::WorkspaceFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        // GTK was started through its C function, so gtkmm's type wrappers have to be set up
        // separately before any gtkmm widget is made.
        Gtk::init_gtkmm_internals();
        WorkspaceFixture::SetUp();
        app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
        workspace = window();
        // The expected indexes in the key table rely on exactly three tabs.
        addIdleShells(*workspace, 3);
        navigation = std::make_shared<workspace::MacWorkspaceNavigation>();
        UnifiedWorkspaceWindow::Host host;
        // Answers true for every action, so a false from handleKey means that the key never got as
        // far as the host.
        host.activate = [this](const std::string& action) {
            activated.push_back(action);
            return true;
        };
        host.closeRequested = [this](UnifiedWorkspaceWindow&) {
            ++closeRequests;
            return false;
        };
        // In-memory defaults start empty, so the window opens without a saved frame and leaves
        // nothing behind for the next test.
        win = UnifiedWorkspaceWindow::make(app, workspace, navigation, "VEXA.Test", UserDefaults::inMemory(), true, 1,
                                           host);
        gtk_window_present(win->window());
        ui::testing::settleWindow(GTK_WIDGET(win->window()));
    }
    // The names are checked while the window still exists. The window goes before the application
    // it was made with and before the base fixture is torn down.
    void TearDown() override {
        ui::testing::expectNamed(names);
        win.reset();
        g_object_unref(app);
        WorkspaceFixture::TearDown();
    }
    // Position of the selected tab in the list, or -1 when nothing is selected or the selected id
    // is no longer listed.
    int selectedIndex() const {
        const auto& tabs = workspace->tabs.get();
        for (std::size_t i = 0; i < tabs.size(); ++i)
            if (workspace->selectedTabID.get() == tabs[i].id()) return int(i);
        return -1;
    }

    GtkApplication* app = nullptr;
    std::shared_ptr<workspace::TerminalWorkspace> workspace;
    std::shared_ptr<workspace::MacWorkspaceNavigation> navigation;
    std::shared_ptr<UnifiedWorkspaceWindow> win;
    std::vector<std::string> activated;
    int closeRequests = 0;
    ui::testing::NamesWatch names;
};

TEST_F(WorkspaceWindowKeys, tabKeysByPage) {
    const auto alt = GDK_ALT_MASK, ctrl = GDK_CONTROL_MASK, shift = GDK_SHIFT_MASK;
    struct Case {
        const char* name;
        MacWorkspacePage page;
        guint keyval;
        GdkModifierType state;
        bool handled;
        int selected;  // -1: unchanged from the first tab
        MacWorkspacePage pageAfter;
    };
    // Ctrl+Shift+Tab from the first of three tabs expects index 2, which shows that cycling wraps
    // round. Alt+4 expects false, as there is no fourth tab. Ctrl+Alt+2 checks that Alt has to be
    // the only modifier.
    const Case cases[] = {
        {"Alt+3 selects the third tab from home", MacWorkspacePage::home, GDK_KEY_3, alt, true, 2,
         MacWorkspacePage::terminal},
        {"Alt+4 beyond the tabs goes to the shell", MacWorkspacePage::terminal, GDK_KEY_4, alt, false, 0,
         MacWorkspacePage::terminal},
        {"Alt+0 goes to the shell", MacWorkspacePage::terminal, GDK_KEY_0, alt, false, 0, MacWorkspacePage::terminal},
        {"Ctrl+Alt+2 goes to the shell", MacWorkspacePage::terminal, GDK_KEY_2, GdkModifierType(alt | ctrl), false, 0,
         MacWorkspacePage::terminal},
        {"Ctrl+Tab on home is not taken", MacWorkspacePage::home, GDK_KEY_Tab, ctrl, false, 0, MacWorkspacePage::home},
        {"Ctrl+Tab selects the next tab", MacWorkspacePage::terminal, GDK_KEY_Tab, ctrl, true, 1,
         MacWorkspacePage::terminal},
        {"Ctrl+Shift+Tab selects the previous one", MacWorkspacePage::terminal, GDK_KEY_ISO_Left_Tab,
         GdkModifierType(ctrl | shift), true, 2, MacWorkspacePage::terminal},
        {"Tab alone goes to the shell", MacWorkspacePage::terminal, GDK_KEY_Tab, GdkModifierType(0), false, 0,
         MacWorkspacePage::terminal},
    };
    for (const auto& c : cases) {
        // Tab and page are set afresh for each row, so no row depends on what the one before it
        // selected.
        workspace->selectTab(workspace->tabs.get()[0].id());
        navigation->page.set(c.page);
        EXPECT_EQ(win->handleKey(c.keyval, c.state, false), c.handled) << c.name;
        EXPECT_EQ(selectedIndex(), c.selected) << c.name;
        EXPECT_EQ(navigation->page.get(), c.pageAfter) << c.name;
    }
    // The table's keys are either the window's own or nobody's; none may reach the host.
    EXPECT_TRUE(activated.empty());
}

TEST_F(WorkspaceWindowKeys, applicationKeysRunTheirActionsOnceAndNeverWhileASheetIsUp) {
    const auto ctrlShift = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    EXPECT_TRUE(win->handleKey(GDK_KEY_T, ctrlShift, false));
    EXPECT_TRUE(win->handleKey(GDK_KEY_T, ctrlShift, true));  // held: swallowed
    // A repeat is swallowed even without a recorded first press, because handleKey trusts its
    // repeat argument and keeps no state of its own.
    EXPECT_TRUE(win->handleKey(GDK_KEY_W, ctrlShift, true));
    EXPECT_FALSE(win->handleKey(GDK_KEY_t, GDK_CONTROL_MASK, false));
    EXPECT_TRUE(win->handleKey(GDK_KEY_C, ctrlShift, true));  // only new tab and close act once
    // Five calls leave two entries: the first T and the C. The held T and W were swallowed, and
    // Ctrl+T without Shift is no action.
    EXPECT_EQ(activated, (std::vector<std::string>{"new-tab", "copy"}));

    navigation->page.set(MacWorkspacePage::terminal);
    workspace->selectTab(workspace->tabs.get()[1].id());
    // The selected tab is a shell, so this opens the question instead of closing the tab.
    win->closeTabOrWindow();
    ASSERT_TRUE(win->hasSheet());
    EXPECT_FALSE(win->handleKey(GDK_KEY_T, ctrlShift, false));
    EXPECT_FALSE(win->handleKey(GDK_KEY_1, GDK_ALT_MASK, false));
    // Still the two entries from before: the T pressed under the alert was refused before the host
    // was asked.
    EXPECT_EQ(activated.size(), 2u);
    // The tab going away by itself ends the alert and closes nothing else.
    auto tabs = workspace->tabs.get();
    // Removes the tab that the alert is asking about, as if its shell had ended while the question
    // was open.
    tabs.erase(tabs.begin() + 1);
    workspace->tabs.set(tabs);
    // The alert may close only after main loop turns, so the test waits for it, up to five
    // seconds.
    EXPECT_TRUE(MainLoop::runUntil([&] { return !win->hasSheet(); }, std::chrono::seconds(5)));
    // Three tabs less the one erased above; a second close by the alert would leave one.
    EXPECT_EQ(workspace->tabs->size(), 2u);
}

// The bar's settings button opens the settings page at the section it last showed, whatever the page
// shows; pressed again there it changes nothing.
TEST_F(WorkspaceWindowKeys, theSettingsButtonOpensTheSectionLastShown) {
    workspace->selectTab(workspace->tabs.get()[0].id());
    navigation->page.set(MacWorkspacePage::terminal);
    navigation->preferences.set(ui::SettingsSection::screen);
    auto& button = win->root().bar().settingsButton();
    g_signal_emit_by_name(button.gobj(), "clicked");
    MainLoop::drain();
    EXPECT_EQ(navigation->page.get(), MacWorkspacePage::settings);
    EXPECT_EQ(navigation->preferences.get(), ui::SettingsSection::screen);
    EXPECT_EQ(navigation->beforePreferences, MacWorkspacePage::terminal);
    // A second click passes the section now showing, so general must survive it.
    navigation->preferences.set(ui::SettingsSection::general);
    g_signal_emit_by_name(button.gobj(), "clicked");
    MainLoop::drain();
    EXPECT_EQ(navigation->preferences.get(), ui::SettingsSection::general);
    // Must not have become the settings page itself, or closing settings would lead back to
    // settings.
    EXPECT_EQ(navigation->beforePreferences, MacWorkspacePage::terminal);
}

// The bar's new-tab button opens a shell in its own window and shows the terminal page, also when there is
// no room for another shell; it is not the menu's command, which would go to the key window.
TEST_F(WorkspaceWindowKeys, theNewTabButtonOpensAShellInItsWindow) {
    auto& button = win->root().bar().newTabButton();
    struct Case {
        const char* name;
        int shellsBefore;
    };
    const Case cases[] = {{"room for a shell", 3}, {"the family's shells all used", 20}};
    for (const auto& c : cases) {
        // Tops the list up to the row's count. The first row adds none and ends with 4 tabs, so
        // the second adds 16 to reach 20.
        addIdleShells(*workspace, c.shellsBefore - int(workspace->tabs->size()));
        navigation->page.set(MacWorkspacePage::home);
        g_signal_emit_by_name(button.gobj(), "clicked");
        MainLoop::drain();
        EXPECT_EQ(navigation->page.get(), MacWorkspacePage::terminal) << c.name;
        // Gives 4 for the first row and 20 for the second, where 21 is cut to the limit.
        EXPECT_EQ(workspace->tabs->size(), std::size_t(std::min(c.shellsBefore + 1, 20))) << c.name;
    }
    // The button goes straight to its own window's navigation, without passing the host's
    // activate.
    EXPECT_TRUE(activated.empty());
    workspace->closeAllTabs();
}

TEST_F(WorkspaceWindowKeys, closeTabOrWindowByPage) {
    // Home: the window's close.
    navigation->page.set(MacWorkspacePage::home);
    win->closeTabOrWindow();
    // Lets events left over from the close run before the counter is read.
    MainLoop::drain();
    // The close-request handler stops GTK's default, so the same window is still there for the
    // steps below.
    EXPECT_EQ(closeRequests, 1);

    // Settings: back to the page before it, home when that was the terminal and no tab is left.
    navigation->beforePreferences = MacWorkspacePage::terminal;
    navigation->page.set(MacWorkspacePage::settings);
    win->closeTabOrWindow();
    EXPECT_EQ(navigation->page.get(), MacWorkspacePage::terminal);
    // beforePreferences still says terminal, so only the missing tabs can turn the next result
    // into home.
    workspace->tabs.set({});
    navigation->page.set(MacWorkspacePage::settings);
    win->closeTabOrWindow();
    EXPECT_EQ(navigation->page.get(), MacWorkspacePage::home);

    // Terminal without a selected tab: home.
    navigation->page.set(MacWorkspacePage::terminal);
    win->closeTabOrWindow();
    EXPECT_EQ(navigation->page.get(), MacWorkspacePage::home);
    // With no tab selected there is nothing to ask about, so no alert may have opened.
    EXPECT_FALSE(win->hasSheet());
}

}  // namespace
}  // namespace vexa::app::views
