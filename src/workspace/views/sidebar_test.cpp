// The tab sidebar: its width rule as a table, and the sidebar itself in a window of the test display
// (rows, navigation, resizing and its remembered width; PNGs in build/test-artifacts).
#include "workspace/views/sidebar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "base/strings.h"
#include "terminal/program_status.h"
#include "ui/first_that_fits.h"
#include "ui/widgets.h"
#include "workspace/trusted_terminals.h"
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

using workspace::testing::FakePeerSession;

class SidebarRowsTest : public workspace::testing::WorkspaceFixture {};

// What each kind of tab shows in its row, and the row's spoken text.
TEST_F(SidebarRowsTest, RowsOfLocalRemoteAndToolTabs) {
    auto w = window();
    const std::string home = g_get_home_dir();
    auto inHome = terminal::LocalTerminalSession::create(home);
    auto inSource = terminal::LocalTerminalSession::create(home + "/src");
    auto elsewhere = terminal::LocalTerminalSession::create("/tmp");
    auto titled = terminal::LocalTerminalSession::create("/tmp");
    titled->sidebarTitle().set("build");
    auto studio = FakePeerSession::connectedViewer(), laptop = FakePeerSession::connectedViewer();
    const RemotePeer studioPeer{studio, "Studio", nullptr}, laptopPeer{laptop, "Laptop", nullptr};
    auto working = shell(3, "zsh");
    working.status = terminal::TerminalProgramStatus::working;
    working.statusStartedAt = 1000;
    addTabs(*w, {Tab::local(inHome), Tab::local(inSource), Tab::local(elsewhere), Tab::local(titled),
                 Tab::remote(RemoteTab{Uuid::random(), laptopPeer, working}),
                 Tab::remote(RemoteTab{Uuid::random(), studioPeer, std::nullopt}),
                 Tab::tool(std::make_shared<MacPeerToolTab>(MacPeerToolTab::Kind::files, studioPeer))});

    struct Expected {
        std::string icon, title, detail;
        std::optional<std::string> program;
    };
    const std::string program = inHome->reports().agentName(inHome->title().get());
    const std::string homeName = home.substr(home.rfind('/') + 1);
    const std::vector<Expected> expected{
        {"terminal", homeName, "~", program},
        {"terminal", "src", "~/src", program},
        {"terminal", "tmp", "/tmp", program},
        {"terminal", "build", "/tmp", program},
        {"cloud", "3 zsh", "Laptop", localized("terminal.title")},
        {"cloud", localized("terminal.title"), "Studio", std::nullopt},
        {"folder", toolKindTitle(MacPeerToolTab::Kind::files), "Studio", std::nullopt},
    };
    auto rows = sidebarRows(*w);
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(rows[k].position, int(k) + 1);
        EXPECT_EQ(rows[k].icon, expected[k].icon);
        EXPECT_EQ(rows[k].title, expected[k].title);
        EXPECT_EQ(rows[k].detail, expected[k].detail);
        EXPECT_EQ(rows[k].program, expected[k].program);
    }
    EXPECT_EQ(rows[1].location, home + "/src");
    EXPECT_EQ(rows[4].status, terminal::TerminalProgramStatus::working);
    EXPECT_EQ(rows[4].statusStartedAt, 1000);
    EXPECT_FALSE(rows[5].status);

    // With two remote destinations a remote title starts with its peer's number.
    w->remoteDestinations.set({studioPeer, laptopPeer});
    EXPECT_EQ(sidebarRows(*w)[4].title, "2-3 zsh");

    // The spoken text: title, location, program, status, then the shortcut up to position 9.
    EXPECT_EQ(sidebarSpokenText(rows[4]), "3 zsh, Laptop, " + localized("terminal.title") + ", " +
                                              terminal::displayTitle(terminal::TerminalProgramStatus::working, false) +
                                              ", Alt+5");
    auto far = rows[1];
    far.position = 10;
    EXPECT_EQ(sidebarSpokenText(far), "src, " + home + "/src, " + program);
}

