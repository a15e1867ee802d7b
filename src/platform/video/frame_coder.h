#pragma once
// libavcodec behind the encoder and decoder: one coding context, its scaler and the bitstream reshaping
// between Annex B start codes and the packets' 4-byte lengths with parameter sets apart.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/video/video_image.h"
#include "protocol/guest_video_packet.h"

namespace vexa::platform::video {

using Bytes = std::vector<std::uint8_t>;

struct CodedPicture {
    bool keyFrame = false;
    Bytes vps, sps, pps;
    Bytes accessUnit;  // 4-byte big-endian lengths
};

// Splits an Annex B stream: parameter sets apart, every other unit behind its 4-byte length.
CodedPicture reshapeAnnexB(std::span<const std::uint8_t> stream, protocol::GuestVideoCodec codec);

struct EncoderSettings {
    protocol::GuestVideoCodec codec = protocol::GuestVideoCodec::h264;
    int width = 0;
    int height = 0;
    double framesPerSecond = 60;
    long long bitRate = 0;
    // Largest picture the format can carry; VBV keeps frames under it.
    std::size_t maximumPicture = protocol::guestVideoMaximumPacket - protocol::guestVideoHeaderSize;
};

class FrameEncoder {
public:
    // Nothing when the codec cannot be opened here (HEVC needs a VA-API device).
    static std::unique_ptr<FrameEncoder> open(const EncoderSettings& settings);
    ~FrameEncoder();
    FrameEncoder(const FrameEncoder&) = delete;
    FrameEncoder& operator=(const FrameEncoder&) = delete;

    // New rate properties on the running stream; false when the coder refuses them.
    bool setRate(double framesPerSecond, long long bitRate);
    // Scales and converts the source in one pass and codes it. Nothing on failure; an empty access unit
    // when the coder held the picture back.
    std::optional<CodedPicture> encode(const VideoImage& source, std::int64_t index, bool forceKey);
    const EncoderSettings& settings() const { return settings_; }

private:
    struct State;
    explicit FrameEncoder(const EncoderSettings& settings);
    EncoderSettings settings_;
    std::unique_ptr<State> state_;
};

struct DecoderSetup {
    protocol::GuestVideoCodec codec = protocol::GuestVideoCodec::h264;
    int width = 0;
    int height = 0;
    Bytes vps, sps, pps;
};

class FrameDecoder {
public:
    enum class OpenResult { opened, failed, hevcUnavailable };
    static std::unique_ptr<FrameDecoder> open(const DecoderSetup& setup, OpenResult& result);
    ~FrameDecoder();
    FrameDecoder(const FrameDecoder&) = delete;
    FrameDecoder& operator=(const FrameDecoder&) = delete;

    const DecoderSetup& setup() const { return setup_; }
    // One access unit in, one BGRA picture of exactly the set-up's size out (cropped as the stream says),
    // or nothing for a damaged or held-back picture.
    std::optional<VideoImage> decode(std::span<const std::uint8_t> accessUnit, std::int64_t index);

private:
    struct State;
    explicit FrameDecoder(const DecoderSetup& setup);
    DecoderSetup setup_;
    std::unique_ptr<State> state_;
};

}  // namespace vexa::platform::video
