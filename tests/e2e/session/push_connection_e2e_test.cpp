// Two paired devices, each its own process with a session model on the real WebRTC engine, connect
// through the real push gateway and broker: the offer goes by push, the answer comes back by push, and a
// terminal frame crosses the connection. The two are paired first by the pairing test peer, which leaves
// their identities, registries and push routes in the shared keyring under their bundle identifiers.
#include "base/testing/build_tree.h"
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/bytes.h"
#include "base/main_loop.h"
#include "common/push_peers.h"
#include "pairing/errors.h"
#include "session/session_types.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;

using e2e::valuesOf;

class PushConnection : public e2e::PushPeers {
protected:
    PushConnection() : PushPeers("push-e2e", {&host, &viewer}) {}

    void SetUp() override {
        PushPeers::SetUp();
        const std::string run = Uuid::random().string().substr(0, 8);
        host.bundle = "dev.quenmor.vexa.e2e.push-" + run + ".host";
        viewer.bundle = "dev.quenmor.vexa.e2e.push-" + run + ".viewer";
        pair();
    }

    void start(e2e::PeerProcess& child, const std::string& program, std::vector<std::string> args,
               const std::string& name) {
        args.insert(args.begin(), std::string(::vexa::testing::binaryDir()) + "/tests/" + program);
        child.output = folder / (name + ".out");
        child.start(std::move(args), {{"PAIRING_PEER_LINGER", "0"}});
    }
    static bool waitForLine(const e2e::PeerProcess& child, const std::string& line, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (("\n" + child.out()).find("\n" + line + "\n") != std::string::npos) return true;
            usleep(50'000);
        }
        return false;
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

    void startPeers(const std::string& variant) {
        std::vector<std::string> args = {services->gatewayURL(), services->authorityFile(), folder.string()};
        if (!variant.empty()) args.push_back(variant);
        auto answering = args, offering = args;
        answering.insert(answering.begin(), "answer");
        offering.insert(offering.begin(), "offer");
        start(host, "push_peer", answering, "host");
        ASSERT_TRUE(waitForLine(host, "ready", 30s)) << host.out();
        start(viewer, "push_peer", offering, "viewer");
    }

    e2e::PeerProcess host;
    e2e::PeerProcess viewer;
};

TEST_F(PushConnection, TheRouteChoiceSendsTheOfferByPushOrFindsNoRoute) {
    struct Case {
        const char* name;
        std::string variant;
        std::string route;
        std::string error;  // the viewer's error text when no route is found
    };
    const std::string unreadableRoute =
        session::describeError(
            std::make_exception_ptr(pairing::APNSGatewayError(pairing::APNSGatewayFailure::invalidQR)))
            .text;
    ASSERT_FALSE(unreadableRoute.empty());
    // Without the Mac in the roster there is no cloud route; with it listed and push preferred, push wins.
    // With both routes switched off nothing is looked up; a stored route that names another device fails the
    // lookup, and its error is what the viewer is left with.
    const Case cases[] = {{"peer not in the roster", "", "push", ""},
                          {"push preferred over a listed peer", "roster", "push", ""},
                          {"cloud and push switched off", "no-routes", "none", ""},
                          {"the push route lookup fails", "broken-route", "none", unreadableRoute}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.route == "none") {
            // No offer goes out, so no Mac needs to run.
            start(viewer, "push_peer",
                  {"offer", services->gatewayURL(), services->authorityFile(), folder.string(), c.variant}, "viewer");
            const int viewerStatus = viewer.finish(60s);
            const std::string viewerOut = viewer.out();
            EXPECT_EQ(viewerStatus, 0) << viewerOut;
            EXPECT_EQ(valuesOf(viewerOut, "route="), std::vector<std::string>{"none"}) << viewerOut;
            EXPECT_EQ(valuesOf(viewerOut, "error="), std::vector<std::string>{c.error}) << viewerOut;
            EXPECT_TRUE(valuesOf(viewerOut, "connected route=").empty()) << viewerOut;
            continue;
        }
        startPeers(c.variant);
        const int viewerStatus = viewer.finish(90s);
        const int hostStatus = host.finish(30s);
        const std::string hostOut = host.out(), viewerOut = viewer.out();
        EXPECT_EQ(viewerStatus, 0) << viewerOut << "\n---\n" << hostOut;
        EXPECT_EQ(hostStatus, 0) << hostOut << "\n---\n" << viewerOut;
        EXPECT_EQ(valuesOf(viewerOut, "route="), std::vector<std::string>{c.route});
        EXPECT_EQ(valuesOf(viewerOut, "connected route="), std::vector<std::string>{"apns"}) << viewerOut;
        EXPECT_EQ(valuesOf(hostOut, "connected route="), std::vector<std::string>{"apns"}) << hostOut;
        EXPECT_NE(viewerOut.find("frame=permission"), std::string::npos) << viewerOut;
        EXPECT_NE(hostOut.find("frame=permission"), std::string::npos) << hostOut;
    }
}

TEST_F(PushConnection, SwitchingPushOffEndsTheSessionOnBothSidesAndTheNextOfferIsAnswered) {
    startPeers("switch-off");
    ASSERT_TRUE(waitForLine(viewer, "frame=permission", 60s)) << viewer.out() << "\n---\n" << host.out();
    ASSERT_TRUE(waitForLine(host, "frame=permission", 10s)) << host.out();
    std::ofstream(folder / "off") << "off";
    const int viewerStatus = viewer.finish(90s);
    const int hostStatus = host.finish(30s);
    const std::string hostOut = host.out(), viewerOut = viewer.out();
    EXPECT_EQ(viewerStatus, 0) << viewerOut << "\n---\n" << hostOut;
    EXPECT_EQ(hostStatus, 0) << hostOut << "\n---\n" << viewerOut;
    EXPECT_EQ(valuesOf(viewerOut, "connected route="), (std::vector<std::string>{"apns", "apns"})) << viewerOut;
    EXPECT_EQ(valuesOf(hostOut, "connected route="), (std::vector<std::string>{"apns", "apns"})) << hostOut;
    // The viewer switched off once; the host saw that session end, then the second one at the viewer's exit.
    EXPECT_EQ(valuesOf(viewerOut, "ended").size(), std::size_t(1)) << viewerOut;
    EXPECT_EQ(valuesOf(viewerOut, "idle").size(), std::size_t(1)) << viewerOut;
    EXPECT_EQ(valuesOf(hostOut, "ended").size(), std::size_t(2)) << hostOut;
    EXPECT_EQ(valuesOf(hostOut, "idle").size(), std::size_t(2)) << hostOut;
}

}  // namespace
}  // namespace vexa
