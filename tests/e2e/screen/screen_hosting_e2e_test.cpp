// The registered screen between two paired computers, each its own process on the real WebRTC engine:
// the host grants the display chosen for the viewer and the viewer watches it; turning the display off
// withdraws the grant, turning it on again grants it anew, and removing the choice withdraws it. The host
// shares a display of Xorg's dummy driver, whose outputs xrandr turns off and on; logind is
// python3-dbusmock's, so the capture finds an active session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/testing/build_tree.h"
#include "common/peer_fixture.h"
#include "platform/capture/testing/logind_mock.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;

int xrandr(const std::string& arguments) { return std::system(("xrandr " + arguments + " >/dev/null 2>&1").c_str()); }

class ScreenHostingE2E : public ::testing::Test {
protected:
    void SetUp() override {
        const char* dummy = std::getenv("VEXA_TEST_DUMMY_DISPLAY");
        if (!dummy) GTEST_SKIP() << "no dummy Xorg (run through scripts/test-env)";
        const char* previous = std::getenv("DISPLAY");
        if (previous) kept = previous;
        hadDisplay = previous != nullptr;
        setenv("DISPLAY", dummy, 1);
        logind = platform::capture::testing::LogindMock::start();
        if (!logind) GTEST_SKIP() << "no logind mock (python3-dbusmock)";
        ASSERT_EQ(xrandr("--output DUMMY0 --mode 1600x1200 --pos 0x0"), 0);
        xrandr("--addmode DUMMY1 1280x720");
        ASSERT_EQ(xrandr("--output DUMMY1 --mode 1280x720 --pos 1600x0"), 0);
        // The dummy outputs have no hot-plug: a full query stands in for one.
        ASSERT_EQ(xrandr(""), 0);
        folder = e2e::makeWorkFolder("screen-hosting-e2e");
        std::filesystem::create_directories(folder / "cloud");
    }
    void TearDown() override {
        for (auto* peer : {&host, &viewer})
            if (peer->pid > 0) peer->finish(1s);
        if (!folder.empty()) {
            xrandr("--output DUMMY1 --off");
            std::filesystem::remove_all(folder);
        }
        logind.reset();
        if (hadDisplay) setenv("DISPLAY", kept.c_str(), 1);
        else unsetenv("DISPLAY");
    }

    void start(e2e::PeerProcess& peer, const std::string& role, const e2e::Device& self, const e2e::Device& other) {
        const auto keys = folder / (role + ".keys");
        std::ofstream(keys) << hexEncode(self.keys);
        peer.output = folder / (role + ".out");
        peer.bundle = "dev.quenmor.vexa.e2e.screen-hosting." + role;
        peer.start({std::string(::vexa::testing::binaryDir()) + "/tests/screen_hosting_peer", role,
                    (folder / "cloud").string(), container, keys.string(), other.keyText});
    }
    void tell(const std::string& role, const std::string& command) {
        std::ofstream(folder / (role + ".commands"), std::ios::app) << command << "\n";
    }
    // Waits until `peer` printed a line for which `match` holds; that line's text, or "" after `limit`.
    static std::string waitForLine(const e2e::PeerProcess& peer, const std::function<bool(const std::string&)>& match,
                                   std::chrono::seconds limit = 60s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            std::istringstream lines(peer.out());
            for (std::string line; std::getline(lines, line);)
                if (match(line)) return line;
            usleep(50'000);
        }
        return "";
    }
    static std::string grantOf(const std::string& line) { return line.substr(line.find("grant=") + 6); }
    std::string both() const { return "host:\n" + host.out() + "viewer:\n" + viewer.out(); }

    std::unique_ptr<platform::capture::testing::LogindMock> logind;
    std::filesystem::path folder;
    std::string container = "iCloud.dev.quenmor.vexa.e2e." + Uuid::random().string();
    std::string kept;
    bool hadDisplay = false;
    e2e::PeerProcess host, viewer;
};