// The revoke item is there only for a local shell its registry holds; choosing it withdraws the trust.
TEST_F(SidebarRowsTest, CommandApprovalOnlyForATrustedLocalShell) {
    // Menu wrappers bind to their objects only once giomm is set up; before, each one would leak.
    Gio::init();
    auto registry = std::make_shared<TrustedTerminals>();
    auto trusted = terminal::LocalTerminalSession::create("/tmp", registry);
    auto untrusted = terminal::LocalTerminalSession::create("/tmp", registry);
    auto unregistered = terminal::LocalTerminalSession::create("/tmp");
    registry->registerTab(trusted->id(), getpid(), trusted);
    const auto studio = FakePeerSession::connectedViewer();
    const RemotePeer peer{studio, "Studio", nullptr};
    const std::vector<std::pair<Tab, bool>> cases{
        {Tab::local(trusted), true},
        {Tab::local(untrusted), false},
        {Tab::local(unregistered), false},
        {Tab::remote(RemoteTab{Uuid::random(), peer, shell(1)}), false},
        {Tab::tool(std::make_shared<MacPeerToolTab>(MacPeerToolTab::Kind::screen, peer)), false},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& [tab, shown] = cases[k];
        EXPECT_EQ(commandApprovalShown(tab), shown) << k;
        // The layout section always; the revoke section only with the item.
        EXPECT_EQ(tabContextMenu(&tab)->get_n_items(), shown ? 2 : 1) << k;
    }
    EXPECT_TRUE(revokeCommandApproval(cases[0].first));
    EXPECT_FALSE(registry->contains(trusted->id()));
    EXPECT_FALSE(commandApprovalShown(cases[0].first));
    EXPECT_FALSE(revokeCommandApproval(cases[0].first)) << "a second click finds nothing to remove";
}

using SidebarTest = testing::WorkspaceBarTest;

// The layout choice of the tab menus marks the stored layout, also after a change made elsewhere.
TEST_F(SidebarTest, TheLayoutMenuFollowsTheSetting) {
    auto defaults = UserDefaults::inMemory();
    auto group = tabActions(defaults, nullptr);
    auto state = [&] {
        GVariant* value = g_action_group_get_action_state(G_ACTION_GROUP(group->gobj()), "layout");
        std::string text = value ? g_variant_get_string(value, nullptr) : "";
        if (value) g_variant_unref(value);
        return text;
    };
    EXPECT_EQ(state(), "top");
    for (const auto& [stored, shown] : std::vector<std::pair<std::string, std::string>>{
             {"sidebar", "sidebar"}, {"top", "top"}, {"left", "top"}, {"sidebar", "sidebar"}}) {
        defaults->set(kTabLayoutKey, UserDefaults::Json(stored));
        EXPECT_EQ(state(), shown) << stored;
    }
    group->activate_action("layout", Glib::Variant<Glib::ustring>::create("top"));
    EXPECT_EQ(defaults->string(kTabLayoutKey), "top");
    EXPECT_EQ(state(), "top");
}

