/*
 * Drives the scheduler and the system-audio player with a scripted node, a scripted engine and a
 * hand-advanced clock, so the outcome does not hang on real sound or real time. The scheduler
 * tests build a Rig, file numbered packets through it, let the queue and the main loop settle, and
 * then check what reached the node. The player test swaps in an engine that can be told to fail.
 */
#include "audio/screen_audio_scheduler.h"

#include <gtest/gtest.h>

#include "audio/testing/scripted_audio.h"
#include "base/main_loop.h"

namespace vexa::audio {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedEngine;
using testing::ScriptedPlayerNode;

// 640 bytes make one microphone packet of 320 frames, two bytes a frame, so two scheduled packets
// count as 640 frames below.
std::vector<std::uint8_t> micPacket() { return std::vector<std::uint8_t>(640, 0x10); }

struct Rig {
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<ScriptedPlayerNode> node = std::make_shared<ScriptedPlayerNode>();
    std::shared_ptr<ScreenAudioScheduler> scheduler = ScreenAudioScheduler::create(node, true, clock);

    void receive(std::uint32_t first, std::uint32_t last) {
        for (auto s = first; s <= last; ++s) scheduler->receive(s, micPacket());
        settle();
    }
    void settle() {
        // `receive` returns before its packet is filed; an empty synchronous job on the serial
        // queue returns after the jobs posted before it.
        scheduler->queue().sync([] {});
        MainLoop::drain();  // a wake-up is timed on the main loop
    }
    std::pair<std::int64_t, int> counters() {
        std::pair<std::int64_t, int> c;
        // Both counters are read in one job on the queue, so they belong to the same moment.
        scheduler->queue().sync([&] { c = {scheduler->scheduledFrames(), scheduler->scheduledBuffers()}; });
        return c;
    }
};

TEST(ScreenAudioScheduler, KeepsAboutOneAndAHalfPacketsScheduledAndStartsTheNode) {
    Rig rig;
    rig.receive(1, 12);
    EXPECT_EQ(rig.counters(), std::make_pair(std::int64_t(640), 2));
    EXPECT_EQ(rig.node->plays(), 1);
    // This leaves 320 frames, under the limit of 1.2 packets (384 frames), so a third buffer
    // brings the count back to 640.
    rig.node->render(320);  // the first buffer played: one more is scheduled
    rig.settle();
    EXPECT_EQ(rig.counters(), std::make_pair(std::int64_t(640), 2));
    EXPECT_EQ(rig.node->scheduled().size(), 3u);
    EXPECT_EQ(rig.node->plays(), 1) << "never started twice";
}

TEST(ScreenAudioScheduler, FilesPacketsWhileTheEngineIsDownAndSchedulesOnceItRuns) {
    Rig rig;
    rig.node->setEngineRunning(false);
    rig.receive(1, 11);
    EXPECT_TRUE(rig.node->scheduled().empty());
    rig.node->setEngineRunning(true);
    rig.receive(12, 12);
    EXPECT_EQ(rig.node->scheduled().size(), 2u);
}

TEST(ScreenAudioScheduler, WakesAtThePlayoutDeadlineOnly) {
    Rig rig;
    rig.receive(1, 5);
    EXPECT_TRUE(rig.node->scheduled().empty());
    EXPECT_EQ(rig.node->plays(), 0);
    EXPECT_EQ(rig.clock->pendingTimers(), 0u) << "no deadline, no wake-up";

    rig.receive(6, 10);  // the eleventh is missing: the playout waits for its start instant
    EXPECT_TRUE(rig.node->scheduled().empty());
    EXPECT_EQ(rig.clock->pendingTimers(), 1u);
    rig.clock->advance(199ms);
    rig.settle();
    EXPECT_TRUE(rig.node->scheduled().empty());
    rig.clock->advance(1ms);
    // The wake-up arrives through the main loop and its pump runs on the queue, hence the drain
    // before the wait on the queue.
    MainLoop::drain();
    rig.settle();
    EXPECT_EQ(rig.node->scheduled().size(), 2u);
    EXPECT_EQ(rig.node->plays(), 1);
}

TEST(ScreenAudioScheduler, NothingCountsAfterStop) {
    Rig rig;
    rig.receive(1, 12);
    rig.scheduler->queue().sync([&] { rig.scheduler->stop(); });
    EXPECT_FALSE(rig.node->isPlaying());
    rig.receive(13, 20);
    // More frames are played than were scheduled, yet the counters keep the values they had at the
    // stop.
    rig.node->render(960);
    rig.settle();
    EXPECT_EQ(rig.counters(), std::make_pair(std::int64_t(640), 2));
    EXPECT_EQ(rig.node->scheduled().size(), 2u);
}

TEST(ScreenSystemAudioPlayer, AFailedStartKeepsNothingAndTheNextStartTriesAgain) {
    // Read by reference when an engine is made, so clearing it lets the next start's new engine
    // succeed.
    bool fail = true;
    std::shared_ptr<ScriptedPlayerNode> node;
    ScreenSystemAudioPlayer player([&] {
        auto engine = std::make_unique<ScriptedEngine>(fail);
        node = engine->scripted();
        return engine;
    });
    EXPECT_THROW(player.start(), platform::audio::AudioError);
    EXPECT_FALSE(player.scheduler());
    EXPECT_FALSE(player.engineRunning());
    fail = false;
    player.start();
    ASSERT_TRUE(player.scheduler());
    EXPECT_TRUE(player.engineRunning());
    player.stop();
    EXPECT_FALSE(player.scheduler());
    EXPECT_FALSE(player.engineRunning());
}

}  // namespace
}  // namespace vexa::audio
