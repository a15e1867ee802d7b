// Guest invitations between two processes on one X display, through the real push gateway and broker.
// By QR code: the host's reception section shows the invitation, the viewer's camera films the host's
// window with ximagesrc, and both connect with no comparison. By typed code: copied on the host, pasted
// on the viewer through the X clipboard, one comparison code on both, both approve. The viewer's screen
// then says the connection is established and the host shows its guest's services. Each step leaves a
// PNG in build/test-artifacts.
#include <gtest/gtest.h>

#include "base/testing/build_tree.h"
#include "common/push_peers.h"

namespace vexa::e2e {
namespace {

using namespace std::chrono_literals;

class GuestInvitations : public PushPeers {
protected:
    GuestInvitations() : PushPeers("guest-invite-e2e", {&host, &viewer}) {}
    void start(PeerProcess& peer, const std::string& side, const std::string& method, std::vector<std::string> extra = {}) {
        const std::string run = Uuid::random().string().substr(0, 8);
        peer.bundle = "dev.quenmor.vexa.e2e.guest-" + run + "." + side;
        peer.output = folder / (side + ".out");
        std::vector<std::string> args = {std::string(::vexa::testing::binaryDir()) + "/tests/guest_invite_peer", side,
                                         method, folder.string(), services->gatewayURL(), services->authorityFile()};
        args.insert(args.end(), extra.begin(), extra.end());
        peer.start(std::move(args));
    }
    PeerProcess host, viewer;
};

TEST_F(GuestInvitations, ACameraFilmingTheHostsQRCodeConnectsThroughTheGatewayWithoutComparison) {
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
    start(host, "host", "qr");
    std::string xid;
    ASSERT_TRUE(MainLoop::runUntil(
        [&] {
            const auto found = valuesOf(host.out(), "xid=");
            if (!found.empty()) xid = found[0];
            return !xid.empty() || host.out().find("failed=") != std::string::npos;
        },
        120s))
        << host.out();
    ASSERT_FALSE(xid.empty()) << host.out();
    start(viewer, "viewer", "qr", {xid});
    const int viewed = viewer.finish(180s), hosted = host.finish(30s);
    const auto a = host.out(), b = viewer.out();
    ASSERT_EQ(viewed, 0) << b << "\n---\n" << a;
    ASSERT_EQ(hosted, 0) << a << "\n---\n" << b;
    EXPECT_NE(b.find("\nestablished\n"), std::string::npos) << b;
    for (const auto* out : {&a, &b}) {
        EXPECT_EQ(out->find("comparison asked"), std::string::npos) << "a camera read needs no comparison\n" << *out;
        EXPECT_EQ(valuesOf(*out, "png=").size(), 2u) << *out;
    }
}

TEST_F(GuestInvitations, ATypedCodeCopiedOnTheHostAndPastedOnTheViewerConnectsOnceBothApprove) {
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
    start(host, "host", "code");
    start(viewer, "viewer", "code", {"0"});
    const int viewed = viewer.finish(180s), hosted = host.finish(30s);
    const auto a = host.out(), b = viewer.out();
    ASSERT_EQ(viewed, 0) << b << "\n---\n" << a;
    ASSERT_EQ(hosted, 0) << a << "\n---\n" << b;
    const auto hostCode = valuesOf(a, "comparison="), viewerCode = valuesOf(b, "comparison=");
    ASSERT_EQ(hostCode.size(), 1u) << a;
    EXPECT_FALSE(hostCode[0].empty());
    EXPECT_EQ(hostCode, viewerCode) << "one comparison code on both";
    EXPECT_NE(b.find("\nestablished\n"), std::string::npos) << b;
    for (const auto* out : {&a, &b}) EXPECT_EQ(valuesOf(*out, "png=").size(), 3u) << *out;
}

}  // namespace
}  // namespace vexa::e2e
