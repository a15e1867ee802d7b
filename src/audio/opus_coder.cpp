/*
 * Turns captured PCM into Opus packets and packets back into float stereo. append copies input
 * into one staging block per captured buffer; each time 960 frames are there, encodeStaged
 * converts them to interleaved floats, compresses them and hands the packet to the caller's
 * callback. What does not fill a block stays staged for the next append, so packet borders do not
 * depend on the size of the captured buffers. Both Opus objects carry state from packet to packet,
 * so audio must go through them in order.
 */
#include "audio/opus_coder.h"

#include <algorithm>
#include <cstring>

#include <opus/opus.h>

namespace vexa::audio {

// Interleaved float stereo takes 4 * 2 = 8 bytes; 16-bit audio with a buffer per channel takes 2,
// as each buffer holds one channel.
int CapturedFormat::bytesPerFrame() const {
    const int sampleBytes = sample == Sample::float32 ? 4 : 2;
    return interleaved ? sampleBytes * channels : sampleBytes;
}

namespace {

// Returns null on failure, which the constructor turns into an exception. Nothing owns the encoder
// yet when setting the bit rate fails, so it is destroyed here by hand.
OpusEncoder* makeEncoder() {
    int error = OPUS_OK;
    auto* encoder = opus_encoder_create(pcmFormat.sampleRate, pcmFormat.channels, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK || !encoder) return nullptr;
    if (opus_encoder_ctl(encoder, OPUS_SET_BITRATE(opusBitRate)) != OPUS_OK) {
        opus_encoder_destroy(encoder);
        return nullptr;
    }
    return encoder;
}

// `index` counts samples, not bytes or frames. The copy through memcpy is needed because the bytes
// may not be aligned for a float or a 16-bit integer.
float sampleAt(const std::uint8_t* bytes, CapturedFormat::Sample sample, std::size_t index) {
    if (sample == CapturedFormat::Sample::float32) {
        float v;
        std::memcpy(&v, bytes + index * 4, 4);
        return v;
    }
    std::int16_t v;
    std::memcpy(&v, bytes + index * 2, 2);
    // Maps -32768 to exactly -1.0 and 32767 to just under 1.0.
    return static_cast<float>(v) / 32768.0f;
}

}  // namespace

ScreenSystemAudioEncoder::ScreenSystemAudioEncoder(CapturedFormat format)
    : format_(format), encoder_(nullptr, opus_encoder_destroy) {
    // encodeStaged counts on two channels, so other layouts must be stopped here.
    if (format.sampleRate != 48000.0 || format.channels != 2 || !format.linearPCM)
        throw ScreenAudioFailure(ScreenAudioError::unavailable);
    encoder_.reset(makeEncoder());
    if (!encoder_) throw ScreenAudioFailure(ScreenAudioError::unavailable);
    // Each buffer gets room for exactly one packet: 960 * 8 = 7680 bytes for interleaved float
    // stereo.
    staging_.assign(static_cast<std::size_t>(format.bufferCount()),
                    std::vector<std::uint8_t>(static_cast<std::size_t>(opusFramesPerPacket * format.bytesPerFrame())));
}

ScreenSystemAudioEncoder::~ScreenSystemAudioEncoder() = default;

void ScreenSystemAudioEncoder::append(const std::vector<std::span<const std::uint8_t>>& buffers, int frames,
                                      const Emit& emit) {
    const auto bytes = static_cast<std::size_t>(format_.bytesPerFrame());
    if (frames <= 0 || buffers.size() != staging_.size()) throw ScreenAudioFailure(ScreenAudioError::encoding);
    // All buffers are checked before the first copy, so a refused call leaves the staged audio as
    // it was. Bytes beyond `frames` are ignored.
    for (const auto& buffer : buffers)
        if (!buffer.data() || buffer.size() / bytes < static_cast<std::size_t>(frames))
            throw ScreenAudioFailure(ScreenAudioError::encoding);
    int consumed = 0;
    while (consumed < frames) {
        // Takes what is left of the input or what the block still has room for, whichever is less.
        // With 500 staged and 1500 arriving, the steps are 460, 960 and 80, giving two packets and
        // 80 staged.
        const int n = std::min(frames - consumed, opusFramesPerPacket - filled_);
        for (std::size_t i = 0; i < buffers.size(); ++i)
            std::memcpy(staging_[i].data() + static_cast<std::size_t>(filled_) * bytes,
                        buffers[i].data() + static_cast<std::size_t>(consumed) * bytes, static_cast<std::size_t>(n) * bytes);
        filled_ += n;
        consumed += n;
        if (filled_ == opusFramesPerPacket) {
            // Cleared before encoding, so that if encoding or `emit` throws, the next append
            // starts a new block and does not encode this one again.
            filled_ = 0;
            encodeStaged(emit);
        }
    }
}

void ScreenSystemAudioEncoder::encodeStaged(const Emit& emit) {
    std::vector<float> interleaved(static_cast<std::size_t>(opusFramesPerPacket * 2));
    for (std::size_t f = 0; f < static_cast<std::size_t>(opusFramesPerPacket); ++f)
        for (std::size_t c = 0; c < 2; ++c)
            interleaved[f * 2 + c] = format_.interleaved ? sampleAt(staging_[0].data(), format_.sample, f * 2 + c)
                                                         : sampleAt(staging_[c].data(), format_.sample, f);
    std::vector<std::uint8_t> packet(maximumPacketBytes);
    const auto length = opus_encode_float(encoder_.get(), interleaved.data(), opusFramesPerPacket, packet.data(),
                                          static_cast<opus_int32>(packet.size()));
    if (length < 0) throw ScreenAudioFailure(ScreenAudioError::encoding);
    if (length == 0) return;  // nothing for this block: no packet, no number
    packet.resize(static_cast<std::size_t>(length));
    emit(std::move(packet));
}

ScreenSystemAudioDecoder::ScreenSystemAudioDecoder() : decoder_(nullptr, opus_decoder_destroy) {
    int error = OPUS_OK;
    decoder_.reset(opus_decoder_create(pcmFormat.sampleRate, pcmFormat.channels, &error));
    if (error != OPUS_OK || !decoder_) throw ScreenAudioFailure(ScreenAudioError::unavailable);
}

ScreenSystemAudioDecoder::~ScreenSystemAudioDecoder() = default;

std::optional<PcmBuffer> ScreenSystemAudioDecoder::decode(std::span<const std::uint8_t> packet) {
    // An empty packet must not reach Opus, which takes missing data as a lost packet and makes up
    // sound for it.
    if (packet.empty() || packet.size() > maximumPacketBytes) return std::nullopt;
    std::vector<float> interleaved(static_cast<std::size_t>(opusFramesPerPacket * 2));
    // The output has room for 960 frames; a packet holding more makes Opus return an error, which
    // is thrown below. The final 0 leaves forward error correction off.
    const int frames = opus_decode_float(decoder_.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                                         interleaved.data(), opusFramesPerPacket, 0);
    if (frames < 0) throw ScreenAudioFailure(ScreenAudioError::decoding);
    if (frames == 0) return std::nullopt;
    // Room is made for a full packet, while frameLength tells how much of it is valid.
    auto buffer = PcmBuffer::make(pcmFormat, opusFramesPerPacket);
    buffer.frameLength = frames;
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < 2; ++c) buffer.channel(c)[f] = interleaved[static_cast<std::size_t>(f * 2 + c)];
    return buffer;
}

void ScreenSystemAudioDecoder::reset() { opus_decoder_ctl(decoder_.get(), OPUS_RESET_STATE); }

}  // namespace vexa::audio
