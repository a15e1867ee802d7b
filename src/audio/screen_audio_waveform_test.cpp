/*
 * Checks the waveform code on tones whose period is known exactly and on a constant signal, so
 * expected lengths, gains and debts can be worked out by hand. With 960 frames a packet, the
 * cross-fade is 240 frames and the period search runs from 96 to 480. Some tests go through
 * `receive` and `conceal`, which carry the history along; the stretch tests call `stretch`
 * directly and follow the debt from packet to packet.
 */
#include "audio/screen_audio_waveform.h"

#include <gtest/gtest.h>

#include <cmath>

#include "audio/screen_audio_packet.h"

namespace vexa::audio {
namespace {

// A tone whose period is exactly `period` frames (one period's samples repeated), both channels alike.
PcmBuffer toneBuffer(int period, int frames = 960, float amplitude = 0.5f, int offset = 0) {
    // `offset` sets where in the tone the buffer begins, so successive packets can continue one
    // unbroken tone. The remainder makes repeated periods equal sample for sample.
    auto b = PcmBuffer::make(pcmFormat, frames);
    b.frameLength = frames;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
            b.channel(c)[i] = amplitude * std::sin(2.0f * float(M_PI) * float((offset + i) % period) / float(period));
    return b;
}

TEST(ScreenAudioWaveform, FindsThePitchPeriodWithinItsRange) {
    const struct {
        const char* name;
        int tonePeriod;
        int expected;
    } cases[] = {
        {"a period within range", 100, 100},
        {"the shortest lag", 96, 96},
        {"a period shorter than the range takes its shortest multiple", 40, 120},
        {"a long period", 400, 400},
    };
    ScreenAudioWaveform waveform(pcmFormat);
    // For a period of 40, the multiples 40 and 80 lie below the shortest lag, 96, so 120 is the
    // first exact match. Longer multiples match as well but do not replace it.
    for (const auto& c : cases) EXPECT_EQ(waveform.findPeriod(toneBuffer(c.tonePeriod)), c.expected) << c.name;
}

TEST(ScreenAudioWaveform, TwoConcealedPacketsJoinTheLastRealOneAndFadeToSilence) {
    ScreenAudioWaveform waveform(pcmFormat);
    EXPECT_FALSE(waveform.conceal()) << "nothing to conceal from";
    // The fade-in alters frames 0 to 239, while the period search reaches back no further than
    // frame 240, so the tone's period is still found.
    auto real = waveform.receive(toneBuffer(100), 10, false, 10, false);
    const float last = real.channel(0)[959];
    auto first = waveform.conceal();
    ASSERT_TRUE(first);
    // At the first frame the gain is 1 and the continuation equals the last sample, so exact
    // equality holds.
    EXPECT_EQ(first->channel(0)[0], last) << "starts on the last real sample";
    // The continuation follows the period: one frame on, the tone's next sample.
    EXPECT_NEAR(first->channel(0)[480], 0.5f * std::sin(2.0f * float(M_PI) * float((960 + 480) % 100) / 100.0f) * (1.0f - 0.35f * 480.0f / 959.0f), 0.05f);
    auto second = waveform.conceal();
    ASSERT_TRUE(second);
    // These are neighbouring samples at nearly the same gain. The tone moves by at most about 0.03
    // a frame, within the tolerance.
    EXPECT_NEAR(second->channel(0)[0], first->channel(0)[959] / 0.65f * 0.65f, 0.05f);
    // The gain here is 0.65 − 0.65 · 959 / 959 = 0.
    EXPECT_EQ(second->channel(0)[959], 0.0f);
    EXPECT_EQ(second->channel(1)[959], 0.0f);
    EXPECT_FALSE(waveform.history) << "a third is never made";
    EXPECT_FALSE(waveform.conceal());
}

TEST(ScreenAudioWaveform, AFirstPacketRisesFromSilenceOverFiveMilliseconds) {
    ScreenAudioWaveform waveform(pcmFormat);
    auto flat = PcmBuffer::make(pcmFormat, 960);
    flat.frameLength = 960;
    for (int c = 0; c < 2; ++c) std::fill(flat.channel(c), flat.channel(c) + 960, 1.0f);
    auto out = waveform.receive(flat, 10, false, 10, false);
    EXPECT_EQ(out.channel(0)[0], 0.0f);
    // The rise divides by W − 1 = 239, so it is 0 at frame 0 and exactly 1 at frame 239.
    EXPECT_NEAR(out.channel(0)[120], 120.0f / 239.0f, 1e-6);
    EXPECT_EQ(out.channel(0)[239], 1.0f);
    EXPECT_EQ(out.channel(0)[500], 1.0f);
    // The next packet follows without a fade.
    auto next = waveform.receive(flat, 10, false, 10, false);
    EXPECT_EQ(next.channel(0)[0], 1.0f);
}

TEST(ScreenAudioWaveform, AShortBufferIsFadedAndKeptButNeverStretched) {
    ScreenAudioWaveform waveform(pcmFormat);
    // Depth 30 is far past target + 3, so a full packet would begin catching up; the adjustment of
    // 0 shows that the stretch was not entered.
    auto out = waveform.receive(toneBuffer(100, 600), 30, false, 10, false);
    EXPECT_EQ(out.frameLength, 600);
    EXPECT_EQ(out.channel(0)[0], 0.0f);
    ASSERT_TRUE(waveform.history);
    EXPECT_EQ(waveform.history->frameLength, 600);
    EXPECT_EQ(waveform.adjustment, 0);
}

TEST(ScreenAudioWaveform, CatchingUpRemovesOnePeriodOnceEnoughIsOwed) {
    ScreenAudioWaveform waveform(pcmFormat);
    (void)waveform.receive(toneBuffer(100), 10, false, 10, false);
    // Depth 14 against target 10: 44 frames owed a packet; the period (100) is removed at 132.
    const struct {
        int depth;
        int length;
        int adjustment;
        bool catchingUp;
    } steps[] = {{14, 960, 44, true}, {14, 960, 88, true}, {14, 860, 32, true}, {12, 960, 56, true}, {11, 960, 0, false}};
    // At depth 12 catching up goes on with the smaller step, 32 + 24 = 56; depth 11 ends it and
    // clears the debt.
    int offset = 960;
    for (const auto& s : steps) {
        auto out = waveform.stretch(toneBuffer(100, 960, 0.5f, offset), s.depth, 10, false);
        offset += 960;
        EXPECT_EQ(out.frameLength, s.length) << "depth " << s.depth;
        EXPECT_EQ(waveform.adjustment, s.adjustment) << "depth " << s.depth;
        EXPECT_EQ(waveform.catchingUp, s.catchingUp) << "depth " << s.depth;
    }
}

TEST(ScreenAudioWaveform, ALowBufferGetsOnePeriodInsertedAfterThreePackets) {
    ScreenAudioWaveform waveform(pcmFormat);
    // Each packet owes 960 / 24 = 40 frames. 40 and 80 are below the shortest period; at 120 the
    // period of 100 is inserted and 20 stay owed.
    const int lengths[] = {960, 960, 1060};
    const int adjustments[] = {-40, -80, -20};
    for (int i = 0; i < 3; ++i) {
        auto x = toneBuffer(100, 960, 0.5f, i * 960);
        const float lastSample = x.channel(0)[959];
        auto out = waveform.stretch(x, 10, 12, true);
        EXPECT_EQ(out.frameLength, lengths[i]) << i;
        EXPECT_EQ(waveform.adjustment, adjustments[i]) << i;
        EXPECT_EQ(out.channel(0)[out.frameLength - 1], lastSample) << "ends on the packet's last sample";
    }
}

}  // namespace
}  // namespace vexa::audio
