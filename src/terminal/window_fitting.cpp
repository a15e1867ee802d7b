/*
 * Fits each axis on its own with one helper and joins the two results; no window is touched here.
 * A wanted size that is not finite, or a visible area without extent, returns the current frame
 * before any arithmetic.
 */
#include "terminal/window_fitting.h"

#include <algorithm>
#include <cmath>

namespace vexa::terminal {

namespace {

// One dimension: where the window starts and how long it is after growing towards `wanted`.
struct Span {
    double start, length;
};

Span fit(double start, double length, double wanted, double visibleStart, double visibleLength, bool keepEnd) {
    const double limit = std::floor(visibleLength * 0.9);
    const double target = std::min(limit, std::ceil(wanted));
    const double grown = length > target ? length : target;
    if (grown <= length) return {start, length};
    // The y axis points up, so keeping the end keeps the top edge: start 200 and length 400 grown
    // to 500 give start 100.
    double next = keepEnd ? start + length - grown : start;
    next = std::max(next, visibleStart);
    // Here `grown` is at most 90 % of the visible length, so this bound lies at or above
    // visibleStart and cannot undo the line before.
    next = std::min(next, visibleStart + visibleLength - grown);
    return {next, grown};
}

}  // namespace

WindowRect fittedFrame(const WindowRect& current, const WindowSize& wanted, const WindowRect& visible) {
    if (!std::isfinite(wanted.width) || !std::isfinite(wanted.height)) return current;
    if (!(visible.width > 0) || !(visible.height > 0)) return current;
    const Span horizontal = fit(current.x, current.width, wanted.width, visible.x, visible.width, false);
    const Span vertical = fit(current.y, current.height, wanted.height, visible.y, visible.height, true);
    return {horizontal.start, vertical.start, horizontal.length, vertical.length};
}

}  // namespace vexa::terminal
