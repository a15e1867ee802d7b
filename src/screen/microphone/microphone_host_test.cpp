/*
 * Drives a ScreenMicrophoneHost through its states with a scripted output and a clock advanced by
 * hand, so that 90 s limits pass without waiting. The fixture keeps one slot, and both callbacks
 * of its supervisor write to one list, events, which lets a test check the order of readiness and
 * failure as well as the words. A packet starts the output, the test then ends that start through
 * succeed, fail or pending, and settle runs the main loop so that the result reaches the
 * supervisor before the checks. Table tests call TearDown and SetUp for each case to get a fresh
 * supervisor.
 */
#include "screen/microphone/microphone_host.h"

#include <gtest/gtest.h>

#include "base/main_loop.h"
#include "screen/microphone/testing/scripted_microphone_output.h"

namespace vexa::screen {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedMicrophoneOutput;

// 640 bytes is a full packet here; the tests send 639 to get one that is ignored.
const std::vector<std::uint8_t> packet(640, 7);

class HostTest : public ::testing::Test {
public:
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        host = ScreenMicrophoneHost::create(slot, [this] { events.push_back("ready"); },
                                            [this](const std::string& r) { events.push_back(r); }, output, clock);
        ASSERT_TRUE(host);
    }
    // Stopping frees the slot, which table tests keep from case to case; without it the next
    // create would give none. It may be the second stop, as some tests stop the supervisor
    // themselves.
    void TearDown() override {
        if (host) host->stop();
    }
    void settle() { MainLoop::drain(); }

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<ScreenMicrophoneHostSlot> slot = std::make_shared<ScreenMicrophoneHostSlot>();
    std::shared_ptr<ScriptedMicrophoneOutput> output = std::make_shared<ScriptedMicrophoneOutput>();
    std::shared_ptr<ScreenMicrophoneHost> host;
    std::vector<std::string> events;
};

// One at a time in a slot; another slot (another application's services) keeps its own.
TEST_F(HostTest, OnlyOneSupervisorAtATime) {
    EXPECT_EQ(slot->current(), host);
    auto another = [&](std::shared_ptr<ScreenMicrophoneHostSlot> in) {
        return ScreenMicrophoneHost::create(std::move(in), nullptr, nullptr, std::make_shared<ScriptedMicrophoneOutput>(),
                                            clock);
    };
    EXPECT_FALSE(another(slot));
    auto elsewhere = std::make_shared<ScreenMicrophoneHostSlot>();
    auto other = another(elsewhere);
    ASSERT_TRUE(other);
    other->stop();
    EXPECT_FALSE(elsewhere->current());
    EXPECT_EQ(slot->current(), host) << "stopping another slot's supervisor leaves this one current";
    host->stop();
    // The fixture still holds the supervisor, so the slot's weak pointer would lock; it is stop
    // that empties the slot, not destruction.
    EXPECT_FALSE(slot->current());
    auto second = another(slot);
    EXPECT_TRUE(second);
    second->stop();
    EXPECT_EQ(output->stops, 0);  // never started: the output is not touched
}

