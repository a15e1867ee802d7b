#pragma once
// Where a dragged tab lands: the insertion slot of a window's strip and the drop position on a tab.
#include <optional>
#include <utility>

namespace vexa::workspace {

// One tab slot of a window's strip, and its axis.
struct MacTabStripMetrics {
    double width = 0;
    double height = 0;
    bool vertical = false;
    bool operator==(const MacTabStripMetrics&) const = default;
};

// The slot (0 to `tabCount`) nearest to a point in the strip's top-left based coordinates.
int tabInsertionIndex(int tabCount, double x, double y, const MacTabStripMetrics& metrics);

// Before (false) or after (true) the tab at the index; none for a drop too far across the strip.
struct TabDropPosition {
    int index = 0;
    bool after = false;
    bool operator==(const TabDropPosition&) const = default;
};
std::optional<TabDropPosition> tabDropIndex(int tabCount, bool vertical, double x, double y, double tabWidth,
                                            double tabHeight);

}  // namespace vexa::workspace
