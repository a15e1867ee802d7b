// The workspace bar in a window of the test display: the tab width rule at two window widths (PNGs in
// build/test-artifacts), the titles, selection and closing by the named controls, and the new-tab button
// with its destinations.
#include "workspace/views/workspace_bar.h"

#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <array>
#include <filesystem>
#include <functional>

#include "base/main_loop.h"
#include "base/strings.h"
#include "terminal/local_terminal_session.h"
#include "workspace/testing/workspace_fixture.h"
#include "workspace/views/testing/bar_fixture.h"

namespace vexa::workspace::views {
namespace {

using testing::artifacts;
using testing::savePng;
using testing::WorkspaceBarTest;
using workspace::testing::FakePeerSession;

TEST_F(WorkspaceBarTest, TabWidthRuleAtTwoWindowWidths) {
    const auto tabs = addShells(3);
    workspace->selectTab(tabs[2]);
    auto& shown = show(800);
    auto& strip = shown.tabList();
    // 800-point window: the region left after the inset, buttons and window controls shares out
    // between the three tabs, all in view.
    const auto wide = tabStripWidth(shown.regionWidth(), kBarButtonWidth, 3);
    EXPECT_GT(wide.tabWidth, kMinimumTabWidth);
    EXPECT_LE(wide.tabWidth, kMaximumTabWidth);
    EXPECT_DOUBLE_EQ(strip.tabWidth(), wide.tabWidth);
    EXPECT_DOUBLE_EQ(shown.stripWidth(), 3 * wide.tabWidth);
    EXPECT_EQ(strip.get_width(), int(std::lround(3 * wide.tabWidth)));
    EXPECT_EQ(strip.tabViews().front()->get_width(), int(std::lround(wide.tabWidth)));
    EXPECT_DOUBLE_EQ(strip.scrollOffset(), 0);
    EXPECT_TRUE(snapshot("workspace-bar-800.png"));

    // 400 points: the region is narrower than three tabs at 108 points; the strip scrolls, and the
    // selected third tab is scrolled fully into view.
    resize(400);
    EXPECT_LE(gtkWindow->get_width(), 400);
    EXPECT_DOUBLE_EQ(strip.tabWidth(), 108);
    const double region = shown.stripWidth();
    EXPECT_DOUBLE_EQ(region, tabStripWidth(shown.regionWidth(), kBarButtonWidth, 3).stripWidth);
    EXPECT_LT(region, 3 * 108);
    EXPECT_EQ(strip.get_width(), int(std::lround(region)));
    EXPECT_DOUBLE_EQ(strip.scrollOffset(), 3 * 108 - region);
    // The selected third tab ends at the strip's trailing edge.
    auto* third = strip.tabViews()[2];
    double x = 0, y = 0;
    ASSERT_TRUE(third->translate_coordinates(strip, 0, 0, x, y));
    EXPECT_NEAR(x + third->get_width(), strip.get_width(), 1);
    // The new-tab button and the drag area keep their sizes.
    EXPECT_EQ(shown.newTabButton().get_width(), 30);
    EXPECT_GE(shown.dragRegion().get_width(), 24);
    EXPECT_TRUE(snapshot("workspace-bar-400.png"));

    // Selecting the first tab scrolls back to it; scrolling stays within the tabs.
    click("terminal.workspace.tab.1");
    EXPECT_DOUBLE_EQ(strip.scrollOffset(), 0);
    strip.scrollBy(-500);
    EXPECT_DOUBLE_EQ(strip.scrollOffset(), 0);
    strip.scrollBy(5000);
    EXPECT_DOUBLE_EQ(strip.scrollOffset(), 3 * 108 - region);
}

TEST_F(WorkspaceBarTest, ProgramStatusTakesTheFirstFormThatFits) {
    show(900);
    auto* title = Gtk::make_managed<MacProgramTitle>();
    auto* content = Gtk::make_managed<Gtk::Box>();
    content->append(*title);
    gtkWindow->set_child(*content);
    const double now = double(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // The width each form would like: with the time, without it, the icon alone.
    auto natural = [&](std::optional<double> startedAt) {
        title->set("3  claude", "3  claude", terminal::TerminalProgramStatus::working, startedAt, false);
        catchUp();
        int minimum = 0, wanted = 0, ignored = 0;
        title->measure(Gtk::Orientation::HORIZONTAL, -1, minimum, wanted, ignored, ignored);
        return wanted;
    };
    auto shownAt = [&](int width) {
        title->size_allocate(Gtk::Allocation(0, 0, width, 20), -1);
        return title->shownForm();
    };
    const int timed = natural(now - 75);
    EXPECT_EQ(shownAt(timed), 0);
    EXPECT_EQ(shownAt(timed - 4), 1);  // the time goes first
    EXPECT_EQ(shownAt(8), 2);          // then only the icon beside the truncated title
    EXPECT_FALSE(title->statusText().empty());

    // A status without a running time skips the middle form.
    const int untimed = natural(std::nullopt);
    EXPECT_EQ(shownAt(untimed), 0);
    EXPECT_EQ(shownAt(untimed - 4), 2);

    // Without a status: the title alone.
    title->set("3  vim", "3  vim", std::nullopt, std::nullopt, false);
    EXPECT_EQ(shownAt(200), -1);
    EXPECT_EQ(title->statusText(), "");
}

TEST_F(WorkspaceBarTest, TitlesOfLocalRemoteAndToolTabs) {
    auto studio = FakePeerSession::connectedViewer();
    const RemotePeer peer{studio, "Studio", nullptr};
    auto shellTab = idleShell();
    addTabs(*workspace, {shellTab, Tab::remote(RemoteTab{Uuid::random(), peer, shell(1, "zsh")}),
                         Tab::remote(RemoteTab{Uuid::random(), peer, std::nullopt}),
                         Tab::tool(std::make_shared<MacPeerToolTab>(MacPeerToolTab::Kind::screen, peer))});
    show(900);
    auto views = bar->tabList().tabViews();
    ASSERT_EQ(views.size(), 4u);
    auto* session = shellTab.localSession();
    EXPECT_EQ(views[0]->title().text(), std::to_string(session->number()) + "  " + session->title().get());
    EXPECT_EQ(views[0]->title().symbol(), "");
    // A remote tab takes the workspace's display title; a placeholder names the peer.
    EXPECT_EQ(views[1]->title().text(), "1 zsh");
    EXPECT_EQ(views[1]->title().spoken(), "1 zsh, Studio");
    EXPECT_EQ(views[1]->title().symbol(), "cloud");
    EXPECT_EQ(views[2]->title().text(), "Studio");
    EXPECT_EQ(views[3]->title().text(), "Studio");
    EXPECT_EQ(views[3]->title().symbol(), "display");
    EXPECT_EQ(views[3]->title().spoken(), localized("screen.sharing.title") + ", Studio");
    // Tooltips: the start folder, then the peer, with the position shortcut up to 9.
    EXPECT_EQ(std::string(views[0]->get_tooltip_text()), tabHelpText("/", 1));
    EXPECT_EQ(std::string(views[1]->get_tooltip_text()), tabHelpText("Studio", 2));

    // The title follows the shell's foreground program.
    session->title().set("vim");
    catchUp();
    EXPECT_EQ(views[0]->title().text(), std::to_string(session->number()) + "  vim");

    // The sidebar layout shows the selected tab's detailed title, the page name elsewhere, nothing
    // on the terminal page without a selection.
    bar->setShowsSidebar(true);
    EXPECT_EQ(bar->pageTitle(), "");
    workspace->selectTab(views[1]->tab().id());
    catchUp();
    EXPECT_EQ(bar->pageTitle(), "1 zsh \u00B7 Studio");
    bar->setPage(MacWorkspacePage::settings);
    EXPECT_EQ(bar->pageTitle(), localized("settings.title"));
    EXPECT_FALSE(bar->homeButton().is_visible());
    EXPECT_TRUE(snapshot("workspace-bar-sidebar.png"));
}

// A remote tab's finished run reads as seen once its session records it, without another catalogue.
TEST_F(WorkspaceBarTest, ARemoteTitleRedrawsWhenItsCompletionIsSeen) {
    auto studio = FakePeerSession::connectedViewer();
    auto finished = shell(1, "make");
    finished.status = terminal::TerminalProgramStatus::done;
    finished.statusStartedAt = 1'700'000'000.0;
    addTabs(*workspace, {Tab::remote(RemoteTab{Uuid::random(), RemotePeer{studio, "Studio", nullptr}, finished})});
    show(900);
    auto& title = bar->tabList().tabViews().at(0)->title().programTitle();
    ASSERT_FALSE(title.statusText().empty());
    EXPECT_FALSE(title.viewed());
    studio->viewed.emplace_back(finished.id, finished.statusStartedAt);
    studio->viewedChanged.emit();
    catchUp();
    EXPECT_TRUE(title.viewed());
}

TEST_F(WorkspaceBarTest, SelectionByClickAndTheSelectedLook) {
    const auto tabs = addShells(3);
    show(800);
    click("terminal.workspace.tab.2");
    EXPECT_EQ(opened, std::vector<Uuid>{tabs[1]});
    EXPECT_EQ(workspace->selectedTabID.get(), tabs[1]);
    auto views = bar->tabList().tabViews();
    EXPECT_TRUE(views[1]->state().selected);
    EXPECT_TRUE(views[1]->underlineShown());
    EXPECT_TRUE(views[1]->has_css_class("selected"));
    EXPECT_FALSE(views[0]->state().selected);

    // Home and settings pages show no tab as selected.
    click("mac.workspace.home");
    EXPECT_EQ(homes, 1);
    bar->setPage(MacWorkspacePage::home);
    catchUp();
    for (auto* view : bar->tabList().tabViews()) EXPECT_FALSE(view->state().selected);
    EXPECT_TRUE(bar->homeButton().has_css_class("selected"));
    click("mac.workspace.settings");
    EXPECT_EQ(settingsOpened, 1);
    bar->setPage(MacWorkspacePage::terminal);
    catchUp();
    EXPECT_TRUE(bar->tabList().tabViews()[1]->state().selected);
    EXPECT_TRUE(snapshot("workspace-bar-selected.png"));
}

TEST_F(WorkspaceBarTest, CloseButtonShowsWhileHoveredAndAsksTheWorkspace) {
    const auto tabs = addShells(2);
    show(800);
    auto* second = bar->tabList().tabViews()[1];
    EXPECT_FALSE(second->closeShown());
    EXPECT_FALSE(named<Gtk::Button>("terminal.workspace.tab.2.close").get_can_target());
    const int titleWidth = second->title().get_width();

    // Without the workspace's close hook the button does nothing.
    second->setHovered(true);
    catchUp();
    EXPECT_TRUE(second->closeShown());
    EXPECT_TRUE(second->has_css_class("hovered"));
    EXPECT_EQ(second->title().get_width(), titleWidth);
    click("terminal.workspace.tab.2.close");
    EXPECT_EQ(workspace->tabs->size(), 2u);

    std::vector<Uuid> asked;
    workspace->onRequestCloseTab = [&](const Uuid& id) {
        asked.push_back(id);
        workspace->closeTab(id);
    };
    EXPECT_TRUE(snapshot("workspace-bar-hover.png"));
    click("terminal.workspace.tab.2.close");
    EXPECT_EQ(asked, std::vector<Uuid>{tabs[1]});
    EXPECT_EQ(ids(*workspace), std::vector<Uuid>{tabs[0]});
    EXPECT_EQ(bar->tabList().tabViews().size(), 1u);

    second = bar->tabList().tabViews()[0];
    second->setHovered(false);
    EXPECT_FALSE(second->closeShown());
}

// The bell of a trusted, running shell as it is drawn: its symbol's colour and the circle behind it.
struct BellLook {
    bool circle = false;          // something is drawn in the square's corner, off the symbol
    std::array<int, 3> symbol{};  // the symbol's strongest pixel, as red, green, blue
};

BellLook lookOf(Gtk::Widget& bell) {
    const int width = bell.get_width(), height = bell.get_height();
    GdkPaintable* paintable = gtk_widget_paintable_new(bell.gobj());
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    BellLook look;
    if (!node) {
        g_object_unref(paintable);
        return look;
    }
    GdkTexture* texture = gsk_renderer_render_texture(gtk_native_get_renderer(bell.get_native()->gobj()), node,
                                                      nullptr);
    std::vector<guchar> pixels(static_cast<std::size_t>(width) * height * 4);
    gdk_texture_download(texture, pixels.data(), static_cast<gsize>(width) * 4);
    // Premultiplied B, G, R, A: the symbol is the most opaque pixel; the circle shows at (width/2, 2).
    int best = -1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const guchar* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            if (p[3] > best && p[3] > 0) {
                best = p[3];
                look.symbol = {p[2] * 255 / p[3], p[1] * 255 / p[3], p[0] * 255 / p[3]};
            }
        }
    look.circle = pixels[(2 * static_cast<std::size_t>(width) + width / 2) * 4 + 3] > 0;
    g_object_unref(texture);
    gsk_render_node_unref(node);
    g_object_unref(paintable);
    return look;
}

TEST_F(WorkspaceBarTest, TheBellIsGreenWhileOnAndBrightensWithACircleUnderThePointer) {
    struct Registry : terminal::TrustedTerminalList {
        void registerTab(const Uuid&, pid_t, std::weak_ptr<terminal::LocalTerminalSession>) override {}
        void remove(const Uuid&) override {}
    };
    auto session = terminal::LocalTerminalSession::create("/", std::make_shared<Registry>());
    session->state().set(protocol::TerminalState::active());
    addTabs(*workspace, {TerminalWorkspace::Tab::local(session)});
    show(800);
    auto* tab = bar->tabList().tabViews()[0];
    auto& bell = tab->bellButton();
    tab->setHovered(true);
    catchUp();
    ASSERT_TRUE(tab->bellShown());
    ASSERT_EQ(bell.get_width(), 22);
    ASSERT_EQ(bell.get_height(), 22);

    auto pointerOverBell = [&](bool over) {
        if (over) bell.set_state_flags(Gtk::StateFlags::PRELIGHT, false);
        else bell.unset_state_flags(Gtk::StateFlags::PRELIGHT);
        catchUp();
    };
    auto greenish = [](const std::array<int, 3>& c) { return c[1] > c[0] + 60 && c[1] > c[2] + 60; };
    auto brightness = [](const std::array<int, 3>& c) { return c[0] + c[1] + c[2]; };

    struct Case {
        const char* name;
        bool on, overBell;
        bool green, circle;
    };
    const Case cases[] = {
        {"off, pointer on the tab", false, false, false, false},
        {"off, pointer on the bell", false, true, false, true},
        {"on, pointer on the tab", true, false, true, false},
        {"on, pointer on the bell", true, true, true, true},
    };
    std::optional<int> offAway, offOver;
    for (const auto& c : cases) {
        session->setNotificationsEnabled(c.on);
        pointerOverBell(c.overBell);
        const auto look = lookOf(bell);
        EXPECT_EQ(greenish(look.symbol), c.green) << c.name;
        EXPECT_EQ(look.circle, c.circle) << c.name;
        if (!c.on) (c.overBell ? offOver : offAway) = brightness(look.symbol);
    }
    // Off, the symbol takes the primary text colour under the pointer and the secondary one elsewhere.
    ASSERT_TRUE(offAway && offOver);
    EXPECT_GT(*offOver, *offAway + 60);
    pointerOverBell(true);
    session->setNotificationsEnabled(false);
    EXPECT_TRUE(snapshot("workspace-bar-bell-hover.png"));
}

TEST_F(WorkspaceBarTest, NewTabButtonOpensAShellOrTheDestinations) {
    show(800);
    // Other tests' windows on the same display take the focus, which would close the popover.
    bar->newTabButton().popover().set_autohide(false);
    auto& button = named<Gtk::Button>("terminal.workspace.new");
    // No destination: a click opens a shell at once.
    EXPECT_EQ(std::string(button.get_tooltip_text()), localized("terminal.tab.open.on.mac"));
    click("terminal.workspace.new");
    EXPECT_EQ(newTabs, 1);
    EXPECT_FALSE(workspace->showingNewTabDestinations.get());

    // Two peers and a tool: the click shows the list instead.
    auto studio = FakePeerSession::connectedViewer();
    auto laptop = std::make_shared<FakePeerSession>();
    const RemotePeer studioPeer{studio, "Studio", nullptr}, laptopPeer{laptop, "Laptop", nullptr};
    workspace->remoteDestinations.set({studioPeer, laptopPeer});
    workspace->toolDestinations.set({ToolDestination{studioPeer, MacPeerToolTab::Kind::files}});
    catchUp();
    EXPECT_EQ(std::string(button.get_tooltip_text()), localized("workspace.tab.choose"));
    click("terminal.workspace.new");
    EXPECT_EQ(newTabs, 1);
    EXPECT_TRUE(workspace->showingNewTabDestinations.get());
    settle();
    EXPECT_TRUE(bar->newTabButton().popover().get_visible());
    auto& destinations = bar->newTabButton().destinations();
    ASSERT_EQ(destinations.rows().size(), 3u);
    EXPECT_EQ(std::string(destinations.rows()[0]->get_name()), "terminal.workspace.new.R1");
    EXPECT_EQ(std::string(destinations.rows()[1]->get_name()), "terminal.workspace.new.R2");
    EXPECT_EQ(std::string(destinations.rows()[2]->get_name()), "terminal.workspace.new.tool.files.1");
    EXPECT_EQ(std::string(destinations.rows()[0]->get_tooltip_text()), "Studio");
    // The laptop is not connected: listed but disabled.
    EXPECT_TRUE(destinations.rows()[0]->get_sensitive());
    EXPECT_FALSE(destinations.rows()[1]->get_sensitive());
    EXPECT_FALSE(destinations.scrolls());
    EXPECT_TRUE(snapshot("workspace-bar-destinations.png"));
    EXPECT_TRUE(savePng(bar->newTabButton().popover(), artifacts() / "workspace-bar-destinations-list.png"));

    // The button again hides them.
    click("terminal.workspace.new");
    EXPECT_FALSE(workspace->showingNewTabDestinations.get());
    settle();
    EXPECT_FALSE(bar->newTabButton().popover().get_visible());

    // Choosing the local row closes the list and opens a shell.
    click("terminal.workspace.new");
    EXPECT_TRUE(workspace->showingNewTabDestinations.get());
    press(destinations.localRow(), "terminal.workspace.new.local");
    settle();
    EXPECT_FALSE(workspace->showingNewTabDestinations.get());
    EXPECT_EQ(newTabs, 2);

    // Closing the popover elsewhere clears the flag once.
    workspace->showingNewTabDestinations.set(true);
    settle();
    ASSERT_TRUE(workspace->showingNewTabDestinations.get());
    ASSERT_TRUE(bar->newTabButton().popover().get_visible());
    int changes = 0;
    auto counting = workspace->showingNewTabDestinations.observe([&](const bool&) { ++changes; });
    bar->newTabButton().popover().popdown();
    settle();
    EXPECT_FALSE(workspace->showingNewTabDestinations.get());
    EXPECT_EQ(changes, 1);
}

TEST_F(WorkspaceBarTest, SevenDestinationsScrollAndFullFamilyDisablesTheButton) {
    std::vector<RemotePeer> peers;
    std::vector<std::shared_ptr<FakePeerSession>> sessions;
    for (int i = 0; i < 4; ++i) {
        sessions.push_back(FakePeerSession::connectedViewer());
        peers.push_back({sessions.back(), "Mac " + std::to_string(i + 1), nullptr});
    }
    workspace->remoteDestinations.set(peers);
    workspace->toolDestinations.set({ToolDestination{peers[0], MacPeerToolTab::Kind::screen},
                                     ToolDestination{peers[0], MacPeerToolTab::Kind::browser},
                                     ToolDestination{peers[1], MacPeerToolTab::Kind::files}});
    show(800);
    click("terminal.workspace.new");
    auto& destinations = bar->newTabButton().destinations();
    EXPECT_EQ(destinations.rows().size(), 7u);
    EXPECT_TRUE(destinations.scrolls());
    EXPECT_EQ(destinations.scrollHeight(), 231);
    workspace->showingNewTabDestinations.set(false);

    // Twenty shells fill the family: with no destination the button is disabled.
    workspace->remoteDestinations.set({});
    workspace->toolDestinations.set({});
    addShells(kFamilyShellPlaces);
    catchUp();
    auto& button = named<Gtk::Button>("terminal.workspace.new");
    EXPECT_FALSE(button.get_sensitive());
    EXPECT_EQ(std::string(button.get_tooltip_text()), newTabButtonState(false, false).tooltip);
    EXPECT_NE(button.get_tooltip_text().find("20"), std::string::npos);
}

TEST_F(WorkspaceBarTest, EmptyWorkspaceMarksAnIncomingTabAtTheButton) {
    show(800);
    EXPECT_FALSE(bar->tabList().get_child_visible());
    EXPECT_EQ(bar->tabList().markerOffset(), std::nullopt);
    workspace->incomingTabInsertion.set(0);
    catchUp();
    EXPECT_TRUE(snapshot("workspace-bar-incoming.png"));
    const auto tabs = addShells(3);
    workspace->incomingTabInsertion.set(2);
    catchUp();
    ASSERT_TRUE(bar->tabList().markerOffset());
    EXPECT_DOUBLE_EQ(*bar->tabList().markerOffset(), 2 * bar->tabList().tabWidth() - 1.5);
}

TEST_F(WorkspaceBarTest, DraggingATabPreviewsAndCommitsTheNewOrder) {
    const auto tabs = addShells(3);
    show(800);
    auto& strip = bar->tabList();
    const double slot = strip.tabWidth();
    // The first tab dragged past the middle of the third.
    strip.dragTo(tabs[0], 2 * slot + slot * 0.8, 16);
    EXPECT_EQ(strip.displayedOrder(), (std::vector<Uuid>{tabs[1], tabs[2], tabs[0]}));
    EXPECT_TRUE(strip.tabView(tabs[0])->state().lifted);
    EXPECT_EQ(ids(*workspace), tabs);
    // Too far below the strip: the model order again.
    strip.dragTo(tabs[0], 2 * slot + slot * 0.8, 32 + 13);
    EXPECT_EQ(strip.displayedOrder(), tabs);
    strip.dragTo(tabs[0], 2 * slot + slot * 0.8, 16);
    strip.dragEnded();
    EXPECT_EQ(ids(*workspace), (std::vector<Uuid>{tabs[1], tabs[2], tabs[0]}));
    EXPECT_FALSE(strip.tabView(tabs[0])->state().lifted);

    // Dropping before the middle of the second leaves the order.
    const auto now = ids(*workspace);
    strip.dragTo(now[0], slot + slot * 0.3, 16);
    strip.dragEnded();
    EXPECT_EQ(ids(*workspace), now);
}

// While a tab is dragged, the tabs that change places slide there over 0.14 s; with animations off (the
// desktop's reduced motion) they are there at once, and a change without a drag never slides.
TEST_F(WorkspaceBarTest, ThePreviewSlidesIntoPlaceUnlessAnimationsAreOff) {
    const auto tabs = addShells(3);
    show(800);
    auto& strip = bar->tabList();
    const double slot = strip.tabWidth();
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(strip.gobj()));
    gboolean enabled = TRUE;
    g_object_get(settings, "gtk-enable-animations", &enabled, nullptr);
    struct Case {
        const char* name;
        gboolean animations;
    };
    for (const Case& c : {Case{"animations on", TRUE}, Case{"animations off", FALSE}}) {
        SCOPED_TRACE(c.name);
        g_object_set(settings, "gtk-enable-animations", c.animations, nullptr);
        const auto order = ids(*workspace);
        strip.dragTo(order[0], slot * 0.5, 16);
        EXPECT_FALSE(strip.sliding()) << "the drag began over its own slot";
        // Past the middle of the third tab: the second and third move up a slot.
        strip.dragTo(order[0], 2 * slot + slot * 0.8, 16);
        EXPECT_EQ(strip.sliding(), bool(c.animations));
        EXPECT_DOUBLE_EQ(strip.tabPosition(order[1]).value_or(-1), c.animations ? slot : 0);
        ASSERT_TRUE(MainLoop::runUntil([&] { return !strip.sliding(); }, std::chrono::seconds(2)));
        EXPECT_DOUBLE_EQ(strip.tabPosition(order[1]).value_or(-1), 0);
        EXPECT_DOUBLE_EQ(strip.tabPosition(order[0]).value_or(-1), 2 * slot);
        strip.dragEnded();
        EXPECT_EQ(ids(*workspace), (std::vector<Uuid>{order[1], order[2], order[0]}));
        EXPECT_FALSE(strip.sliding());
    }
    g_object_set(settings, "gtk-enable-animations", TRUE, nullptr);
    const auto order = ids(*workspace);
    workspace->moveTab(order[2], order[0], false);
    EXPECT_FALSE(strip.sliding()) << "no tab is dragged";
    EXPECT_DOUBLE_EQ(strip.tabPosition(order[2]).value_or(-1), 0);
    g_object_set(settings, "gtk-enable-animations", enabled, nullptr);
}

TEST_F(WorkspaceBarTest, DragRegionZoomsOnDoubleClickAndTracksASinglePress) {
    show(800);
    auto& region = bar->dragRegion();
    int zooms = 0, menus = 0;
    region.zoom = [&](Gtk::Window&) { ++zooms; };
    region.openMenu = [&] { ++menus; };
    region.pressed(1, false, 10, 10);
    EXPECT_TRUE(region.tracking());
    // The second press of a double click clears the move the first began.
    region.pressed(2, false, 10, 10);
    EXPECT_FALSE(region.tracking());
    EXPECT_EQ(zooms, 1);
    region.pressed(1, true, 10, 10);
    EXPECT_EQ(menus, 1);
    EXPECT_FALSE(region.tracking());
    EXPECT_EQ(zooms, 1);
}

TEST_F(WorkspaceBarTest, DropSlotFollowsThePointerAlongTheScrolledStrip) {
    addShells(4);
    show(900);
    auto& strip = bar->tabList();
    const double slot = strip.tabWidth();
    auto slotAt = [&](double along) {
        double x = 0, y = 0;
        EXPECT_TRUE(strip.translate_coordinates(*bar, along, 16, x, y));
        return bar->dropSlotAt(x, y);
    };
    struct Case {
        double along;
        int slot;
    };
    for (const Case& c :
         {Case{2, 0}, Case{slot * 0.49, 0}, Case{slot * 0.51, 1}, Case{slot * 1.6, 2}, Case{slot * 3.7, 4}})
        EXPECT_EQ(slotAt(c.along), c.slot) << c.along / slot;
    // In a narrow window the strip scrolls; the scrolled-away tabs still count.
    resize(520);
    ASSERT_GT(strip.tabWidth() * 4, bar->stripWidth());
    strip.scrollBy(slot);
    const double offset = strip.scrollOffset();
    ASSERT_GT(offset, 0);
    EXPECT_EQ(slotAt(2), tabInsertionIndex(4, offset + 2, 16, {strip.tabWidth(), 32, false}));
    EXPECT_GE(slotAt(2), 1);
}

TEST(TabDragPayloadText, RoundTripsAndRejectsOtherText) {
    const Uuid tab = Uuid::random();
    EXPECT_EQ(parseTabDragPayload(tabDragPayload(7, tab)), (TabDragPayload{7, tab}));
    const std::vector<std::string> texts{"",
                                         "vexa-tab:",
                                         "vexa-tab::" + tab.string(),
                                         "vexa-tab:x:" + tab.string(),
                                         "vexa-tab:7:not-a-uuid",
                                         "other:7:" + tab.string(),
                                         "vexa-tab:99999999999:" + tab.string()};
    for (const auto& text : texts) EXPECT_EQ(parseTabDragPayload(text), std::nullopt) << text;
}

}  // namespace
}  // namespace vexa::workspace::views
