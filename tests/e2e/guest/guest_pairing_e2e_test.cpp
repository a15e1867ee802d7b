// A guest connection between two processes (guest_pairing_peer.cpp), on every pairing of the two engines:
// the test carries the manual exchange's codes from one to the other as the users would, and the invitation's
// code channel as its relay would.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "base/main_loop.h"
#include "base/strings.h"
#include "base/testing/build_tree.h"
#include "guest/guest_signal_codes.h"
#include "platform/webrtc/engine_choice.h"
#include "transport/testing/peer_process.h"

namespace vexa::guest {
namespace {

using namespace std::chrono_literals;
using platform::webrtc::Engine;
using transport::testing::PeerProcess;
using wire::Json;

struct Engines {
    Engine viewer, host;
};

class GuestPairing : public ::testing::TestWithParam<Engines> {
protected:
    static void SetUpTestSuite() { MainLoop::adoptCurrentThread(); }

    static std::unique_ptr<PeerProcess> start(Engine engine, bool testClock = false) {
        std::vector<std::string> command = {::vexa::testing::binaryDir() + "/tests/guest_pairing_peer",
                                            platform::webrtc::engineName(engine)};
        if (testClock) command.emplace_back("testclock");
        return std::make_unique<PeerProcess>(command);
    }
    // Both sides' deadlines on clocks the test moves.
    void startOnTestClocks() {
        viewer = start(GetParam().viewer, true);
        host = start(GetParam().host, true);
        testClocks = true;
    }

    void SetUp() override {
        viewer = start(GetParam().viewer);
        host = start(GetParam().host);
    }

    static std::string phase(PeerProcess& peer) { return peer.command({{"op", "state"}})["phase"].get<std::string>(); }
    // On test clocks each look also moves both by the time that really passed since the last look: the
    // connection's own retries wait on them. A fixed step per look would, on a slow machine's many looks,
    // carry the clocks past the exchange's deadline before the connection is up.
    bool reaches(PeerProcess& peer, const std::string& name, std::chrono::milliseconds limit = 20s) {
        auto last = std::chrono::steady_clock::now();
        return MainLoop::runUntil(
            [&] {
                if (testClocks) {
                    const auto now = std::chrono::steady_clock::now();
                    const double seconds = std::max(std::chrono::duration<double>(now - last).count(), 0.001);
                    last = now;
                    for (auto* p : {viewer.get(), host.get()}) p->command({{"op", "advance"}, {"seconds", seconds}});
                }
                return phase(peer) == name;
            },
            limit);
    }

    // The manual exchange: the offer to the host, its answer back, both users confirm the comparison code.
    void connect() {
        const auto offer = viewer->command({{"op", "offer"}});
        ASSERT_TRUE(offer["code"].get<std::string>().starts_with("VMO1.")) << offer.dump();
        const auto answer = host->command({{"op", "answer"}, {"code", offer["code"]}});
        ASSERT_EQ(answer["phase"], "hostApproval") << answer.dump();
        const auto accepted = viewer->command({{"op", "acceptAnswer"}, {"code", answer["code"]}});
        ASSERT_EQ(accepted["phase"], "viewerApproval") << accepted.dump();
        ASSERT_FALSE(accepted["comparison"].is_null());
        EXPECT_EQ(accepted["comparison"], answer["comparison"]) << "both users compare the same code";
        host->command({{"op", "approve"}});
        viewer->command({{"op", "approve"}});
        ASSERT_TRUE(reaches(*viewer, "connected"));
        ASSERT_TRUE(reaches(*host, "connected"));
    }