TEST_F(ScreenHostingE2E, AChosenDisplayIsWatchedItsOutputOffWithdrawsOnGrantsAnewAndNoChoiceWithdraws) {
    const auto hostDevice = e2e::makeDevice(), viewerDevice = e2e::makeDevice();
    start(host, "host", hostDevice, viewerDevice);
    start(viewer, "view", viewerDevice, hostDevice);
    auto is = [](const std::string& text) { return [text](const std::string& line) { return line == text; }; };
    ASSERT_FALSE(waitForLine(host, is("connected"), 90s).empty()) << both();
    ASSERT_FALSE(waitForLine(viewer, is("connected"), 30s).empty()) << both();

    // Chosen and online: granted, and the viewer's screen shows pictures under that grant.
    tell("host", "choose DUMMY1");
    const auto granted = [](const std::string& line) { return line.starts_with("grant=") && line != "grant=none"; };
    const auto first = grantOf(waitForLine(host, granted));
    ASSERT_FALSE(first.empty()) << both();
    ASSERT_FALSE(waitForLine(viewer, is("picture grant=" + first), 60s).empty()) << both();

    // Turned off: withdrawn on both sides, and the screen ends.
    const auto withdrawals = [](const e2e::PeerProcess& peer) { return e2e::valuesOf(peer.out(), "grant=none").size(); };
    const auto grows = [&](const e2e::PeerProcess& peer, std::size_t before) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (withdrawals(peer) <= before && std::chrono::steady_clock::now() < end) usleep(50'000);
        return withdrawals(peer) > before;
    };
    auto hostBefore = withdrawals(host), viewerBefore = withdrawals(viewer);
    ASSERT_EQ(xrandr("--output DUMMY1 --off"), 0);
    ASSERT_TRUE(grows(host, hostBefore)) << both();
    ASSERT_TRUE(grows(viewer, viewerBefore)) << both();
    ASSERT_FALSE(waitForLine(viewer, is("screen-ended"), 30s).empty()) << both();

    // On again: a grant of its own, and pictures again.
    ASSERT_TRUE(xrandr("--output DUMMY1 --auto --pos 1600x0") == 0 ||
                xrandr("--output DUMMY1 --mode 1280x720 --pos 1600x0") == 0);
    const auto second = grantOf(waitForLine(host, [&](const std::string& line) {
        return granted(line) && grantOf(line) != first;
    }));
    ASSERT_FALSE(second.empty()) << both();
    ASSERT_FALSE(waitForLine(viewer, is("picture grant=" + second), 60s).empty()) << both();

    // No display chosen: withdrawn once more.
    hostBefore = withdrawals(host);
    viewerBefore = withdrawals(viewer);
    tell("host", "unchoose");
    EXPECT_TRUE(grows(host, hostBefore)) << both();
    EXPECT_TRUE(grows(viewer, viewerBefore)) << both();

    tell("host", "quit");
    tell("view", "quit");
    EXPECT_EQ(viewer.finish(30s), 0) << both();
    EXPECT_EQ(host.finish(30s), 0) << both();
    EXPECT_TRUE(e2e::valuesOf(host.out(), "error=").empty()) << both();
}


// The host as the application configures it, with the live input of its X session: once the viewer may
// control the screen, its click at a point of the picture is a press at that point of the host's display.
TEST_F(ScreenHostingE2E, UnderControlTheViewersClickIsPressedAtItsPointOfTheHostsDisplay) {
    const auto hostDevice = e2e::makeDevice(), viewerDevice = e2e::makeDevice();
    start(host, "host", hostDevice, viewerDevice);
    start(viewer, "view", viewerDevice, hostDevice);
    auto is = [](const std::string& text) { return [text](const std::string& line) { return line == text; }; };
    ASSERT_FALSE(waitForLine(host, is("connected"), 90s).empty()) << both();
    ASSERT_FALSE(waitForLine(viewer, is("connected"), 30s).empty()) << both();

    tell("host", "choose DUMMY1");
    const auto granted = [](const std::string& line) { return line.starts_with("grant=") && line != "grant=none"; };
    const auto grant = grantOf(waitForLine(host, granted));
    ASSERT_FALSE(grant.empty()) << both();
    ASSERT_FALSE(waitForLine(viewer, is("picture grant=" + grant), 60s).empty()) << both();

    tell("host", "control on");
    const auto controlled = [](const std::string& line) {
        return line.starts_with("control grant=") && line != "control grant=none";
    };
    ASSERT_FALSE(waitForLine(viewer, controlled).empty()) << both();
    // DUMMY1 lies at 1600,0 and is 1280 by 720.
    tell("view", "click 0.25 0.5");
    EXPECT_FALSE(waitForLine(host, is("press 1 1920,360"), 30s).empty()) << both();

    tell("host", "control off");
    EXPECT_FALSE(waitForLine(viewer, is("control grant=none"), 30s).empty()) << both();

    tell("host", "quit");
    tell("view", "quit");
    EXPECT_EQ(viewer.finish(30s), 0) << both();
    EXPECT_EQ(host.finish(30s), 0) << both();
    EXPECT_TRUE(e2e::valuesOf(host.out(), "error=").empty()) << both();
}

}  // namespace
}  // namespace vexa
