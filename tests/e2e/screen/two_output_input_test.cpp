// The host input on a session of two outputs, those of Xorg's dummy driver, which xrandr changes: the
// display bounds follow RandR through the server's notifications alone, and the keyboard reaches only a
// focused window on the shared display.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/main_loop.h"
#include "base/user_defaults.h"
#include "platform/capture/x11_displays.h"
#include "platform/input/x_input.h"
#include "screen/screen_input.h"
#include "screen/screen_input_live.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using platform::capture::Rect;

// Runs the tool through the shell against whatever DISPLAY names at that moment, so SetUp must
// have swapped it first. The result is the status from std::system, which is 0 only when the tool
// ran and succeeded. Its output is discarded, so that status is the one sign of failure.
int xrandr(const std::string& arguments) { return std::system(("xrandr " + arguments + " >/dev/null 2>&1").c_str()); }

class TwoOutputInput : public ::testing::Test {
protected:
    // A skip leaves before DISPLAY is touched. TearDown still runs then, finds swapped false and
    // restores nothing.
    void SetUp() override {
        const char* dummy = std::getenv("VEXA_TEST_DUMMY_DISPLAY");
        if (!dummy) GTEST_SKIP() << "no dummy Xorg (run through scripts/test-env)";
        const char* previous = std::getenv("DISPLAY");
        // Copied before setenv below, which may invalidate the pointer from getenv.
        if (previous) kept = previous;
        hadDisplay = previous != nullptr;
        setenv("DISPLAY", dummy, 1);
        swapped = true;
        MainLoop::adoptCurrentThread();
        ASSERT_EQ(xrandr("--output DUMMY0 --mode 1600x1200 --pos 0x0"), 0);
        // Not asserted here: if the output cannot use the mode, the --mode call below fails the
        // test.
        xrandr("--addmode DUMMY1 1280x720");
        // The outputs lie side by side: DUMMY0 covers x 0 to 1599, DUMMY1 covers x 1600 to 2879
        // and y 0 to 719. The window positions and expected bounds in the tests follow from this.
        ASSERT_EQ(xrandr("--output DUMMY1 --mode 1280x720 --pos 1600x0"), 0);
        // The dummy outputs have no hot-plug: a full query stands in for one.
        ASSERT_EQ(xrandr(""), 0);
        for (const auto& option : platform::capture::shareableDisplays())
            if (option.name == "DUMMY1") output = option.id;
        ASSERT_NE(output, 0u);
        // Reached only when every assertion above held, since a failed ASSERT returns at once.
        changed = true;
    }
    void TearDown() override {
        // Has to come before DISPLAY is restored, or it would address another server.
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

TEST_F(TwoOutputInput, FollowTheOutputAsRandRMovesItTurnsItOffAndOnAgain) {
    const auto input = platform::input::XInput::connect(false);
    ASSERT_TRUE(input);
    // Keeps the main loop running until the bounds equal the expected ones, or for 20 s. An empty
    // expectation means the output must have no bounds at all, as when it is off.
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
    // Each step starts from the state the last one left. The first puts DUMMY1 under DUMMY0, whose
    // height is 1200, the second turns it off, and the third must name the mode again and restores
    // the layout of SetUp.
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


// Windows of another process, each where it asks to be, and the key presses that reach them.
class Windows {
public:
    // A null name means DISPLAY, so an instance must be made after SetUp. This connection is
    // separate from the one under test, and key presses for its windows arrive here.
    Windows() : c_(xcb_connect(nullptr, nullptr)) { screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data; }
    ~Windows() { xcb_disconnect(c_); }

    xcb_window_t open(int x, int y) {
        const xcb_window_t window = xcb_generate_id(c_);
        // The values must stand in the order of their mask bits: background pixel first, then
        // event mask. Without the key press mask, pressed() would see nothing.
        const std::uint32_t values[] = {screen_->white_pixel, XCB_EVENT_MASK_KEY_PRESS};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, screen_->root, std::int16_t(x), std::int16_t(y), 400, 300,
                          0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                          values);
        // The parent's id, not this process's own, so that a reader of the property takes the
        // window for another process's.
        const std::uint32_t pid = std::uint32_t(getppid());
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        // The user's position and size, so no placement policy moves it.
        std::uint32_t hints[18] = {1 | 2, std::uint32_t(x), std::uint32_t(y), 400, 300};
        // The property is 18 words: flags, x, y, width, height, then zeros here. For open(1700,
        // 100) it begins 3, 1700, 100, 400, 300, where 3 joins the user position and user size
        // bits.
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                            hints);
        xcb_map_window(c_, window);
        xcb_flush(c_);
        return window;
    }
    std::optional<std::uint32_t> rootWindowProperty(const char* name) {
        auto* r = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, screen_->root, atom(name), XCB_ATOM_WINDOW, 0, 1), nullptr);
        std::optional<std::uint32_t> out;
        // A property that is not set comes back with format 0 and so yields no value. The length
        // is in bytes, 4 for one window id.
        if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4)
            out = *static_cast<std::uint32_t*>(xcb_get_property_value(r));
        std::free(r);
        return out;
    }
    // Asks the window manager until the window is the active one and has the keyboard.
    bool activate(xcb_window_t window) {
        return MainLoop::runUntil(
            [&] {
                // Both are checked because the window manager's property and the server's input
                // focus are set separately. Until they agree the request is sent again on each
                // look, which also covers a window not yet managed when the first one went out.
                if (rootWindowProperty("_NET_ACTIVE_WINDOW") == window && focus() == window) return true;
                xcb_client_message_event_t e{};
                e.response_type = XCB_CLIENT_MESSAGE;
                e.format = 32;
                e.window = window;
                e.type = atom("_NET_ACTIVE_WINDOW");
                e.data.data32[0] = 2;  // from a pager: always honoured
                xcb_send_event(c_, 0, screen_->root,
                               XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                               reinterpret_cast<const char*>(&e));
                xcb_flush(c_);
                return false;
            },
            5s);
    }
    // The windows each key press reached, in order.
    std::vector<xcb_window_t> pressed() {
        // Drains the queue and adds to presses_, which is never cleared, so the result covers the
        // whole life of the object: one entry after the first key, two after the second.
        while (auto* e = xcb_poll_for_event(c_)) {
            // The top bit only marks events sent by a client, so it is masked off before
            // comparing.
            if ((e->response_type & 0x7f) == XCB_KEY_PRESS)
                presses_.push_back(reinterpret_cast<xcb_key_press_event_t*>(e)->event);
            std::free(e);
        }
        return presses_;
    }

