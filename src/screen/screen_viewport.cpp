/*
 * Fits an image into the view, enlarges it by the zoom and turns view points into unit points of
 * the image. The drawn size follows from image, bounds and zoom, the frame from that size and the
 * centre, and the point lookup from the frame. Zooming and panning compute a new centre and pass
 * it through the same clamp.
 */
#include "screen/screen_viewport.h"

#include <algorithm>
#include <cmath>

namespace vexa::screen {

ViewRect ViewRect::intersection(const ViewRect& other) const {
    const double left = std::max(x, other.x), top = std::max(y, other.y);
    const double right = std::min(maxX(), other.maxX()), bottom = std::min(maxY(), other.maxY());
    if (right <= left || bottom <= top) return {};
    return {left, top, right - left, bottom - top};
}

ScreenViewport ScreenViewport::make(ViewSize imageSize, ViewRect bounds, double zoom, ViewPoint center) {
    // NaN would pass through std::clamp, so a zoom that is not finite becomes 1 first.
    ScreenViewport v{imageSize, bounds, std::clamp(std::isfinite(zoom) ? zoom : 1.0, 1.0, 8.0), center};
    v.clampCenter();
    return v;
}

bool ScreenViewport::validGeometry() const {
    return imageSize.width > 0 && imageSize.height > 0 && bounds.width > 0 && bounds.height > 0;
}

ViewSize ScreenViewport::displayedSize() const {
    if (!validGeometry()) return {};
    const double scale = std::min(bounds.width / imageSize.width, bounds.height / imageSize.height) * zoom;
    return {imageSize.width * scale, imageSize.height * scale};
}

ViewRect ScreenViewport::imageFrame() const {
    const auto size = displayedSize();
    return {bounds.midX() - size.width * center.x, bounds.midY() - size.height * center.y, size.width, size.height};
}

std::optional<ViewPoint> ScreenViewport::imagePoint(ViewPoint p) const {
    if (!bounds.contains(p)) return std::nullopt;
    const auto frame = imageFrame();
    if (frame.isEmpty() || !frame.contains(p)) return std::nullopt;
    return ViewPoint{(p.x - frame.x) / frame.width, (p.y - frame.y) / frame.height};
}

void ScreenViewport::clampCenter() {
    const auto size = displayedSize();
    if (!validGeometry() || !(size.width > 0) || !(size.height > 0)) return;
    if (zoom <= 1) {
        center = {0.5, 0.5};
        return;
    }
    const auto clampAxis = [](double value, double boundsExtent, double displayed) {
        // Half the view in units of the image: 960 shown of 1920 gives 0.25 and the range 0.25 to
        // 0.75. For an image smaller than the view it exceeds 0.5, and the two limits change
        // places.
        const double half = boundsExtent / (2 * displayed);
        const double lo = std::min(half, 1 - half), hi = std::max(half, 1 - half);
        return std::min(hi, std::max(value, lo));
    };
    center = {clampAxis(center.x, bounds.width, size.width), clampAxis(center.y, bounds.height, size.height)};
}

void ScreenViewport::setZoom(double newZoom, ViewPoint anchor, ViewPoint at) {
    if (!std::isfinite(newZoom)) return;
    zoom = std::clamp(newZoom, 1.0, 8.0);
    const auto size = displayedSize();
    if (!validGeometry() || !(size.width > 0) || !(size.height > 0)) return;
    // Solves imageFrame() for the centre: anchor 0.4 at x 400, with middle 480 and width 1920,
    // gives 0.4 + 80 / 1920, about 0.442.
    center = {anchor.x + (bounds.midX() - at.x) / size.width, anchor.y + (bounds.midY() - at.y) / size.height};
    clampCenter();
}

void ScreenViewport::pan(double dx, double dy) {
    const auto size = displayedSize();
    if (!validGeometry() || !(size.width > 0) || !(size.height > 0)) return;
    center = {center.x - dx / size.width, center.y - dy / size.height};
    clampCenter();
}

}  // namespace vexa::screen
