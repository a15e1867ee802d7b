// Capture from a private Xvfb, so that windows of other tests never cover the pattern.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "platform/capture/display_recorder.h"
#include "platform/capture/testing/private_x_server.h"
#include "platform/capture/x11_displays.h"

using namespace vexa::platform::capture;
namespace video = vexa::platform::video;
namespace xtest = vexa::platform::capture::testing;
using namespace std::chrono_literals;

namespace {

class Capture : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = xtest::PrivateXServer::startXvfb(1280, 720);
        if (!server_) GTEST_SKIP() << "no Xvfb";
    }
    std::unique_ptr<xtest::PrivateXServer> server_;
};

// Share of pixels that differ by more than a small amount in any channel.
double differingShare(const video::VideoImage& a, const video::VideoImage& b) {
    if (a.width != b.width || a.height != b.height) return 1;
    std::size_t differing = 0;
    for (std::size_t n = 0; n + 3 < a.bgra.size(); n += 4) {
        for (int c = 0; c < 3; ++c) {
            if (std::abs(int(a.bgra[n + c]) - int(b.bgra[n + c])) > 2) {
                ++differing;
                break;
            }
        }
    }
    return double(differing) / (a.bgra.size() / 4);
}

GuestScreenDisplay firstDisplay() {
    const auto options = shareableDisplays();
    if (options.empty()) return {};
    const auto state = displayState(options.front().id);
    return {options.front().id, state.bounds};
}

}  // namespace

