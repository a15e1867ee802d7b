#include "browser/tunnel_session.h"

#include <gtest/gtest.h>

#include <variant>

#include "base/notification_center.h"
#include "browser/testing/outcome.h"
#include "browser/testing/tunnel_pair.h"
#include "browser/url_error.h"

namespace vexa::browser {
namespace {

using Frame = BrowserTunnelFrame;
using testing::start;

using testing::FakeConnection;
using testing::Pair;
using testing::peerFingerprint;

class BrowserTunnel : public ::testing::Test {
protected:
    void SetUp() override { MainLoop::adoptCurrentThread(); }
    void TearDown() override { MainLoop::drain(); }
};

TEST_F(BrowserTunnel, ChannelsStartOnceAndAResetMakesTheNextReadyANewChannel) {
    Pair pair;
    pair.ready();
    ASSERT_TRUE(pair.viewer->channelID() && pair.host->channelID());
    EXPECT_TRUE(pair.viewer->isViewer());
    EXPECT_FALSE(pair.host->isViewer());
    EXPECT_EQ(pair.viewer->viewerRegistration(), pair.viewerSide->registration);
    const auto first = *pair.viewer->channelID();
    pair.viewer->start();
    EXPECT_EQ(pair.viewer->channelID(), first);
    pair.viewer->reset();
    EXPECT_FALSE(pair.viewer->channelID());
    pair.viewer->start();
    ASSERT_TRUE(pair.viewer->channelID());
    EXPECT_NE(*pair.viewer->channelID(), first);
}

TEST_F(BrowserTunnel, NeitherRoleLeavesTheChannelInactive) {
    struct Case {
        const char* name;
        std::function<void(FakeConnection&)> change;
    };
    const std::vector<Case> cases = {
        {"no peer authenticated", [](FakeConnection& c) { c.peer.reset(); }},
        {"connected out without a registration",
         [](FakeConnection& c) {
             c.peer.reset();
             c.connectingOut = true;
         }},
        {"guest terminal out",
         [](FakeConnection& c) {
             c.peer.reset();
             c.connectingOut = true;
             c.registration = Uuid::random();
             c.guest = true;
         }},
        {"model gone", [](FakeConnection& c) { c.alive = false; }},
    };
    for (const auto& c : cases) {
        Pair pair;
        c.change(*pair.hostSide);
        pair.host->start();
        MainLoop::drain();
        EXPECT_FALSE(pair.host->channelID()) << c.name;
        EXPECT_TRUE(pair.hostSide->sent.empty()) << c.name;
    }
}

TEST_F(BrowserTunnel, HostAnnouncesAGrantOnlyWhenTheStandingChanged) {
    Pair pair;
    const Bytes rootA = bytesOf("A"), rootB = bytesOf("B");
    pair.hostSide->roots = {rootA};
    pair.ready();
    auto permissions = pair.hostSide->framesOf<Frame::Permission>();
    ASSERT_EQ(permissions.size(), 1u);
    ASSERT_TRUE(permissions[0].grant);
    const auto grant = *permissions[0].grant;
    EXPECT_EQ(permissions[0].secureLoopback, true);
    EXPECT_EQ(permissions[0].authorities, std::vector<Bytes>{rootA});

    pair.host->announcePermission();
    MainLoop::drain();
    EXPECT_EQ(pair.hostSide->framesOf<Frame::Permission>().size(), 1u) << "same roots, same grant: nothing sent";

    auto out = pair.open();
    ASSERT_TRUE(out->value) << "a stream under the grant";
    pair.hostSide->roots = {rootA, rootB};
    pair.host->announcePermission();
    MainLoop::drain();
    permissions = pair.hostSide->framesOf<Frame::Permission>();
    ASSERT_EQ(permissions.size(), 2u);
    EXPECT_EQ(permissions[1].grant, grant) << "changed roots keep the grant";
    EXPECT_EQ(pair.host->streamCount(), 1u) << "and the open streams";
    EXPECT_EQ(pair.viewer->streamCount(), 1u);

    pair.hostSide->level = false;
    pair.host->announcePermission();
    MainLoop::drain();
    permissions = pair.hostSide->framesOf<Frame::Permission>();
    ASSERT_EQ(permissions.size(), 3u);
    EXPECT_FALSE(permissions[2].grant);
    EXPECT_FALSE(permissions[2].authorities) << "no authorities without a grant";
    EXPECT_EQ(permissions[2].secureLoopback, true);
    EXPECT_EQ(pair.host->streamCount(), 0u);
    EXPECT_EQ(pair.viewer->streamCount(), 0u) << "the viewer closes its streams for the withdrawn grant";
    EXPECT_TRUE(pair.hostSide->framesOf<Frame::Reset>().empty());
    EXPECT_TRUE(pair.viewerSide->framesOf<Frame::Reset>().empty());
    EXPECT_FALSE(pair.viewer->allowed.get());

    pair.hostSide->level = true;
    pair.hostSide->roots = {};
    pair.host->announcePermission();
    MainLoop::drain();
    permissions = pair.hostSide->framesOf<Frame::Permission>();
    ASSERT_EQ(permissions.size(), 4u);
    ASSERT_TRUE(permissions[3].grant);
    EXPECT_NE(*permissions[3].grant, grant) << "a renewed permission mints a new grant";
    EXPECT_FALSE(permissions[3].authorities) << "an empty list is absent, never empty";
    EXPECT_TRUE(pair.viewer->allowed.get());
}

TEST_F(BrowserTunnel, OnlyTheLatestOfTwoQuickAnnouncementsIsSent) {
    Pair pair;
    pair.ready();
    pair.hostSide->sent.clear();
    pair.hostSide->level = false;
    pair.host->announcePermission();
    pair.hostSide->level = true;
    pair.host->announcePermission();
    MainLoop::drain();
    const auto permissions = pair.hostSide->framesOf<Frame::Permission>();
    ASSERT_EQ(permissions.size(), 1u);
    EXPECT_EQ(permissions[0].grant, pair.host->grant());
}

TEST_F(BrowserTunnel, PermissionNotificationsConcernTheirPeerOrEveryone) {
    Pair pair;
    pair.ready();
    pair.hostSide->sent.clear();
    pair.hostSide->level = false;
    auto& changes = pair.hostSide->settings->notifications();
    changes.post(browserPermissionChanged, nullptr, std::string("ANOTHER-DEVICE"));
    MainLoop::drain();
    EXPECT_TRUE(pair.hostSide->sent.empty()) << "another device's change is ignored";
    const auto anotherApplication = UserDefaults::inMemory();
    anotherApplication->notifications().post(browserPermissionChanged, nullptr, peerFingerprint);
    MainLoop::drain();
    EXPECT_TRUE(pair.hostSide->sent.empty()) << "another application's change is ignored";
    changes.post(browserPermissionChanged, nullptr, peerFingerprint);
    MainLoop::drain();
    EXPECT_EQ(pair.hostSide->framesOf<Frame::Permission>().size(), 1u);
    pair.hostSide->level = true;
    changes.post(browserPermissionChanged);
    MainLoop::drain();
    EXPECT_EQ(pair.hostSide->framesOf<Frame::Permission>().size(), 2u) << "no object: every tunnel announces";
    pair.host->reset();
    changes.post(browserPermissionChanged);
    MainLoop::drain();
    EXPECT_EQ(pair.hostSide->framesOf<Frame::Permission>().size(), 2u) << "a reset ends the observation";
}

TEST_F(BrowserTunnel, AFailedAnnouncementResetsTheTunnel) {
    Pair pair;
    pair.hostSide->failSends = true;
    pair.ready();
    EXPECT_FALSE(pair.host->channelID());
    EXPECT_FALSE(pair.host->grant());
}

TEST_F(BrowserTunnel, ViewerFollowsThePermissionFrames) {
    Pair pair;
    pair.answerOpens = false;
    pair.ready();
    pair.viewer->handle(Frame{Frame::Permission{}});
    const auto grant = Uuid::random();
    struct Case {
        const char* name;
        Frame::Permission frame;
        bool allowed;
        bool secure;
        bool keepsStreams;
    };
    const std::vector<Case> cases = {
        {"a grant with secure loopback", {grant, true, std::nullopt}, true, true, false},
        {"the same grant keeps the streams", {grant, std::nullopt, std::nullopt}, true, false, true},
        {"another grant closes them", {Uuid::random(), true, std::nullopt}, true, true, false},
        {"no grant whatever else it says", {std::nullopt, true, std::vector<Bytes>{bytesOf("x")}}, false, false, false},
    };
    for (const auto& c : cases) {
        if (pair.viewer->grant()) {
            auto [out, handle] = start(BrowserTunnelSession::open(pair.viewer, "localhost", 3000, false));
            pair.handles.push_back(handle);
            MainLoop::drain();
        }
        const auto before = pair.viewer->streamCount();
        pair.viewer->handle(Frame{c.frame});
        EXPECT_EQ(pair.viewer->allowed.get(), c.allowed) << c.name;
        EXPECT_EQ(pair.viewer->supportsSecureLoopback(), c.secure) << c.name;
        EXPECT_EQ(pair.viewer->grant(), c.frame.grant) << c.name;
        EXPECT_TRUE(pair.viewer->offeredAuthorities.get().empty()) << c.name;
        EXPECT_EQ(pair.viewer->streamCount(), c.keepsStreams ? before : 0u) << c.name;
    }
}

TEST_F(BrowserTunnel, FramesForTheWrongSideOrNoChannelAreDropped) {
    Pair pair;
    const Frame permission{Frame::Permission{Uuid::random(), true, std::nullopt}};
    pair.viewer->handle(permission);
    EXPECT_FALSE(pair.viewer->allowed.get()) << "no channel yet";
    pair.ready();
    pair.host->handle(permission);
    EXPECT_NE(pair.host->grant(), std::get<Frame::Permission>(permission.value).grant) << "a permission on the host";
    const Frame open{Frame::Open{Uuid::random(), *pair.host->grant(), "localhost", 3000}};
    pair.viewer->handle(open);
    MainLoop::drain();
    EXPECT_EQ(pair.viewer->streamCount(), 0u) << "an open on the viewer";
    EXPECT_TRUE(pair.dialled.empty());
}

TEST_F(BrowserTunnel, ViewerOpensAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        std::function<void(Pair&)> arrange;
        std::string host;
        std::uint16_t port;
        bool secure;
        URLErrorCode code;
    };
    const std::vector<Case> cases = {
        {"not the viewer", [](Pair& p) { p.viewerSide->connectingOut = false; }, "localhost", 3000, false,
         URLErrorCode::cannotConnectToHost},
        {"no grant", [](Pair& p) { p.viewer->handle(Frame{Frame::Permission{}}); }, "localhost", 3000, false,
         URLErrorCode::cannotConnectToHost},
        {"model gone", [](Pair& p) { p.viewerSide->alive = false; }, "localhost", 3000, false,
         URLErrorCode::cannotConnectToHost},
        {"port 0", [](Pair&) {}, "localhost", 0, false, URLErrorCode::badURL},
        {"secure without support",
         [](Pair& p) {
             p.viewer->handle(Frame{Frame::Permission{p.viewer->grant(), false, {}}});
         },
         "localhost", 3000, true, URLErrorCode::unsupportedURL},
    };
    for (const auto& c : cases) {
        Pair pair;
        pair.ready();
        c.arrange(pair);
        pair.viewerSide->sent.clear();
        auto out = pair.open(c.host, c.port, c.secure);
        ASSERT_TRUE(out->done) << c.name;
        EXPECT_EQ(out->code(), c.code) << c.name;
        EXPECT_TRUE(pair.viewerSide->sent.empty()) << c.name;
    }
}

TEST_F(BrowserTunnel, TheTwentyFifthStreamIsRefusedOnTheViewer) {
    Pair pair;
    pair.ready();
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(pair.open()->value) << i;
    pair.viewerSide->sent.clear();
    auto out = pair.open();
    EXPECT_EQ(out->code(), URLErrorCode::cannotConnectToHost);
    EXPECT_TRUE(pair.viewerSide->sent.empty());
}

TEST_F(BrowserTunnel, AnUnansweredOpenFailsAfterTwentySecondsWithAReset) {
    Pair pair;
    pair.ready();
    pair.answerOpens = false;
    auto [out, handle] = start(BrowserTunnelSession::open(pair.viewer, "localhost", 3000, false));
    MainLoop::drain();
    pair.clock->advance(std::chrono::seconds(19));
    MainLoop::drain();
    EXPECT_FALSE(out->done);
    pair.clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; }));
    EXPECT_EQ(out->code(), URLErrorCode::networkConnectionLost);
    EXPECT_EQ(pair.viewerSide->framesOf<Frame::Reset>().size(), 1u);
    EXPECT_EQ(pair.viewer->streamCount(), 0u);

    pair.answerOpens = true;
    auto answered = pair.open();
    ASSERT_TRUE(answered->value);
    EXPECT_EQ(pair.clock->pendingTimers(), 0u) << "an answered open cancels its time-out";
}

