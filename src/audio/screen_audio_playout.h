#pragma once
// Turns numbered 20 ms packets that arrive late, early, twice or not at all into a steady run of PCM
// buffers. System-audio mode decodes Opus to 48 kHz stereo (960 frames a packet); microphone mode takes
// 640-byte packets of 16 kHz mono 16-bit little-endian PCM (320 frames).
//
// Playback starts once 10 packets wait and either min(target, 14) of them run without a gap or
// 20 ms × min(target, 14) passed since the first arrival; after an underrun a quick start needs 11. A
// missing packet is waited for 5 to 10 ms while at least half a packet is still queued in the player,
// then concealed (at most twice in a row; then the next real packet is taken whatever its number, or
// playback stops). The target depth (10 … 100 packets) rises by 5 on late arrivals and late packets that
// were concealed, by 10 after an underrun, at most once a second; it falls by 2 a second once 10 s
// passed without trouble. No packet for 2.2 s, no buffer asked for 400 ms while running, or no start
// 200 ms after the start instant reset the playout, which then takes only newer packets.
//
// Not thread-safe: the scheduler calls it on its one queue. Instants are continuous-clock readings.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "audio/opus_coder.h"
#include "audio/screen_audio_waveform.h"
#include "base/clock.h"

namespace vexa::audio {

using Instant = Duration;

struct ScreenAudioJitterBuffer {
    struct Entry {
        std::uint32_t sequence;
        std::vector<std::uint8_t> data;
    };
    struct Missing {};
    struct Empty {};
    struct Popped {
        std::vector<std::uint8_t> data;
        bool discontinuity;
    };
    using PopResult = std::variant<Popped, Missing, Empty>;

    std::deque<Entry> pending;  // ascending, no duplicates
    std::optional<std::uint32_t> next;

    // False when refused: before `next`, `window` or more behind the newest, or a duplicate.
    bool insert(std::uint32_t sequence, std::vector<std::uint8_t> data, std::int32_t window);
    PopResult pop(bool force);
    void flush();
    bool contiguous(std::size_t k) const;
};

struct ScreenAudioTiming {
    static constexpr int lowest = 10;
    static constexpr int highest = 100;
    int target = lowest;
    std::optional<Instant> lastIncrease;
    std::optional<Instant> decreaseAfter;
    std::optional<Instant> lowSince;

    void increase(int n, Instant now);
    void decrease(Instant now);
    bool isLow(int depth, Instant now);
};

class ScreenAudioPlayout {
public:
    // Throws ScreenAudioFailure(unavailable) when the Opus decoder cannot be made.
    explicit ScreenAudioPlayout(bool microphone);

    void receive(std::uint32_t sequence, std::vector<std::uint8_t> data, Instant now);
    // `queued`: frames handed to the player and not yet played. None: nothing to play now; then
    // `deadline` says when to ask again, if ever.
    std::optional<PcmBuffer> nextBuffer(std::int64_t queued, Instant now);
    // 640 bytes of 16-bit little-endian mono as 320 float frames; none for any other length.
    static std::optional<PcmBuffer> pcmBuffer(std::span<const std::uint8_t> bytes);

    int framesPerPacket() const { return framesPerPacket_; }
    const PcmFormat& format() const { return format_; }
    const std::optional<Instant>& deadline() const { return deadline_; }
    bool running() const { return running_; }
    bool freshOnly() const { return freshOnly_; }
    const ScreenAudioTiming& timing() const { return timing_; }
    const ScreenAudioJitterBuffer& jitter() const { return jitter_; }
    const ScreenAudioWaveform& waveform() const { return waveform_; }
    const std::deque<std::pair<std::uint32_t, Instant>>& concealed() const { return concealed_; }

private:
    void resetWhenStale(Instant now);
    std::optional<PcmBuffer> concealSlot(Instant now);

    std::unique_ptr<ScreenSystemAudioDecoder> decoder_;
    PcmFormat format_;
    int framesPerPacket_;
    ScreenAudioWaveform waveform_;
    ScreenAudioJitterBuffer jitter_;
    ScreenAudioTiming timing_;
    std::optional<Instant> lastArrival_;
    std::optional<Instant> firstArrival_;
    bool freshOnly_ = false;
    std::deque<std::pair<std::uint32_t, Instant>> concealed_;  // at most 8, oldest first
    std::optional<Instant> lastOutput_;
    bool running_ = false;
    std::optional<Instant> deadline_;
};

}  // namespace vexa::audio
