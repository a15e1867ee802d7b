// Screen capture and input on a headless GNOME compositor of our own, through its screen-cast and
// remote-desktop services, with a client of ours that draws four solid quarters and reports its input.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/capture/mutter_desktop.h"
#include "platform/capture/testing/headless_compositor.h"
#include "platform/capture/wayland_recorder.h"
#include "platform/capture/x11_displays.h"
#include "platform/input/wayland_input.h"

using namespace vexa::platform::capture;
using namespace vexa::platform::input;
namespace video = vexa::platform::video;
namespace wtest = vexa::platform::capture::testing;
using namespace std::chrono_literals;

namespace {

using wtest::ScopedVariable;
// The monitor size the shared compositor is started with. The fixed sample points below follow
// from it: 480 and 1440 are the quarter centres across, 270 and 810 those down.
constexpr int width = 1920, height = 1080;

// Members stand in the byte order of the image's pixels, so {0, 0, 255} is red and {255, 0, 0} is
// blue.
struct Colour {
    int b, g, r;
};
::testing::AssertionResult near(const video::VideoImage& image, int x, int y, Colour c, int tolerance = 8) {
    // Four bytes a pixel, rows without padding: (480, 270) in an image 1920 wide starts at byte
    // (270 * 1920 + 480) * 4 = 2075520. The point must lie inside the image, as nothing here
    // checks it.
    const auto* p = &image.bgra[(std::size_t(y) * image.width + x) * 4];
    // The tolerance is inclusive and applies to each channel alone: with 8, an expected 255
    // accepts 247 and refuses 246. Alpha is not compared.
    if (std::abs(p[0] - c.b) <= tolerance && std::abs(p[1] - c.g) <= tolerance && std::abs(p[2] - c.r) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "at " << x << "," << y << ": " << int(p[2]) << "/" << int(p[1]) << "/"
                                       << int(p[0]) << " (r/g/b)";
}

// Takes frames until one satisfies `match` and drops the others; nothing comes back when the time
// runs out. `match` sees each frame that arrives, which some callers use to remember the last one
// for their failure message.
std::optional<FrameRecorder::Frame> frameWhere(FrameRecorder& recorder,
                                               const std::function<bool(const video::VideoImage&)>& match,
                                               std::chrono::milliseconds wait = 5s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        // Waits in short slices so that the deadline is looked at again even when no frame comes.
        // The whole wait can overrun by about one slice.
        auto frame = recorder.nextFrame(200ms);
        if (frame && match(*frame->pixels)) return frame;
    }
    return std::nullopt;
}

// One compositor and one pattern client serve all tests of the suite, so pointer position, focus
// and power state carry over from test to test. Each test makes its own recorder and input session
// and sets up the pointer or focus it depends on.
class WaylandDesktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Released into a raw pointer because the fixture's members are static; TearDownTestSuite
        // deletes it. On failure `why_` holds the reason, which SetUp prints when it skips.
        compositor_ = wtest::HeadlessCompositor::start(width, height, why_).release();
        if (!compositor_) return;
        // The variables need the running compositor's addresses, and they must be in place before
        // windowSettled opens the first recording.
        bus_ = new ScopedVariable("DBUS_SESSION_BUS_ADDRESS", compositor_->busAddress());
        display_ = new ScopedVariable("WAYLAND_DISPLAY", compositor_->waylandDisplay());
        client_ = compositor_->launch({wtest::patternClientPath()}).release();
        // An empty line means that the 20 seconds passed. A window that is shown but never settles
        // does not skip the suite: it fails just the tests that assert `settled_`.
        if (!client_ || client_->waitForLine([](const std::string& l) { return l.rfind("ready", 0) == 0; }, 20s).empty())
            why_ = "the test client did not show its window";
        else
            settled_ = windowSettled();
    }
    static void TearDownTestSuite() {
        // Torn down in the reverse order of creation, so the client goes before the compositor it
        // is connected to. After a failed start the pointers are null, which delete accepts.
        delete client_;
        delete display_;
        delete bus_;
        delete compositor_;
        client_ = nullptr;
        compositor_ = nullptr;
    }
    void SetUp() override {
        // A machine that cannot run the compositor skips these tests instead of failing them.
        if (!compositor_ || !client_) GTEST_SKIP() << "no headless compositor: " << why_;
        // Drops what earlier tests made the client report, so a wait cannot be met by an old line.
        client_->clearLines();
    }

    static GuestScreenDisplay mainDisplay() {
        // The first shareable display with its present bounds. With none to share the result is a
        // default display, and the recorder's start is left to report the trouble.
        const auto options = shareableDisplays();
        if (options.empty()) return {};
        return {options.front().id, displayState(options.front().id).bounds};
    }
    // The client says it is ready before its first frame reaches the screen: input tests wait until the
    // pattern fills the monitor edge to edge.
    static bool windowSettled() {
        WaylandRecorder recorder(mainDisplay(), false, [](std::optional<std::string>) {}, {});
        // start() returns an error key on failure and nothing on success, so a true value here
        // means that no recording runs.
        if (recorder.start()) {
            unsettled_ = "no recording";
            return false;
        }
        // Samples a pixel just inside each corner: red at (2, 2), green at (1917, 2), blue at (2,
        // 1077) and white at (1917, 1077). A window still short of an edge, or shifted, misses at
        // least one of them.
        const auto filled = [](const video::VideoImage& i) {
            return i.width == width && near(i, 2, 2, {0, 0, 255}) && near(i, width - 3, 2, {0, 255, 0}) &&
                   near(i, 2, height - 3, {255, 0, 0}) && near(i, width - 3, height - 3, {255, 255, 255});
        };
        std::optional<FrameRecorder::Frame> last;
        if (frameWhere(
                recorder,
                [&](const video::VideoImage& i) {
                    // Copied on each frame, matching or not, so that a timeout can describe what
                    // was on the screen last.
                    last = FrameRecorder::Frame{std::make_shared<video::VideoImage>(i), 0};
                    return filled(i);
                },
                20s))
            return true;
        // near() gives a message only when the colour differs, so an empty text after "shows"
        // means that the top left corner was already right. The centre is compared with black
        // merely to make near() spell out the colour it found.
        unsettled_ = last ? "the last frame shows " + std::string(near(*last->pixels, 2, 2, {0, 0, 255}).message()) +
                                " and the centre " + near(*last->pixels, width / 2, height / 2, {0, 0, 0}).message()
                          : "no frame";
        return false;
    }
    // The first line that starts with `prefix`, or an empty string once the wait is over. Callers
    // that need a fresh event clear the lines before they cause it.
    static std::string waitFor(const std::string& prefix, std::chrono::milliseconds wait = 5s) {
        return client_->waitForLine([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, wait);
    }

    static inline wtest::HeadlessCompositor* compositor_ = nullptr;
    static inline wtest::WaylandClient* client_ = nullptr;
    static inline ScopedVariable* bus_ = nullptr;
    static inline ScopedVariable* display_ = nullptr;
    static inline bool settled_ = false;
    static inline std::string unsettled_;
    static inline std::string why_;
};

}  // namespace