TEST_F(BrowserTunnel, HostAdmitsOnlyOpensUnderItsGrantForAnAllowedPeer) {
    struct Case {
        const char* name;
        std::function<void(Pair&, Frame::Open&)> arrange;
        bool dialled;
        bool resetSent;
    };
    const std::vector<Case> cases = {
        {"under the grant", [](Pair&, Frame::Open&) {}, true, false},
        {"another grant", [](Pair&, Frame::Open& o) { o.grant = Uuid::random(); }, false, false},
        {"level off since", [](Pair& p, Frame::Open&) { p.hostSide->level = false; }, false, false},
        {"peer no longer authenticated", [](Pair& p, Frame::Open&) { p.hostSide->peer.reset(); }, false, false},
        {"blocked port", [](Pair&, Frame::Open& o) { o.port = 6000; }, false, true},
        {"a name the frames refuse", [](Pair&, Frame::Open& o) { o.host = "bad host"; }, false, true},
        {"any other valid name", [](Pair&, Frame::Open& o) { o.host = "example.test"; }, true, false},
    };
    for (const auto& c : cases) {
        Pair pair;
        pair.ready();
        Frame::Open open{Uuid::random(), *pair.host->grant(), "localhost", 3000};
        c.arrange(pair, open);
        pair.hostSide->sent.clear();
        pair.host->handle(Frame{open});
        MainLoop::drain();
        EXPECT_EQ(!pair.dialled.empty(), c.dialled) << c.name;
        EXPECT_EQ(pair.hostSide->framesOf<Frame::Reset>().size(), c.resetSent ? 1u : 0u) << c.name;
        EXPECT_EQ(pair.hostSide->framesOf<Frame::Opened>().size(), c.dialled ? 1u : 0u) << c.name;
    }
}

