// Two paired computers, each its own process on the real WebRTC engine: the host's services panel for the
// viewer, on Xorg's dummy driver with two outputs of different shapes, worked with xdotool; the viewer
// watches the screen it is granted and reports its pictures and control. logind is python3-dbusmock's,
// so the capture finds an active session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/testing/build_tree.h"
#include "common/paired_processes.h"
#include "platform/capture/testing/logind_mock.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

int xrandr(const std::string& arguments) { return std::system(("xrandr " + arguments + " >/dev/null 2>&1").c_str()); }

class ReceiverServicesE2E : public e2e::PairedProcesses {
protected:
    ReceiverServicesE2E() : PairedProcesses("services_peer", "services-screen-e2e") {}
    void SetUp() override {
        const char* dummy = std::getenv("VEXA_TEST_DUMMY_DISPLAY");
        if (!dummy) GTEST_SKIP() << "no dummy Xorg (run through scripts/test-env)";
        if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
        PairedProcesses::SetUp();
        if (IsSkipped()) return;
        const char* previous = std::getenv("DISPLAY");
        kept = previous ? previous : "";
        setenv("DISPLAY", dummy, 1);
        changedDisplay = true;
        logind = platform::capture::testing::LogindMock::start();
        if (!logind) GTEST_SKIP() << "no logind mock (python3-dbusmock)";
        // DUMMY0 4:3 and the main display, DUMMY1 16:9 to its right.
        ASSERT_EQ(xrandr("--output DUMMY0 --mode 1600x1200 --pos 0x0 --primary"), 0);
        xrandr("--addmode DUMMY1 1280x720");
        ASSERT_EQ(xrandr("--output DUMMY1 --mode 1280x720 --pos 1600x0"), 0);
        ASSERT_EQ(xrandr(""), 0);  // the dummy outputs have no hot-plug: a full query stands in for one
        std::system("xset s reset >/dev/null 2>&1");
    }
    void TearDown() override {
        if (changedDisplay) {
            xrandr("--output DUMMY1 --off");
            setenv("DISPLAY", kept.c_str(), 1);
        }
        logind.reset();
        PairedProcesses::TearDown();
    }
    pid_t start(const std::string& role, const e2e::Device& self, const e2e::Device& peer) {
        return PairedProcesses::start(
            role, self, peer,
            {{"VEXA_ARTIFACTS", (fs::path(::vexa::testing::binaryDir()) / "test-artifacts").string()}});
    }

    std::unique_ptr<platform::capture::testing::LogindMock> logind;
    std::string kept;
    bool changedDisplay = false;
};

TEST_F(ReceiverServicesE2E, ScreenLevelsShareTheChosenDisplayGrantControlStopAndSwitchDisplaysAtOnce) {
    const e2e::Device viewer = e2e::makeDevice(), host = e2e::makeDevice();
    const pid_t serving = start("screen-host", host, viewer);
    const pid_t watching = start("screen-viewer", viewer, host);
    EXPECT_EQ(e2e::finishPeer(serving, std::chrono::seconds(240)), 0) << out("screen-host") << out("screen-viewer");
    EXPECT_EQ(e2e::finishPeer(watching, std::chrono::seconds(30)), 0) << out("screen-viewer");
    const std::string shown = out("screen-host");
    for (const char* step : {"screen-two-displays", "screen-view", "screen-interact", "screen-view-while-controlling",
                             "screen-switch-display", "screen-off", "screen-interact-from-off", "screen-off-again"})
        EXPECT_NE(shown.find(std::string("step ") + step + " ok\n"), std::string::npos) << step << "\n" << shown;
}

}  // namespace
}  // namespace vexa
