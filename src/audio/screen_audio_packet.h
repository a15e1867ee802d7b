#pragma once
// Screen audio as it leaves the host: 20 ms Opus packets of 48 kHz stereo, numbered per capture start.
// Numbers are unsigned 32-bit, start at 1, wrap from 4294967295 to 0, and compare by their signed
// 32-bit difference.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "platform/audio/pcm_buffer.h"

namespace vexa::audio {

using platform::audio::PcmBuffer;
using platform::audio::PcmFormat;

inline constexpr PcmFormat pcmFormat{48000, 2};
inline constexpr PcmFormat microphonePlayoutFormat{16000, 1};
inline constexpr int opusFramesPerPacket = 960;
inline constexpr int opusBitRate = 96000;
inline constexpr std::size_t maximumPacketBytes = 1276;

struct ScreenAudioPacket {
    std::uint32_t sequence = 0;
    std::vector<std::uint8_t> data;  // one Opus packet, 1 to 1,276 bytes
    bool operator==(const ScreenAudioPacket&) const = default;
};

// Cases in wire-code order: the code shown in logs is the position.
enum class ScreenAudioError { unavailable = 0, encoding = 1, decoding = 2 };

class ScreenAudioFailure : public std::runtime_error {
public:
    explicit ScreenAudioFailure(ScreenAudioError error);
    ScreenAudioError error() const { return error_; }
    int code() const { return static_cast<int>(error_); }

private:
    ScreenAudioError error_;
};

// a − b read as signed: negative when a is before b.
inline std::int32_t sequenceDifference(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b);
}
inline bool isBefore(std::uint32_t a, std::uint32_t b) { return sequenceDifference(a, b) < 0; }
// How far `sequence` moves on from the last forwarded one, modulo 2^32.
inline std::uint32_t sequenceAdvance(std::uint32_t lastForwarded, std::uint32_t sequence) {
    return sequence - lastForwarded;
}

}  // namespace vexa::audio
