// Two paired computers, each its own process on the real WebRTC engine: the host's services panel for the
// viewer, shown on the test display and worked with xdotool, and what the viewer sees of each change.
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/build_tree.h"
#include "common/paired_processes.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

class ReceiverServicesE2E : public e2e::PairedProcesses {
protected:
    ReceiverServicesE2E() : PairedProcesses("services_peer", "services-e2e") {}
    // The host leaves pictures of the chooser it typed into.
    pid_t start(const std::string& role, const e2e::Device& self, const e2e::Device& peer) {
        return PairedProcesses::start(
            role, self, peer,
            {{"VEXA_ARTIFACTS", (fs::path(::vexa::testing::binaryDir()) / "test-artifacts").string()}});
    }
};

TEST_F(ReceiverServicesE2E, TerminalLevelsSharedFoldersAndTheBrowserReachTheViewer) {
    const e2e::Device viewer = e2e::makeDevice(), host = e2e::makeDevice();
    const pid_t serving = start("host", host, viewer);
    const pid_t watching = start("viewer", viewer, host);
    EXPECT_EQ(e2e::finishPeer(serving, std::chrono::seconds(240)), 0) << out("host") << out("viewer");
    EXPECT_EQ(e2e::finishPeer(watching, std::chrono::seconds(30)), 0) << out("viewer");
    const std::string shown = out("host");
    for (const char* step : {"terminal-view", "paste-insensitive-view", "terminal-interact", "paste-sensitive-interact",
                             "paste-on", "terminal-off", "paste-kept-off", "folder-chooser-opens", "folder-cancel",
                             "folder-first", "folder-menu-add", "folder-second", "folder-read-write", "folder-third",
                             "folder-replace-second", "folder-stale-refused", "folder-stale-alert-closed",
                             "folder-thirteenth-refused", "folder-limit-alert-closed", "folder-off",
                             "browser-control", "browser-on", "gatekeeper-shown", "gatekeeper-off"})
        EXPECT_NE(shown.find(std::string("step ") + step + " ok\n"), std::string::npos) << step << "\n" << shown;
    // What the viewer saw, in order.
    const std::string seen = out("viewer");
    std::size_t at = 0;
    for (const char* line : {"terminal 1 0\n", "terminal 1 1\n", "terminal 0 0\n", "folders Alpha\n",
                             "folders Alpha,Beta\n", "folders Alpha,Beta,Gamma\n",
                             "folders Alpha,Delta,Gamma\n", "folders Alpha\n", "folders F0,", "folders \n", "browser 1\n"}) {
        const auto found = seen.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << seen;
        if (found != std::string::npos) at = found;
    }
}

}  // namespace
}  // namespace vexa
