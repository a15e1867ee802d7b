// Connection notices through a desktop notification server: python3-dbusmock's notification daemon on
// the test's session bus and the application's side (notice_peer.cpp), which checks each step against
// what the daemon was asked and answers through the daemon's own signal; here its account is read.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "base/bytes.h"
#include "base/testing/build_tree.h"
#include "common/peer_fixture.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

TEST(ConnectionNoticesE2E, AnOfferShowsOnceWithReviewAndDeclineAndEachButtonReachesTheApplication) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    if (!fs::exists("/usr/lib/python3/dist-packages/dbusmock")) GTEST_SKIP() << "no python3-dbusmock";
    const fs::path folder = e2e::makeWorkFolder("notice-e2e");
    fs::create_directories(folder / "cloud");
    e2e::PeerProcess daemon;
    daemon.output = folder / "daemon.out";
    daemon.start({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"});
    const auto device = e2e::makeDevice();
    std::ofstream(folder / "app.keys") << hexEncode(device.keys);
    const pid_t app = e2e::startPeer({std::string(::vexa::testing::binaryDir()) + "/tests/notice_peer", folder.string(),
                                      (folder / "app.keys").string()},
                                     folder / "app.out");
    EXPECT_EQ(e2e::finishPeer(app, std::chrono::seconds(120)), 0) << e2e::readFile(folder / "app.out");
    ::kill(daemon.pid, SIGTERM);
    daemon.finish(std::chrono::seconds(10));
    const std::string seen = e2e::readFile(folder / "app.out");
    for (const char* step :
         {"step shown once", "step declined", "step re-send dropped", "step reviewed", "step route off"})
        EXPECT_NE(seen.find(step), std::string::npos) << step << "\n" << seen;
    if (!HasFailure()) fs::remove_all(folder);
}

}  // namespace
}  // namespace vexa
