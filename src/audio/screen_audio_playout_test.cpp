/*
 * Checks the jitter buffer, the timing rules and the whole playout in microphone mode, which needs
 * no Opus decoder. Time is passed in as plain millisecond instants, so no test sleeps.
 * receiveRange derives each packet's sample value from its number, so playedValue can tell from a
 * buffer which packet it came from; the loss count shows whether a slot was concealed.
 */
#include "audio/screen_audio_playout.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vexa::audio {
namespace {

using namespace std::chrono_literals;

// A microphone packet whose samples all carry `value`, so that a played buffer names its packet.
std::vector<std::uint8_t> packet(std::int16_t value = 1000) {
    std::vector<std::uint8_t> bytes(640);
    for (std::size_t i = 0; i < 320; ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(value & 0xff);
        bytes[2 * i + 1] = static_cast<std::uint8_t>((value >> 8) & 0xff);
    }
    return bytes;
}

Instant at(std::chrono::milliseconds ms) { return Instant(ms); }

// The packet a buffer came from, read after the fade-in.
int playedValue(const PcmBuffer& b) { return static_cast<int>(std::lround(b.channel(0)[200] * 32768.0f)); }

// Ends on equality instead of `s <= last`, so a range may cross the wrap: 4294967290 to 5 is
// twelve packets. The remainder keeps the value within 16 signed bits.
void receiveRange(ScreenAudioPlayout& p, std::uint32_t first, std::uint32_t last, Instant when) {
    for (std::uint32_t s = first;; ++s) {
        p.receive(s, packet(static_cast<std::int16_t>(s % 30000)), when);
        if (s == last) break;
    }
}

TEST(ScreenAudioJitterBuffer, FilesRefusesAndPopsByWrappingNumbers) {
    // `before` is filed with window 110, and `window` applies to the last insert alone. In the row
    // that inserts 15, packet 1 is 14 behind, outside the window of 11, and is dropped, while 5 is
    // 10 behind and stays.
    const struct {
        const char* name;
        std::vector<std::uint32_t> before;
        std::uint32_t inserted;
        std::int32_t window;
        bool accepted;
        std::vector<std::uint32_t> after;
    } cases[] = {
        {"in order", {1, 2}, 3, 110, true, {1, 2, 3}},
        {"a duplicate", {1, 2}, 2, 110, false, {1, 2}},
        {"late but inside the window", {5, 9}, 7, 110, true, {5, 7, 9}},
        {"110 ahead empties the buffer", {200}, 310, 110, true, {310}},
        {"110 behind is refused", {200}, 90, 110, false, {200}},
        {"fresh: 11 behind is refused", {200}, 189, 11, false, {200}},
        {"ahead drops what falls out of the window", {1, 5, 9}, 15, 11, true, {5, 9, 15}},
        {"across the wrap", {4294967294u, 4294967295u}, 0, 110, true, {4294967294u, 4294967295u, 0}},
        {"older across the wrap", {0, 1}, 4294967295u, 110, true, {4294967295u, 0, 1}},
    };
    for (const auto& c : cases) {
        ScreenAudioJitterBuffer j;
        for (auto s : c.before) ASSERT_TRUE(j.insert(s, {1}, 110)) << c.name;
        EXPECT_EQ(j.insert(c.inserted, {1}, c.window), c.accepted) << c.name;
        std::vector<std::uint32_t> after;
        for (const auto& e : j.pending) after.push_back(e.sequence);
        EXPECT_EQ(after, c.after) << c.name;
    }

    ScreenAudioJitterBuffer j;
    EXPECT_TRUE(std::holds_alternative<ScreenAudioJitterBuffer::Empty>(j.pop(false)));
    // Expecting 7 with 9 waiting is a gap of 2, too small to skip unforced. The forced pop then
    // expects 8, takes 9 and reports the discontinuity.
    j.next = 7;
    ASSERT_TRUE(j.insert(9, {1}, 110));
    EXPECT_FALSE(j.insert(6, {1}, 110)) << "before the expected packet";
    EXPECT_TRUE(std::holds_alternative<ScreenAudioJitterBuffer::Missing>(j.pop(false))) << "7 missing";
    EXPECT_EQ(*j.next, 8u);
    auto forced = j.pop(true);
    ASSERT_TRUE(std::holds_alternative<ScreenAudioJitterBuffer::Popped>(forced));
    EXPECT_TRUE(std::get<ScreenAudioJitterBuffer::Popped>(forced).discontinuity);
    EXPECT_EQ(*j.next, 10u);
}

TEST(ScreenAudioTiming, RisesAtMostOnceASecondAndFallsAfterTenQuietSeconds) {
    ScreenAudioTiming t;
    t.increase(5, at(0ms));
    EXPECT_EQ(t.target, 15);
    // Leaves the target but moves the earliest decrease to 10900 ms; the capped rise at 1000 ms
    // moves it to 11000 ms.
    t.increase(5, at(900ms));
    EXPECT_EQ(t.target, 15) << "within a second";
    t.increase(100, at(1000ms));
    EXPECT_EQ(t.target, 100) << "capped";
    t.decrease(at(10999ms));
    EXPECT_EQ(t.target, 100) << "the last increase postponed the decrease";
    t.decrease(at(11000ms));
    EXPECT_EQ(t.target, 98);
    t.decrease(at(11500ms));
    EXPECT_EQ(t.target, 98) << "one step a second";
    t.target = 11;
    t.decrease(at(12000ms));
    EXPECT_EQ(t.target, 10);
    // isLow judges targets above 10 only. The count starts at 20000 ms, completes at 20300 ms and
    // is dropped once 13 exceeds 12.
    t.target = 12;
    EXPECT_FALSE(t.isLow(12, at(20000ms)));
    EXPECT_FALSE(t.isLow(12, at(20299ms)));
    EXPECT_TRUE(t.isLow(11, at(20300ms)));
    EXPECT_FALSE(t.isLow(13, at(20400ms)));
}

TEST(ScreenAudioPlayout, StartsOnceTenWaitAndEnoughRunWithoutAGap) {
    {
        ScreenAudioPlayout p(true);
        receiveRange(p, 1, 12, at(0ms));
        auto first = p.nextBuffer(0, at(0ms));
        ASSERT_TRUE(first) << "twelve together start at once";
        EXPECT_EQ(playedValue(*first), 1);
        EXPECT_TRUE(p.running());
    }
    {
        ScreenAudioPlayout p(true);
        receiveRange(p, 1, 10, at(0ms));
        EXPECT_FALSE(p.nextBuffer(0, at(0ms)));
        EXPECT_EQ(p.deadline(), at(200ms)) << "the eleventh is missing: wait for the start instant";
        EXPECT_FALSE(p.nextBuffer(0, at(199ms)));
        EXPECT_TRUE(p.nextBuffer(0, at(200ms)));
    }
    {
        // The stall limit before a start is 200 + 20 × 10 = 400 ms. The reset sets `next` to 10,
        // so 9 is refused and 10 accepted.
        ScreenAudioPlayout p(true);
        receiveRange(p, 1, 9, at(0ms));
        EXPECT_FALSE(p.nextBuffer(0, at(399ms)));
        EXPECT_FALSE(p.deadline()) << "fewer than ten never start";
        EXPECT_FALSE(p.freshOnly());
        EXPECT_FALSE(p.nextBuffer(0, at(400ms)));
        EXPECT_TRUE(p.freshOnly()) << "no start 400 ms after the first arrival resets";
        p.receive(9, packet(), at(410ms));
        EXPECT_TRUE(p.jitter().pending.empty()) << "only packets newer than those seen";
        p.receive(10, packet(), at(410ms));
        EXPECT_EQ(p.jitter().pending.size(), 1u);
    }
}

// Playback running with packets 1 to 6 played and 8 to 12 waiting.
ScreenAudioPlayout runningWithSevenMissing(Instant& now) {
    ScreenAudioPlayout p(true);
    receiveRange(p, 1, 6, at(0ms));
    receiveRange(p, 8, 12, at(0ms));
    // Eleven packets wait, but the hole at 7 rules out an early start, so playback begins at 200
    // ms.
    now = at(200ms);
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(playedValue(*p.nextBuffer(0, now)), i);
    return p;
}

TEST(ScreenAudioPlayout, WaitsBrieflyForAMissingPacketThenConcealsIt) {
    Instant now;
    auto p = runningWithSevenMissing(now);
    // 320 frames queued allow the full 10 ms; the call at 9 ms must leave that deadline where it
    // is.
    EXPECT_FALSE(p.nextBuffer(320, now)) << "a whole packet queued: wait";
    EXPECT_EQ(p.deadline(), now + 10ms);
    EXPECT_FALSE(p.nextBuffer(320, now + 9ms));
    auto concealed = p.nextBuffer(320, now + 10ms);
    ASSERT_TRUE(concealed);
    EXPECT_EQ(p.waveform().losses, 1);
    ASSERT_EQ(p.concealed().size(), 1u);
    EXPECT_EQ(p.concealed().front(), std::make_pair(std::uint32_t(7), now + 10ms));
    EXPECT_EQ(playedValue(*p.nextBuffer(320, now + 20ms)), 8);
    const int before = p.timing().target;
    // Refused as older than `next`, but found in the concealed list, which is what raises the
    // target.
    p.receive(7, packet(), now + 30ms);
    EXPECT_EQ(p.timing().target, before + 5) << "given up too early: the buffer was too short";
    EXPECT_TRUE(p.concealed().empty());
}

TEST(ScreenAudioPlayout, AGapOfThreeIsSkippedAfterTheSameWait) {
    ScreenAudioPlayout p(true);
    receiveRange(p, 1, 6, at(0ms));
    // After 6 the expected number is 7 and 10 waits: a gap of 3, the smallest that is skipped
    // without concealing 7 to 9.
    receiveRange(p, 10, 14, at(0ms));
    const auto now = at(200ms);
    for (int i = 1; i <= 6; ++i) ASSERT_TRUE(p.nextBuffer(0, now));
    EXPECT_FALSE(p.nextBuffer(640, now));
    EXPECT_EQ(p.deadline(), now + 10ms);
    auto played = p.nextBuffer(640, now + 10ms);
    ASSERT_TRUE(played);
    EXPECT_EQ(playedValue(*played), 10);
    EXPECT_TRUE(p.concealed().empty());
    EXPECT_EQ(p.waveform().losses, 0);
}

TEST(ScreenAudioPlayout, KeepsOrderAcrossTheWrap) {
    ScreenAudioPlayout p(true);
    // Six numbers before the wrap and six after; their values are 17290 to 17295, then 0 to 5.
    receiveRange(p, 4294967290u, 5, at(0ms));
    std::vector<int> played;
    for (int i = 0; i < 12; ++i) played.push_back(playedValue(*p.nextBuffer(0, at(0ms))));
    std::vector<int> expected;
    for (std::uint32_t s = 4294967290u;; ++s) {
        expected.push_back(static_cast<int>(s % 30000));
        if (s == 5) break;
    }
    EXPECT_EQ(played, expected);
}

TEST(ScreenAudioPlayout, AnUnderrunStopsPlaybackAndRaisesTheTargetByTen) {
    ScreenAudioPlayout p(true);
    receiveRange(p, 1, 12, at(0ms));
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(p.nextBuffer(0, at(0ms)));
    // With nothing queued there is no wait, so 13 and 14 are concealed at once and each uses up
    // its number.
    EXPECT_TRUE(p.nextBuffer(0, at(20ms)));
    EXPECT_TRUE(p.nextBuffer(0, at(40ms)));
    EXPECT_EQ(p.waveform().losses, 2);
    EXPECT_FALSE(p.running()) << "two concealed packets and nothing waiting";
    EXPECT_FALSE(p.nextBuffer(0, at(60ms)));
    // 15 is the first number still accepted. It meets an empty buffer after two losses, which adds
    // 10 to the target of 10.
    p.receive(15, packet(), at(80ms));
    EXPECT_EQ(p.timing().target, 20);
}

TEST(ScreenAudioPlayout, LateArrivalsRaiseTheTargetOnceASecond) {
    ScreenAudioPlayout p(true);
    receiveRange(p, 1, 12, at(0ms));
    // Leaves 11 and 12 waiting: fewer than three, so the arrival 180 ms after the last one adds 5.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(p.nextBuffer(0, at(0ms)));
    p.receive(13, packet(), at(180ms));
    EXPECT_EQ(p.timing().target, 15);
    // Three packets wait by now, so this late arrival merely postpones the decrease. 360 ms also
    // stays under the 400 ms without output that would reset the target.
    p.receive(14, packet(), at(360ms));
    EXPECT_EQ(p.timing().target, 15);
}

TEST(ScreenAudioPlayout, MicrophonePacketsMustBeExactly640Bytes) {
    const struct {
        std::size_t size;
        bool buffer;
    } cases[] = {{639, false}, {640, true}, {641, false}, {0, false}};
    for (const auto& c : cases)
        EXPECT_EQ(bool(ScreenAudioPlayout::pcmBuffer(std::vector<std::uint8_t>(c.size))), c.buffer) << c.size;
    const std::vector<std::uint8_t> extremes{0x00, 0x80, 0xff, 0x7f};
    auto b = ScreenAudioPlayout::pcmBuffer([&] {
        auto bytes = std::vector<std::uint8_t>(640);
        std::copy(extremes.begin(), extremes.end(), bytes.begin());
        return bytes;
    }());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->channel(0)[0], -1.0f);
    EXPECT_EQ(b->channel(0)[1], 32767.0f / 32768.0f);

    // A packet of the wrong size is played as a concealed slot.
    ScreenAudioPlayout p(true);
    receiveRange(p, 1, 11, at(0ms));
    // The jitter buffer does not look at the length, so the short packet is refused only when its
    // slot comes.
    p.receive(12, std::vector<std::uint8_t>(639), at(0ms));
    for (int i = 0; i < 11; ++i) ASSERT_TRUE(p.nextBuffer(0, at(0ms)));
    EXPECT_TRUE(p.nextBuffer(0, at(0ms)));
    EXPECT_EQ(p.waveform().losses, 1);
}

}  // namespace
}  // namespace vexa::audio
