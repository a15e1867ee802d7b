// The login session as logind tells it, against python3-dbusmock's logind on a private bus.
#include "platform/capture/login_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/main_loop.h"
#include "platform/capture/testing/logind_mock.h"

namespace vexa::platform::capture {
namespace {

using namespace std::chrono_literals;

// Events are delivered by the main loop, so each expected one is awaited with `runUntil` before
// the next step.
TEST(LoginSession, FollowsTheConsoleSleepAndTheIdleInhibitor) {
    MainLoop::adoptCurrentThread();
    auto logind = testing::LogindMock::start();
    if (!logind) GTEST_SKIP() << "no dbus-daemon or python3-dbusmock";
    auto session = LoginSession::connect();
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->isConsoleSessionActive());
    EXPECT_TRUE(isConsoleSessionActive());

    int sleeps = 0, resigns = 0;
    auto stopWatching = session->watch([&] { ++sleeps; }, [&] { ++resigns; });
    // Sent first on purpose: if it counted as a sleep, `sleeps` would end at 2 and the last check
    // on it would fail.
    logind->prepareForSleep(false);  // waking up ends nothing
    logind->prepareForSleep(true);
    ASSERT_TRUE(MainLoop::runUntil([&] { return sleeps == 1; }, 5s));
    logind->setSessionActive(false);
    ASSERT_TRUE(MainLoop::runUntil([&] { return resigns == 1; }, 5s));
    EXPECT_FALSE(session->isConsoleSessionActive());
    stopWatching();
    logind->prepareForSleep(true);
    // The condition is never true, so the loop runs the full 200 ms and a signal still being
    // delivered would have time to raise the count.
    MainLoop::runUntil([] { return false; }, 200ms);
    EXPECT_EQ(sleeps, 1);

    const auto fd = session->inhibitIdleSleep("screen sharing");
    ASSERT_TRUE(fd);
    EXPECT_EQ(logind->inhibitors(), (std::vector<std::vector<std::string>>{{"idle", "VEXA", "block"}}));
    ::close(*fd);
    // The mock learns of the closed descriptor on its own time, so the list is polled, not read
    // once.
    EXPECT_TRUE(MainLoop::runUntil([&] { return logind->inhibitors().empty(); }, 5s));
}

TEST(LoginSession, WithoutLogindNothingIsTheConsole) {
    MainLoop::adoptCurrentThread();
    const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied because `setenv` may invalidate the pointer `getenv` returned.
    const std::string kept = previous ? previous : "";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    EXPECT_FALSE(isConsoleSessionActive());
    if (previous) setenv("DBUS_SYSTEM_BUS_ADDRESS", kept.c_str(), 1);
    else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace vexa::platform::capture