TEST_F(WaylandDesktop, theSessionsMonitorsAreTheCompositorsByConnectorName) {
    EXPECT_TRUE(isWaylandSession());
    const auto options = shareableDisplays();
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0].name, "Meta-0");
    EXPECT_TRUE(options[0].isMain);
    // The identifier is computed from the connector's name alone, so a test can name a monitor
    // without asking for the list first.
    EXPECT_EQ(options[0].id, waylandDisplayID("Meta-0"));
    const auto state = displayState(options[0].id);
    EXPECT_EQ(state.condition, DisplayCondition::awake);
    EXPECT_EQ(state.bounds, (Rect{0, 0, width, height}));
    // An identifier for a connector that does not exist can still be asked about, and it reads as
    // offline.
    EXPECT_EQ(displayState(waylandDisplayID("HDMI-9")).condition, DisplayCondition::offline);
}

TEST_F(WaylandDesktop, framesComeAtTheMonitorsSizeWithTheCursorFromTheStreamsMetadata) {
    std::string answer;
    auto input = WaylandInput::connect(answer, {}, false);
    ASSERT_TRUE(input) << answer;
    // Parks the pointer in the centre first, so that the reference frame has no cursor around
    // (300, 200), where the later comparison looks for one.
    ASSERT_TRUE(input->move({960, 540}));
    WaylandRecorder recorder(mainDisplay(), true, [](std::optional<std::string>) {}, {});
    ASSERT_EQ(recorder.start(), std::nullopt);
    EXPECT_EQ(recorder.start(), "screen.display.capture.start.failed") << "a recorder starts once";
    const auto first = frameWhere(recorder, [](const video::VideoImage& i) { return i.width == width; });
    ASSERT_TRUE(first);
    ASSERT_EQ(first->pixels->height, height);
    EXPECT_TRUE(recorder.isVisible());

    // The pointer's move reaches the stream as cursor metadata, and the embedded cursor is drawn there.
    ASSERT_TRUE(input->move({300, 200}));
    const auto until = std::chrono::steady_clock::now() + 5s;
    // The metadata arrives some time after the move, so it is polled. Running out of time is no
    // failure by itself: the expectations after the loop show which value is wrong.
    while (std::chrono::steady_clock::now() < until) {
        const auto cursor = recorder.cursor();
        if (cursor && cursor->visible && cursor->x == 300 && cursor->y == 200) break;
        std::this_thread::sleep_for(20ms);
    }
    const auto cursor = recorder.cursor();
    ASSERT_TRUE(cursor);
    EXPECT_TRUE(cursor->visible);
    EXPECT_EQ(cursor->x, 300);
    EXPECT_EQ(cursor->y, 200);
    ASSERT_FALSE(cursor->argb.empty()) << "the stream sends the cursor's picture";
    // The cursor's picture is placed so that its hotspot lies on the pointer: with a hotspot of
    // (4, 3), the picture's top left corner is at (296, 197).
    const int cx = 300 - cursor->hotX, cy = 200 - cursor->hotY;
    // Compares the cursor's rectangle, clipped to the monitor, with the same pixels of the first
    // frame. One colour channel that differs by more than 40 is enough, which leaves room for
    // small colour shifts.
    const auto differsAtCursor = [&](const video::VideoImage& i) {
        for (int y = std::max(0, cy); y < std::min(height, cy + cursor->height); ++y)
            for (int x = std::max(0, cx); x < std::min(width, cx + cursor->width); ++x)
                for (int c = 0; c < 3; ++c)
                    if (std::abs(int(i.bgra[(std::size_t(y) * width + x) * 4 + c]) -
                                 int(first->pixels->bgra[(std::size_t(y) * width + x) * 4 + c])) > 40)
                        return true;
        return false;
    };
    EXPECT_TRUE(frameWhere(recorder, differsAtCursor)) << "no frame shows the cursor where the metadata puts it";

    recorder.stop(false, std::nullopt, std::nullopt);
    EXPECT_FALSE(recorder.isVisible());
    EXPECT_FALSE(recorder.nextFrame(100ms));
}

