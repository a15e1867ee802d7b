// The remote image's geometry in the viewer's view: fit, zoom, clamping and the point under the pointer.
#include "screen/screen_viewport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vexa::screen {
namespace {

constexpr ViewSize hd{1920, 1080};
// Half of `hd` in both directions, so the fit is exactly 0.5 without bars, and zoom 2 shows the
// image at its own size.
constexpr ViewRect half{0, 0, 960, 540};

TEST(ScreenViewport, DisplayedSizeFitsTheImageTimesTheZoom) {
    struct Case {
        ViewSize image;
        ViewRect bounds;
        double zoom;
        ViewSize want;
    };
    // The smaller of the two scales wins: 500 / 1920 makes 1080 rows into 281.25. A side of zero
    // gives an empty size instead of a division by zero. Zoom 20 counts as 8, so 960 becomes 7680.
    const Case cases[] = {
        {hd, half, 1, {960, 540}},
        {hd, half, 2, {1920, 1080}},
        {hd, {0, 0, 500, 500}, 1, {500, 281.25}},  // letter-boxed above and below
        {{1000, 2000}, {0, 0, 500, 500}, 1, {250, 500}},
        {{0, 1080}, half, 1, {0, 0}},
        {hd, {0, 0, 0, 540}, 1, {0, 0}},
        {hd, half, 0.5, {960, 540}},  // made with a zoom below 1
        {hd, half, 20, {7680, 4320}},
    };
    for (const auto& c : cases) {
        const auto v = ScreenViewport::make(c.image, c.bounds, c.zoom, {0.5, 0.5});
        EXPECT_NEAR(v.displayedSize().width, c.want.width, 1e-9) << c.image.width << " zoom " << c.zoom;
        EXPECT_NEAR(v.displayedSize().height, c.want.height, 1e-9) << c.image.height << " zoom " << c.zoom;
    }
}

TEST(ScreenViewport, TheCentreIsClampedSoTheZoomedImageCoversTheView) {
    struct Case {
        double zoom;
        ViewPoint center;
        ViewPoint want;
    };
    // At zoom 2 the view shows half the image, so the centre stays a quarter away from each edge;
    // at zoom 4 it is 960 / (2 * 3840) = 0.125. At zoom 1 any centre goes back to the middle.
    const Case cases[] = {
        {1, {0.1, 0.9}, {0.5, 0.5}}, {1, {0.5, 0.5}, {0.5, 0.5}}, {2, {0.1, 0.9}, {0.25, 0.75}},
        {2, {0.3, 0.6}, {0.3, 0.6}}, {2, {-3, 7}, {0.25, 0.75}},  {4, {0, 1}, {0.125, 0.875}},
    };
    for (const auto& c : cases) {
        // Built directly, because make() would clamp the centre before the call under test.
        auto v = ScreenViewport{hd, half, c.zoom, c.center};
        v.clampCenter();
        EXPECT_EQ(v.center, c.want) << "zoom " << c.zoom << " centre " << c.center.x << "," << c.center.y;
    }
    // A zoomed image smaller than the view along an axis moves only so far that it stays inside it.
    // Displayed 200 x 2000 in 1000 x 1000: h = 2.5 across, so the range is [-1.5, 2.5].
    auto narrow = ScreenViewport{{100, 1000}, {0, 0, 1000, 1000}, 2, {-5, 0.5}};
    // At -1.5 the image's left edge is at 500 + 1.5 * 200 = 800, so it touches the view's right
    // side; at 2.5 the edge is at 0.
    narrow.clampCenter();
    EXPECT_DOUBLE_EQ(narrow.center.x, -1.5);
    narrow.center = {9, 0.5};
    narrow.clampCenter();
    EXPECT_DOUBLE_EQ(narrow.center.x, 2.5);
}

TEST(ScreenViewport, ZoomIsClampedAndKeepsTheAnchorUnderThePoint) {
    auto v = ScreenViewport::make(hd, half, 1, {0.5, 0.5});
    v.setZoom(0.5, {0.5, 0.5}, {480, 270});
    EXPECT_EQ(v.zoom, 1);
    v.setZoom(20, {0.5, 0.5}, {480, 270});
    EXPECT_EQ(v.zoom, 8);
    const auto before = v;
    // A zoom that is not finite is dropped before anything is stored, so the centre stays as well,
    // although anchor and point differ from before.
    v.setZoom(std::numeric_limits<double>::quiet_NaN(), {0.1, 0.1}, {0, 0});
    EXPECT_EQ(v, before);
    v.setZoom(std::numeric_limits<double>::infinity(), {0.1, 0.1}, {0, 0});
    EXPECT_EQ(v, before);

    // The anchored image point lands under the view point unless the clamp moves the centre.
    auto z = ScreenViewport::make(hd, half, 1, {0.5, 0.5});
    // The centre becomes 0.4 + 80 / 1920 and 0.6 - 30 / 1080, about 0.442 and 0.572. Both lie
    // within 0.25 to 0.75, so the clamp leaves the anchor in place.
    z.setZoom(2, {0.4, 0.6}, {400, 300});
    const auto under = z.imagePoint({400, 300});
    ASSERT_TRUE(under);
    EXPECT_NEAR(under->x, 0.4, 1e-12);
    EXPECT_NEAR(under->y, 0.6, 1e-12);
    // The point is the view's middle, so the centre would be the anchor itself, 0.01, and is
    // clamped to 0.25.
    z.setZoom(2, {0.01, 0.01}, {480, 270});
    EXPECT_EQ(z.center, (ViewPoint{0.25, 0.25}));
}

TEST(ScreenViewport, ImagePointMapsOnlyInsideTheImage) {
    struct Case {
        const char* name;
        ScreenViewport viewport;
        ViewPoint at;
        std::optional<ViewPoint> want;
    };
    // The image is 281.25 high in a view of 500, which leaves (500 - 281.25) / 2 above and below.
    const auto square = ScreenViewport::make(hd, {0, 0, 500, 500}, 1, {0.5, 0.5});  // image from y 109.375
    // The frame starts at 480 - 1920 * 0.25 = 0 and 270 - 1080 * 0.25 = 0, so the view's corner is
    // the image's corner.
    const auto zoomed = ScreenViewport::make(hd, half, 2, {0.25, 0.25});
    const Case cases[] = {
        {"middle at the default centre",
         ScreenViewport::make(hd, half, 1, {0.5, 0.5}),
         {480, 270},
         ViewPoint{0.5, 0.5}},
        {"top-left corner", ScreenViewport::make(hd, half, 1, {0.5, 0.5}), {0, 0}, ViewPoint{0, 0}},
        {"maximum edge excluded", ScreenViewport::make(hd, half, 1, {0.5, 0.5}), {960, 100}, std::nullopt},
        {"outside the bounds", ScreenViewport::make(hd, half, 1, {0.5, 0.5}), {-1, 100}, std::nullopt},
        {"bar above", square, {250, 50}, std::nullopt},
        {"bar below", square, {250, 400}, std::nullopt},
        {"image top edge", square, {0, 109.375}, ViewPoint{0, 0}},
        {"zoom 2 middle", zoomed, {480, 270}, ViewPoint{0.25, 0.25}},
        {"zoom 2 corner", zoomed, {0, 0}, ViewPoint{0, 0}},
        {"no image", ScreenViewport::make({}, half, 1, {0.5, 0.5}), {480, 270}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = c.viewport.imagePoint(c.at);
        // Fatal on a mismatch, since both values are read below once `got` is known to be there.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (!got) continue;
        EXPECT_NEAR(got->x, c.want->x, 1e-12) << c.name;
        EXPECT_NEAR(got->y, c.want->y, 1e-12) << c.name;
    }
}

TEST(ScreenViewport, WithoutGeometryNothingMoves) {
    for (const auto& image : {ViewSize{}, ViewSize{0, 10}, ViewSize{10, 0}}) {
        ScreenViewport v{image, half, 2, {0.2, 0.8}};
        v.clampCenter();
        v.pan(100, 100);
        // setZoom() stores the zoom before it looks at the geometry, but computes no centre
        // without a displayed size.
        v.setZoom(3, {0.9, 0.9}, {0, 0});
        EXPECT_EQ(v.center, (ViewPoint{0.2, 0.8}));
        EXPECT_EQ(v.zoom, 3);  // only the zoom changes
        EXPECT_EQ(v.displayedSize(), (ViewSize{}));
    }
}

TEST(ScreenViewport, PanMovesTheContentWithTheDelta) {
    auto v = ScreenViewport::make(hd, half, 2, {0.5, 0.5});
    // The centre moves against the content: 0.5 - 96 / 1920 = 0.45 and 0.5 + 54 / 1080 = 0.55.
    v.pan(96, -54);  // a twentieth of the displayed 1920 x 1080
    EXPECT_NEAR(v.center.x, 0.45, 1e-12);
    EXPECT_NEAR(v.center.y, 0.55, 1e-12);
    v.pan(10000, -10000);
    EXPECT_EQ(v.center, (ViewPoint{0.25, 0.75}));
    // At zoom 1 the clamp puts the centre back in the middle, so a pan has no effect.
    auto flat = ScreenViewport::make(hd, half, 1, {0.5, 0.5});
    flat.pan(50, 50);
    EXPECT_EQ(flat.center, (ViewPoint{0.5, 0.5}));
}

}  // namespace
}  // namespace vexa::screen