// The navigation buttons colour their icons by state and keep their labels in the primary text colour;
// home shows the product's mark, and the selected one lies on the accent fill. Each is 32 px high.
TEST_F(SidebarTest, TheNavigationButtonsColourOnlyTheirIcons) {
    auto& shown = showSidebar(1000);
    auto hex = [](Gtk::Widget& widget) {
        const auto c = widget.get_style_context()->get_color();
        char text[8];
        std::snprintf(text, sizeof text, "#%02X%02X%02X", int(c.get_red() * 255 + 0.5),
                      int(c.get_green() * 255 + 0.5), int(c.get_blue() * 255 + 0.5));
        return std::string(text);
    };
    auto& home = shown.homeButton();
    auto* icon = dynamic_cast<ui::MarkIcon*>(home.get_child()->get_first_child());
    ASSERT_NE(icon, nullptr) << "the product's mark";
    auto* label = dynamic_cast<Gtk::Label*>(icon->get_next_sibling());
    ASSERT_NE(label, nullptr);
    struct Step {
        const char* name;
        MacWorkspacePage page;
        bool hovered;
        const char* icon;
    };
    const Step steps[] = {
        {"another page", MacWorkspacePage::terminal, false, "#A2ABA7"},
        {"hovered", MacWorkspacePage::terminal, true, "#EEF2F0"},
        {"selected", MacWorkspacePage::home, false, "#72EC7A"},
    };
    for (const auto& step : steps) {
        shown.setPage(step.page);
        if (step.hovered) home.set_state_flags(Gtk::StateFlags::PRELIGHT, false);
        else home.unset_state_flags(Gtk::StateFlags::PRELIGHT);
        catchUp();
        EXPECT_EQ(hex(*icon), step.icon) << step.name;
        EXPECT_EQ(hex(*label), "#EEF2F0") << step.name;
    }
    int minimum = 0, natural = 0, baseline = 0;
    home.measure(Gtk::Orientation::VERTICAL, -1, minimum, natural, baseline, baseline);
    EXPECT_EQ(natural, 32);

    // Selected: #72EC7A at 0.12 over the sidebar's #161A19.
    const auto file = artifacts() / "workspace-sidebar-home-selected.png";
    ASSERT_TRUE(savePng(*gtkWindow, file));
    double x = 0, y = 0;
    ASSERT_TRUE(home.translate_coordinates(*gtkWindow, 4, home.get_height() / 2.0, x, y));
    GdkTexture* picture = gdk_texture_new_from_filename(file.c_str(), nullptr);
    ASSERT_NE(picture, nullptr);
    const int width = gdk_texture_get_width(picture), height = gdk_texture_get_height(picture);
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
    gdk_texture_download(picture, pixels.data(), std::size_t(width) * 4);
    g_object_unref(picture);
    const std::size_t at = (std::size_t(y) * width + std::size_t(x)) * 4;  // B, G, R, A
    EXPECT_NEAR(pixels[at + 2], 0x16 + (0x72 - 0x16) * 0.12, 1.5);
    EXPECT_NEAR(pixels[at + 1], 0x1A + (0xEC - 0x1A) * 0.12, 1.5);
    EXPECT_NEAR(pixels[at], 0x19 + (0x7A - 0x19) * 0.12, 1.5);
}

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
    EXPECT_FALSE(defaults->number(kSidebarWidthKey.key));
    shown.resize(500, true);
    EXPECT_EQ(defaults->number(kSidebarWidthKey.key), 360);
    settle();
    EXPECT_EQ(shown.get_width(), 360);
    EXPECT_TRUE(savePng(*gtkWindow, artifacts() / "workspace-sidebar-360.png"));
    shown.resize(std::nullopt, true);
    EXPECT_EQ(defaults->number(kSidebarWidthKey.key), 244);

    // A 600-point window bounds a stored 300 to 240 (600 − 360) without changing what is stored.
    defaults->set(kSidebarWidthKey.key, UserDefaults::Json(300));
    shown.setAvailableWidth(600);
    settle();
    EXPECT_EQ(shown.displayedWidth(), 240);
    EXPECT_EQ(defaults->number(kSidebarWidthKey.key), 300);

    // Closing a tab drops its row.
    workspace->closeTab(tabs[11]);
    EXPECT_EQ(shown.rows().size(), 11u);
}

// The list ends in the new-tab button: a row as wide as the list that opens a shell at once, or, while a
// peer can be opened too, shows the destinations above itself; the pointer over it shows it selected.
TEST_F(SidebarTest, TheListEndsInTheNewTabButton) {
    addShells(2);
    auto& shown = showSidebar(1000);
    auto& button = named<Gtk::Button>("terminal.workspace.new");
    ASSERT_EQ(&button, &shown.newTabButton());
    auto below = [&] {
        double x = 0, y = 0, lastY = 0;
        EXPECT_TRUE(button.translate_coordinates(shown, 0, 0, x, y));
        EXPECT_TRUE(shown.rows().back()->translate_coordinates(shown, 0, 0, x, lastY));
        return y >= lastY + shown.rows().back()->get_height();
    };
    EXPECT_TRUE(below());
    EXPECT_EQ(button.get_width(), shown.get_width() - 14);
    EXPECT_EQ(button.get_height(), 28);
    EXPECT_EQ(std::string(button.get_tooltip_text()), localized("terminal.tab.open.on.mac"));
    EXPECT_TRUE(snapshot("workspace-sidebar-new-tab.png"));

    hover(button, true);
    EXPECT_TRUE(button.has_css_class("selected"));
    hover(button, false);
    EXPECT_FALSE(button.has_css_class("selected"));

    click("terminal.workspace.new");
    EXPECT_EQ(newTabs, 1);
    EXPECT_FALSE(workspace->showingNewTabDestinations.get());
    // A tab added later lands above it.
    addShells(1);
    catchUp();
    ASSERT_EQ(shown.rows().size(), 3u);
    EXPECT_TRUE(below());

    // With a peer to open the click shows the destinations, their arrow on the button's top edge.
    shown.newTabButton().popover().set_autohide(false);
    auto studio = FakePeerSession::connectedViewer();
    workspace->remoteDestinations.set({RemotePeer{studio, "Studio", nullptr}});
    catchUp();
    click("terminal.workspace.new");
    EXPECT_EQ(newTabs, 1);
    EXPECT_TRUE(workspace->showingNewTabDestinations.get());
    settle();
    EXPECT_TRUE(shown.newTabButton().popover().get_visible());
    EXPECT_EQ(shown.newTabButton().popover().get_position(), Gtk::PositionType::TOP);
    EXPECT_TRUE(snapshot("workspace-sidebar-new-tab-destinations.png"));
    click("terminal.workspace.new");
    EXPECT_FALSE(workspace->showingNewTabDestinations.get());
}

