// A paired Mac's offers through the real push gateway and broker to a Mac whose desktop shows the notices
// (python3-dbusmock's notification daemon): the offer's notice, its decline ending the viewer's session in
// the other process, and a second offer's review; a guest's request to join an invitation, whose review
// opens the guest invitations. Each device is its own process (notice_host.cpp); the two are paired first
// by the pairing test peer, which gives each its identity in the keyring.
#include <gtest/gtest.h>
#include <signal.h>

#include "base/strings.h"
#include "base/testing/build_tree.h"
#include "common/push_peers.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class NoticesThroughTheGateway : public e2e::PushPeers {
protected:
    NoticesThroughTheGateway() : PushPeers("notice-gateway-e2e", {&daemon, &host, &viewer}) {}

    void SetUp() override {
        PushPeers::SetUp();
        const std::string run = Uuid::random().string().substr(0, 8);
        host.bundle = "dev.quenmor.vexa.e2e.notice" + run + ".host";
        viewer.bundle = "dev.quenmor.vexa.e2e.notice" + run + ".viewer";
    }

    void start(e2e::PeerProcess& child, const std::string& program, std::vector<std::string> args,
               const std::string& name) {
        args.insert(args.begin(), std::string(::vexa::testing::binaryDir()) + "/tests/" + program);
        child.output = folder / (name + ".out");
        child.start(std::move(args), {{"PAIRING_PEER_LINGER", "0"}});
    }
    static bool waitForLine(const e2e::PeerProcess& child, const std::string& line, std::chrono::seconds limit) {
        return MainLoop::runUntil([&] { return ("\n" + child.out()).find("\n" + line) != std::string::npos; }, limit);
    }

    // The host owns the invite; the viewer joins it and so holds the route its offers go out on.
    void pair() {
        const std::vector<std::string> args = {"qr", folder.string(), services->gatewayURL(),
                                               services->authorityFile()};
        auto owner = args, requester = args;
        owner.insert(owner.begin(), "owner");
        requester.insert(requester.begin(), "requester");
        start(host, "pairing_peer", owner, "pairing-host");
        start(viewer, "pairing_peer", requester, "pairing-viewer");
        ASSERT_EQ(viewer.finish(90s), 0) << viewer.out();
        ASSERT_EQ(host.finish(90s), 0) << host.out();
    }

    // The notification daemon, then the two devices in `hostRole` and `viewerRole`; both are left to finish.
    void run(const std::string& hostRole, const std::string& viewerRole) {
        ASSERT_NO_FATAL_FAILURE(pair());
        daemon.output = folder / "daemon.out";
        daemon.start({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"});
        const std::vector<std::string> args = {services->gatewayURL(), services->authorityFile(), folder.string()};
        auto hosting = args, viewing = args;
        hosting.insert(hosting.begin(), hostRole);
        viewing.insert(viewing.begin(), viewerRole);
        start(host, "notice_host", hosting, "host");
        ASSERT_TRUE(waitForLine(host, "ready", 60s)) << host.out();
        start(viewer, "notice_host", viewing, "viewer");
    }
    void stopDaemon() {
        ::kill(daemon.pid, SIGTERM);
        daemon.finish(10s);
    }

    e2e::PeerProcess daemon, host, viewer;
};

bool noDaemon() {
    return !std::getenv("DBUS_SESSION_BUS_ADDRESS") || !fs::exists("/usr/lib/python3/dist-packages/dbusmock");
}

TEST_F(NoticesThroughTheGateway, AnOffersNoticeDeclinesItInTheOtherProcessAndTheNextOnesReviewOpensItsRequest) {
    if (noDaemon()) GTEST_SKIP() << "no session bus or no python3-dbusmock";
    ASSERT_NO_FATAL_FAILURE(run("host", "viewer"));

    const int hostStatus = host.finish(240s);
    const int viewerStatus = viewer.finish(60s);
    const std::string hostOut = host.out(), viewerOut = viewer.out();
    EXPECT_EQ(hostStatus, 0) << hostOut << "\n---\n" << viewerOut;
    EXPECT_EQ(viewerStatus, 0) << viewerOut << "\n---\n" << hostOut;
    // The gateway's alert names the sender: not the title the app falls back to.
    const auto shown = e2e::valuesOf(hostOut, "step shown ");
    ASSERT_EQ(shown.size(), 1u) << hostOut;
    EXPECT_FALSE(shown[0].empty());
    EXPECT_NE(shown[0], localized("connection.request.title"));
    for (const char* step : {"step declined", "step reviewed", "step connected"})
        EXPECT_NE(hostOut.find(step), std::string::npos) << step << "\n" << hostOut;
    for (const char* step : {"ended", "connected"})
        EXPECT_NE(viewerOut.find(step), std::string::npos) << step << "\n" << viewerOut;
    stopDaemon();
}

TEST_F(NoticesThroughTheGateway, AGuestsRequestShowsAReviewThatOpensTheGuestInvitations) {
    if (noDaemon()) GTEST_SKIP() << "no session bus or no python3-dbusmock";
    ASSERT_NO_FATAL_FAILURE(run("guest-host", "guest-viewer"));
    const int hostStatus = host.finish(240s);
    const int viewerStatus = viewer.finish(60s);
    const std::string hostOut = host.out(), viewerOut = viewer.out();
    EXPECT_EQ(hostStatus, 0) << hostOut << "\n---\n" << viewerOut;
    EXPECT_EQ(viewerStatus, 0) << viewerOut << "\n---\n" << hostOut;
    for (const char* step : {"step guest shown", "step guest reviewed", "step guest approval"})
        EXPECT_NE(hostOut.find(step), std::string::npos) << step << "\n" << hostOut;
    stopDaemon();
}

}  // namespace
}  // namespace vexa