    std::unique_ptr<PeerProcess> viewer, host;
    bool testClocks = false;
};

INSTANTIATE_TEST_SUITE_P(Engines, GuestPairing,
                         ::testing::Values(Engines{Engine::native, Engine::native}, Engines{Engine::gst, Engine::gst},
                                           Engines{Engine::native, Engine::gst}, Engines{Engine::gst, Engine::native}),
                         [](const ::testing::TestParamInfo<Engines>& info) {
                             return std::string(platform::webrtc::engineName(info.param.viewer)) + "_views_" +
                                    platform::webrtc::engineName(info.param.host);
                         });

TEST_P(GuestPairing, TheManualCodesConnectBothSidesEachHearingTheOthersConfirmation) {
    connect();
    EXPECT_TRUE(viewer->waitForEvent("guestManualPeerConfirmed", 10s));
    EXPECT_TRUE(host->waitForEvent("guestManualPeerConfirmed", 10s));
    EXPECT_TRUE(viewer->command({{"op", "state"}})["error"].is_null());
    EXPECT_TRUE(host->command({{"op", "state"}})["error"].is_null());
}

// The host's invitation read by the viewer's camera needs no comparison; typed by the viewer's user it
// does, on both sides, with one code.
TEST_P(GuestPairing, AnInvitationReadByTheCameraOrTypedConnectsBothSides) {
    for (const bool typed : {false, true}) {
        SCOPED_TRACE(typed ? "typed" : "read by the camera");
        viewer = start(GetParam().viewer);
        host = start(GetParam().host);
        const auto code = host->command({{"op", "invite"}, {"typed", typed}})["qr"].get<std::string>();
        host->command({{"op", "notice"}});
        viewer->command({{"op", "join"}, {"qr", code}, {"typed", typed}});
        // The code channel: each side's messages handed to the other, in order, until both are connected;
        // a side that asks its user to compare codes is approved once.
        std::size_t fromViewer = 0, fromHost = 0;
        const auto carry = [&](PeerProcess& from, PeerProcess& to, std::size_t& carried) {
            std::size_t seen = 0;
            for (const auto& e : from.events) {
                if (e.value("event", std::string()) != "channel" || seen++ < carried) continue;
                to.command({{"op", "deliver"}, {"text", e["text"]}});
                ++carried;
            }
        };
        Json comparisons[2];
        const auto approveOnce = [&](PeerProcess& side, Json& comparison) {
            const auto now = side.command({{"op", "state"}});
            const auto p = now["phase"].get<std::string>();
            if (!comparison.is_null() || (p != "viewerApproval" && p != "hostApproval")) return;
            comparison = now["comparison"];
            side.command({{"op", "approve"}, {"wait", false}});
        };
        ASSERT_TRUE(MainLoop::runUntil(
            [&] {
                carry(*viewer, *host, fromViewer);
                carry(*host, *viewer, fromHost);
                approveOnce(*viewer, comparisons[0]);
                approveOnce(*host, comparisons[1]);
                return phase(*viewer) == "connected" && phase(*host) == "connected";
            },
            20s))
            << viewer->command({{"op", "state"}}).dump() << host->command({{"op", "state"}}).dump();
        EXPECT_EQ(fromViewer, 2u) << "the offer and the acknowledgement of the answer";
        EXPECT_EQ(fromHost, 1u) << "the answer";
        if (typed) {
            ASSERT_TRUE(comparisons[0].is_string()) << "the viewer compared";
            EXPECT_EQ(comparisons[0], comparisons[1]) << "both users compare the same code";
        } else {
            EXPECT_TRUE(comparisons[0].is_null() && comparisons[1].is_null()) << "no comparison";
        }
        EXPECT_EQ(viewer->count("guestManualPeerConfirmed") + host->count("guestManualPeerConfirmed"), 0u)
            << "an invitation needs no confirmation of the peer";
    }
}

TEST_P(GuestPairing, AGuestsShellRequestStartsNothingOnTheHostUntilItsUserConsents) {
    connect();
    ASSERT_TRUE(MainLoop::runUntil(
        [&] {
            return viewer->command({{"op", "state"}})["terminalReady"] == true &&
                   host->command({{"op", "state"}})["terminalReady"] == true;
        },
        20s))
        << viewer->command({{"op", "state"}}).dump() << host->command({{"op", "state"}}).dump();
    const auto children = host->command({{"op", "shells"}})["children"].get<int>();

    // Each request ends by asking for the tab list again: its answer shows the host has read the rest.
    const auto request = [&] {
        const auto answered = viewer->count("tabs");
        viewer->command({{"op", "requestShell"}});
        return MainLoop::runUntil([&] { return viewer->count("tabs") >= answered + 2; }, 20s);
    };
    ASSERT_TRUE(request());
    auto shells = host->command({{"op", "shells"}});
    EXPECT_EQ(shells["ensured"], 0) << shells.dump();
    EXPECT_EQ(shells["created"], 0) << shells.dump();
    EXPECT_EQ(shells["children"], children) << "no process started for the guest";

    // The same requests once the host's user allows shells reach its workspace.
    host->command({{"op", "consent"}});
    ASSERT_TRUE(request());
    ASSERT_TRUE(MainLoop::runUntil([&] { return host->command({{"op", "shells"}})["created"] == 1; }, 10s));
    EXPECT_GE(host->command({{"op", "shells"}})["ensured"].get<int>(), 1);
}

TEST_P(GuestPairing, EndingOneSideEndsTheOtherWithItsOwnMessage) {
    struct Case {
        const char* ender;
        bool failure;
    };
    for (const auto& c : {Case{"viewer", false}, Case{"host", false}, Case{"viewer", true}, Case{"host", true}}) {
        SCOPED_TRACE(std::string(c.ender) + (c.failure ? " fails" : " stops"));
        viewer = start(GetParam().viewer);
        host = start(GetParam().host);
        connect();
        auto& ender = std::string(c.ender) == "viewer" ? *viewer : *host;
        auto& other = &ender == viewer.get() ? *host : *viewer;
        if (c.failure) ender.command({{"op", "fail"}, {"message", "the camera fell off"}});
        else ender.command({{"op", "stop"}});
        ASSERT_TRUE(reaches(ender, "ended", 5s));
        ASSERT_TRUE(reaches(other, "ended", 20s)) << "the peer hears the end";
        // Read after the other side has gone too: what its leaving sends back changes nothing here.
        const auto ended = ender.command({{"op", "state"}});
        if (c.failure) EXPECT_EQ(ended["error"], "the camera fell off");
        else EXPECT_TRUE(ended["error"].is_null()) << ended.dump();
        // To the other side a peer that leaves, for whatever reason, is a disconnect: no message.
        const auto heard = other.command({{"op", "state"}});
        EXPECT_TRUE(heard["error"].is_null()) << heard.dump();
    }
}

TEST_P(GuestPairing, TheViewerSeesTheHostsFirstPicture) {
    connect();
    host->command({{"op", "share"}});
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewer->command({{"op", "state"}})["screen"] == true; }, 20s));
    viewer->command({{"op", "view"}});
    EXPECT_TRUE(viewer->waitForEvent("image", 20s));
}

