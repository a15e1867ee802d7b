// The workspace bar under a real pointer (xdotool on the test display): a click selects a tab, hovering
// shows its close button, the new-tab button opens a shell, the drag area tells a double click from a
// drag, a tab pulled out in its drag panel and closed elsewhere cancels the drag, in the strip and in
// the sidebar; the sidebar's rows show their close button under the pointer and its handle resizes it.
// The pointer is shared by every window of the display: these tests run alone.
#include <cstdlib>
#include <limits>
#include <sstream>

#include "base/strings.h"
#include "workspace/views/testing/bar_fixture.h"

// Xlib's macros clash with other headers: X11 comes last.
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>

namespace vexa::workspace::views {
namespace {

using testing::WorkspaceBarTest;

class PointerTest : public WorkspaceBarTest {
protected:
    // Moves the pointer over the middle of `widget` (or `dx` points in from its leading edge).
    void moveTo(Gtk::Widget& widget, std::optional<double> dx = std::nullopt) {
        const auto point = ui::testing::pointIn(widget, dx);
        ASSERT_TRUE(point) << "not an X11 display";
        run("xdotool " + ui::testing::pointerTo(*point));
        lastX_ = int(point->x);
        lastY_ = int(point->y);
        lastXid_ = point->xid;
    }
    void clickHere(int count = 1) {
        std::ostringstream command;
        command << "xdotool click --repeat " << count << " --delay 60 1";
        run(command.str());
    }
    void run(const std::string& command) {
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        catchUp();
    }
    int lastX_ = 0, lastY_ = 0;
    unsigned long lastXid_ = 0;
};

TEST_F(PointerTest, ClickSelectsHoverShowsCloseAndCloseAsksTheWorkspace) {
    const auto tabs = addShells(3);
    std::vector<Uuid> asked;
    workspace->onRequestCloseTab = [&](const Uuid& id) {
        asked.push_back(id);
        workspace->closeTab(id);
    };
    show(900);
    auto views = bar->tabList().tabViews();
    moveTo(views[1]->button());
    EXPECT_TRUE(views[1]->hovered());
    EXPECT_TRUE(views[1]->closeShown());
    EXPECT_FALSE(views[0]->hovered());
    clickHere();
    EXPECT_EQ(workspace->selectedTabID.get(), tabs[1]);
    EXPECT_TRUE(views[1]->underlineShown());
    EXPECT_TRUE(snapshot("workspace-bar-pointer-hover.png"));

    // Moving to another tab moves the close button with the pointer.
    moveTo(views[2]->button());
    EXPECT_FALSE(views[1]->closeShown());
    EXPECT_TRUE(views[2]->closeShown());
    moveTo(views[2]->closeButton());
    clickHere();
    EXPECT_EQ(asked, std::vector<Uuid>{tabs[2]});
    EXPECT_EQ(ids(*workspace), (std::vector<Uuid>{tabs[0], tabs[1]}));
}

TEST_F(PointerTest, NewTabButtonAndTheDragArea) {
    show(900);
    moveTo(bar->newTabButton());
    clickHere();
    EXPECT_EQ(newTabs, 1);

    auto& region = bar->dragRegion();
    int zooms = 0, moves = 0;
    region.zoom = [&](Gtk::Window&) { ++zooms; };
    region.move = [&](Gtk::Window&, const Glib::RefPtr<Gdk::Device>&, int, double, double, guint32) { ++moves; };
    moveTo(region);
    clickHere(2);
    EXPECT_EQ(zooms, 1);
    EXPECT_EQ(moves, 0);

    // A press and a drag past the threshold hands the move to the window system once.
    std::ostringstream drag;
    drag << "xdotool mousedown 1 mousemove_relative --sync 30 0 mousemove_relative --sync 30 0 mouseup 1";
    run(drag.str());
    EXPECT_EQ(moves, 1);
    EXPECT_EQ(zooms, 1);
    EXPECT_FALSE(region.tracking());
}

// A tab pulled out of the strip in its drag panel and closed elsewhere meanwhile: the panel closes, the
// drag is cancelled and the rest of the gesture does nothing; afterwards the pointer clicks as before.
TEST_F(PointerTest, ATabClosedWhileItsDragPanelIsUpCancelsTheDragInTheStrip) {
    const auto tabs = addShells(3);
    show(900);
    std::vector<Uuid> outside;
    bar->onTabDroppedOutside = [&](const Uuid& tab) { outside.push_back(tab); };
    auto& strip = bar->tabList();
    moveTo(*strip.tabView(tabs[1]));
    run("xdotool mousedown 1 mousemove_relative --sync 0 20 mousemove_relative --sync 0 40");
    ASSERT_TRUE(strip.externalDrag()) << "the tab left the strip in its panel";
    workspace->closeTab(tabs[1]);
    EXPECT_FALSE(strip.externalDrag()) << "the panel closed";
    EXPECT_TRUE(strip.dragCancelled());
    // The rest of the gesture: back over the strip, along it past the first tab, released there.
    run("xdotool mousemove_relative --sync -- 0 -60 mousemove_relative --sync -- -150 0 mouseup 1");
    EXPECT_EQ(ids(*workspace), (std::vector<Uuid>{tabs[0], tabs[2]}));
    EXPECT_FALSE(strip.tabDrag());
    EXPECT_TRUE(outside.empty());
    EXPECT_FALSE(strip.dragCancelled()) << "the gesture ended";
    moveTo(*strip.tabView(tabs[2]));
    clickHere();
    EXPECT_EQ(workspace->selectedTabID.get(), tabs[2]);
}

// The panel rides under the pointer where the tab was held, 4 points higher: its top-left corner is the
// pointer less the grab point, less 4 more points upwards.
TEST_F(PointerTest, TheDragPanelFollowsThePointerWhereTheTabWasHeld) {
    const auto tabs = addShells(3);
    show(900);
    auto& strip = bar->tabList();
    moveTo(*strip.tabView(tabs[1]), 30);
    const int pressX = lastX_, pressY = lastY_;
    const auto stripOrigin = ui::testing::pointIn(strip, 0.0, 0.0);
    ASSERT_TRUE(stripOrigin);
    const double slot = strip.tabWidth();
    run("xdotool mousedown 1 mousemove_relative --sync 0 20 mousemove_relative --sync 25 40");
    ASSERT_TRUE(strip.externalDrag()) << "the tab left the strip in its panel";
    const auto grab = tabDragGrabPoint(false, 1, slot, pressX - stripOrigin->x, pressY - stripOrigin->y);

    GtkNative* icon = gtk_widget_get_native(strip.dragPanel()->panel());
    ASSERT_TRUE(icon);
    GdkSurface* surface = gtk_native_get_surface(icon);
    Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    // The panel's corner in the window's coordinates: the icon's surface is the panel's frame.
    auto corner = [&] {
        int x = 0, y = 0;
        ::Window child = 0;
        XTranslateCoordinates(display, gdk_x11_surface_get_xid(surface), lastXid_, 0, 0, &x, &y, &child);
        double insetX = 0, insetY = 0;
        gtk_native_get_surface_transform(icon, &insetX, &insetY);
        return std::pair<double, double>(x + insetX, y + insetY);
    };
    // One more step, followed until the panel has moved with it.
    const auto before = corner();
    run("xdotool mousemove_relative --sync 3 3");
    ASSERT_TRUE(MainLoop::runUntil([&] { return corner() != before; }, std::chrono::seconds(5)))
        << "the panel did not follow the pointer";
    ::Window root = 0, under = 0;
    int rootX = 0, rootY = 0, pointerX = 0, pointerY = 0;
    unsigned buttons = 0;
    XQueryPointer(display, lastXid_, &root, &under, &rootX, &rootY, &pointerX, &pointerY, &buttons);
    const auto [left, top] = corner();
    EXPECT_NEAR(left, pointerX - grab.x, 1);
    EXPECT_NEAR(top, pointerY - grab.y - 4, 1);
    // Back where it was held, and let go there.
    run("xdotool mousemove_relative --sync -- -28 -63 mouseup 1");
    EXPECT_FALSE(strip.externalDrag());
}

// The panel shows the dragged tab's own title view as the strip draws it: a peer tool's symbol before
// the peer's name, not a bare text.
TEST_F(PointerTest, TheDragPanelShowsTheTabsTitle) {
    addShells(1);
    auto studio = std::make_shared<workspace::testing::FakePeerSession>();
    auto tool = std::make_shared<MacPeerToolTab>(MacPeerToolTab::Kind::files, RemotePeer{studio, "Studio", nullptr});
    workspace::testing::WorkspaceFixture::addTabs(*workspace, {TerminalWorkspace::Tab::tool(tool)});
    show(900);
    auto& strip = bar->tabList();
    moveTo(*strip.tabView(tool->id), 30);
    run("xdotool mousedown 1 mousemove_relative --sync 0 20 mousemove_relative --sync 25 40");
    ASSERT_TRUE(strip.externalDrag()) << "the tab left the strip in its panel";
    GtkWidget* shown = gtk_widget_get_first_child(strip.dragPanel()->panel());
    auto* title = shown ? dynamic_cast<WorkspaceTabTitle*>(Glib::wrap(shown)) : nullptr;
    ASSERT_TRUE(title) << "the panel shows no title view of the tab";
    EXPECT_EQ(title->symbol(), "folder");
    EXPECT_EQ(title->text(), "Studio");
    run("xdotool mousemove_relative --sync -- -25 -60 mouseup 1");
    EXPECT_FALSE(strip.externalDrag());
}

TEST_F(PointerTest, ATabClosedWhileItsDragPanelIsUpCancelsTheDragInTheSidebar) {
    const auto tabs = addShells(3);
    auto& shown = showSidebar(900);
    std::vector<Uuid> outside;
    shown.externalDragPayload = [](const Uuid& tab) { return tabDragPayload(1, tab); };
    shown.onDroppedOnNoWindow = [&](const Uuid& tab) { outside.push_back(tab); };
    moveTo(*shown.rows()[1]);
    // Pulled past the sidebar's trailing edge into the terminal area.
    run("xdotool mousedown 1 mousemove_relative --sync 40 0 mousemove_relative --sync 200 0");
    ASSERT_TRUE(shown.externalDrag()) << "the row left the sidebar in its panel";
    workspace->closeTab(tabs[1]);
    EXPECT_FALSE(shown.externalDrag()) << "the panel closed";
    EXPECT_TRUE(shown.dragCancelled());
    // The rest of the gesture: back into the sidebar, over the last row, released there.
    run("xdotool mousemove_relative --sync -- -240 0 mousemove_relative --sync 0 60 mouseup 1");
    EXPECT_EQ(ids(*workspace), (std::vector<Uuid>{tabs[0], tabs[2]}));
    EXPECT_FALSE(shown.draggedRow());
    EXPECT_TRUE(outside.empty());
    EXPECT_FALSE(shown.dragCancelled()) << "the gesture ended";
    moveTo(*shown.rows()[1]);
    clickHere();
    EXPECT_EQ(workspace->selectedTabID.get(), tabs[2]);
}

// A sidebar row under the pointer shows its close button, which asks the workspace to close that tab;
// the button keeps its spoken label when not drawn, the accessible way to close the row's tab.
TEST_F(PointerTest, ASidebarRowShowsItsCloseButtonWhileThePointerIsOverIt) {
    const auto tabs = addShells(3);
    std::vector<Uuid> asked;
    workspace->onRequestCloseTab = [&](const Uuid& tab) { asked.push_back(tab); };
    auto& shown = showSidebar(900);
    const auto closes = shown.closeButtons();
    ASSERT_EQ(closes.size(), 3u);
    for (auto* close : closes) EXPECT_EQ(close->get_opacity(), 0);
    EXPECT_EQ(closes[1]->get_name(), "terminal.workspace.tab.2.close");
    EXPECT_EQ(std::string(closes[1]->get_tooltip_text()), localized("terminal.tab.close"));

    moveTo(*shown.rows()[1]);
    EXPECT_EQ(shown.closeButtons()[1]->get_opacity(), 1);
    EXPECT_TRUE(shown.closeButtons()[1]->get_can_target());
    EXPECT_EQ(shown.closeButtons()[0]->get_opacity(), 0);
    EXPECT_TRUE(shown.rows()[1]->has_css_class("hovered"));
    EXPECT_TRUE(snapshot("workspace-sidebar-row-hovered.png"));
    moveTo(*shown.closeButtons()[1]);
    EXPECT_EQ(shown.closeButtons()[1]->get_opacity(), 1) << "over its own close button the row stays hovered";
    clickHere();
    settle();
    EXPECT_EQ(asked, std::vector<Uuid>{tabs[1]});
    EXPECT_EQ(ids(*workspace), tabs) << "the workspace decides";

    // Without the hook the button does nothing.
    workspace->onRequestCloseTab = nullptr;
    clickHere();
    settle();
    EXPECT_EQ(ids(*workspace), tabs);

    // A row being dragged shows no close button.
    moveTo(*shown.rows()[0]);
    run("xdotool mousedown 1 mousemove_relative --sync 0 20 mousemove_relative --sync 0 20");
    ASSERT_TRUE(shown.draggedRow());
    for (auto* close : shown.closeButtons()) EXPECT_EQ(close->get_opacity(), 0);
    run("xdotool mouseup 1");
}

// The sidebar's handle under the pointer: a drag past the bound shows the bound while it lasts and
// stores it at the release, a double click stores the default, the arrow keys step from the shown
// width; narrower windows bound what is shown, not what is stored. Light and dark PNGs.
TEST_F(PointerTest, TheSidebarHandleResizesAndRemembersTheWidth) {
    addShells(3);
    auto& shown = showSidebar(1000);
    auto& handle = shown.handle();
    EXPECT_EQ(shown.get_width(), 244);
    auto cursor = handle.get_cursor();
    ASSERT_TRUE(cursor);
    EXPECT_EQ(std::string(cursor->get_name()), "col-resize") << "a left-right resize cursor over the handle";

    // Pressed on the handle and dragged to x 500 of the window: 360 while dragging, nothing stored yet.
    moveTo(handle);
    const int grabbedAt = lastX_;
    run("xdotool mousedown 1");
    for (int x = grabbedAt + 20; x < 500; x += 40)
        run("xdotool mousemove --sync --window " + std::to_string(lastXid_) + " " + std::to_string(x) + " " +
            std::to_string(lastY_));
    run("xdotool mousemove --sync --window " + std::to_string(lastXid_) + " 500 " + std::to_string(lastY_));
    EXPECT_EQ(shown.get_width(), 360);
    EXPECT_FALSE(defaults->number(kSidebarWidthKey.key)) << "nothing stored while dragging";
    EXPECT_TRUE(snapshot("workspace-sidebar-dragging.png"));
    run("xdotool mouseup 1");
    EXPECT_EQ(defaults->number(kSidebarWidthKey.key), 360);
    EXPECT_EQ(shown.get_width(), 360);

    // Dragged back by 150 points from 360: the width follows the pointer and stores 210.
    moveTo(handle);
    run("xdotool mousedown 1 mousemove_relative --sync -- -50 0 mousemove_relative --sync -- -50 0 "
        "mousemove_relative --sync -- -50 0 mouseup 1");
    EXPECT_EQ(defaults->number(kSidebarWidthKey.key), 210);
    EXPECT_EQ(shown.get_width(), 210);

    // A press and release without movement changes nothing; a double click stores the default.
    moveTo(handle);
    clickHere();
    EXPECT_EQ(defaults->number(kSidebarWidthKey.key), 210);
    // Apart by more than the double-click time, or the next two clicks would count as a third and fourth.
    settle(std::chrono::milliseconds(700));
    clickHere(2);
    EXPECT_EQ(defaults->number(kSidebarWidthKey.key), 244);
    EXPECT_EQ(shown.get_width(), 244);

    // The keyboard on the focused handle at 350: one step up stores 360, not 366.
    defaults->set(kSidebarWidthKey.key, UserDefaults::Json(350));
    settle();
    ASSERT_TRUE(ui::testing::focusWindow(*gtkWindow));
    settle();
    handle.grab_focus();
    ASSERT_TRUE(handle.has_focus());
    run("xdotool key Right");
    EXPECT_EQ(defaults->number(kSidebarWidthKey.key), 360);
    run("xdotool key Left");
    EXPECT_EQ(defaults->number(kSidebarWidthKey.key), 344);

    // A stored width that is no finite number shows the default.
    defaults->set(kSidebarWidthKey.key, UserDefaults::Json(std::numeric_limits<double>::infinity()));
    settle();
    EXPECT_EQ(shown.get_width(), 244);

    // In a 600-point window a stored 244 shows 240; in a 500-point one 180. The stored value stays.
    defaults->set(kSidebarWidthKey.key, UserDefaults::Json(244));
    for (const auto& [window, width] : std::vector<std::pair<int, int>>{{600, 240}, {500, 180}}) {
        gtkWindow->destroy();
        auto& narrow = showSidebar(window);
        EXPECT_EQ(narrow.get_width(), width) << window;
        EXPECT_EQ(defaults->number(kSidebarWidthKey.key), 244) << window;
    }
}

// The sidebar layout beside the bar in the light and the dark look: the sidebar stays dark in both.
TEST_F(PointerTest, TheSidebarLayoutInTheLightAndTheDarkLook) {
    const auto tabs = addShells(4);
    workspace->selectTab(tabs[1]);
    defaults->set(kTabLayoutKey, UserDefaults::Json("sidebar"));
    gtkWindow = std::make_unique<Gtk::Window>();
    bar = Gtk::make_managed<MacWorkspaceBar>(*workspace, 1, recordingActions(), defaults);
    bar->setShowsSidebar(storedTabLayout(*defaults) == MacWorkspaceTabLayout::sidebar);
    gtkWindow->set_titlebar(*bar);
    auto& shown = *Gtk::make_managed<MacWorkspaceSidebar>(*workspace, recordingActions(), defaults);
    shown.setAvailableWidth(900);
    auto* content = Gtk::make_managed<Gtk::Box>();
    content->append(shown);
    auto* page = Gtk::make_managed<Gtk::Label>("terminal");
    page->set_hexpand(true);
    content->append(*page);
    gtkWindow->set_child(*content);
    gtkWindow->set_default_size(900, 420);
    gtkWindow->present();
    settle();
    ASSERT_EQ(shown.rows().size(), 4u);
    GtkSettings* settings = gtk_settings_get_default();
    gboolean before = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &before, nullptr);
    for (const bool dark : {false, true}) {
        g_object_set(settings, "gtk-application-prefer-dark-theme", gboolean(dark), nullptr);
        catchUp();
        EXPECT_TRUE(snapshot(dark ? "workspace-sidebar-layout-dark.png" : "workspace-sidebar-layout-light.png"));
    }
    g_object_set(settings, "gtk-application-prefer-dark-theme", before, nullptr);
}

}  // namespace
}  // namespace vexa::workspace::views
