// Two paired devices, each its own process with a session model on the real WebRTC engine and a
// terminal workspace: the viewer's workspace opens the host's bash shells over the data channel.
#include "base/testing/build_tree.h"
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/bytes.h"
#include "base/main_loop.h"
#include "base/user_defaults.h"
#include "common/peer_fixture.h"
#include "platform/crypto/keys.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;

using e2e::Device;
using e2e::makeDevice;

std::string read(const std::filesystem::path& path) { return e2e::readFile(path); }

// The two peer processes meet only through this folder: signalling goes through cloud, requests
// from the viewer to the host go through steps. The keys and output files, named after the role,
// sit beside them.
class WorkspaceSharing : public ::testing::Test {
protected:
    void SetUp() override {
        folder = e2e::makeWorkFolder("workspace-e2e");
        std::filesystem::create_directories(folder / "cloud");
        std::filesystem::create_directories(folder / "steps");
    }
    // The output files go with the folder, so the expectations in the tests stream their contents
    // into the failure message; nothing else of a failed run is kept.
    void TearDown() override { std::filesystem::remove_all(folder); }

    // The argument order has to match the argv indexes that workspace_peer reads. A
    // WORKSPACE_PEER_ variable reaches the child only if it is set before this call, because a
    // process gets its environment when it starts.
    pid_t start(const std::string& role, const Device& self, const Device& peer) {
        const auto keys = folder / (role + ".keys");
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement, before the process that reads it exists.
        std::ofstream(keys) << hexEncode(self.keys);
        std::vector<std::string> args = {std::string(::vexa::testing::binaryDir()) + "/tests/workspace_peer",
                                         role,
                                         (folder / "cloud").string(),
                                         container,
                                         keys.string(),
                                         peer.keyText,
                                         (folder / "steps").string()};
        const auto out = folder / (role + ".out");
        return e2e::startPeer(std::move(args), out);
    }
    static int finish(pid_t pid, std::chrono::seconds limit) { return e2e::finishPeer(pid, limit); }

    std::filesystem::path folder;
    // GoogleTest builds a new fixture object for each test, so each test signals in a container of
    // its own.
    std::string container = "iCloud.dev.quenmor.vexa.e2e." + Uuid::random().string();
};

// No variable is set here, so both processes take the plain path: no mode, no reconnection, both
// on loopback.
TEST_F(WorkspaceSharing, theViewersWorkspaceShowsTheHostsShells) {
    const Device viewer = makeDevice();
    const Device host = makeDevice();
    const pid_t hosting = start("host", host, viewer);
    const pid_t viewing = start("viewer", viewer, host);
    // The viewer is awaited first because its "done" request is what lets the host finish; after
    // that the host only has to close its tabs, hence the shorter limit.
    EXPECT_EQ(finish(viewing, 200s), 0) << read(folder / "viewer.out");
    EXPECT_EQ(finish(hosting, 30s), 0) << read(folder / "host.out");
    const std::string seen = read(folder / "viewer.out");
    // The steps are looked up anywhere in the output, so their order isn't checked here. They show
    // that the viewer took the expected branch, which an exit code of 0 alone would not tell.
    for (const char* step : {"step connected", "step tabs", "step host shells", "step new shell",
                             "step unselected shell", "step split unavailable", "step closed", "step done"})
        EXPECT_NE(seen.find(step), std::string::npos) << step << "\n" << seen;
}

}  // namespace
}  // namespace vexa

namespace vexa {
namespace {

TEST_F(WorkspaceSharing, aDroppedLinkKeepsTheTabsAndReconnectsToTheSelectedShell) {
    // Both processes need the variable: the viewer asks for the drop, and the host waits for that
    // request only when it is set too.
    setenv("WORKSPACE_PEER_RECONNECT", "1", 1);
    const Device viewer = makeDevice();
    const Device host = makeDevice();
    const pid_t hosting = start("host", host, viewer);
    const pid_t viewing = start("viewer", viewer, host);
    // Both children have their copy by now; clearing it keeps later tests in this process on their
    // own path.
    unsetenv("WORKSPACE_PEER_RECONNECT");
    // A viewer that times out is often waiting for something the host failed to do, so both
    // outputs are shown.
    EXPECT_EQ(finish(viewing, 200s), 0) << read(folder / "viewer.out") << read(folder / "host.out");
    EXPECT_EQ(finish(hosting, 30s), 0) << read(folder / "host.out");
    const std::string seen = read(folder / "viewer.out");
    for (const char* step : {"step tabs", "step dropped", "step retried", "step reconnected", "step done"})
        EXPECT_NE(seen.find(step), std::string::npos) << step << "\n" << seen;
}

}  // namespace
}  // namespace vexa