// The rows share the list's height, 50 to 78 points each, compact below 60; the selected row is kept in
// view, and for the last row the new-tab row after it.
TEST_F(SidebarTest, RowsShareTheListsHeightAndTheSelectionStaysInView) {
    auto tabs = addShells(2);
    workspace->selectTab(tabs[0]);
    auto& shown = showSidebar(1000);
    auto adjustment = shown.rows()[0]->get_ancestor(GTK_TYPE_SCROLLED_WINDOW)
                          ? dynamic_cast<Gtk::ScrolledWindow*>(shown.rows()[0]->get_ancestor(GTK_TYPE_SCROLLED_WINDOW))
                                ->get_vadjustment()
                          : Glib::RefPtr<Gtk::Adjustment>();
    ASSERT_TRUE(adjustment);
    const double list = adjustment->get_page_size();
    ASSERT_GE(list, 114) << "room for two 78-point rows and the new-tab row";
    auto rowHeights = [&] {
        std::vector<int> out;
        for (auto* row : shown.rows()) out.push_back(row->get_parent()->get_height());
        return out;
    };
    EXPECT_EQ(shown.rowHeight(), 78);
    EXPECT_EQ(rowHeights(), (std::vector<int>{78, 78}));
    EXPECT_FALSE(shown.rows()[0]->has_css_class("compact"));
    EXPECT_TRUE(snapshot("workspace-sidebar-tall-rows.png"));

    // Twenty tabs: the rows are 50 points high and compact, and the list scrolls.
    addShells(18);
    tabs = ids(*workspace);
    MainLoop::runUntil([&] { return rowHeights() == std::vector<int>(20, 50); }, std::chrono::seconds(10));
    EXPECT_EQ(shown.rowHeight(), sidebarSlotHeight(list, 20));
    EXPECT_EQ(shown.rowHeight(), 50);
    EXPECT_EQ(rowHeights(), std::vector<int>(20, 50));
    EXPECT_TRUE(shown.rows()[0]->has_css_class("compact"));
    EXPECT_TRUE(snapshot("workspace-sidebar-compact-rows.png"));

    // Selecting the last tab scrolls to the end, the new-tab row in view; then the first back to the top.
    workspace->selectTab(tabs.back());
    MainLoop::runUntil(
        [&] {
            const double last = adjustment->get_upper() - adjustment->get_page_size();
            double bx = 0, by = 0;
            return last > 0 && std::abs(adjustment->get_value() - last) <= 0.5 &&
                   shown.newTabButton().translate_coordinates(
                       *shown.rows()[0]->get_ancestor(GTK_TYPE_SCROLLED_WINDOW), 0, 0, bx, by) &&
                   by + shown.newTabButton().get_height() <= adjustment->get_page_size();
        },
        std::chrono::seconds(10));
    const double end = adjustment->get_upper() - adjustment->get_page_size();
    EXPECT_GT(end, 0);
    EXPECT_NEAR(adjustment->get_value(), end, 0.5);
    double x = 0, y = 0;
    ASSERT_TRUE(shown.newTabButton().translate_coordinates(*shown.rows()[0]->get_ancestor(GTK_TYPE_SCROLLED_WINDOW),
                                                           0, 0, x, y));
    EXPECT_LE(y + shown.newTabButton().get_height(), adjustment->get_page_size());
    workspace->selectTab(tabs[0]);
    settle();
    EXPECT_NEAR(adjustment->get_value(), 0, 0.5);
    // A row below the visible part comes in at the bottom edge.
    workspace->selectTab(tabs[12]);
    settle();
    EXPECT_NEAR(adjustment->get_value(), 13 * 50 - adjustment->get_page_size(), 0.5);
}

