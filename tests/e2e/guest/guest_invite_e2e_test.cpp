// A guest invitation by QR code between two processes on one X display, through the real push gateway
// and broker: the host's reception section shows the invitation, the viewer's camera films the host's
// window with ximagesrc, and both connect with no comparison; the viewer's screen says the connection is
// established and the host shows its guest's services. Each step leaves a PNG in build/test-artifacts.
#include <gtest/gtest.h>

#include "base/testing/build_tree.h"
#include "common/push_peers.h"

namespace vexa::e2e {
namespace {

using namespace std::chrono_literals;

class GuestInvitations : public PushPeers {
protected:
    GuestInvitations() : PushPeers("guest-invite-e2e", {&host, &viewer}) {}
    void start(PeerProcess& peer, const std::string& side, std::vector<std::string> extra = {}) {
        const std::string run = Uuid::random().string().substr(0, 8);
        peer.bundle = "dev.quenmor.vexa.e2e.guest-" + run + "." + side;
        peer.output = folder / (side + ".out");
        std::vector<std::string> args = {std::string(::vexa::testing::binaryDir()) + "/tests/guest_invite_peer", side,
                                         folder.string(), services->gatewayURL(), services->authorityFile()};
        args.insert(args.end(), extra.begin(), extra.end());
        peer.start(std::move(args));
    }
    PeerProcess host, viewer;
};

TEST_F(GuestInvitations, ACameraFilmingTheHostsQRCodeConnectsThroughTheGatewayWithoutComparison) {
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
    start(host, "host");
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
    start(viewer, "viewer", {xid});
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

}  // namespace
}  // namespace vexa::e2e
