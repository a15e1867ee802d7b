/*
 * Turns a point over a tab strip into a gap between tabs or one half of a tab, by dividing the
 * distance along the strip's axis by one tab's length.
 */
#include "workspace/tab_geometry.h"

#include <algorithm>
#include <cmath>

namespace vexa::workspace {

int tabInsertionIndex(int tabCount, double x, double y, const MacTabStripMetrics& metrics) {
    const double size = metrics.vertical ? metrics.height : metrics.width;
    // Written as a negation so that NaN is caught along with zero and negative sizes.
    if (!(size > 0)) return tabCount;
    const double along = metrics.vertical ? y : x;
    const double slot = std::round(along / size);  // halves away from zero
    if (slot < 0) return 0;
    // The cap is applied before the conversion, so a huge slot cannot overflow int.
    return int(std::min<double>(slot, tabCount));
}

std::optional<TabDropPosition> tabDropIndex(int tabCount, bool vertical, double x, double y, double tabWidth,
                                            double tabHeight) {
    const double along = vertical ? y : x;
    const double across = vertical ? x : y;
    const double length = vertical ? tabHeight : tabWidth;
    const double thickness = vertical ? tabWidth : tabHeight;
    if (tabCount <= 0 || !(length > 0)) return std::nullopt;
    // A drop may stray 12 points beyond either side of the strip.
    if (across < -12 || across > thickness + 12) return std::nullopt;
    const double slot = std::floor(along / length);
    // Drops past either end go to the outermost tab.
    const int index = int(std::clamp<double>(slot, 0, tabCount - 1));
    return TabDropPosition{index, along > length * (index + 0.5)};
}

}  // namespace vexa::workspace
