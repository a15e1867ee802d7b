/*
 * Checks both geometry functions against tables of points and expected results, covering the two
 * orientations, the edges of the strip and unusable sizes.
 */
#include "workspace/tab_geometry.h"

#include <gtest/gtest.h>

namespace vexa::workspace {
namespace {

TEST(TabInsertionIndex, roundsToTheNearestSlotWithinTheStrip) {
    struct Case {
        int count;
        double x, y;
        MacTabStripMetrics metrics;
        int expected;
    };
    const MacTabStripMetrics horizontal{100, 30, false};
    const MacTabStripMetrics vertical{200, 40, true};
    // With 100-point tabs, x = 250 is 2.5 slots and rounds to 3, while 249 gives 2. On the
    // vertical strip, y = 60 over 40-point tabs is 1.5 and gives 2; y = 300 would be slot 8 and is
    // capped at 5.
    const Case cases[] = {
        {5, 250, 10, horizontal, 3},  // a half rounds away from zero
        {5, 249, 10, horizontal, 2},     {5, -80, 10, horizontal, 0},
        {5, 900, 10, horizontal, 5},                                  // beyond the last tab: the end
        {5, 0, 0, horizontal, 0},        {5, 9999, 59, vertical, 1},  // a vertical strip reads y
        {5, 0, 60, vertical, 2},         {5, 0, 300, vertical, 5},
        {3, 250, 10, {0, 30, false}, 3},  // no slot extent: the end
        {3, 0, 10, {100, 0, true}, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tabInsertionIndex(c.count, c.x, c.y, c.metrics), c.expected) << c.x << "," << c.y;
}

TEST(TabDropIndex, picksTheTabAndItsHalfAndRefusesStrayDrops) {
    struct Case {
        int count;
        bool vertical;
        double x, y, width, height;
        std::optional<TabDropPosition> expected;
    };
    // A horizontal strip 30 points thick accepts y from -12 to 42, both included. In the vertical
    // rows the width is the thickness, so x = 213 is just beyond 200 + 12; y = 75 over 40-point
    // tabs falls on tab 1, past its middle at 60.
    const Case cases[] = {
        {4, false, 130, 15, 100, 30, TabDropPosition{1, false}},
        {4, false, 151, 15, 100, 30, TabDropPosition{1, true}},
        {4, false, 150, 15, 100, 30, TabDropPosition{1, false}},  // the exact middle is before
        {4, false, -40, 15, 100, 30, TabDropPosition{0, false}},
        {4, false, 900, 15, 100, 30, TabDropPosition{3, true}},
        {4, false, 130, -12, 100, 30, TabDropPosition{1, false}},
        {4, false, 130, 42, 100, 30, TabDropPosition{1, false}},
        {4, false, 130, -12.5, 100, 30, std::nullopt},
        {4, false, 130, 42.5, 100, 30, std::nullopt},
        {4, true, 10, 75, 200, 40, TabDropPosition{1, true}},  // vertical: along y, across x
        {4, true, 213, 75, 200, 40, std::nullopt},
        {0, false, 130, 15, 100, 30, std::nullopt},
        {4, false, 130, 15, 0, 30, std::nullopt},
    };
    // The point is printed on failure, because all rows share one assertion.
    for (const auto& c : cases)
        EXPECT_EQ(tabDropIndex(c.count, c.vertical, c.x, c.y, c.width, c.height), c.expected) << c.x << "," << c.y;
}

}  // namespace
}  // namespace vexa::workspace