TEST(DisplayPoints, UnitCoordinates) {
    const GuestScreenDisplay d{1, {0, 0, 1440, 900}};
    const struct {
        Point unit;
        std::optional<Point> screen;
    } cases[] = {
        {{1, 1}, Point{1439, 899}},  {{0.5, 0.5}, Point{720, 450}}, {{0, 0}, Point{0, 0}},
        {{1.01, 0.5}, std::nullopt}, {{NAN, 0.5}, std::nullopt},    {{-0.1, 0}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(d.screenPoint(c.unit), c.screen) << c.unit.x << "," << c.unit.y;
    EXPECT_FALSE((GuestScreenDisplay{1, {0, 0, 0.5, 100}}.screenPoint({0.5, 0.5})));
    EXPECT_EQ(d.normalizedPoint({0, 0}), (Point{0, 0}));
    EXPECT_FALSE(d.normalizedPoint({1440, 10}));
    EXPECT_FALSE(d.normalizedPoint({10, 900}));
    EXPECT_FALSE(d.normalizedPoint({INFINITY, 1}));
    const GuestScreenDisplay right{2, {1440, 0, 1280, 720}};
    EXPECT_EQ(right.normalizedPoint({1440 + 640, 360}), (Point{0.5, 0.5}));
}

TEST(DisplayPoints, OptionsOrderMainThenNamesByNumberValueThenId) {
    std::vector<GuestScreenDisplayOption> options = {
        {7, "Display 10", false}, {3, "Display 9", false}, {9, "Zed", true}, {5, "Display 9", false}};
    sortDisplayOptions(options);
    const std::vector<std::uint32_t> ids = {9, 3, 5, 7};
    for (std::size_t n = 0; n < ids.size(); ++n) EXPECT_EQ(options[n].id, ids[n]);
    EXPECT_TRUE(naturalLess("a2", "a10"));
    EXPECT_FALSE(naturalLess("a10", "a2"));
    EXPECT_TRUE(naturalLess("DUMMY0", "DUMMY1"));
}

TEST(DisplayPoints, CursorIsBlendedAndClipped) {
    video::VideoImage image{4, 2, std::vector<std::uint8_t>(4 * 2 * 4, 100)};
    // Opaque white, half-transparent black (premultiplied), transparent.
    const std::uint32_t cursor[] = {0xFFFFFFFF, 0x80000000, 0x00000000, 0xFFFF0000};
    compositeCursor(image, cursor, 2, 2, 3, 0);  // only the left column lands inside
    EXPECT_EQ(image.bgra[(0 * 4 + 3) * 4 + 0], 255);
    EXPECT_EQ(image.bgra[(1 * 4 + 3) * 4 + 0], 100);  // transparent: unchanged
    EXPECT_EQ(image.bgra[(0 * 4 + 2) * 4 + 0], 100);  // left of the cursor: unchanged
    compositeCursor(image, cursor, 2, 2, 0, 0);
    EXPECT_EQ(image.bgra[1 * 4 + 0], 100 * 127 / 255);
    EXPECT_EQ(image.bgra[(1 * 4 + 1) * 4 + 2], 255);  // red of the last pixel
    EXPECT_EQ(image.bgra[(1 * 4 + 1) * 4 + 0], 0);
}

TEST_F(Capture, DisplaysOfTheServer) {
    const auto options = shareableDisplays();
    ASSERT_FALSE(options.empty());
    const auto state = displayState(options.front().id);
    EXPECT_EQ(state.condition, DisplayCondition::awake);
    EXPECT_EQ(state.bounds, (Rect{0, 0, 1280, 720}));
    EXPECT_EQ(displayState(0).condition, DisplayCondition::offline);
    EXPECT_EQ(displayState(0x7FFFFF).condition, DisplayCondition::offline);
    EXPECT_FALSE(screensAsleep());
}

TEST_F(Capture, RecordsWhatIsOnScreenOnlyWhenItChanges) {
    const auto pattern = xtest::testPattern(1280, 720);
    xtest::PatternWindow window(*pattern, 0, 0);
    ASSERT_TRUE(window.ok());
    std::atomic<int> stops{0};
    DisplayRecorder recorder(firstDisplay(), false, [&](std::optional<std::string>) { ++stops; });
    ASSERT_EQ(recorder.start(), std::nullopt);
    auto frame = recorder.nextFrame(2s);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(recorder.isVisible());
    EXPECT_LT(differingShare(*frame->pixels, *pattern), 0.001);
    EXPECT_FALSE(recorder.nextFrame(300ms)) << "an unchanged screen yields no frame";
    const auto moved = xtest::testPattern(1280, 720, 100);
    window.show(*moved);
    // The screen may be grabbed while the window is still being drawn, a band at a time: frames follow
    // until it shows the whole new picture.
    std::optional<DisplayRecorder::Frame> next;
    for (auto taken = recorder.nextFrame(2s); taken; taken = recorder.nextFrame(2s)) {
        next = std::move(taken);
        if (differingShare(*next->pixels, *moved) < 0.001) break;
    }
    ASSERT_TRUE(next);
    EXPECT_GT(next->presentationTime, frame->presentationTime);
    EXPECT_LT(differingShare(*next->pixels, *moved), 0.001);
    recorder.stop(true, "m", "host.capture.stop.requested");
    recorder.stop(true, "m", "host.capture.stop.requested");
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(recorder.isStopped());
    EXPECT_FALSE(recorder.isVisible());
    EXPECT_FALSE(recorder.nextFrame(50ms));
    EXPECT_EQ(recorder.start(), "screen.display.capture.start.failed");
}

TEST_F(Capture, EmbeddedCursorIsDrawnWhereThePointerIs) {
    const auto pattern = xtest::testPattern(1280, 720);
    xtest::PatternWindow window(*pattern, 0, 0);
    xtest::warpPointer(640, 360);
    DisplayRecorder recorder(firstDisplay(), true, [](std::optional<std::string>) {});
    ASSERT_EQ(recorder.start(), std::nullopt);
    auto frame = recorder.nextFrame(2s);
    ASSERT_TRUE(frame);
    const auto& image = *frame->pixels;
    int near = 0, far = 0;
    for (int y = 340; y < 380; ++y) {
        for (int x = 620; x < 660; ++x) {
            const auto n = (std::size_t(y) * 1280 + x) * 4;
            if (std::memcmp(&image.bgra[n], &pattern->bgra[n], 3) != 0) ++near;
        }
    }
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 40; ++x) {
            const auto n = (std::size_t(y) * 1280 + x) * 4;
            if (std::memcmp(&image.bgra[n], &pattern->bgra[n], 3) != 0) ++far;
        }
    }
    EXPECT_GT(near, 10);
    EXPECT_EQ(far, 0);
}

TEST_F(Capture, StartRefusesBoundsThatNoLongerHold) {
    auto display = firstDisplay();
    display.bounds.width = 1600;
    DisplayRecorder recorder(display, false, [](std::optional<std::string>) {});
    EXPECT_EQ(recorder.start(), "screen.display.capture.start.failed");
    DisplayRecorder none(GuestScreenDisplay{0, {0, 0, 1280, 720}}, false, [](std::optional<std::string>) {});
    EXPECT_EQ(none.start(), "screen.display.capture.start.failed");
}
