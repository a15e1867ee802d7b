#pragma once
// The frame a viewer's window takes so that a host-sized terminal fits: it grows towards the wanted size,
// stays inside the screen's visible area and never shrinks under the user's hands.
namespace vexa::terminal {

// Screen coordinates with the origin at the bottom left.
struct WindowRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const WindowRect&) const = default;
};

struct WindowSize {
    double width = 0, height = 0;
};

// At most 90 % of the visible area in each dimension; a window already larger keeps its size, and an edge
// that does not grow stays where it is (the top edge when the height grows).
WindowRect fittedFrame(const WindowRect& current, const WindowSize& wanted, const WindowRect& visible);

}  // namespace vexa::terminal
