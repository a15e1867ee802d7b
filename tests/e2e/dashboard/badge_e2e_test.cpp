// The connected-device badge between four processes on the test display: a host, two paired viewers over
// loopback and a guest that joins by the manual codes. The host's own steps (badge_peer.cpp) check what its
// badge and status menu list as each comes, as the pointer ends the guest and then the first viewer through
// the popover and the menu ends the rest; here each process's account of it is read.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/bytes.h"
#include "base/testing/build_tree.h"
#include "common/peer_fixture.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using e2e::Device;

TEST(DashboardBadgeE2E, TheBadgeCountsTwoViewersAndAGuestAndItsDisconnectEndsOnlyTheOneClicked) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    const fs::path folder = e2e::makeWorkFolder("badge-e2e");
    fs::create_directories(folder / "cloud");
    const std::string container = "iCloud.dev.quenmor.vexa.e2e." + Uuid::random().string();
    const Device host = e2e::makeDevice(), viewer = e2e::makeDevice(), second = e2e::makeDevice(),
                 guest = e2e::makeDevice();
    // Each viewer under a host name of its own where the rights allow it: the host lists the viewer's name.
    auto start = [&](const std::string& role, const Device& self, const std::string& peers,
                     const std::string& hostName = {}) {
        const auto keys = folder / (role + ".keys");
        std::ofstream(keys) << hexEncode(self.keys);
        return e2e::startPeer({std::string(::vexa::testing::binaryDir()) + "/tests/badge_peer", role,
                               (folder / "cloud").string(), container, keys.string(), peers, folder.string()},
                              folder / (role + ".out"), {}, hostName);
    };
    const pid_t hosting = start("host", host, viewer.keyText + "," + second.keyText);
    const pid_t viewing = start("viewer", viewer, host.keyText, "Studio");
    const pid_t alsoViewing = start("second-viewer", second, host.keyText, "Laptop");
    const pid_t guesting = start("guest", guest, host.keyText);
    EXPECT_EQ(e2e::finishPeer(hosting, std::chrono::seconds(380)), 0) << e2e::readFile(folder / "host.out");
    EXPECT_EQ(e2e::finishPeer(viewing, std::chrono::seconds(60)), 0) << e2e::readFile(folder / "viewer.out");
    EXPECT_EQ(e2e::finishPeer(alsoViewing, std::chrono::seconds(60)), 0) << e2e::readFile(folder / "second-viewer.out");
    EXPECT_EQ(e2e::finishPeer(guesting, std::chrono::seconds(60)), 0) << e2e::readFile(folder / "guest.out");
    const std::string seen = e2e::readFile(folder / "host.out");
    for (const char* step : {"step idle", "step one", "step two", "step guest ", "step guest left", "step popover",
                             "step disconnected the first", "step all ended"})
        EXPECT_NE(seen.find(step), std::string::npos) << step << "\n" << seen;
    std::map<std::string, std::string> names;
    for (const char* role : {"viewer", "second-viewer"}) {
        const std::string out = e2e::readFile(folder / (std::string(role) + ".out"));
        const auto named = e2e::valuesOf(out, "viewer-connected name=");
        EXPECT_EQ(named.size(), 1u) << role << "\n" << out;
        if (!named.empty()) names[role] = named[0];
        EXPECT_NE(out.find("viewer-ended"), std::string::npos) << role << "\n" << out;
    }
    const std::string guestOut = e2e::readFile(folder / "guest.out");
    for (const char* step : {"guest-connected", "guest-ended"})
        EXPECT_NE(guestOut.find(step), std::string::npos) << step << "\n" << guestOut;
    // The first viewer alone shows its name; once it is ended, the second's.
    EXPECT_EQ(e2e::valuesOf(seen, "step one "), std::vector<std::string>{names["viewer"]}) << seen;
    EXPECT_EQ(e2e::valuesOf(seen, "step disconnected the first, left "),
              std::vector<std::string>{names["second-viewer"]})
        << seen;
    if (!HasFailure()) fs::remove_all(folder);
}

}  // namespace
}  // namespace vexa