TEST_F(WaylandDesktop, aRecorderThatDrawsNoCursorStillTellsWhereThePointerIs) {
    std::string answer;
    auto input = WaylandInput::connect(answer, {}, false);
    ASSERT_TRUE(input) << answer;
    // The position comes from a running recorder's stream, so there is none before the start here,
    // nor after the stop at the end.
    EXPECT_EQ(waylandPointerLocation(), std::nullopt) << "no recorder runs";
    WaylandRecorder recorder(mainDisplay(), false, [](std::optional<std::string>) {}, {});
    ASSERT_EQ(recorder.start(), std::nullopt);
    ASSERT_TRUE(frameWhere(recorder, [](const video::VideoImage& i) { return i.width == width; }));
    // Two opposite corners, at the last column and the last row, then an inner point. The inner
    // one must stay last: the colour check after the loop looks at (643, 363), three pixels from
    // where the pointer is left.
    for (const Point to : {Point{1919, 0}, Point{0, 1079}, Point{640, 360}}) {
        ASSERT_TRUE(input->move(to));
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < until && waylandPointerLocation() != to)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(waylandPointerLocation(), to);
    }
    // Just inside the arrow's tip, the window's red shows: the cursor is not drawn in.
    while (const auto frame = recorder.nextFrame(300ms)) EXPECT_TRUE(near(*frame->pixels, 643, 363, {0, 0, 255}));
    recorder.stop(false, std::nullopt, std::nullopt);
    EXPECT_EQ(waylandPointerLocation(), std::nullopt) << "a stopped recorder no longer knows";
}

