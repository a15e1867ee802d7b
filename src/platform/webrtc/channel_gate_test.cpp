/*
 * Checks the gate through its public calls: which conditions open it, what happens to frames that
 * come early, and how the bounds and a close act on them. Each test builds its own gates, so none
 * depends on another's state. The bounds are read from ChannelGate's constants, so the tests
 * follow a change to them.
 */
#include "platform/webrtc/channel_gate.h"

#include <gtest/gtest.h>

namespace vexa::platform::webrtc {
namespace {

using Frames = std::vector<std::string>;
using Kept = ChannelGate::Kept;

TEST(ChannelGate, OpensOnlyWhenBothSidesEnabledAnOpenChannel) {
    struct Case {
        bool local, peer, open, ready;
    };
    // One case has everything in place, and each of the others lacks exactly one condition, which
    // shows that none can be left out.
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
    // The channel is open, but the peer's enable is missing, so the frames below have to wait.
    EXPECT_FALSE(gate.open(true));
    EXPECT_EQ(gate.keep("one"), Kept::yes);
    EXPECT_EQ(gate.keep("two"), Kept::yes);
    gate.enabledByPeer();
    ASSERT_TRUE(gate.open(true));
    EXPECT_EQ(gate.takePending(), (Frames{"one", "two"}));
    // Taking empties the gate, so no frame is delivered twice.
    EXPECT_EQ(gate.takePending(), Frames{});
}

TEST(ChannelGate, KeepsAtMostItsBoundsAndNothingAfterAClose) {
    ChannelGate byCount;
    for (std::size_t i = 0; i < ChannelGate::maximumPendingFrames; ++i) ASSERT_EQ(byCount.keep("f"), Kept::yes);
    EXPECT_EQ(byCount.keep("f"), Kept::droppedFirst);
    EXPECT_EQ(byCount.keep("f"), Kept::dropped) << "one log line per run of drops";
    EXPECT_EQ(byCount.takePending().size(), ChannelGate::maximumPendingFrames);
    EXPECT_EQ(byCount.keep("f"), Kept::yes) << "taking the frames frees the room";

    ChannelGate byBytes;
    // Two halves fill the byte bound exactly and are both kept. One more byte is over it, though
    // only two of the 1024 frames are used.
    const std::string half(ChannelGate::maximumPendingBytes / 2, 'x');
    EXPECT_EQ(byBytes.keep(half), Kept::yes);
    EXPECT_EQ(byBytes.keep(half), Kept::yes);
    EXPECT_EQ(byBytes.keep("x"), Kept::droppedFirst);

    // The gate opens with both halves still inside, so the empty result after the close shows that
    // the close dropped them.
    byBytes.enableLocally();
    byBytes.enabledByPeer();
    ASSERT_TRUE(byBytes.open(true));
    EXPECT_TRUE(byBytes.close());
    EXPECT_FALSE(byBytes.ready());
    EXPECT_EQ(byBytes.takePending(), Frames{});
    EXPECT_FALSE(byBytes.close()) << "was not ready";
    EXPECT_EQ(byBytes.keep(half), Kept::yes);
    EXPECT_EQ(byBytes.keep(half), Kept::yes);
    EXPECT_EQ(byBytes.keep("x"), Kept::droppedFirst) << "a close starts a new run";
}

}  // namespace
}  // namespace vexa::platform::webrtc