// In the sidebar layout the bar's own new-tab button is hidden: the destinations open at the sidebar's
// button alone.
TEST_F(SidebarTest, TheDestinationsOpenOnlyAtTheShownNewTabButton) {
    addShells(1);
    auto studio = FakePeerSession::connectedViewer();
    workspace->remoteDestinations.set({RemotePeer{studio, "Studio", nullptr}});
    auto& shown = showSidebar(1000, true);
    shown.newTabButton().popover().set_autohide(false);
    bar->newTabButton().popover().set_autohide(false);
    ASSERT_FALSE(bar->newTabButton().get_mapped());
    press(shown.newTabButton(), "terminal.workspace.new");
    settle();
    EXPECT_TRUE(workspace->showingNewTabDestinations.get());
    EXPECT_TRUE(shown.newTabButton().popover().get_visible());
    EXPECT_FALSE(bar->newTabButton().popover().get_visible());
    press(shown.newTabButton(), "terminal.workspace.new");
    settle();
    EXPECT_FALSE(workspace->showingNewTabDestinations.get());
    EXPECT_FALSE(shown.newTabButton().popover().get_visible());
}

// A line under each row but the last; none beside the selected row or under a lifted one.
TEST_F(SidebarTest, LinesBetweenRowsLeaveOutTheSelectionAndTheLastRow) {
    const auto tabs = addShells(4);
    workspace->selectTab(tabs[0]);
    auto& shown = showSidebar(1000);
    EXPECT_EQ(shown.separatorsShown(), (std::vector<bool>{false, true, true, false}));
    workspace->selectTab(tabs[2]);
    catchUp();
    EXPECT_EQ(shown.separatorsShown(), (std::vector<bool>{true, false, false, false}));
    EXPECT_TRUE(snapshot("workspace-sidebar-lines.png"));
    // No tab is selected on the home page: every inner line shows.
    shown.setPage(MacWorkspacePage::home);
    EXPECT_EQ(shown.separatorsShown(), (std::vector<bool>{true, true, true, false}));
    shown.dragRow(tabs[1], shown.rowHeight() + 3);
    EXPECT_EQ(shown.separatorsShown(), (std::vector<bool>{true, false, true, false}));
    shown.dragRowEnded();
    EXPECT_EQ(ids(*workspace), tabs) << "dropped on itself";
    EXPECT_EQ(shown.separatorsShown(), (std::vector<bool>{true, true, true, false}));
}

// While a row is dragged within the list the rows stand in the order a release would give, and the
// tabs keep theirs until the release.
TEST_F(SidebarTest, ADraggedRowShowsTheOrderAReleaseWouldGive) {
    const auto tabs = addShells(3);
    auto& shown = showSidebar(1000);
    const double slot = shown.rowHeight();
    // The first past the middle of the third: second, third, first.
    shown.dragRow(tabs[0], slot * 2.75);
    catchUp();
    EXPECT_EQ(shown.shownOrder(), (std::vector<Uuid>{tabs[1], tabs[2], tabs[0]}));
    EXPECT_EQ(ids(*workspace), tabs) << "only shown";
    EXPECT_TRUE(shown.rows()[0]->has_css_class("lifted"));
    EXPECT_EQ(shown.separatorsShown(), (std::vector<bool>{false, true, true})) << "none under the lifted row";
    EXPECT_TRUE(snapshot("workspace-sidebar-preview.png"));
    // Back before the middle of the second: its own place, and a release there moves nothing.
    shown.dragRow(tabs[0], slot * 1.25);
    EXPECT_EQ(shown.shownOrder(), tabs);
    shown.dragRowEnded();
    EXPECT_EQ(ids(*workspace), tabs);
    EXPECT_EQ(shown.shownOrder(), tabs);

    shown.dragRow(tabs[0], slot * 0.5);
    shown.dragRow(tabs[0], slot * 2.75);
    shown.dragRowEnded();
    EXPECT_EQ(ids(*workspace), (std::vector<Uuid>{tabs[1], tabs[2], tabs[0]}));
    EXPECT_EQ(shown.shownOrder(), ids(*workspace));
}

