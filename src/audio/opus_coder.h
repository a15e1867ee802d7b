#pragma once
// Opus coding of screen audio: the encoder stages captured PCM into 960-frame blocks (20 ms at 48 kHz)
// and compresses each into one packet of at most 1,276 bytes at 96 kbit/s for general audio; the
// decoder turns one packet back into at most 960 frames of float stereo. Neither is thread-safe: each
// lives on one queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/screen_audio_packet.h"

struct OpusEncoder;
struct OpusDecoder;

namespace vexa::audio {

// How captured PCM is laid out: one buffer when interleaved, one per channel otherwise.
struct CapturedFormat {
    enum class Sample { float32, int16 };
    double sampleRate = 48000;
    int channels = 2;
    bool linearPCM = true;
    bool interleaved = true;
    Sample sample = Sample::float32;
    bool operator==(const CapturedFormat&) const = default;

    int bufferCount() const { return interleaved ? 1 : channels; }
    // Bytes of one frame within one buffer.
    int bytesPerFrame() const;
};

class ScreenSystemAudioEncoder {
public:
    using Emit = std::function<void(std::vector<std::uint8_t>)>;
    // Throws ScreenAudioFailure(unavailable) unless the format is 48 kHz, 2-channel linear PCM.
    explicit ScreenSystemAudioEncoder(CapturedFormat format);
    ~ScreenSystemAudioEncoder();
    ScreenSystemAudioEncoder(const ScreenSystemAudioEncoder&) = delete;
    ScreenSystemAudioEncoder& operator=(const ScreenSystemAudioEncoder&) = delete;

    const CapturedFormat& inputFormat() const { return format_; }
    int filled() const { return filled_; }
    // Stages `frames` frames of `buffers` (in `inputFormat`); emits every packet completed, in order,
    // before it returns. Throws ScreenAudioFailure(encoding), changing nothing, when the buffer count
    // differs or a buffer holds fewer than `frames` frames.
    void append(const std::vector<std::span<const std::uint8_t>>& buffers, int frames, const Emit& emit);

private:
    void encodeStaged(const Emit& emit);

    CapturedFormat format_;
    std::unique_ptr<OpusEncoder, void (*)(OpusEncoder*)> encoder_;
    std::vector<std::vector<std::uint8_t>> staging_;  // per buffer, 960 frames
    int filled_ = 0;
};

class ScreenSystemAudioDecoder {
public:
    // Throws ScreenAudioFailure(unavailable) when the decoder cannot be made.
    ScreenSystemAudioDecoder();
    ~ScreenSystemAudioDecoder();
    ScreenSystemAudioDecoder(const ScreenSystemAudioDecoder&) = delete;
    ScreenSystemAudioDecoder& operator=(const ScreenSystemAudioDecoder&) = delete;

    // None for 0 or more than 1,276 bytes, or when nothing came out; throws ScreenAudioFailure(decoding)
    // for a packet the decoder refuses.
    std::optional<PcmBuffer> decode(std::span<const std::uint8_t> packet);
    // Forgets the decoder's state, as after a gap.
    void reset();

private:
    std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> decoder_;
};

}  // namespace vexa::audio
