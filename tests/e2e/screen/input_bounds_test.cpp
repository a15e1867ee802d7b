// The host input's display bounds follow RandR: an output moved, turned off and on again is seen through
// the server's notifications alone. The outputs are those of Xorg's dummy driver, which xrandr changes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/main_loop.h"
#include "platform/capture/x11_displays.h"
#include "platform/input/x_input.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using platform::capture::Rect;

// Drives a real X server through the xrandr command and checks what the input connection then
// reports. The fixture points DISPLAY at the dummy server, lays two outputs side by side and looks
// up the second one's id; the test changes that output step by step, polling its bounds on the
// main loop after each change. The helper discards xrandr's output, so just the exit status tells
// success.
int xrandr(const std::string& arguments) { return std::system(("xrandr " + arguments + " >/dev/null 2>&1").c_str()); }

class InputBounds : public ::testing::Test {
protected:
    void SetUp() override {
        const char* dummy = std::getenv("VEXA_TEST_DUMMY_DISPLAY");
        if (!dummy) GTEST_SKIP() << "no dummy Xorg (run through scripts/test-env)";
        const char* previous = std::getenv("DISPLAY");
        // Copied into a string because the setenv below may invalidate the pointer getenv
        // returned.
        if (previous) kept = previous;
        hadDisplay = previous != nullptr;
        setenv("DISPLAY", dummy, 1);
        swapped = true;
        MainLoop::adoptCurrentThread();
        ASSERT_EQ(xrandr("--output DUMMY0 --mode 1600x1200 --pos 0x0"), 0);
        // Unchecked: the next assertion, which selects this mode, decides whether it is usable.
        xrandr("--addmode DUMMY1 1280x720");
        ASSERT_EQ(xrandr("--output DUMMY1 --mode 1280x720 --pos 1600x0"), 0);
        // The dummy outputs have no hot-plug: a full query stands in for one.
        ASSERT_EQ(xrandr(""), 0);
        for (const auto& option : platform::capture::shareableDisplays())
            if (option.name == "DUMMY1") output = option.id;
        ASSERT_NE(output, 0u);
        changed = true;
    }
    void TearDown() override {
        // Must run before DISPLAY is restored, since the xrandr child finds its server through it.
        if (changed) xrandr("--output DUMMY1 --off");
        if (!swapped) return;
        if (hadDisplay) setenv("DISPLAY", kept.c_str(), 1);
        else unsetenv("DISPLAY");
    }

    std::uint32_t output = 0;
    bool changed = false;
    std::string kept;
    bool hadDisplay = false, swapped = false;
};

TEST_F(InputBounds, FollowTheOutputAsRandRMovesItTurnsItOffAndOnAgain) {
    const auto input = platform::input::XInput::connect(false);
    ASSERT_TRUE(input);
    // An empty expectation means the output must have no bounds; otherwise all four values must
    // match within 20 seconds.
    const auto is = [&](std::optional<Rect> expected) {
        return MainLoop::runUntil(
            [&] {
                const auto bounds = input->outputBounds(output);
                if (!expected) return !bounds.has_value();
                return bounds.has_value() && *bounds == *expected;
            },
            20s);
    };
    ASSERT_TRUE(is(Rect{1600, 0, 1280, 720}));

    struct Step {
        std::string arguments;
        std::optional<Rect> bounds;
    };
    // Order matters: each step starts from the layout the last one left, and the final one must
    // bring bounds back under the same output id.
    const Step steps[] = {
        {"--output DUMMY1 --pos 0x1200", Rect{0, 1200, 1280, 720}},
        {"--output DUMMY1 --off", std::nullopt},
        {"--output DUMMY1 --mode 1280x720 --pos 1600x0", Rect{1600, 0, 1280, 720}},
    };
    for (const auto& step : steps) {
        ASSERT_EQ(xrandr(step.arguments), 0) << step.arguments;
        EXPECT_TRUE(is(step.bounds)) << step.arguments;
    }
}

}  // namespace
}  // namespace vexa