TEST_F(WaylandDesktop, endingOurOwnSessionsIsNoRefusalOfTheDesktop) {
    // The refusal is kept outside any one session, so one left by an earlier test would make the
    // final check fail.
    clearDesktopRefusal();
    {
        // Any stop reported through the callback fails the test. There is no call to stop(): the
        // recorder's destruction at the end of the block must end the session quietly.
        WaylandRecorder recorder(mainDisplay(), false, [](std::optional<std::string>) { ADD_FAILURE(); }, {});
        ASSERT_EQ(recorder.start(), std::nullopt);
        // A frame proves that the session really ran before it was ended.
        EXPECT_TRUE(recorder.nextFrame(5s));
    }
    std::string answer;
    auto input = WaylandInput::connect(answer, {}, false);
    ASSERT_TRUE(input) << answer;
    input.reset();
    std::this_thread::sleep_for(200ms);  // the Closed signals of our own stops
    EXPECT_EQ(desktopRefusal(), std::nullopt);
}

TEST_F(WaylandDesktop, framesShowTheClientsPattern) {
    WaylandRecorder recorder(mainDisplay(), false, [](std::optional<std::string>) {}, {});
    ASSERT_EQ(recorder.start(), std::nullopt);
    // Waits for a frame of the monitor's width, since the sample points below are fixed for that
    // size.
    const auto frame = frameWhere(recorder, [](const video::VideoImage& i) { return i.width == width; });
    ASSERT_TRUE(frame);
    const auto& image = *frame->pixels;
    EXPECT_TRUE(near(image, 480, 270, {0, 0, 255}));
    EXPECT_TRUE(near(image, 1440, 270, {0, 255, 0}));
    EXPECT_TRUE(near(image, 480, 810, {255, 0, 0}));
    EXPECT_TRUE(near(image, 1440, 810, {255, 255, 255}));
}

TEST_F(WaylandDesktop, sleepingMonitorsAreAsleepAndWakeOnRequest) {
    // The test starts from an awake monitor; otherwise the change made below would prove nothing.
    ASSERT_FALSE(screensAsleep());
    // Power saving as the desktop does it: the monitor shows nothing, so capture pauses.
    std::system(("gdbus call --address '" + compositor_->busAddress() +
                 "' --dest org.gnome.Mutter.DisplayConfig --object-path /org/gnome/Mutter/DisplayConfig --method "
                 "org.freedesktop.DBus.Properties.Set org.gnome.Mutter.DisplayConfig PowerSaveMode '<3>' >/dev/null")
                    .c_str());
    EXPECT_TRUE(screensAsleep());
    EXPECT_EQ(displayState(waylandDisplayID("Meta-0")).condition, DisplayCondition::asleep);
    // A sleeping monitor is no longer offered for sharing, though its state can still be asked by
    // identifier.
    EXPECT_TRUE(shareableDisplays().empty());
    // Besides being tested, the wake gives the tests that share this compositor their monitor
    // back.
    EXPECT_TRUE(requestDisplayWake());
    EXPECT_FALSE(screensAsleep());
    EXPECT_EQ(displayState(waylandDisplayID("Meta-0")).condition, DisplayCondition::awake);
}

