// Display changes on Xorg's dummy driver and python3-dbusmock's logind: an output turned off and on, the
// screen saver, and the system waking each reach the watcher; a dropped watch hears nothing more.
#include "platform/capture/display_changes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/main_loop.h"
#include "platform/capture/testing/logind_mock.h"
#include "platform/capture/testing/private_x_server.h"

namespace vexa::platform::capture {
namespace {

using namespace std::chrono_literals;

// Gives back the shell's status, 0 on success; it acts on whatever DISPLAY names at that moment.
int xrandr(const std::string& arguments) { return std::system(("xrandr " + arguments + " >/dev/null 2>&1").c_str()); }

TEST(DisplayChanges, OutputsTheSaverAndWakingFromSleepAreEachAChange) {
    MainLoop::adoptCurrentThread();
    const char* dummy = std::getenv("VEXA_TEST_DUMMY_DISPLAY");
    if (!dummy) GTEST_SKIP() << "no dummy Xorg";
    const char* previous = std::getenv("DISPLAY");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    const std::string kept = previous ? previous : "";
    setenv("DISPLAY", dummy, 1);
    struct Restore {
        std::string display;
        bool had;
        ~Restore() {
            // Runs while DISPLAY still names the dummy server, so the output is switched off there
            // and not on the display restored below.
            xrandr("--output DUMMY3 --off");
            if (had) setenv("DISPLAY", display.c_str(), 1);
            else unsetenv("DISPLAY");
        }
    } restore{kept, previous != nullptr};
    auto logind = testing::LogindMock::start();

    int changes = 0;
    auto watch = DisplayChanges::watch([&] { ++changes; });
    // The count rises inside runUntil, where posted calls run, so a change made by a command just
    // before this is still pending when the old count is read.
    const auto changed = [&] {
        const int before = changes;
        return MainLoop::runUntil([&] { return changes > before; }, 5s);
    };
    xrandr("--addmode DUMMY3 640x360");
    // Asserted, unlike the addmode above: this is the command that must take effect for a change
    // to follow.
    ASSERT_EQ(xrandr("--output DUMMY3 --mode 640x360 --pos 0x1200"), 0);
    EXPECT_TRUE(changed()) << "turned on";
    ASSERT_EQ(xrandr("--output DUMMY3 --off"), 0);
    EXPECT_TRUE(changed()) << "turned off";
    testing::forceScreenSaver(true);
    EXPECT_TRUE(changed()) << "the saver blanks the screens";
    testing::forceScreenSaver(false);
    EXPECT_TRUE(changed()) << "and wakes them";
    if (logind) {
        // The watch passes no handler for going to sleep, so it is the second signal that should
        // be counted.
        logind->prepareForSleep(true);
        logind->prepareForSleep(false);
        EXPECT_TRUE(changed()) << "the system woke";
    }

    watch.reset();
    const int before = changes;
    xrandr("--output DUMMY3 --mode 640x360 --pos 0x1200");
    // The condition is never true, so the loop runs for the full 300 ms and gives a stray call
    // time to arrive.
    MainLoop::runUntil([] { return false; }, 300ms);
    EXPECT_EQ(changes, before);
}

}  // namespace
}  // namespace vexa::platform::capture