private:
    xcb_window_t focus() {
        auto* r = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
        // 0 stands for a failed request and equals no window that open() returned.
        const xcb_window_t out = r ? r->focus : 0;
        std::free(r);
        return out;
    }
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const auto a = r ? r->atom : 0;
        std::free(r);
        return a;
    }
    xcb_connection_t* c_;
    xcb_screen_t* screen_;
    std::vector<xcb_window_t> presses_;
};

TEST_F(TwoOutputInput, TheKeyboardReachesOnlyAFocusedWindowOnTheSharedDisplay) {
    const pid_t wm = fork();
    if (wm == 0) {
        // Ends the window manager even if the test process dies without running the destructor of
        // Stop.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
        // Reached only if exec failed. _exit keeps the forked copy from running the test program's
        // exit handlers.
        _exit(127);
    }
    // Declared before the windows and the input, so it is destroyed after them, and on any ASSERT
    // that returns early. waitpid leaves no zombie behind.
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stopWindowManager{wm};
    Windows windows;
    // A window manager sets this root property once it is running. Waiting for it ensures the
    // windows below are opened under its management.
    ASSERT_TRUE(MainLoop::runUntil([&] { return windows.rootWindowProperty("_NET_SUPPORTING_WM_CHECK").has_value(); },
                                   10s));
    // At 400 pixels wide, the first spans x 100 to 499, inside DUMMY0, and the second x 1700 to
    // 2099, inside DUMMY1.
    const auto onFirst = windows.open(100, 100), onShared = windows.open(1700, 100);

    using Input = screen::GuestScreenInput;
    const auto session = platform::input::XInput::connect(false);
    ASSERT_TRUE(session);
    const auto bounds = session->outputBounds(output);
    ASSERT_TRUE(bounds);
    auto input = Input::create(screen::liveEnvironment(session, UserDefaults::inMemory()));
    ASSERT_TRUE(input->applyGrant({output, *bounds}));

    ASSERT_TRUE(windows.activate(onShared));
    // activate() saw the change on its own connection. The session learns of it separately, and a
    // key handled before that would be judged by the former active window.
    ASSERT_TRUE(MainLoop::runUntil([&] { return session->activeWindow() && session->activeWindow()->window == onShared; },
                                   5s));
    ASSERT_EQ(input->handle(Input::Frame::typed("k")), Input::HandlingResult::applied());
    EXPECT_TRUE(MainLoop::runUntil([&] { return windows.pressed().size() == 1; }, 5s));

    // Focused on the other display: refused, nothing typed.
    ASSERT_TRUE(windows.activate(onFirst));
    ASSERT_TRUE(MainLoop::runUntil([&] { return session->activeWindow() && session->activeWindow()->window == onFirst; },
                                   5s));
    EXPECT_EQ(input->handle(Input::Frame::typed("k")),
              (Input::HandlingResult{Input::HandlingResult::Kind::temporarilyUnavailable,
                                     Input::Rejection::focusUnavailable}));
    // Back on the shared display: typed again, and only ever into that window.
    ASSERT_TRUE(windows.activate(onShared));
    ASSERT_TRUE(MainLoop::runUntil([&] { return session->activeWindow() && session->activeWindow()->window == onShared; },
                                   5s));
    ASSERT_EQ(input->handle(Input::Frame::typed("k")), Input::HandlingResult::applied());
    EXPECT_TRUE(MainLoop::runUntil([&] { return windows.pressed().size() == 2; }, 5s));
    // The list is cumulative, so a key that had leaked to the other display would show up as
    // onFirst between these two.
    EXPECT_EQ(windows.pressed(), (std::vector<xcb_window_t>{onShared, onShared}));
    input->releaseAll();
}

}  // namespace
}  // namespace vexa