TEST_F(WaylandDesktop, pointerButtonsAndWheelReachTheClientAtTheirPositions) {
    // Until the window covers the monitor, a click could land beside it and never be reported.
    ASSERT_TRUE(settled_) << "the client's window never filled the monitor: " << unsettled_;
    std::string answer;
    auto input = WaylandInput::connect(answer, {}, false);
    ASSERT_TRUE(input) << answer;
    EXPECT_TRUE(input->isTrusted());
    EXPECT_EQ(input->outputBounds(waylandDisplayID("Meta-0")), (Rect{0, 0, width, height}));
    // Columns run from 0 to 1919, so x = 1925 lies on no monitor and the move answers false.
    EXPECT_FALSE(input->move({width + 5, 10})) << "outside every monitor";

    // Where the compositor placed the window is its business: positions are compared by their offsets.
    const auto pressAt = [&](Point p, Button b) -> std::optional<Point> {
        // Without this, the waits below could be met by the motion or press of the previous call.
        client_->clearLines();
        if (!input->move(p)) {
            ADD_FAILURE() << "the session refused the move";
            return std::nullopt;
        }
        // A press posted before the client saw the pointer arrive can reach no window.
        waitFor("motion");
        if (!input->button(b, true) || !input->button(b, false)) {
            ADD_FAILURE() << "the session refused the press";
            return std::nullopt;
        }
        unsigned button = 0;
        double x = 0, y = 0;
        const auto line = waitFor("press");
        // The line must carry button, x and y. Waiting for the release as well keeps it from
        // turning up among the next press's lines. A missing line gives no point, which the caller
        // asserts on.
        if (std::sscanf(line.c_str(), "press %u %lf %lf", &button, &x, &y) != 3 || waitFor("release").empty())
            return std::nullopt;
        EXPECT_EQ(button, unsigned(b)) << "GDK numbers buttons as X does";
        return Point{x, y};
    };
    // The first press fixes where (1500, 700) lies in the client's own coordinates; the later
    // presses are measured from it.
    const auto origin = pressAt({1500, 700}, Button::primary);
    ASSERT_TRUE(origin) << "the compositor delivers no press to the client's window";
    EXPECT_EQ(input->cursor(), (Point{1500, 700}));
    const struct {
        Point to;
        Button button;
    } presses[] = {{{1600, 760}, Button::middle}, {{1420, 650}, Button::secondary}, {{1501, 701}, Button::primary}};
    for (const auto& c : presses) {
        const auto at = pressAt(c.to, c.button);
        ASSERT_TRUE(at);
        // Both differences must agree: a press at (1600, 760) has to arrive 100 to the right of
        // and 60 below the first one, wherever the window begins.
        EXPECT_EQ(at->x - origin->x, c.to.x - 1500);
        EXPECT_EQ(at->y - origin->y, c.to.y - 700);
    }
    ASSERT_TRUE(input->move({1500, 700}));

    // 40 pixels a wheel step; a rest waits for the next scroll; positive deltas go up and left.
    const struct {
        // The rows share one remainder for each axis, so their order matters. Vertically, -60
        // gives one step and leaves -20; another -20 completes the second step; 39 gives none, and
        // the final 1 makes 40, one step the other way. Across, 80 is two steps at once. The
        // client counts down and right as positive, hence the opposite signs.
        std::int32_t deltaX, deltaY;
        int stepsX, stepsY;
    } scrolls[] = {{0, -60, 0, 1}, {0, -20, 0, 1}, {80, 0, -2, 0}, {0, 39, 0, 0}, {0, 1, 0, -1}};
    for (const auto& c : scrolls) {
        client_->clearLines();
        ASSERT_TRUE(input->scroll(c.deltaX, c.deltaY));
        // A marker after the wheel's events: the move there itself, not the late report of the move back.
        ASSERT_TRUE(input->move({1500, 701}));
        // One pixel down on the monitor is one pixel down in the client, so the marker is the
        // first press's position with y raised by 1.
        const std::string marker = "motion " + std::to_string(int(origin->x)) + " " + std::to_string(int(origin->y) + 1);
        ASSERT_EQ(waitFor(marker), marker);
        int x = 0, y = 0;
        // Adds up all scroll lines, so it makes no difference whether two steps come as one event
        // or as two.
        for (const auto& line : client_->lines()) {
            int dx = 0, dy = 0;
            if (std::sscanf(line.c_str(), "scroll %d %d", &dx, &dy) == 2) {
                x += dx;
                y += dy;
            }
        }
        EXPECT_EQ(x, c.stepsX) << c.deltaX << "," << c.deltaY;
        EXPECT_EQ(y, c.stepsY) << c.deltaX << "," << c.deltaY;
        // Goes back up so that the next round's move to (1500, 701) is again a real motion, which
        // the client reports.
        ASSERT_TRUE(input->move({1500, 700}));
    }
}