TEST_F(BrowserTunnel, SecureOpensReachOnlyTheThreeLoopbackNamesAsWritten) {
    struct Case {
        std::string host;
        bool dialled;
    };
    const std::vector<Case> cases = {
        {"localhost", true}, {"127.0.0.1", true}, {"::1", true}, {"LOCALHOST", false}, {"example.test", false},
    };
    for (const auto& c : cases) {
        Pair pair;
        pair.ready();
        pair.hostSide->sent.clear();
        pair.host->handle(Frame{Frame::OpenSecureLoopback{Uuid::random(), *pair.host->grant(), c.host, 8443}});
        MainLoop::drain();
        EXPECT_EQ(!pair.dialled.empty(), c.dialled) << c.host;
        EXPECT_EQ(pair.hostSide->framesOf<Frame::Reset>().size(), c.dialled ? 0u : 1u) << c.host;
    }
}

TEST_F(BrowserTunnel, StreamFramesWorkOnBothSidesAndOpenedOnlyOnTheViewer) {
    Pair pair;
    pair.ready();
    auto [viewerEnd, hostEnd] = pair.openBothEnds();
    ASSERT_TRUE(viewerEnd && hostEnd);
    pair.host->handle(Frame{Frame::Opened{viewerEnd->id()}});
    pair.host->handle(Frame{Frame::Data{viewerEnd->id(), bytesOf("up")}});
    EXPECT_EQ(hostEnd->bufferedChunks(), 1u);
    pair.viewer->handle(Frame{Frame::Finish{viewerEnd->id()}});
    EXPECT_TRUE(viewerEnd->remoteFinished());
    pair.host->handle(Frame{Frame::Reset{Uuid::random()}});
    EXPECT_FALSE(hostEnd->closed()) << "an unknown id is dropped";
    pair.host->handle(Frame{Frame::Reset{viewerEnd->id()}});
    EXPECT_TRUE(hostEnd->closed());
    EXPECT_TRUE(pair.hostSide->framesOf<Frame::Reset>().empty()) << "a received reset sends none back";
}