namespace vexa {
namespace {

// The host takes away the viewer's input while it holds two attachments, then its terminal access; in
// the other run it unpairs the connected viewer.
TEST_F(WorkspaceSharing, revokingInputLeavesBothAttachedAndRevokingAccessEndsEach) {
    setenv("WORKSPACE_PEER_MODE", "revoke", 1);
    const Device viewer = makeDevice();
    const Device host = makeDevice();
    const pid_t hosting = start("host", host, viewer);
    const pid_t viewing = start("viewer", viewer, host);
    unsetenv("WORKSPACE_PEER_MODE");
    EXPECT_EQ(finish(viewing, 200s), 0) << read(folder / "viewer.out") << read(folder / "host.out");
    EXPECT_EQ(finish(hosting, 30s), 0) << read(folder / "host.out");
    const std::string seen = read(folder / "viewer.out"), hosted = read(folder / "host.out");
    for (const char* step : {"step two attached", "step read-only", "step revoked", "step done"})
        EXPECT_NE(seen.find(step), std::string::npos) << step << "\n" << seen;
    // The host prints these lines after checking its own list of attachments, which the viewer
    // can't see from its side.
    for (const char* step : {"host read-only", "host revoked"})
        EXPECT_NE(hosted.find(step), std::string::npos) << step << "\n" << hosted;
}

TEST_F(WorkspaceSharing, unpairingTheConnectedViewerEndsTheSessionAndKeepsNothingOfIt) {
    setenv("WORKSPACE_PEER_MODE", "unpair", 1);
    const Device viewer = makeDevice();
    const Device host = makeDevice();
    const pid_t hosting = start("host", host, viewer);
    const pid_t viewing = start("viewer", viewer, host);
    unsetenv("WORKSPACE_PEER_MODE");
    EXPECT_EQ(finish(viewing, 200s), 0) << read(folder / "viewer.out") << read(folder / "host.out");
    EXPECT_EQ(finish(hosting, 30s), 0) << read(folder / "host.out");
    EXPECT_NE(read(folder / "viewer.out").find("step ended"), std::string::npos) << read(folder / "viewer.out");
    // The host prints this line after its last check, so finding it means that the name, offer,
    // registration and people checks all passed.
    EXPECT_NE(read(folder / "host.out").find("host unpaired"), std::string::npos) << read(folder / "host.out");
}

}  // namespace
}  // namespace vexa

namespace vexa {
namespace {

// The viewer in a network namespace of its own: while the link is down its default route is gone too,
// and the path monitor retries only once the route is back.
TEST_F(WorkspaceSharing, aViewerWithoutARouteRetriesOnceTheRouteComesBack) {
    // Creating a namespace needs rights that vary between machines, so the test tries it for real
    // and skips when the command fails or doesn't exist.
    if (std::system("unshare --net true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no network namespace";
    // For pid 12345, 12345 / 250 is 49 and 12345 % 250 is 95, which gives 10.109.95. The second
    // number stays within 60 to 191 and the third within 0 to 249.
    const int id = getpid();
    // One subnet per pid (up to 33,000): its host end sits in this machine's own namespace, beside those of
    // runs of other checkouts.
    const std::string subnet = "10." + std::to_string(60 + id / 250 % 132) + "." + std::to_string(id % 250);
    setenv("WORKSPACE_PEER_RECONNECT", "1", 1);
    setenv("WORKSPACE_PEER_SUBNET", subnet.c_str(), 1);
    // Linux allows 15 characters in an interface name. "vx" and at most seven digits make nine,
    // and the peer adds one letter for each end of the pair.
    setenv("WORKSPACE_PEER_LINK", ("vx" + std::to_string(id % 10'000'000)).c_str(), 1);
    const Device viewer = makeDevice();
    const Device host = makeDevice();
    const pid_t hosting = start("host", host, viewer);
    const pid_t viewing = start("viewer", viewer, host);
    unsetenv("WORKSPACE_PEER_RECONNECT");
    unsetenv("WORKSPACE_PEER_SUBNET");
    unsetenv("WORKSPACE_PEER_LINK");
    EXPECT_EQ(finish(viewing, 200s), 0) << read(folder / "viewer.out") << read(folder / "host.out");
    EXPECT_EQ(finish(hosting, 30s), 0) << read(folder / "host.out");
    const std::string seen = read(folder / "viewer.out");
    // "step no route" is printed only when the viewer has a subnet, so it also proves that the run
    // really used its own network.
    for (const char* step :
         {"step tabs", "step dropped", "step no route", "step retried", "step reconnected", "step done"})
        EXPECT_NE(seen.find(step), std::string::npos) << step << "\n" << seen;
}

}  // namespace
}  // namespace vexa