TEST_F(WaylandDesktop, keysCarryTheirModifiersAndTextArrivesAsItsCharacters) {
    ASSERT_TRUE(settled_) << "the client's window never filled the monitor: " << unsettled_;
    std::string answer;
    auto input = WaylandInput::connect(answer, {}, false);
    ASSERT_TRUE(input) << answer;
    client_->clearLines();
    ASSERT_TRUE(input->move({100, 100}));
    waitFor("motion");
    // The click gives the client's window the keyboard focus; keys would otherwise reach no
    // window.
    ASSERT_TRUE(input->button(Button::primary, true));
    ASSERT_TRUE(input->button(Button::primary, false));

    const struct {
        // The two columns number the modifiers differently. Here control is 2 and alt is 4, while
        // the client reports GDK's bits, control 4 and alt 8: control with alt is posted as 6 and
        // reported as 12.
        Modifiers modifiers;
        unsigned reported;
    } cases[] = {{0, 0}, {bit(ModifierKey::shift), 1}, {bit(ModifierKey::control), 4},
                 {Modifiers(bit(ModifierKey::control) | bit(ModifierKey::alt)), 12}};
    // A seat of a headless compositor has no keyboard until the first key arrives, and the client binds
    // that keyboard only after: the key that brought it is lost, so keys go until one reaches the client.
    bool focused = false;
    // At most 20 tries of half a second each. Lines are cleared before each try, so that a hit
    // belongs to the key just sent.
    for (int i = 0; i < 20 && !focused; ++i) {
        client_->clearLines();
        ASSERT_TRUE(input->keystroke(KEY_A, 0));
        focused = !waitFor("key down", 500ms).empty();
    }
    ASSERT_TRUE(focused) << "no key reached the client's window";
    // The client reports X keycodes, which lie 8 above the evdev codes: KEY_A is 30 and arrives as
    // 38. The wait also keeps this release out of the first case's lines.
    EXPECT_NE(waitFor("key up " + std::to_string(KEY_A + 8)), "");
    for (const auto& c : cases) {
        client_->clearLines();
        ASSERT_TRUE(input->keystroke(KEY_A, c.modifiers));
        const std::string expected = "key down " + std::to_string(KEY_A + 8) + " " + std::to_string(c.reported);
        // Waits for the key without its modifiers and then compares the whole line, so a wrong
        // modifier shows up as a difference and not as a timeout. For control the line is "key
        // down 38 4".
        EXPECT_EQ(waitFor("key down " + std::to_string(KEY_A + 8)), expected);
        // The key's character follows its press, and its release follows both: nothing of this key is left
        // to arrive among the next one's lines.
        EXPECT_NE(waitFor("key up " + std::to_string(KEY_A + 8)), "");
    }
    // The modifiers pressed for a keystroke are released after it.
    client_->clearLines();
    ASSERT_TRUE(input->keystroke(KEY_B, 0));
    EXPECT_EQ(waitFor("key down " + std::to_string(KEY_B + 8)), "key down " + std::to_string(KEY_B + 8) + " 0");
    // The client reports the key's character on a line of its own after the key: let it come before the
    // text below is counted.
    EXPECT_EQ(waitFor("text "), "text b");

    // Text goes as keysyms, which this compositor maps onto keys of the desktop's layout only: characters
    // the layout has, shifted ones included, arrive as themselves.
    const std::string text = "Az 1!?";
    // Drops the "text b" line, which would otherwise count as part of the typed text.
    client_->clearLines();
    ASSERT_TRUE(input->type(text));
    std::string typed;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until && typed != text) {
        // lines() gives everything since the last clear, so the text is rebuilt from scratch each
        // round; appending would count characters twice. The 5 skips "text " and keeps a typed
        // space.
        typed.clear();
        for (const auto& line : client_->lines())
            if (line.rfind("text ", 0) == 0) typed += line.substr(5);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(typed, text);
}