TEST_F(HostTest, ThePrerollKeepsTheNewestElevenAndReplaysTheFreshOnes) {
    // Twelve packets against a limit of 11 push out number 1 and leave 2 to 12. Numbers 2 to 6 are
    // then 250 ms old, over the 200 ms limit, so 7 to 12 are replayed.
    for (std::uint32_t s = 1; s <= 12; ++s) {
        host->receive(s, packet);
        if (s == 6) clock->advance(250ms);  // 1..6 will be too old when the output is ready
    }
    // Queued, it would still leave the size at 11; the absence of 13 from the replayed numbers
    // shows that it was dropped.
    host->receive(13, std::vector<std::uint8_t>(639));  // ignored
    EXPECT_EQ(output->starts, 1);
    EXPECT_EQ(host->prerollSize(), 11u);
    output->succeed();
    settle();
    EXPECT_EQ(output->received, (std::vector<std::uint32_t>{7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(events, std::vector<std::string>{"ready"});
    // Once ready, a packet reaches the output within the call, so no settle is needed.
    host->receive(14, packet);
    EXPECT_EQ(output->received.back(), 14u);
}

// The "|" is pushed shortly before a limit runs out, so an early time-out would land ahead of it
// and fail the comparison. In the second case the packet at 80 s replaces the 90 s deadline: the
// marker falls at 84.9 s and the time-out at 85 s.
TEST_F(HostTest, DeadlinesBecomeTimeouts) {
    struct Case {
        const char* name;
        std::function<void(HostTest&)> run;
        std::vector<std::string> expected;
    };
    // Each phase's own limit, and the ones that must not fire.
    const std::vector<Case> cases = {
        {"no first packet in 90 s", [](HostTest& t) { t.clock->advance(89s); t.events.push_back("|"); t.clock->advance(1s); }, {"|", "timeout"}},
        {"no readiness 5 s after the first packet",
         [](HostTest& t) { t.clock->advance(80s); t.host->receive(1, packet); t.clock->advance(4900ms); t.events.push_back("|"); t.clock->advance(100ms); },
         {"|", "timeout"}},
        {"a stream that keeps coming never times out, a pause of 5 s does",
         [](HostTest& t) {
             t.host->receive(1, packet);
             t.output->succeed();
             t.settle();
             // 398 steps of 20 ms make 7.96 s, longer than the 5 s limit, so this passes only if
             // packets push the deadline on.
             for (std::uint32_t s = 2; s < 400; ++s) { t.clock->advance(20ms); t.host->receive(s, packet); }
             t.events.push_back("|");
             t.clock->advance(5s);
         },
         {"ready", "|", "timeout"}},
        {"a short packet does not push the deadline",
         [](HostTest& t) {
             t.host->receive(1, packet);
             t.output->succeed();
             t.settle();
             // 3 s and 2 s add up to the 5 s limit. Had the short packet counted, the deadline
             // would lie at 8 s and no time-out would be seen.
             t.clock->advance(3s);
             t.host->receive(2, std::vector<std::uint8_t>(639));
             t.clock->advance(2s);
         },
         {"ready", "timeout"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        events.clear();
        // Replaced before SetUp, which hands it to the new supervisor. The clock runs on between
        // cases, since the limits count from creation.
        output = std::make_shared<ScriptedMicrophoneOutput>();
        SetUp();
        c.run(*this);
        EXPECT_EQ(events, c.expected);
    }
}

TEST_F(HostTest, StartErrorsBecomeReasonWords) {
    struct Case {
        std::exception_ptr error;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {std::make_exception_ptr(ScreenMicrophoneFailure(ScreenMicrophoneError::busy)), "busy"},
        {std::make_exception_ptr(ScreenMicrophoneFailure(ScreenMicrophoneError::permission)), "permission"},
        {std::make_exception_ptr(ScreenMicrophoneFailure(ScreenMicrophoneError::timeout)), "timeout"},
        {std::make_exception_ptr(ScreenMicrophoneFailure(ScreenMicrophoneError::input)), "device"},
        {std::make_exception_ptr(ScreenMicrophoneFailure(ScreenMicrophoneError::unavailable)), "device"},
        {std::make_exception_ptr(std::system_error(ENOENT, std::generic_category())), "device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        TearDown();
        events.clear();
        output = std::make_shared<ScriptedMicrophoneOutput>();
        SetUp();
        // The first packet starts the output and so creates the pending start that the next line
        // rejects.
        host->receive(1, packet);
        output->pending->reject(c.error);
        settle();
        EXPECT_EQ(events, std::vector<std::string>{c.reason});
    }
}

TEST_F(HostTest, AStoppedSupervisorReportsNothing) {
    host->receive(1, packet);
    host->stop();
    EXPECT_EQ(output->stops, 1);
    EXPECT_FALSE(output->onFailure);
    output->fail(ScreenMicrophoneFailure(ScreenMicrophoneError::busy));
    // Longer than the longest limit, 90 s, so a watchdog still armed would have reported by now.
    clock->advance(100s);
    settle();
    EXPECT_TRUE(events.empty());
}

TEST_F(HostTest, ALostOutputIsADeviceFailure) {
    host->receive(1, packet);
    output->succeed();
    settle();
    host->receive(2, packet);
    ASSERT_TRUE(output->onFailure);
    // Called without a settle after it: the loss is reported within the call.
    output->onFailure();
    EXPECT_EQ(events, (std::vector<std::string>{"ready", "device"}));
}

}  // namespace
}  // namespace vexa::screen