TEST_F(BrowserTunnel, StreamFramesButOpenedLeaveTheRegistrationUnread) {
    Pair pair;
    pair.ready();
    auto [viewerEnd, hostEnd] = pair.openBothEnds();
    ASSERT_TRUE(viewerEnd && hostEnd);
    const int viewerReads = pair.viewerSide->registrationReads, hostReads = pair.hostSide->registrationReads;
    for (int i = 0; i < 3; ++i) {
        pair.viewer->handle(Frame{Frame::Data{viewerEnd->id(), bytesOf("down")}});
        pair.host->handle(Frame{Frame::Data{viewerEnd->id(), bytesOf("up")}});
    }
    pair.viewer->handle(Frame{Frame::Finish{viewerEnd->id()}});
    EXPECT_EQ(viewerEnd->bufferedChunks(), 3u);
    EXPECT_EQ(hostEnd->bufferedChunks(), 3u);
    EXPECT_TRUE(viewerEnd->remoteFinished());
    EXPECT_EQ(pair.viewerSide->registrationReads, viewerReads);
    EXPECT_EQ(pair.hostSide->registrationReads, hostReads);
}

TEST_F(BrowserTunnel, AResetClosesEveryStreamAndLaterSendsFail) {
    Pair pair;
    pair.ready();
    auto out = pair.open();
    ASSERT_TRUE(out->value);
    auto stream = *out->value;
    pair.viewer->reset();
    EXPECT_TRUE(stream->closed());
    EXPECT_FALSE(pair.viewer->allowed.get());
    EXPECT_FALSE(pair.viewer->grant());
    EXPECT_TRUE(pair.viewerSide->framesOf<Frame::Reset>().empty());
}

TEST_F(BrowserTunnel, CancellingTheOpenClosesTheStreamWithAReset) {
    Pair pair;
    pair.ready();
    pair.answerOpens = false;
    auto [out, handle] = start(BrowserTunnelSession::open(pair.viewer, "localhost", 3000, false));
    MainLoop::drain();
    handle.cancel();
    ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; }));
    EXPECT_TRUE(out->error);
    MainLoop::drain();
    EXPECT_EQ(pair.viewerSide->framesOf<Frame::Reset>().size(), 1u);
    EXPECT_EQ(pair.viewer->streamCount(), 0u);
}

}  // namespace
}  // namespace vexa::browser
