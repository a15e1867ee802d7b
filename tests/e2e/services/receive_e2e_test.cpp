// Two paired computers, each its own process on the real WebRTC engine: the host's receive tab for the
// viewer, as the main window builds it on the test display, before and while the viewer is connected, its
// details sheet and the device's own page, whose Disconnect ends the viewer's session.
#include <gtest/gtest.h>

#include <fstream>

#include "common/paired_processes.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

class ReceiveTabE2E : public e2e::PairedProcesses {
protected:
    ReceiveTabE2E() : PairedProcesses("receive_peer", "receive-e2e") {}
};

TEST_F(ReceiveTabE2E, TheRowAndPageFollowTheViewerAndThePagesDisconnectEndsItsSession) {
    const e2e::Device viewer = e2e::makeDevice(), host = e2e::makeDevice();
    const pid_t serving = start("host", host, viewer);
    // The viewer comes once the host has drawn the device not yet connected.
    for (int i = 0; i < 300 && !fs::exists(work / "listening"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const pid_t watching = start("viewer", viewer, host);
    EXPECT_EQ(e2e::finishPeer(serving, std::chrono::seconds(200)), 0) << out("host") << out("viewer");
    EXPECT_EQ(e2e::finishPeer(watching, std::chrono::seconds(30)), 0) << out("viewer");
    const std::string shown = out("host");
    for (const char* step :
         {"row-disconnected", "row-incoming", "details-sheet", "device-page", "disconnect-shown", "device-page-idle"})
        EXPECT_NE(shown.find(std::string("step ") + step + " ok\n"), std::string::npos) << step << "\n" << shown;
    EXPECT_NE(out("viewer").find("ended\n"), std::string::npos) << out("viewer");
}

}  // namespace
}  // namespace vexa