// A running program's third line: its name and status as the line's width allows them, the full label
// first; the row's accessible value is the live elapsed time.
TEST_F(SidebarTest, TheThirdLineFitsTheProgramAndItsStatusToTheWidth) {
    auto info = shell(3);
    info.status = terminal::TerminalProgramStatus::working;
    info.statusStartedAt = terminal::secondsSince1970(std::chrono::system_clock::now()) - 125;
    addTabs(*workspace, {Tab::remote(RemoteTab{Uuid::random(), RemotePeer{FakePeerSession::connectedViewer(),
                                                                          "Studio", nullptr},
                                               info})});
    auto& shown = showSidebar(1000);
    std::function<ui::FirstThatFits*(Gtk::Widget&)> fitting = [&](Gtk::Widget& w) -> ui::FirstThatFits* {
        if (auto* found = dynamic_cast<ui::FirstThatFits*>(&w)) return found;
        for (auto* child = w.get_first_child(); child; child = child->get_next_sibling())
            if (auto* found = fitting(*child)) return found;
        return nullptr;
    };
    // The arrangements' natural widths, first (the program and the full label) to last.
    auto naturalWidths = [](ui::FirstThatFits& fits) {
        std::vector<int> widths;
        for (auto* child = fits.get_first_child(); child; child = child->get_next_sibling()) {
            int minimum = 0, natural = 0, ignored = 0;
            child->measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, ignored, ignored);
            widths.push_back(natural);
        }
        return widths;
    };
    struct Case {
        double width;
        bool full;  // the first arrangement shows; otherwise a shorter one, the first that fits
    };
    for (const auto& c : {Case{360, true}, Case{180, false}}) {
        defaults->set(kSidebarWidthKey.key, UserDefaults::Json(c.width));
        settle();
        auto* fits = fitting(named("terminal.workspace.tab.1.program"));
        ASSERT_NE(fits, nullptr) << c.width;
        const auto widths = naturalWidths(*fits);
        ASSERT_GE(widths.size(), 2u);
        const int room = fits->get_width();
        if (c.full) {
            EXPECT_EQ(fits->shown(), 0) << c.width;
        } else {
            ASSERT_GT(fits->shown(), 0) << c.width << ": the whole line does not fit " << room;
            EXPECT_LE(widths[std::size_t(fits->shown())], room) << c.width;
            for (int i = 0; i < fits->shown(); ++i) EXPECT_GT(widths[std::size_t(i)], room) << c.width << " " << i;
        }
        EXPECT_TRUE(savePng(*gtkWindow, artifacts() / ("workspace-sidebar-status-" + std::to_string(int(c.width)) +
                                                       ".png")));
    }
    char* fault = gtk_test_accessible_check_property(GTK_ACCESSIBLE(shown.rows()[0]->gobj()),
                                                     GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, "2m");
    EXPECT_EQ(fault, nullptr) << fault;
    g_free(fault);
}

