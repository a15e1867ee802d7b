#pragma once
// The monitors a window is placed on: each one's frame and its work area (what panels and docks leave of
// it), the one under the pointer, the one a window stands on, the main one (the focused window's, else the
// primary) and the rules that keep a frame on one of them. Coordinates are the X root window's pixels, y
// growing downwards; only X11 tells where the pointer and a window are and lets a window be moved, so
// elsewhere those answers are none and moves do nothing. Main thread only.
#include <gtk/gtk.h>

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace vexa::platform::monitors {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
    bool empty() const { return width <= 0 || height <= 0; }
    bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
};

// The overlap of two rectangles; an empty one when they do not meet.
Rect intersection(const Rect& a, const Rect& b);

struct Monitor {
    Rect frame;
    Rect workArea;
    bool operator==(const Monitor&) const = default;
};

// A monitor's work area: the window system's own answer for it when that leaves something out, else its
// frame cut to the desktop's work area (_NET_WORKAREA) when the two meet, else the whole frame.
Rect workAreaOf(const Rect& frame, const Rect& reported, const std::optional<Rect>& desktop);
// The monitor that holds the largest part of `frame`; none when it lies on no monitor.
std::optional<std::size_t> monitorHolding(const std::vector<Monitor>& monitors, const Rect& frame);
std::optional<std::size_t> monitorAt(const std::vector<Monitor>& monitors, int x, int y);
// `frame` no larger than `area` and moved the least that puts it inside.
Rect constrained(const Rect& frame, const Rect& area);
// The top-left corner that centres a frame of this size in `area`, halves rounded away from zero.
std::pair<int, int> centredIn(const Rect& area, int width, int height);

// The display's monitors, in its own order.
struct Layout {
    std::vector<Monitor> monitors;
    std::optional<std::size_t> primary;  // the primary output on X11, else the first
    std::optional<std::size_t> pointer;  // the one under the pointer
};
Layout layoutOf(GdkDisplay* display);

std::optional<Monitor> primaryMonitor(GdkDisplay* display);
std::optional<Monitor> monitorUnderPointer(GdkDisplay* display);
// The one that holds most of the window while it is shown; none before its surface is placed.
std::optional<Monitor> monitorOfWindow(GtkWindow* window);
// The focused window's monitor, else the primary.
std::optional<Monitor> mainMonitor(GdkDisplay* display);

std::optional<std::pair<int, int>> pointerPosition(GdkDisplay* display);
// Where the window's top-left corner stands, once it is mapped.
std::optional<std::pair<int, int>> windowOrigin(GtkWindow* window);
// Moves a realized window's top-left corner to (x, y).
void moveWindow(GtkWindow* window, int x, int y);

}  // namespace vexa::platform::monitors
