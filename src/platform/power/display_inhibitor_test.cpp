#include "platform/power/display_inhibitor.h"

#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "platform/power/testing/bus_stand_in.h"

namespace vexa::platform::power {
namespace {

using testing::BusStandIn;
using testing::PrivateBus;

// The log store is shared by the process, so a test compares the number of lines before and after
// instead of expecting an empty log.
std::vector<std::string> failureLines() {
    std::vector<std::string> lines;
    for (const auto& entry : DebugLogStore::shared().entries())
        if (entry.line.find("host.display.keep-awake-failed") != std::string::npos) lines.push_back(entry.line);
    return lines;
}

BusStandIn::Handler screenSaver(std::atomic<unsigned>& nextCookie) {
    return [&nextCookie](GDBusMethodInvocation* invocation) {
        if (std::string(g_dbus_method_invocation_get_method_name(invocation)) == "Inhibit")
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", nextCookie++));
        else g_dbus_method_invocation_return_value(invocation, nullptr);
    };
}

// The stand-in's bus thread can still hold its copy of the write end for a moment after the reply.
bool writerClosed(int readEnd, int waitMilliseconds = 0) {
    pollfd p{readEnd, POLLIN, 0};
    // With a writer still open and nothing written, poll() times out and returns 0; once the last
    // write end is closed it reports POLLHUP.
    return poll(&p, 1, waitMilliseconds) == 1 && (p.revents & POLLHUP);
}

struct InhibitorTest : ::testing::Test {
    void SetUp() override { MainLoop::adoptCurrentThread(); }
    // The buses come before the inhibitor because its initializer needs their addresses, and they
    // are destroyed after it, so its destructor can still call them.
    PrivateBus session;
    PrivateBus system;
    DisplayInhibitor inhibitor{{session.address(), system.address()}};
};

TEST_F(InhibitorTest, ScreenSaverInhibitionPerAcquireEndedByRelease) {
    std::atomic<unsigned> cookie{7};
    BusStandIn standIn(session.address());
    standIn.serve("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", testing::screenSaverXml,
                  screenSaver(cookie));
    const auto first = inhibitor.acquire();
    const auto second = inhibitor.acquire();
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    inhibitor.release(*second);
    // The repeated release and the unknown identifier must not reach the bus, which leaves two
    // Inhibit and two UnInhibit calls.
    inhibitor.release(*second);
    inhibitor.release(12345);
    inhibitor.release(*first);
    const auto calls = standIn.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].method, "Inhibit");
    EXPECT_EQ(calls[0].arguments, "('VEXA', 'VEXA: Keep the display awake')");
    EXPECT_EQ(calls[2].method, "UnInhibit");
    // The second acquire got cookie 8 and is released first, so 8 comes before 7.
    EXPECT_EQ(calls[2].arguments, "(8,)");
    EXPECT_EQ(calls[3].arguments, "(7,)");
}

// Nothing owns the screen saver's name on the session bus, so acquire() goes on to logind.
TEST_F(InhibitorTest, WithoutAScreenSaverHoldsALogindIdleLockUntilRelease) {
    int readEnd = -1;
    BusStandIn login(system.address());
    login.serve("org.freedesktop.login1", "/org/freedesktop/login1", testing::loginManagerXml,
                [&readEnd](GDBusMethodInvocation* invocation) {
                    int fds[2];
                    ASSERT_EQ(pipe(fds), 0);
                    // The write end of the pipe plays the lock; the test keeps the read end to see
                    // when the last copy of the other is closed.
                    readEnd = fds[0];
                    GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);  // takes the write end
                    // The reply carries the index into the descriptor list, not the descriptor
                    // itself.
                    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
                    g_object_unref(list);
                });
    const auto identifier = inhibitor.acquire();
    ASSERT_TRUE(identifier);
    const auto calls = login.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments, "('idle', 'VEXA', 'VEXA: Keep the display awake', 'block')");
    ASSERT_GE(readEnd, 0);
    EXPECT_FALSE(writerClosed(readEnd)) << "the lock is held";
    inhibitor.release(*identifier);
    EXPECT_TRUE(writerClosed(readEnd, 2000)) << "release drops the lock";
    close(readEnd);
}

TEST_F(InhibitorTest, FailureLogsTheErrorCodeOnEveryAttempt) {
    struct Case {
        const char* name;
        bool refusingScreenSaver;
        int code;
    };
    // No logind is served in either case. The refusal must be logged with its own code, which
    // shows that logind was not asked, while the absent screen saver leads on to logind and its
    // missing service.
    const Case cases[] = {
        {"screen saver refuses", true, G_DBUS_ERROR_ACCESS_DENIED},
        {"neither screen saver nor logind", false, G_DBUS_ERROR_SERVICE_UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BusStandIn standIn(session.address());
        if (c.refusingScreenSaver)
            standIn.serve("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", testing::screenSaverXml,
                          [](GDBusMethodInvocation* invocation) {
                              g_dbus_method_invocation_return_dbus_error(
                                  invocation, "org.freedesktop.DBus.Error.AccessDenied", "not now");
                          });
        const auto before = failureLines().size();
        EXPECT_FALSE(inhibitor.acquire());
        EXPECT_FALSE(inhibitor.acquire());
        const auto lines = failureLines();
        // Two attempts must add two lines: a repeated failure is logged again.
        ASSERT_EQ(lines.size(), before + 2);
        EXPECT_NE(lines.back().find("host.display.keep-awake-failed code=" + std::to_string(c.code)), std::string::npos)
            << lines.back();
    }
}

}  // namespace
}  // namespace vexa::platform::power