TEST_P(GuestPairing, AViewerWithoutAPictureAsksForAKeyFrameAfterAThirdOfASecond) {
    startOnTestClocks();
    connect();
    host->command({{"op", "share"}, {"pictures", false}});
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewer->command({{"op", "state"}})["screen"] == true; }, 20s));
    // Nothing shown yet: the one picture that announced the screen is not kept.
    viewer->command({{"op", "advance"}, {"seconds", 0.34}});
    // Nothing is asked before the wait is over; a late ask would show here as one too many below.
    MainLoop::runUntil([] { return false; }, 500ms);
    EXPECT_EQ(host->count("keyFrameRequested"), 0u);
    viewer->command({{"op", "advance"}, {"seconds", 0.02}});
    ASSERT_TRUE(host->waitForEvent("keyFrameRequested", 10s));
    EXPECT_EQ(host->count("keyFrameRequested"), 1u);
}

TEST_P(GuestPairing, TheHostsDisplayAsleepClearsTheViewersPictureAndItsWakeAsksForAKeyFrame) {
    connect();
    host->command({{"op", "share"}});
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewer->command({{"op", "state"}})["screen"] == true; }, 20s));
    viewer->command({{"op", "view"}});
    ASSERT_TRUE(viewer->waitForEvent("image", 20s));

    host->command({{"op", "display"}, {"asleep", true}});
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewer->command({{"op", "state"}})["asleep"] == true; }, 10s));
    const auto asleep = viewer->command({{"op", "state"}});
    EXPECT_FALSE(asleep["image"]) << "no picture of a sleeping display";
    EXPECT_EQ(asleep["phase"], "connected");

    const auto asked = host->count("keyFrameRequested");
    host->command({{"op", "display"}, {"asleep", false}});
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewer->command({{"op", "state"}})["asleep"] == false; }, 10s));
    EXPECT_TRUE(MainLoop::runUntil([&] { return host->count("keyFrameRequested") > asked; }, 10s));

    // The sharing stopped: the screen is unavailable to the viewer, the connection stays.
    host->command({{"op", "stopSharing"}});
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewer->command({{"op", "state"}})["screen"] == false; }, 10s));
    EXPECT_EQ(phase(*viewer), "connected");
}

