// The tab sidebar: its width rule as a table, and the sidebar itself in a window of the test display
// (rows, navigation, resizing and its remembered width; PNGs in build/test-artifacts).
#include "workspace/views/sidebar.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/strings.h"
#include "workspace/views/testing/bar_fixture.h"

namespace vexa::workspace::views {
namespace {

using testing::artifacts;
using testing::findNamed;
using testing::savePng;

TEST(SidebarWidth, TheStoredOrDraggedWidthIsBoundedByTheWindowAndRounded) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double w, available, shown;
    };
    const Case cases[] = {
        {"the default in a wide window", 244, 1000, 244},
        {"a drag past the upper bound", 500, 1000, 360},
        {"0.42 of a 600-point window", 244, 600, 240},
        {"an upper bound below the minimum", 244, 500, 180},
        {"below the minimum", 100, 1000, 180},
        {"a half rounds away from zero", 200.5, 1000, 201},
        {"not a number: the default", nan, 1000, 244},
        {"infinite, with the bound below the default", inf, 600, 240},
        {"infinite, with the bound below the minimum", -inf, 400, 180},
    };
    for (const auto& c : cases) EXPECT_EQ(sidebarDisplayedWidth(c.w, c.available), c.shown) << c.name;
    EXPECT_EQ(sidebarStoredWidth(500, 1000), 360);
    EXPECT_EQ(sidebarStoredWidth(100, 1000), 180);
    EXPECT_EQ(sidebarStoredWidth(200.5, 1000), 201);
    EXPECT_EQ(sidebarStoredWidth(std::nullopt, 500), kSidebarDefaultWidth) << "the reset stores the default";
}

TEST(SidebarRules, LayoutTextsAndShortcuts) {
    auto defaults = UserDefaults::inMemory();
    EXPECT_EQ(storedTabLayout(*defaults), MacWorkspaceTabLayout::top);
    for (const auto& [text, layout] :
         std::vector<std::pair<std::string, MacWorkspaceTabLayout>>{{"sidebar", MacWorkspaceTabLayout::sidebar},
                                                                    {"top", MacWorkspaceTabLayout::top},
                                                                    {"left", MacWorkspaceTabLayout::top}}) {
        defaults->set(kTabLayoutKey, UserDefaults::Json(text));
        EXPECT_EQ(storedTabLayout(*defaults), layout) << text;
    }
    defaults->set(kTabLayoutKey, UserDefaults::Json(3));
    EXPECT_EQ(storedTabLayout(*defaults), MacWorkspaceTabLayout::top);
    EXPECT_EQ(sidebarShortcut(1), "Alt+1");
    EXPECT_EQ(sidebarShortcut(9), "Alt+9");
    EXPECT_EQ(sidebarShortcut(10), "10");
}

class SidebarTest : public testing::WorkspaceBarTest {
protected:
    MacWorkspaceSidebar& showSidebar(int width) {
        WorkspaceBarActions actions;
        actions.openHome = [this] { ++homes; };
        actions.openSettings = [this] { ++settingsOpened; };
        actions.openTab = [this](const Uuid& id) {
            workspace->selectTab(id);
            opened.push_back(id);
        };
        gtkWindow = std::make_unique<Gtk::Window>();
        sidebar = Gtk::make_managed<MacWorkspaceSidebar>(*workspace, actions, defaults);
        sidebar->setAvailableWidth(width);
        auto* content = Gtk::make_managed<Gtk::Box>();
        content->append(*sidebar);
        auto* terminal = Gtk::make_managed<Gtk::Box>();
        terminal->set_hexpand(true);
        content->append(*terminal);
        gtkWindow->set_child(*content);
        gtkWindow->set_default_size(width, 420);
        gtkWindow->present();
        settle();
        return *sidebar;
    }
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    MacWorkspaceSidebar* sidebar = nullptr;
};

TEST_F(SidebarTest, RowsNavigationAndARememberedWidth) {
    const auto tabs = addShells(12);
    workspace->selectTab(tabs[1]);
    auto& shown = showSidebar(1000);
    ASSERT_EQ(shown.rows().size(), 12u);
    EXPECT_EQ(shown.get_width(), 244);
    for (int position = 1; position <= 12; ++position) {
        auto* row = findNamed(*gtkWindow, "terminal.workspace.tab." + std::to_string(position));
        ASSERT_NE(row, nullptr) << position;
        const auto tip = row->get_tooltip_text();
        // Rows 1 to 9 name their shortcut; from 10 on none is spoken.
        EXPECT_EQ(tip.find(", Alt+") != std::string::npos, position <= 9) << tip;
    }
    EXPECT_TRUE(shown.rows()[1]->has_css_class("selected"));
    EXPECT_FALSE(shown.rows()[0]->has_css_class("selected"));
    EXPECT_TRUE(savePng(*gtkWindow, artifacts() / "workspace-sidebar-1000.png"));

    // A row opens its tab; the navigation buttons open home and settings, which then show selected.
    click("terminal.workspace.tab.3");
    EXPECT_EQ(opened, std::vector<Uuid>{tabs[2]});
    EXPECT_TRUE(shown.rows()[2]->has_css_class("selected"));
    click("mac.workspace.home");
    click("mac.workspace.settings");
    EXPECT_EQ(homes, 1);
    EXPECT_EQ(settingsOpened, 1);
    shown.setPage(MacWorkspacePage::settings);
    EXPECT_TRUE(shown.settingsButton().has_css_class("selected"));
    EXPECT_FALSE(shown.rows()[2]->has_css_class("selected")) << "no tab shows selected on another page";
    shown.setPage(MacWorkspacePage::terminal);

    // Dragging to 500 shows 360 meanwhile and stores 360 at the end; the reset stores 244.
    shown.resize(500, false);
    settle();
    EXPECT_EQ(shown.get_width(), 360);
    EXPECT_FALSE(defaults->number(kSidebarWidthKey));
    shown.resize(500, true);
    EXPECT_EQ(defaults->number(kSidebarWidthKey), 360);
    settle();
    EXPECT_EQ(shown.get_width(), 360);
    EXPECT_TRUE(savePng(*gtkWindow, artifacts() / "workspace-sidebar-360.png"));
    shown.resize(std::nullopt, true);
    EXPECT_EQ(defaults->number(kSidebarWidthKey), 244);

    // A 600-point window bounds a stored 300 to 240 (600 − 360) without changing what is stored.
    defaults->set(kSidebarWidthKey, UserDefaults::Json(300));
    shown.setAvailableWidth(600);
    settle();
    EXPECT_EQ(shown.displayedWidth(), 240);
    EXPECT_EQ(defaults->number(kSidebarWidthKey), 300);

    // Closing a tab drops its row.
    workspace->closeTab(tabs[11]);
    EXPECT_EQ(shown.rows().size(), 11u);
}

}  // namespace
}  // namespace vexa::workspace::views
