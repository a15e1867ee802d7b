/*
 * Checks the tap, its stream and the packetizer with generated buffers, without a sound device.
 * The tap tests push buffers in directly and then read the chunks back through short tasks on the
 * main loop, which is why their fixture adopts the current thread first. The packetizer tests need
 * no loop: they count packets, measure the tone that comes out and look at the errors for unusable
 * formats.
 */
#include "screen/microphone/microphone_tap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "base/main_loop.h"

namespace vexa::screen {
namespace {

// The same sine in every channel. `from` is the number of frames already made, so successive
// buffers continue the wave without a jump that would add other frequencies.
PcmBuffer tone(PcmFormat format, int frames, double hertz = 1000, std::int64_t from = 0, float level = 0.5f) {
    auto b = PcmBuffer::make(format, frames);
    b.frameLength = frames;
    for (int c = 0; c < format.channels; ++c)
        for (int f = 0; f < frames; ++f)
            b.channel(c)[f] = level * static_cast<float>(std::sin(2 * std::numbers::pi * hertz * double(from + f) / format.sampleRate));
    return b;
}

// Reads what the stream holds without a task: each next() resolves at once while chunks are buffered.
std::vector<std::pair<double, double>> spans(ScreenMicrophoneTap& tap, std::size_t count) {
    std::vector<std::pair<double, double>> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::optional<MicrophoneChunk> chunk;
        bool done = false;
        spawn([](std::shared_ptr<MicrophoneChunkStream> s, std::optional<MicrophoneChunk>* into, bool* flag) -> Task<void> {
            *into = co_await s->next();
            *flag = true;
        }(tap.chunks(), &chunk, &done));
        MainLoop::runUntil([&] { return done; }, std::chrono::seconds(1));
        // No chunk means that the stream has finished, so the result can be shorter than `count`.
        if (!chunk) break;
        out.emplace_back(chunk->start, chunk->end);
    }
    return out;
}

// Describes one call of receive; the samples themselves stay out of it because the slots depend on
// lengths and times alone.
struct Buffer {
    int rate;
    int frames;
    std::optional<std::int64_t> sampleTime;  // none: the buffer has no time
    std::optional<int> timeRate = std::nullopt;  // the time's own rate when it differs
};

struct TapCase {
    const char* name;
    std::int64_t tolerance;
    std::vector<Buffer> buffers;
    std::vector<std::pair<double, double>> expected;
};

class TapTest : public ::testing::Test {
protected:
    void SetUp() override { MainLoop::adoptCurrentThread(); }
};

TEST_F(TapTest, PlacesBuffersOnTheSlotTimeLine) {
    // At 48 kHz a slot is 960 frames, so a gap of 4800 is 5 slots. In the case without a time, the
    // first buffer leaves 960 as the expected time; had that survived the second buffer, the third
    // at 96000 would jump by 95040 frames, 99 slots. At 44.1 kHz a slot is 882 frames.
    const std::vector<TapCase> cases = {
        {"continuous 20 ms buffers", 48, {{48000, 960, 0}, {48000, 960, 960}, {48000, 960, 1920}}, {{0, 1}, {1, 2}, {2, 3}}},
        {"10 ms buffers advance by half a slot", 48, {{48000, 480, 0}, {48000, 480, 480}}, {{0, 0.5}, {0.5, 1}}},
        {"a gap within the tolerance is continuous", 48, {{48000, 960, 0}, {48000, 960, 960 + 48}}, {{0, 1}, {1, 2}}},
        {"a 100 ms gap moves the line by 5", 48, {{48000, 960, 0}, {48000, 960, 960 + 4800}}, {{0, 1}, {6, 7}}},
        {"an early buffer changes nothing", 48, {{48000, 960, 0}, {48000, 960, 100}}, {{0, 1}, {1, 2}}},
        {"no time clears the expectation", 48, {{48000, 960, 0}, {48000, 960, std::nullopt}, {48000, 960, 96000}}, {{0, 1}, {1, 2}, {2, 3}}},
        {"a time at another rate counts as none", 48, {{48000, 960, 0}, {48000, 960, 9600, 44100}, {48000, 960, 96000}}, {{0, 1}, {1, 2}, {2, 3}}},
        {"a new rate skips the gap test once", 44, {{48000, 960, 0}, {44100, 882, 900000}, {44100, 882, 900882}}, {{0, 1}, {1, 2}, {2, 3}}},
        {"empty buffers are ignored", 48, {{48000, 0, 0}, {48000, 960, 0}}, {{0, 1}}},
        {"a rate of 0 is ignored", 48, {{0, 960, 0}, {48000, 960, 0}}, {{0, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenMicrophoneTap tap;
        for (const auto& b : c.buffers) {
            auto buffer = PcmBuffer::make({b.rate, 1}, b.frames);
            buffer.frameLength = b.frames;
            std::optional<MicrophoneAudioTime> time;
            if (b.sampleTime) time = MicrophoneAudioTime{*b.sampleTime, double(b.timeRate.value_or(b.rate))};
            tap.receive(buffer, time, c.tolerance, Duration{});
        }
        // The doubles are compared exactly, which works because these lengths give whole or half
        // slots without rounding.
        EXPECT_EQ(spans(tap, c.expected.size()), c.expected);
    }
}

TEST_F(TapTest, TheStreamKeepsTheNewestTwelveAndNothingAfterTheFinish) {
    ScreenMicrophoneTap tap;
    // Nobody reads during the loop, so all 15 chunks go to the queue. Those starting at slots 0, 1
    // and 2 are pushed out and the first one left starts at 3.
    for (int i = 0; i < 15; ++i) {
        auto buffer = tone({48000, 1}, 960);
        tap.receive(buffer, MicrophoneAudioTime{i * 960, 48000}, 48, Duration{});
    }
    auto got = spans(tap, 12);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(got.front().first, 3);  // the three oldest went
    tap.chunks()->finish();
    // The tap still accepts the buffer, but the finished stream drops it, and the read ends at
    // once with no chunk.
    tap.receive(tone({48000, 1}, 960), std::nullopt, 48, Duration{});
    EXPECT_TRUE(spans(tap, 1).empty());
}

struct PacketCase {
    const char* name;
    PcmFormat format;
    int frames;
    int buffers;
    std::size_t expectedPackets;  // after all buffers; the converter's delay holds back up to two
};

TEST(Packetizer, CutsSixteenKilohertzMonoIntoSixHundredFortyBytePackets) {
    // The counts come from the length of the input. 43 buffers of 1024 frames are 44032 frames at
    // 44.1 kHz, about 15975 samples at 16 kHz, which fill 49 packets of 320. 50 buffers of 960 at
    // 48 kHz give 16000 samples, exactly 50 packets.
    const std::vector<PacketCase> cases = {
        {"already 16 kHz mono, 160 frames: one packet per two buffers", {16000, 1}, 160, 10, 5},
        {"48 kHz stereo, 20 ms buffers", {48000, 2}, 960, 50, 50},
        {"44.1 kHz mono, 1024 frames", {44100, 1}, 1024, 43, 49},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenMicrophonePacketizer packetizer(c.format);
        std::size_t packets = 0;
        for (int i = 0; i < c.buffers; ++i) {
            auto out = packetizer.packets(tone(c.format, c.frames, 1000, std::int64_t(i) * c.frames));
            for (const auto& p : out) EXPECT_EQ(p.size(), kMicrophonePacketBytes);
            packets += out.size();
            // A full packet has to be handed out in the call that completes it, so less than one
            // remains between calls.
            EXPECT_LT(packetizer.pendingBytes(), kMicrophonePacketBytes);
        }
        // Never more packets than the input can fill, and at most two fewer for what the converter
        // still holds back.
        EXPECT_LE(packets, c.expectedPackets);
        EXPECT_GE(packets + 2, c.expectedPackets);
    }
}

TEST(Packetizer, AveragesTheChannelsAndKeepsTheTone) {
    // Left and right in opposite phase cancel out; in phase they keep their level.
    ScreenMicrophonePacketizer packetizer({48000, 2});
    std::vector<std::int16_t> samples;
    for (int i = 0; i < 50; ++i) {
        auto b = tone({48000, 2}, 960, 1000, std::int64_t(i) * 960);
        for (auto& p : packetizer.packets(b))
            for (std::size_t at = 0; at < p.size(); at += 2) samples.push_back(std::int16_t(p[at] | (p[at + 1] << 8)));
    }
    ASSERT_GT(samples.size(), 8000u);
    // The 1 kHz tone at 16 kHz: correlate with a sine and a cosine over the second half.
    double s = 0, c = 0, power = 0;
    // The first half is left out so that the start of the resampler does not weigh on the
    // measurement.
    const std::size_t from = samples.size() / 2;
    for (std::size_t n = from; n < samples.size(); ++n) {
        const double x = samples[n] / 32768.0;
        s += x * std::sin(2 * std::numbers::pi * 1000.0 * double(n) / 16000.0);
        c += x * std::cos(2 * std::numbers::pi * 1000.0 * double(n) / 16000.0);
        power += x * x;
    }
    const double count = double(samples.size() - from);
    const double amplitude = 2 * std::sqrt(s * s + c * c) / count;
    EXPECT_NEAR(amplitude, 0.5, 0.05);
    // A sine of amplitude 0.5 has a mean power of 0.5 * 0.5 / 2 = 0.125. Noise or distortion would
    // raise the power above what the measured amplitude explains.
    EXPECT_NEAR(power / count, 0.125, 0.02);  // nothing but the tone

    // At 16 kHz no resampler is involved, so 320 frames give exactly one packet and the opposite
    // channels cancel to exact zeros.
    ScreenMicrophonePacketizer opposite({16000, 2});
    auto b = tone({16000, 2}, 320);
    for (int f = 0; f < 320; ++f) b.channel(1)[f] = -b.channel(0)[f];
    auto packets = opposite.packets(b);
    ASSERT_EQ(packets.size(), 1u);
    for (auto byte : packets[0]) EXPECT_EQ(byte, 0);
}

TEST(Packetizer, RefusesWhatItCannotConvert) {
    EXPECT_THROW(ScreenMicrophonePacketizer({0, 1}), MicrophoneCaptureError);
    EXPECT_THROW(ScreenMicrophonePacketizer({48000, 0}), MicrophoneCaptureError);
    ScreenMicrophonePacketizer packetizer({48000, 1});
    // An empty buffer is not an error: it gives no packets and leaves nothing pending.
    EXPECT_TRUE(packetizer.packets(PcmBuffer::make({48000, 1}, 0)).empty());
    EXPECT_EQ(packetizer.pendingBytes(), 0u);
    // Caught by hand because EXPECT_THROW would check the type of the error but not its reason and
    // code.
    try {
        (void)packetizer.packets(tone({44100, 1}, 441));
        ADD_FAILURE() << "a buffer in another format converted";
    } catch (const MicrophoneCaptureError& e) {
        EXPECT_EQ(e.failure(), MicrophoneFailure::unavailable);
        EXPECT_EQ(e.code(), 4);
    }
}

}  // namespace
}  // namespace vexa::screen