TEST_P(GuestPairing, AViewerWhoseScreenStaysHiddenTenSecondsPausesTheHostsVideo) {
    startOnTestClocks();
    connect();
    host->command({{"op", "share"}});
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewer->command({{"op", "state"}})["screen"] == true; }, 20s));
    viewer->command({{"op", "view"}});
    // Shown until its pictures come: the wait is for a screen the viewer has been watching.
    ASSERT_TRUE(viewer->waitForEvent("image", 20s));
    viewer->command({{"op", "view"}, {"visible", false}});
    const auto paused = [&] {
        return std::ranges::any_of(host->events, [](const Json& e) {
            return e.value("event", std::string()) == "viewerPaused" && e["paused"] == true;
        });
    };
    viewer->command({{"op", "advance"}, {"seconds", 9.9}});
    MainLoop::runUntil([] { return false; }, 500ms);
    EXPECT_FALSE(paused()) << "still within the ten seconds";
    // The pause is announced once an earlier announcement has settled, on the same clock.
    EXPECT_TRUE(MainLoop::runUntil(
        [&] {
            viewer->command({{"op", "advance"}, {"seconds", 0.1}});
            return paused();
        },
        10s));
}

// One side's model finishes while its connection is delivering: the viewer's on the first of a run of display
// notices, the host's on a guest's tab-list request just before the guest's new tab. What the
// connection delivers after that reaches a finished model and changes nothing: its state, what it announces,
// the host's shells.
TEST_P(GuestPairing, WhatTheConnectionDeliversAfterAModelFinishedChangesNothing) {
    struct Case {
        const char* side;
        const char* cue;
    };
    for (const auto& c : {Case{"viewer", "guestDisplayAsleep"}, Case{"host", "ensureShell"}}) {
        SCOPED_TRACE(std::string(c.side) + " finishes on " + c.cue);
        viewer = start(GetParam().viewer);
        host = start(GetParam().host);
        connect();
        auto& side = std::string(c.side) == "viewer" ? *viewer : *host;
        auto& other = &side == viewer.get() ? *host : *viewer;
        const auto children = host->command({{"op", "shells"}})["children"].get<int>();
        if (&side == viewer.get()) {
            host->command({{"op", "share"}});
            ASSERT_TRUE(MainLoop::runUntil([&] { return viewer->command({{"op", "state"}})["screen"] == true; }, 20s));
            viewer->command({{"op", "view"}});
            ASSERT_TRUE(viewer->waitForEvent("image", 20s));
            viewer->command({{"op", "finishOn"}, {"on", c.cue}, {"message", "the camera fell off"}});
            // One notice at a time: the host sends only the display's state at the time of sending.
            for (int i = 0; i < 10; ++i)
                for (const bool asleep : {true, false}) host->command({{"op", "display"}, {"asleep", asleep}});
        } else {
            ASSERT_TRUE(MainLoop::runUntil([&] { return viewer->command({{"op", "state"}})["terminalReady"] == true; }, 20s));
            host->command({{"op", "consent"}});
            host->command({{"op", "finishOn"}, {"on", c.cue}, {"message", "the camera fell off"}});
            // The host's end may cut the guest's requests short.
            try {
                viewer->command({{"op", "requestShell"}});
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "cancelled");
            }
        }
        ASSERT_TRUE(side.waitForEvent("finishedOnCue", 20s));
        const auto cue = std::size_t(std::ranges::find_if(side.events, [](const Json& e) {
                                         return e.value("event", std::string()) == "finishedOnCue";
                                     }) - side.events.begin());
        ASSERT_TRUE(reaches(other, "ended", 20s)) << "the peer hears the end";
        // Read once the other side has gone: whatever was on its way has come or never will.
        const auto ended = side.command({{"op", "state"}});
        EXPECT_EQ(ended["phase"], "ended");
        EXPECT_EQ(ended["error"], "the camera fell off") << ended.dump();
        EXPECT_FALSE(ended["asleep"]) << ended.dump();
        EXPECT_FALSE(ended["screen"]) << ended.dump();
        EXPECT_FALSE(ended["image"]) << ended.dump();
        for (std::size_t i = cue + 1; i < side.events.size(); ++i) {
            const auto& e = side.events[i];
            const auto name = e.value("event", std::string());
            EXPECT_TRUE(name != "image" && name != "tabs" && name != "guestManualPeerConfirmed") << e.dump();
            if (name == "phase") {
                EXPECT_EQ(e["phase"], "ended") << e.dump();
            }
        }
        const auto shells = host->command({{"op", "shells"}});
        EXPECT_EQ(shells["created"], 0) << shells.dump();
        EXPECT_LE(shells["ensured"].get<int>(), 1) << shells.dump();
        EXPECT_EQ(shells["children"], children) << "no process started after the end";
    }
}

