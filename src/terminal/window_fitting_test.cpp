// The viewer window's fitting to a host-sized terminal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "terminal/window_fitting.h"

namespace vexa::terminal {
namespace {

// The expected frames follow from the 90 % limit and the clamps. In the first row 5000 x 5000 is
// cut to 1296 x 774; x moves from 600 to 1440 - 1296 = 144, and y, 500 + 300 - 774 = 26, is raised
// to the area's lower edge at 40. For the limit's rounding, 1001 * 0.9 = 900.9 becomes 900.
TEST(WindowFitting, TheWindowGrowsInsideTheScreenAndNeverShrinks) {
    const WindowRect screen{0, 40, 1440, 860};  // limit 1296 x 774
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    const struct {
        // Printed on a mismatch, as all rows share one test and the values alone would not tell
        // which row failed.
        const char* name;
        WindowRect current;
        WindowSize wanted;
        WindowRect visible;
        WindowRect expected;
    } cases[] = {
        {"larger than the screen: 90 % of it, inside", {600, 500, 400, 300}, {5000, 5000}, screen,
         {144, 40, 1296, 774}},
        {"smaller than the window: unchanged", {100, 100, 800, 600}, {500, 400}, screen, {100, 100, 800, 600}},
        {"only taller: top and left edges stay", {100, 200, 800, 400}, {700, 500}, screen, {100, 100, 800, 500}},
        {"taller past the bottom: moved up", {100, 100, 800, 300}, {800, 500}, screen, {100, 40, 800, 500}},
        {"wider past the right edge: moved left", {1000, 100, 300, 300}, {600, 200}, screen, {840, 100, 600, 300}},
        {"left of the screen: moved onto it", {-50, 100, 300, 300}, {600, 200}, screen, {0, 100, 600, 300}},
        {"a fraction of a point is a whole point", {0, 100, 800, 300}, {1000.2, 300}, screen, {0, 100, 1001, 300}},
        {"the limit is rounded down", {0, 40, 100, 100}, {2000, 100}, {0, 40, 1001, 860}, {0, 40, 900, 100}},
        {"an infinite width", {1, 2, 3, 4}, {inf, 500}, screen, {1, 2, 3, 4}},
        {"a NaN height", {1, 2, 3, 4}, {500, nan}, screen, {1, 2, 3, 4}},
        {"an empty visible area", {1, 2, 3, 4}, {500, 500}, {0, 0, 0, 860}, {1, 2, 3, 4}},
        {"a visible area without height", {1, 2, 3, 4}, {500, 500}, {0, 0, 1440, 0}, {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        const WindowRect got = fittedFrame(c.current, c.wanted, c.visible);
        // A failed expectation does not stop the loop, so one wrong row does not hide the others.
        // Exact comparison of doubles works because the expected values are whole numbers.
        EXPECT_EQ(got, c.expected) << c.name << ": " << got.x << "," << got.y << " " << got.width << "x" << got.height;
    }
}

}  // namespace
}  // namespace vexa::terminal
