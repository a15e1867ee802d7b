/*
 * Checks the Opus encoder and decoder, then the output and packet stream built on them, and last
 * the sequence arithmetic. Generated sine tones stand in for captured audio and run through the
 * real codec, so the tests compare packet counts, staged frames, lengths and signal energy, not
 * exact bytes. The stream tests deliver audio on the output's own queue and then read the packets
 * in a coroutine driven by the main loop.
 */
#include "audio/opus_coder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "audio/screen_audio_output.h"
#include "base/main_loop.h"

namespace vexa::audio {
namespace {

constexpr CapturedFormat interleavedFloat{48000, 2, true, true, CapturedFormat::Sample::float32};

// Makes a 440 Hz sine, the same in both channels, as interleaved float bytes, 8 per frame.
// `offset` is the number of frames that came before, so tones made for successive buffers join
// without a jump in phase.
std::vector<std::uint8_t> tone(int frames, int offset = 0) {
    std::vector<float> samples(static_cast<std::size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i)
        samples[2 * static_cast<std::size_t>(i)] = samples[2 * static_cast<std::size_t>(i) + 1] =
            0.4f * std::sin(2.0f * float(M_PI) * 440.0f * float(offset + i) / 48000.0f);
    std::vector<std::uint8_t> bytes(samples.size() * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// In each case packets * 960 + staged equals framesPerBuffer * buffers.
struct StagingCase {
    const char* name;
    int framesPerBuffer;
    int buffers;
    int packets;
    int staged;
};

TEST(ScreenSystemAudioEncoder, CutsCapturedAudioIntoWholePackets) {
    // Two buffers of 1024 make 2048 = 2 * 960 + 128 frames, and fifteen make 15360 = 16 * 960, so
    // nothing remains. Nine buffers of 100 stay short of one packet.
    const StagingCase cases[] = {
        {"one buffer of exactly one packet", 960, 1, 1, 0},
        {"a 1024-frame buffer leaves 64 staged", 1024, 1, 1, 64},
        {"two 1024-frame buffers", 1024, 2, 2, 128},
        {"fifteen 1024-frame buffers come out even", 1024, 15, 16, 0},
        {"small buffers wait for a whole packet", 100, 9, 0, 900},
    };
    for (const auto& c : cases) {
        ScreenSystemAudioEncoder encoder(interleavedFloat);
        std::vector<std::vector<std::uint8_t>> packets;
        for (int b = 0; b < c.buffers; ++b) {
            const auto bytes = tone(c.framesPerBuffer, b * c.framesPerBuffer);
            // append copies what it needs before it returns, so `bytes` may go away at the end of
            // each round.
            encoder.append({std::span<const std::uint8_t>(bytes)}, c.framesPerBuffer,
                           [&](std::vector<std::uint8_t> p) { packets.push_back(std::move(p)); });
        }
        EXPECT_EQ(int(packets.size()), c.packets) << c.name;
        EXPECT_EQ(encoder.filled(), c.staged) << c.name;
        for (const auto& p : packets) EXPECT_TRUE(!p.empty() && p.size() <= maximumPacketBytes) << c.name;
    }
}

TEST(ScreenSystemAudioEncoder, RefusesFormatsAndShortBuffers) {
    const struct {
        const char* name;
        CapturedFormat format;
    } refused[] = {
        {"44.1 kHz", {44100, 2, true, true, CapturedFormat::Sample::float32}},
        {"mono", {48000, 1, true, true, CapturedFormat::Sample::float32}},
        {"not linear PCM", {48000, 2, false, true, CapturedFormat::Sample::float32}},
    };
    for (const auto& r : refused) {
        // The failure line is reached only if the constructor accepts the format; the catch then
        // checks that the reason is the right one.
        try {
            ScreenSystemAudioEncoder encoder(r.format);
            ADD_FAILURE() << r.name;
        } catch (const ScreenAudioFailure& f) {
            EXPECT_EQ(f.error(), ScreenAudioError::unavailable) << r.name;
        }
    }
    // This one encoder serves the rest of the test, so the 500 frames staged below must still be
    // there after both refusals.
    ScreenSystemAudioEncoder encoder(interleavedFloat);
    auto emit = [](std::vector<std::uint8_t>) {};
    const auto bytes = tone(960);
    // More bytes than the frame count needs are fine; fewer are not, and change nothing.
    EXPECT_NO_THROW(encoder.append({std::span<const std::uint8_t>(bytes)}, 500, emit));
    EXPECT_EQ(encoder.filled(), 500);
    try {
        // 8 * 959 bytes is one frame short of the 960 announced.
        encoder.append({std::span<const std::uint8_t>(bytes).first(8 * 959)}, 960, emit);
        ADD_FAILURE() << "a short buffer was taken";
    } catch (const ScreenAudioFailure& f) {
        EXPECT_EQ(f.error(), ScreenAudioError::encoding);
    }
    // Interleaved input comes in a single buffer, so a second one is refused although both are
    // long enough.
    EXPECT_THROW(encoder.append({std::span<const std::uint8_t>(bytes), std::span<const std::uint8_t>(bytes)}, 10, emit),
                 ScreenAudioFailure);
    EXPECT_EQ(encoder.filled(), 500);
}

TEST(ScreenSystemAudioEncoder, DeinterleavedSixteenBitGoesTheSameWay) {
    ScreenSystemAudioEncoder encoder({48000, 2, true, false, CapturedFormat::Sample::int16});
    // Each channel has its own buffer with 2 bytes per frame.
    std::vector<std::uint8_t> left(960 * 2, 0), right(960 * 2, 0);
    int packets = 0;
    encoder.append({std::span<const std::uint8_t>(left), std::span<const std::uint8_t>(right)}, 960,
                   [&](std::vector<std::uint8_t>) { ++packets; });
    EXPECT_EQ(packets, 1);
}

TEST(ScreenSystemAudioDecoder, DecodesWhatTheEncoderMadeAndRefusesSizes) {
    ScreenSystemAudioEncoder encoder(interleavedFloat);
    ScreenSystemAudioDecoder decoder;
    std::vector<std::vector<std::uint8_t>> packets;
    for (int b = 0; b < 10; ++b) {
        const auto bytes = tone(960, b * 960);
        encoder.append({std::span<const std::uint8_t>(bytes)}, 960,
                       [&](std::vector<std::uint8_t> p) { packets.push_back(std::move(p)); });
    }
    ASSERT_EQ(packets.size(), 10u);
    double energy = 0;
    // Decoded in the order they were encoded, since the decoder's state builds on the packets
    // before.
    for (const auto& p : packets) {
        auto pcm = decoder.decode(p);
        ASSERT_TRUE(pcm);
        EXPECT_EQ(pcm->frameLength, 960);
        EXPECT_EQ(pcm->format, pcmFormat);
        for (int i = 0; i < pcm->frameLength; ++i) energy += pcm->channel(0)[i] * pcm->channel(0)[i];
    }
    // The mean square of a sine is half its amplitude squared: 0.4 * 0.4 / 2 = 0.08. The low bound
    // leaves room for the codec's losses and its delay at the start, while silence would still
    // fail.
    EXPECT_GT(energy / (960 * 10), 0.01);  // a 0.4 sine has 0.08
    EXPECT_FALSE(decoder.decode({}));
    // One byte over the limit, so the size check refuses it before Opus sees it.
    EXPECT_FALSE(decoder.decode(std::vector<std::uint8_t>(1277, 1)));
    // The longest packet: one fullband stereo 20 ms frame of 1,275 bytes behind its table-of-contents byte.
    std::vector<std::uint8_t> longest(1276, 0x11);
    // In binary 11111 1 00: the top five bits select fullband 20 ms frames, the next bit stereo,
    // and the last two a single frame.
    longest[0] = 0xFC;
    const auto decoded = decoder.decode(longest);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->frameLength, 960);
}

// --- the packet source

std::vector<std::uint32_t> drain(ScreenAudioPacketStream& stream) {
    std::vector<std::uint32_t> seen;
    // Finishing first lets the reader end: packets still held are handed out, then an empty result
    // breaks the loop. On an open stream it would wait for a packet that never comes.
    stream.finish();
    bool done = false;
    // The coroutine reaches its captures through this lambda object, so `reader` has to outlive
    // the run of the main loop below.
    auto reader = [&]() -> Task<void> {
        for (;;) {
            auto next = stream.next();
            auto packet = co_await std::move(next);
            if (!packet) break;
            seen.push_back(packet->sequence);
        }
        done = true;
    };
    auto handle = spawn(reader());
    MainLoop::runUntil([&] { return done; });
    return seen;
}

// Six packets are made before anyone reads, so 1 and 2 are pushed out. The numbering still reaches
// 6, which lets a reader see the gap.
TEST(ScreenAudioOutput, NumbersPacketsAndKeepsTheNewestFourUnread) {
    ScreenAudioOutput output;
    const auto bytes = tone(960 * 6);
    // sync waits for the delivery to end, so the checks below see its full result.
    output.queue().sync([&] { output.deliver(interleavedFloat, {std::span<const std::uint8_t>(bytes)}, 960 * 6); });
    EXPECT_EQ(output.lastSequence(), 6u);
    EXPECT_EQ(drain(*output.packets()), (std::vector<std::uint32_t>{3, 4, 5, 6}));
}

TEST(ScreenAudioOutput, FormatChangeReplacesTheEncoderWithoutAJumpAndABadFormatEndsTheStream) {
    ScreenAudioOutput output;
    const auto bytes = tone(1500);
    // Differs from the first format only in sample type, which is enough to need a new encoder.
    const CapturedFormat other{48000, 2, true, true, CapturedFormat::Sample::int16};
    std::vector<std::uint8_t> quiet(960 * 4, 0);
    output.queue().sync([&] {
        output.deliver(interleavedFloat, {std::span<const std::uint8_t>(bytes)}, 1500);  // 1, 540 staged
        output.deliver(other, {std::span<const std::uint8_t>(quiet)}, 960);               // staged lost; 2
        output.deliver({44100, 2, true, true, CapturedFormat::Sample::float32}, {std::span<const std::uint8_t>(bytes)},
                       100);
    });
    // The refused format made no packet and so used up no number.
    EXPECT_EQ(output.lastSequence(), 2u);
    bool failed = false;
    std::vector<std::uint32_t> seen;
    auto reader = [&]() -> Task<void> {
        // The failure came after two packets, and they are still handed out before the exception
        // is raised.
        try {
            for (;;) {
                auto next = output.packets()->next();
                auto packet = co_await std::move(next);
                if (!packet) break;
                seen.push_back(packet->sequence);
            }
        } catch (const ScreenAudioFailure& f) {
            failed = f.error() == ScreenAudioError::unavailable;
        }
    };
    auto handle = spawn(reader());
    MainLoop::runUntil([&] { return failed; });
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2}));
}

TEST(ScreenAudioPacket, SequencesCompareAndAdvanceAcrossTheWrap) {
    const struct {
        std::uint32_t last, next, advance;
        // The advance is the difference modulo 2^32: from 4294967290 it takes 6 steps to reach 0
        // and 3 more to reach 3, so 9. Equal numbers advance by 0 and neither is before the other.
        bool before;
    } cases[] = {{0, 1, 1, true}, {2, 5, 3, true}, {4294967295u, 0, 1, true}, {4294967290u, 3, 9, true}, {7, 7, 0, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(sequenceAdvance(c.last, c.next), c.advance) << c.last << "→" << c.next;
        EXPECT_EQ(isBefore(c.last, c.next), c.before) << c.last << "→" << c.next;
    }
}

}  // namespace
}  // namespace vexa::audio