TEST_F(WaylandDesktop, aDesktopWithoutTheServicesAnswersWithItsRefusal) {
    std::string answer;
    // A bus without the compositor stands for a desktop that refuses.
    auto session = MutterDesktopSession::open("unix:path=" + compositor_->runtimeDir() + "/no-bus", answer);
    // The failure must come back as an empty session together with a reason in `answer`.
    EXPECT_FALSE(session);
    EXPECT_FALSE(answer.empty());
}

// A monitor at twice the scale, laid out in its own pixels (the compositor's default) and in logical
// pixels (its fractional-scaling mode): frames come in the monitor's pixels, and a point of the display's
// bounds lands where the client sees that point.
TEST(WaylandScaledMonitor, framesComeInTheMonitorsPixelsAndInputLandsAtItsPointOfTheBounds) {
    const struct {
        // The monitor has 1920x1080 pixels and scale 2 in both rows; only the units of the bounds
        // differ, 1920x1080 against 960x540.
        const char* name;
        const char* settings;
        Rect bounds;
    } cases[] = {
        {"monitor pixels", "", Rect{0, 0, 1920, 1080}},
        {"logical pixels", "[org/gnome/mutter]\nexperimental-features=['scale-monitor-framebuffer']\n",
         Rect{0, 0, 960, 540}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        // Each case gets a fresh compositor, as its settings are passed at the start. It is
        // declared before the variables that point to it, so they are destroyed first at the end
        // of the round.
        auto compositor = wtest::HeadlessCompositor::start(1920, 1080, why, c.settings);
        if (!compositor) GTEST_SKIP() << "no headless compositor: " << why;
        ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", compositor->busAddress());
        ScopedVariable display("WAYLAND_DISPLAY", compositor->waylandDisplay());
        clearDesktopRefusal();
        ASSERT_TRUE(compositor->setMonitorScale(2));
        const auto id = waylandDisplayID("Meta-0");
        const auto until = std::chrono::steady_clock::now() + 5s;
        // The new scale reaches the display state with a delay, and the recorder below must be
        // given the final bounds.
        while (std::chrono::steady_clock::now() < until && displayState(id).bounds != c.bounds)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(displayState(id).bounds, c.bounds);

        auto client = compositor->launch({wtest::patternClientPath()});
        ASSERT_TRUE(client);
        // The client measures itself in logical units, so it fills the monitor at 1920 / 2 by 1080
        // / 2 in both layouts.
        EXPECT_EQ(client->waitForLine([](const std::string& l) { return l.rfind("ready", 0) == 0; }, 20s),
                  "ready 960 540");
        WaylandRecorder recorder({id, c.bounds}, false, [](std::optional<std::string>) {}, {});
        ASSERT_EQ(recorder.start(), std::nullopt);
        // Holds the size and the colour differences of the latest frame, so that the assertion can
        // tell a missing frame from one of the wrong size or with the wrong colours.
        std::string last = "no frame";
        const auto filled = frameWhere(
            recorder,
            [&](const video::VideoImage& i) {
                last = std::to_string(i.width) + "x" + std::to_string(i.height);
                // The size is checked before any pixel is read, as the sample points would lie
                // outside a smaller image.
                if (i.width != 1920 || i.height != 1080) return false;
                // A framebuffer the compositor scales shifts the colours a little.
                const auto at = [&](int x, int y, Colour c) { return near(i, x, y, c, 40); };
                last += ": " + std::string(at(480, 270, {0, 0, 255}).message()) + " " +
                        at(1440, 270, {0, 255, 0}).message() + " " + at(1440, 810, {255, 255, 255}).message();
                return at(480, 270, {0, 0, 255}) && at(1440, 270, {0, 255, 0}) && at(1440, 810, {255, 255, 255});
            },
            20s);
        ASSERT_TRUE(filled) << "no frame of the monitor's pixels shows the client's quarters; the last: " << last;

        std::string answer;
        auto input = WaylandInput::connect(answer, {}, false);
        ASSERT_TRUE(input) << answer;
        EXPECT_EQ(input->outputBounds(id), c.bounds);
        // Three quarters across, a quarter down: the green quarter's centre, in the client's own pixels.
        const Point at{c.bounds.x + c.bounds.width * 0.75, c.bounds.y + c.bounds.height * 0.25};
        client->clearLines();
        ASSERT_TRUE(input->move(at));
        // The press has to wait until the client has seen the pointer arrive, or it may reach no
        // window.
        client->waitForLine([](const std::string& l) { return l.rfind("motion", 0) == 0; }, 5s);
        ASSERT_TRUE(input->button(Button::primary, true));
        ASSERT_TRUE(input->button(Button::primary, false));
        // The click goes to (1440, 270) in monitor pixels and to (720, 135) in logical pixels.
        // Both are the same spot on the glass, so the client must report 720 135 each time.
        EXPECT_EQ(client->waitForLine([](const std::string& l) { return l.rfind("press", 0) == 0; }, 5s),
                  "press 1 720 135");
        recorder.stop(false, std::nullopt, std::nullopt);
    }
}

// A compositor of its own: this one ends mid-run.
TEST(WaylandDesktopEnd, theCompositorClosingTheSessionStopsTheRecordingAndTheInput) {
    std::string why;
    auto compositor = wtest::HeadlessCompositor::start(640, 480, why);
    if (!compositor) GTEST_SKIP() << "no headless compositor: " << why;
    ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", compositor->busAddress());
    ScopedVariable display("WAYLAND_DISPLAY", compositor->waylandDisplay());
    clearDesktopRefusal();
    std::string answer;
    auto input = WaylandInput::connect(answer, {}, false);
    ASSERT_TRUE(input) << answer;
    const auto id = waylandDisplayID("Meta-0");
    // The callback can run on another thread, so the count is atomic and `message` is guarded by
    // the mutex. All three are declared before the recorder and so outlive it.
    std::atomic<int> stops = 0;
    std::optional<std::string> message;
    std::mutex mutex;
    WaylandRecorder recorder(
        {id, displayState(id).bounds}, false,
        [&](std::optional<std::string> m) {
            std::lock_guard lock(mutex);
            message = m;
            ++stops;
        },
        {});
    ASSERT_EQ(recorder.start(), std::nullopt);
    // A first frame shows that the recording was running, so the stop below is caused by the
    // compositor's end and not by a failed start.
    EXPECT_TRUE(recorder.nextFrame(5s));
    compositor->stopCompositor();
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Recorder and input each learn of the end on their own, so the loop waits for both.
    while (std::chrono::steady_clock::now() < until && (!recorder.isStopped() || input->isTrusted()))
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(recorder.isStopped());
    // However the end was noticed, the callback must have run exactly once.
    EXPECT_EQ(stops.load(), 1);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(message, "screen.capture.ended");
    }
    EXPECT_FALSE(input->isTrusted());
    EXPECT_FALSE(input->move({10, 10}));
    // A session closed from the desktop's side is recorded as a refusal, unlike one that the
    // application ends itself.
    EXPECT_TRUE(desktopRefusal());
    // Leaves no refusal behind for tests that run later in the same process.
    clearDesktopRefusal();
}

