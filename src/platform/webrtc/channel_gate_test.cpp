#include "platform/webrtc/channel_gate.h"

#include <gtest/gtest.h>

namespace vexa::webrtc {
namespace {

using Frames = std::vector<std::string>;

TEST(ChannelGate, OpensOnlyWhenBothSidesEnabledAnOpenChannel) {
    struct Case {
        bool local, peer, open, ready;
    };
    for (const auto& c : {Case{true, true, true, true}, Case{false, true, true, false}, Case{true, false, true, false},
                          Case{true, true, false, false}}) {
        ChannelGate gate;
        if (c.local) gate.enableLocally();
        if (c.peer) gate.enabledByPeer();
        EXPECT_EQ(gate.open(c.open), c.ready) << c.local << c.peer << c.open;
        EXPECT_EQ(gate.ready(), c.ready);
    }
    ChannelGate gate;
    gate.enableLocally();
    gate.enabledByPeer();
    EXPECT_TRUE(gate.open(true));
    EXPECT_FALSE(gate.open(true)) << "ready once";
}

// The peer is ready as soon as our enable reached it, and its first frames can overtake its own enable.
TEST(ChannelGate, KeepsFramesThatArriveBeforeThePeersEnable) {
    ChannelGate gate;
    gate.enableLocally();
    EXPECT_FALSE(gate.open(true));
    EXPECT_TRUE(gate.keep("one"));
    EXPECT_TRUE(gate.keep("two"));
    gate.enabledByPeer();
    ASSERT_TRUE(gate.open(true));
    EXPECT_EQ(gate.takePending(), (Frames{"one", "two"}));
    EXPECT_EQ(gate.takePending(), Frames{});
}

TEST(ChannelGate, KeepsAtMostItsBoundsAndNothingAfterAClose) {
    ChannelGate byCount;
    for (std::size_t i = 0; i < ChannelGate::maximumPendingFrames; ++i) ASSERT_TRUE(byCount.keep("f"));
    EXPECT_FALSE(byCount.keep("f"));
    EXPECT_EQ(byCount.takePending().size(), ChannelGate::maximumPendingFrames);
    EXPECT_TRUE(byCount.keep("f")) << "taking the frames frees the room";

    ChannelGate byBytes;
    const std::string half(ChannelGate::maximumPendingBytes / 2, 'x');
    EXPECT_TRUE(byBytes.keep(half));
    EXPECT_TRUE(byBytes.keep(half));
    EXPECT_FALSE(byBytes.keep("x"));

    byBytes.enableLocally();
    byBytes.enabledByPeer();
    ASSERT_TRUE(byBytes.open(true));
    EXPECT_TRUE(byBytes.close());
    EXPECT_FALSE(byBytes.ready());
    EXPECT_EQ(byBytes.takePending(), Frames{});
    EXPECT_FALSE(byBytes.close()) << "was not ready";
}

}  // namespace
}  // namespace vexa::webrtc
