// The workspace bar under a real pointer (xdotool on the test display): a click selects a tab, hovering
// shows its close button, the new-tab button opens a shell, the drag area tells a double click from a
// drag, and a tab pulled out in its drag panel and closed elsewhere cancels the drag, in the strip and in
// the sidebar. The pointer is shared by every window of the display: these tests run alone.
#include <cstdlib>
#include <sstream>

#include "workspace/views/testing/bar_fixture.h"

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
        settle(std::chrono::milliseconds(150));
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

}  // namespace
}  // namespace vexa::workspace::views
