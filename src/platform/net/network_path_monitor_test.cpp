/*
 * Exercises the monitor against real routing changes: the fixture builds a veth link in a private
 * network namespace, and the test adds and deletes the default route with the ip tool while
 * running the main loop.
 */
#include "platform/net/network_path_monitor.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <vector>

#include "base/main_loop.h"

namespace vexa::platform::net {
namespace {

// Runs in a network namespace of its own, whose default route the test removes and restores.
class NetworkPathMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        // Needs privileges, hence the skip. The commands run by ip() are child processes and
        // inherit the new namespace, so the host's routes stay untouched.
        if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace for this user";
        ASSERT_EQ(ip("link set lo up"), 0);
        ASSERT_EQ(ip("link add vexa0 type veth peer name vexa1"), 0);
        ASSERT_EQ(ip("addr add 10.77.0.2/24 dev vexa0"), 0);
        ASSERT_EQ(ip("link set vexa0 up"), 0);
        // A veth end has carrier only while its peer is up as well.
        ASSERT_EQ(ip("link set vexa1 up"), 0);
    }
    static int ip(const std::string& arguments) {
        return std::system(("ip " + arguments + " >/dev/null 2>&1").c_str());
    }
};

TEST_F(NetworkPathMonitorTest, followsTheDefaultRoute) {
    ASSERT_EQ(ip("route add default via 10.77.0.1 dev vexa0"), 0);
    std::vector<bool> updates;
    auto monitor = NetworkPathMonitor::start([&](bool satisfied) { updates.push_back(satisfied); });
    ASSERT_TRUE(MainLoop::runUntil([&] { return !updates.empty(); }));
    EXPECT_TRUE(updates.front());  // the current path comes first
    EXPECT_TRUE(monitor->isSatisfied());

    ASSERT_EQ(ip("route del default"), 0);
    // Waits for the latest value, not a number of updates, since one route change may be signalled
    // more than once.
    ASSERT_TRUE(MainLoop::runUntil([&] { return !updates.back(); }));
    EXPECT_FALSE(monitor->isSatisfied());

    ASSERT_EQ(ip("route add default via 10.77.0.1 dev vexa0"), 0);
    ASSERT_TRUE(MainLoop::runUntil([&] { return updates.back(); }));

    // Once destroyed, the monitor reports nothing more.
    monitor.reset();
    const auto seen = updates.size();
    ASSERT_EQ(ip("route del default"), 0);
    // The condition is never true, so the loop keeps running until the time limit and a late
    // update would be counted.
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(updates.size(), seen);
}

}  // namespace
}  // namespace vexa::platform::net