// The row lines, the width adjusted in steps from the handle, reordering by drag and the row menu.
TEST_F(SidebarTest, RowLinesKeyboardWidthReorderAndMenu) {
    auto registry = std::make_shared<TrustedTerminals>();
    auto trusted = terminal::LocalTerminalSession::create(g_get_home_dir(), registry);
    registry->registerTab(trusted->id(), getpid(), trusted);
    auto busy = terminal::LocalTerminalSession::create("/tmp");
    busy->title().set("vim");
    busy->programStatus().set(terminal::TerminalProgramStatus::working);
    auto studio = FakePeerSession::connectedViewer();
    addTabs(*workspace, {Tab::local(trusted), Tab::local(busy),
                         Tab::remote(RemoteTab{Uuid::random(), RemotePeer{studio, "Studio", nullptr}, shell(2)})});
    const auto tabs = ids(*workspace);
    workspace->selectTab(tabs[0]);
    auto& shown = showSidebar(1000);
    EXPECT_EQ(std::string(named<Gtk::Label>("terminal.workspace.tab.1.detail").get_text()), "~");
    EXPECT_EQ(std::string(named<Gtk::Label>("terminal.workspace.tab.2.detail").get_text()), "/tmp");
    EXPECT_NE(findNamed(*gtkWindow, "terminal.workspace.tab.2.program"), nullptr);
    EXPECT_NE(findNamed(*gtkWindow, "terminal.workspace.tab.3.program"), nullptr);
    EXPECT_NE(std::string(shown.rows()[1]->get_tooltip_text()).find("vim"), std::string::npos);
    EXPECT_TRUE(snapshot("workspace-sidebar-rows.png"));

    // The handle is one adjustable element; a step is 16 points from the displayed width, bounded.
    EXPECT_EQ(gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(shown.handle().gobj())), GTK_ACCESSIBLE_ROLE_SLIDER);
    EXPECT_TRUE(shown.handle().get_focusable());
    defaults->set(kSidebarWidthKey.key, UserDefaults::Json(350));
    shown.adjustWidth(1);
    EXPECT_EQ(defaults->number(kSidebarWidthKey.key), 360) << "not 366";
    shown.adjustWidth(-1);
    EXPECT_EQ(defaults->number(kSidebarWidthKey.key), 344);
    settle();
    EXPECT_EQ(shown.get_width(), 344);

    // The arrow keys on the focused handle step too.
    shown.handle().grab_focus();
    GListModel* controllers = gtk_widget_observe_controllers(GTK_WIDGET(shown.handle().gobj()));
    GObject* controller = nullptr;
    for (guint k = 0; k < g_list_model_get_n_items(controllers) && !controller; ++k) {
        auto* item = G_OBJECT(g_list_model_get_item(controllers, k));
        if (GTK_IS_EVENT_CONTROLLER_KEY(item)) controller = item;
        else g_object_unref(item);
    }
    g_object_unref(controllers);
    ASSERT_NE(controller, nullptr);
    gboolean handled = FALSE;
    g_signal_emit_by_name(controller, "key-pressed", guint(GDK_KEY_Right), 0u, GdkModifierType(0), &handled);
    EXPECT_TRUE(handled);
    EXPECT_EQ(defaults->number(kSidebarWidthKey.key), 360);
    g_signal_emit_by_name(controller, "key-pressed", guint(GDK_KEY_Left), 0u, GdkModifierType(0), &handled);
    g_signal_emit_by_name(controller, "key-pressed", guint(GDK_KEY_Left), 0u, GdkModifierType(0), &handled);
    EXPECT_EQ(defaults->number(kSidebarWidthKey.key), 328);
    g_object_unref(controller);

    // A row dragged below the last one moves there; meanwhile it stands as an outline.
    double x = 0, y = 0;
    ASSERT_TRUE(shown.rows()[2]->translate_coordinates(*shown.rows()[0]->get_parent(), 0, 0, x, y));
    shown.dragRow(tabs[0], y + shown.rows()[2]->get_height() * 3 / 4.0);
    settle();
    EXPECT_TRUE(shown.rows()[0]->has_css_class("lifted"));
    EXPECT_TRUE(snapshot("workspace-sidebar-lifted.png"));
    shown.dragRowEnded();
    EXPECT_EQ(ids(*workspace), (std::vector<Uuid>{tabs[1], tabs[2], tabs[0]}));
    EXPECT_FALSE(shown.draggedRow());

    // The trusted shell's menu has the revoke item; choosing it withdraws the trust and the item.
    EXPECT_EQ(shown.rowMenu(tabs[0])->get_n_items(), 2);
    EXPECT_EQ(shown.rowMenu(tabs[1])->get_n_items(), 1);
    shown.activate_action(std::string(kTabActionGroup) + ".revoke",
                          Glib::Variant<Glib::ustring>::create(trusted->id().string()));
    EXPECT_FALSE(registry->contains(trusted->id()));
    EXPECT_EQ(shown.rowMenu(tabs[0])->get_n_items(), 1);
    // The layout items write the setting.
    shown.activate_action(std::string(kTabActionGroup) + ".layout", Glib::Variant<Glib::ustring>::create("sidebar"));
    EXPECT_EQ(storedTabLayout(*defaults), MacWorkspaceTabLayout::sidebar);
}

}  // namespace
}  // namespace vexa::workspace::views
