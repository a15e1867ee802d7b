#pragma once
// How the remote image sits in the viewer's view: aspect fit times a zoom of 1 to 8, the image point
// shown at the view's middle, and which image point lies under a view point. A plain value.
#include <optional>

namespace vexa::screen {

struct ViewPoint {
    double x = 0;
    double y = 0;
    bool operator==(const ViewPoint&) const = default;
};

struct ViewSize {
    double width = 0;
    double height = 0;
    bool operator==(const ViewSize&) const = default;
};

// y grows downward (a flipped view).
struct ViewRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    // Minimum edges count, maximum edges do not.
    bool contains(ViewPoint p) const { return p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }
    bool isEmpty() const { return !(width > 0) || !(height > 0); }
    ViewRect intersection(const ViewRect& other) const;
    bool operator==(const ViewRect&) const = default;
};

struct ScreenViewport {
    ViewSize imageSize;
    ViewRect bounds;
    double zoom = 1;
    // Unit point of the image at the view's middle.
    ViewPoint center{0.5, 0.5};

    // Clamps the zoom to 1...8, then the centre.
    static ScreenViewport make(ViewSize imageSize, ViewRect bounds, double zoom, ViewPoint center);

    ViewSize displayedSize() const;
    // Where the image is drawn in the view.
    ViewRect imageFrame() const;
    // Unit point of the image under `p`; none outside the bounds or the image.
    std::optional<ViewPoint> imagePoint(ViewPoint p) const;
    void clampCenter();
    // Keeps the image point `anchor` under the view point `at`.
    void setZoom(double zoom, ViewPoint anchor, ViewPoint at);
    // The content follows the delta.
    void pan(double dx, double dy);

    bool operator==(const ScreenViewport&) const = default;

private:
    bool validGeometry() const;
};

}  // namespace vexa::screen
