// The placement rules on made-up monitors, then the monitors of the dummy Xorg's two outputs: which one
// is under the pointer, holds a window or is the primary, and the work area each one keeps.
#include "platform/monitors/monitors.h"

#include <gtest/gtest.h>

#include "base/main_loop.h"
#include "platform/monitors/testing/two_monitors.h"

namespace vexa::platform::monitors {
namespace {

using testing::TwoMonitors;

// The second monitor is 480 pixels shorter than the first, so the strip below it, x 1600 to 2879
// and y 720 to 1199, lies on neither.
const std::vector<Monitor> sideBySide{{{0, 0, 1600, 1200}, {0, 30, 1600, 1170}},
                                      {{1600, 0, 1280, 720}, {1600, 0, 1280, 720}}};

// The split frames are decided by their columns: {1400, 100, 900, 600} ends at x 2300 and has 200
// columns on the first monitor and 700 on the second, while the one at x 1000 has 600 and 300. A
// frame of no size overlaps nothing and so finds none.
TEST(MonitorRules, TheMonitorHoldingAFrameIsTheOneWithMostOfIt) {
    const struct {
        const char* name;
        Rect frame;
        std::optional<std::size_t> monitor;
    } cases[] = {
        {"inside the first", {100, 100, 800, 600}, 0},
        {"inside the second", {1700, 50, 800, 600}, 1},
        {"mostly on the second", {1400, 100, 900, 600}, 1},
        {"mostly on the first", {1000, 100, 900, 600}, 0},
        {"right of every monitor (one that is gone)", {3000, 100, 800, 600}, std::nullopt},
        {"below the second, beside the first's bottom", {1700, 800, 800, 300}, std::nullopt},
        {"no size", {100, 100, 0, 0}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(monitorHolding(sideBySide, c.frame), c.monitor) << c.name;
    // Left and top edges belong to a monitor, right and bottom ones do not: x 1599 is still the
    // first, x 1600 the second, and y 720 is just past the second's end.
    EXPECT_EQ(monitorAt(sideBySide, 1599, 1199), 0u);
    EXPECT_EQ(monitorAt(sideBySide, 1600, 0), 1u);
    EXPECT_EQ(monitorAt(sideBySide, 1600, 720), std::nullopt);
}

// The area ends at x 2880, so a frame 800 wide can start at 2080 at the latest. The one 900 high
// is cut to 690, which leaves y 30 as the single place for it.
TEST(MonitorRules, AConstrainedFrameIsMovedAndShrunkOnlyAsMuchAsTheAreaNeeds) {
    const Rect area{1600, 30, 1280, 690};
    const struct {
        const char* name;
        Rect frame, kept;
    } cases[] = {
        {"inside: as it is", {1700, 100, 800, 500}, {1700, 100, 800, 500}},
        {"past the right edge", {2500, 100, 800, 500}, {2080, 100, 800, 500}},
        {"above the top", {1700, 0, 800, 500}, {1700, 30, 800, 500}},
        {"left of the area, on another monitor", {100, 100, 800, 500}, {1600, 100, 800, 500}},
        {"taller than the area", {1700, 100, 800, 900}, {1700, 30, 800, 690}},
        {"larger in both", {0, 0, 3000, 2000}, area},
    };
    for (const auto& c : cases) EXPECT_EQ(constrained(c.frame, area), c.kept) << c.name;
    EXPECT_EQ(centredIn({0, 0, 1601, 1001}, 980, 620), (std::pair{311, 191})) << "halves away from zero";
    EXPECT_EQ(centredIn({1600, 30, 1280, 690}, 720, 520), (std::pair{1880, 115}));
}

// The desktop area elsewhere ends at x 1600, where the frame begins, so their cut is empty. The
// answer beyond the monitor is refused because the frame does not contain it, and without a
// desktop area the frame is what remains.
TEST(MonitorRules, AWorkAreaIsTheWindowSystemsOwnElseTheDesktopsCutToTheMonitor) {
    const Rect frame{1600, 0, 1280, 720};
    const struct {
        const char* name;
        Rect reported;
        std::optional<Rect> desktop;
        Rect workArea;
    } cases[] = {
        {"nothing known: the whole monitor", frame, std::nullopt, frame},
        {"the window system's own area for this monitor",
         {1600, 40, 1280, 680},
         Rect{0, 30, 2880, 1170},
         {1600, 40, 1280, 680}},
        {"the desktop's area cut to this monitor", frame, Rect{0, 30, 2880, 1170}, {1600, 30, 1280, 690}},
        {"a desktop area elsewhere: the whole monitor", frame, Rect{0, 0, 1600, 1200}, frame},
        {"an answer beyond the monitor is no answer", {0, 30, 2880, 1170}, std::nullopt, frame},
    };
    for (const auto& c : cases) EXPECT_EQ(workAreaOf(frame, c.reported, c.desktop), c.workArea) << c.name;
}

class DummyMonitors : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without a display.
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        MainLoop::adoptCurrentThread();
    }
    static bool isAt(GtkWindow* window, int x, int y) {
        // A move is asynchronous, so this runs the main loop until the window stands there or 10
        // seconds have passed.
        return MainLoop::runUntil([&] { return windowOrigin(window) == std::pair{x, y}; }, std::chrono::seconds(10));
    }
};

TEST_F(DummyMonitors, EachOutputIsAMonitorWithTheWorkAreaTheDesktopLeavesIt) {
    // The second output is made primary so that the check below cannot pass through the fallback
    // to the first monitor.
    auto monitors = TwoMonitors::open(true);
    if (!monitors) GTEST_SKIP() << "no dummy Xorg (run through scripts/test-env)";
    // The work area of the output with this frame.
    const auto workArea = [&](const Rect& frame) -> std::optional<Rect> {
        // Takes a new layout at each call, so a work area published in between is seen.
        for (const auto& m : layoutOf(monitors->display()).monitors)
            if (m.frame == frame) return m.workArea;
        return std::nullopt;
    };
    const auto layout = layoutOf(monitors->display());
    ASSERT_EQ(layout.monitors.size(), 2u);
    EXPECT_EQ(workArea(TwoMonitors::first), TwoMonitors::first) << "no desktop area published";
    EXPECT_EQ(workArea(TwoMonitors::second), TwoMonitors::second);
    ASSERT_TRUE(layout.primary);
    EXPECT_EQ(layout.monitors[*layout.primary].frame, TwoMonitors::second) << "the primary output";
    EXPECT_EQ(primaryMonitor(monitors->display())->frame, TwoMonitors::second);

    // A panel along the top: every monitor keeps what the desktop's area leaves of it, the primary as the
    // others.
    monitors->publishWorkArea({0, 30, 2880, 1170});
    EXPECT_EQ(workArea(TwoMonitors::first), (Rect{0, 30, 1600, 1170}));
    // The published area reaches down to y 1200, but this monitor ends at y 720, so 690 rows
    // remain below the panel's 30.
    EXPECT_EQ(workArea(TwoMonitors::second), (Rect{1600, 30, 1280, 690}));
}

TEST_F(DummyMonitors, ThePointersMonitorAndAWindowsMonitorFollowWhereTheyAre) {
    auto monitors = TwoMonitors::open();
    if (!monitors) GTEST_SKIP() << "no dummy Xorg (run through scripts/test-env)";
    monitors->movePointer(2000, 300);
    EXPECT_EQ(pointerPosition(monitors->display()), (std::pair{2000, 300}));
    EXPECT_EQ(monitorUnderPointer(monitors->display())->frame, TwoMonitors::second);
    monitors->movePointer(100, 900);
    EXPECT_EQ(monitorUnderPointer(monitors->display())->frame, TwoMonitors::first);

    GtkWindow* window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_display(window, monitors->display());
    gtk_window_set_default_size(window, 400, 300);
    // Before it is presented the window has no surface.
    EXPECT_EQ(monitorOfWindow(window), std::nullopt) << "not placed yet";
    gtk_window_present(window);
    ASSERT_TRUE(
        MainLoop::runUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }, std::chrono::seconds(10)));
    moveWindow(window, 1700, 100);
    ASSERT_TRUE(isAt(window, 1700, 100));
    EXPECT_EQ(monitorOfWindow(window)->frame, TwoMonitors::second);
    // At x 1300 the window's 400 columns put 300 on the first monitor and 100 on the second.
    moveWindow(window, 1300, 100);
    ASSERT_TRUE(isAt(window, 1300, 100));
    EXPECT_EQ(monitorOfWindow(window)->frame, TwoMonitors::first) << "most of it is left of the edge";
    gtk_window_destroy(window);
}

}  // namespace
}  // namespace vexa::platform::monitors