TEST_P(GuestPairing, WhatComesForAnExchangeAfterItEndedChangesNothing) {
    const auto offer = viewer->command({{"op", "offer"}});
    const auto answer = host->command({{"op", "answer"}, {"code", offer["code"]}});
    ASSERT_EQ(answer["phase"], "hostApproval");
    // Each side's user gives up before the other's code arrives or before approving.
    viewer->command({{"op", "stop"}});
    host->command({{"op", "stop"}});
    for (auto* side : {viewer.get(), host.get()}) ASSERT_EQ(phase(*side), "ended");

    const auto late = viewer->command({{"op", "acceptAnswer"}, {"code", answer["code"]}});
    EXPECT_EQ(late["phase"], "ended");
    EXPECT_TRUE(late["error"].is_null()) << late.dump();
    EXPECT_TRUE(late["comparison"].is_null()) << "the ended exchange compares nothing";
    for (auto* side : {viewer.get(), host.get()}) {
        const auto approved = side->command({{"op", "approve"}});
        EXPECT_EQ(approved["phase"], "ended") << approved.dump();
        EXPECT_TRUE(approved["error"].is_null()) << approved.dump();
    }
    EXPECT_EQ(viewer->count("guestManualPeerConfirmed") + host->count("guestManualPeerConfirmed"), 0u);
}

TEST_P(GuestPairing, EachSideEndsItsExchangeAtItsDeadlineButNotTheConnectionThatFollows) {
    const auto expired = localized(identity::Failure::keyOf(identity::FailureCase::expired));
    // The side that waits, at its deadline: a second before it still waits, a second after it has ended.
    const auto expiresWaiting = [&](PeerProcess& side, const Json& waiting) {
        const double left = waiting["expiresIn"].get<double>();
        ASSERT_GT(left, 2);
        EXPECT_EQ(side.command({{"op", "advance"}, {"seconds", left - 1}})["phase"], waiting["phase"]);
        const auto after = side.command({{"op", "advance"}, {"seconds", 2}});
        EXPECT_EQ(after["phase"], "ended");
        EXPECT_EQ(after["error"], expired) << after.dump();
    };
    {
        SCOPED_TRACE("the viewer waiting for the answer");
        startOnTestClocks();
        expiresWaiting(*viewer, viewer->command({{"op", "offer"}}));
    }
    {
        SCOPED_TRACE("the host waiting for its user's approval");
        startOnTestClocks();
        const auto offer = viewer->command({{"op", "offer"}});
        expiresWaiting(*host, host->command({{"op", "answer"}, {"code", offer["code"]}}));
    }
    {
        SCOPED_TRACE("connected");
        startOnTestClocks();
        connect();
        for (auto* side : {viewer.get(), host.get()}) {
            const auto later = side->command({{"op", "advance"}, {"seconds", 3600}});
            EXPECT_EQ(later["phase"], "connected") << later.dump();
        }
    }
}

TEST_P(GuestPairing, TheGuestRouteSwitchedOffEndsTheConnectionOnBothSidesThePushRouteDoesNot) {
    struct Case {
        const char* side;
        const char* route;
        bool ends;
    };
    for (const auto& c : {Case{"host", "apns", false}, Case{"viewer", "apns", false}, Case{"host", "guest", true},
                          Case{"viewer", "guest", true}}) {
        SCOPED_TRACE(std::string(c.side) + " switches " + c.route + " off");
        viewer = start(GetParam().viewer);
        host = start(GetParam().host);
        connect();
        auto& side = std::string(c.side) == "viewer" ? *viewer : *host;
        auto& other = &side == viewer.get() ? *host : *viewer;
        const auto after = side.command({{"op", "route"}, {"route", c.route}, {"on", false}});
        if (!c.ends) {
            // A manual connection never needed the push route.
            EXPECT_EQ(after["phase"], "connected") << after.dump();
            continue;
        }
        EXPECT_EQ(after["phase"], "ended");
        EXPECT_TRUE(after["error"].is_null()) << "a switch is the user's own stop: " << after.dump();
        EXPECT_TRUE(reaches(other, "ended")) << "the peer hears the end";
    }
}

}  // namespace
}  // namespace vexa::guest
