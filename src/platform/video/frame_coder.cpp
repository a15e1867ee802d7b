/*
 * This turns BGRA images into H.264 access units and back with libavcodec, using swscale for the
 * colour conversion in both directions. The encoder scales a picture to the configured size,
 * encodes it and has reshapeAnnexB split the output into parameter sets and length-prefixed units.
 * The decoder takes such units and gets its parameter sets once, at open. Both are set up for one
 * picture in, one picture out, without reordering or frame threads. HEVC is recognised when
 * parsing, but neither open function yields a coder for it.
 */
#include "platform/video/frame_coder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace vexa::platform::video {

namespace {

// Writes the size as four bytes, highest first, then the unit itself: a unit of 300 bytes is
// preceded by 00 00 01 2C. The decoder's setup announces the same four-byte lengths.
void appendUnit(Bytes& out, std::span<const std::uint8_t> unit) {
    const auto n = std::uint32_t(unit.size());
    const std::uint8_t length[4] = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
                                    std::uint8_t(n)};
    out.insert(out.end(), length, length + 4);
    out.insert(out.end(), unit.begin(), unit.end());
}

// hardware_concurrency may return 0 when the count is unknown; the lower bound turns that into one
// thread.
int threadCount() { return int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u)); }

// The FFmpeg free functions used by these deleters take the address of a pointer in order to null
// it; here that is just the deleter's own copy.
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct ScalerDeleter {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using ContextPtr = std::unique_ptr<AVCodecContext, ContextDeleter>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerDeleter>;

// One threaded swscale pass; rebuilt only when a size changes.
SwsContext* scalerFor(ScalerPtr& scaler, int sw, int sh, AVPixelFormat sf, int dw, int dh, AVPixelFormat df) {
    // An existing scaler is returned without looking at the other arguments. Callers must reset it
    // whenever the source size or format changes, or it would run with the old ones.
    if (scaler) return scaler.get();
    SwsContext* s = sws_alloc_context();
    if (!s) return nullptr;
    av_opt_set_int(s, "srcw", sw, 0);
    av_opt_set_int(s, "srch", sh, 0);
    av_opt_set_int(s, "src_format", sf, 0);
    av_opt_set_int(s, "dstw", dw, 0);
    av_opt_set_int(s, "dsth", dh, 0);
    av_opt_set_int(s, "dst_format", df, 0);
    // With equal sizes there is no resizing to smooth, so the cheapest filter is enough.
    av_opt_set_int(s, "sws_flags", (sw == dw && sh == dh) ? SWS_POINT : SWS_BILINEAR, 0);
    av_opt_set_int(s, "threads", threadCount(), 0);
    if (sws_init_context(s, nullptr, nullptr) < 0) {
        // Still a raw pointer at this stage; the smart pointer takes over only after a successful
        // init.
        sws_freeContext(s);
        return nullptr;
    }
    scaler.reset(s);
    return s;
}

// A free callback that does nothing, because the pixels belong to the caller's image and not to
// the frame.
void keepBuffer(void*, std::uint8_t*) {}

// Lends a BGRA buffer to a frame without copying: sws_scale_frame copies frames that own no buffer.
bool lendBgra(AVFrame* frame, const std::uint8_t* data, int width, int height) {
    // Drops whatever the frame held before, so one frame can be lent a new buffer for each
    // picture.
    av_frame_unref(frame);
    frame->format = AV_PIX_FMT_BGRA;
    frame->width = width;
    frame->height = height;
    // Widened before multiplying, so large pictures do not overflow int.
    const auto size = std::size_t(width) * std::size_t(height) * 4;
    // Flags of 0 leave the buffer writable, which decode relies on when swscale writes into it.
    // The memory must stay valid until the frame is unreferenced.
    frame->buf[0] = av_buffer_create(const_cast<std::uint8_t*>(data), size, keepBuffer, nullptr, 0);
    if (!frame->buf[0]) return false;
    frame->data[0] = const_cast<std::uint8_t*>(data);
    // Rows are packed without padding, the same layout that the size check in encode assumes.
    frame->linesize[0] = width * 4;
    return true;
}

}  // namespace

// Finds the units between 00 00 01 start codes, then sorts them: parameter sets go to their own
// fields without a length, everything else into accessUnit with one. Bytes before the first start
// code are ignored, and input without any start code gives an empty picture.
CodedPicture reshapeAnnexB(std::span<const std::uint8_t> s, protocol::GuestVideoCodec codec) {
    CodedPicture out;
    std::vector<std::pair<std::size_t, std::size_t>> units;
    std::size_t i = 0, start = std::size_t(-1);
    while (i + 2 < s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != std::size_t(-1)) {
                // Zeros before a start code are not part of the unit, and a four-byte start code
                // always leaves one. In 00 00 00 01 67 42 00 00 00 01 68 the second code is
                // matched at index 7; the zero at 6 is dropped and the first unit is 67 42.
                std::size_t end = i;
                while (end > start && s[end - 1] == 0) --end;
                units.emplace_back(start, end);
            }
            i += 3;
            start = i;
            continue;
        }
        ++i;
    }
    // The last unit has no start code after it and runs to the end of the input.
    if (start != std::size_t(-1) && start < s.size()) units.emplace_back(start, s.size());
    for (const auto& [from, to] : units) {
        // Two start codes in a row give an empty unit, which has no first byte to read a type
        // from.
        if (to <= from) continue;
        const auto unit = s.subspan(from, to - from);
        if (codec == protocol::GuestVideoCodec::h264) {
            // The H.264 type is the low five bits of the first byte: 0x67 gives 7 (SPS), 0x68
            // gives 8 (PPS) and 0x65 gives 5, a slice of an IDR picture. If a set occurs twice,
            // the later one is kept.
            const int type = unit[0] & 0x1F;
            if (type == 7) {
                out.sps.assign(unit.begin(), unit.end());
            } else if (type == 8) {
                out.pps.assign(unit.begin(), unit.end());
            } else {
                if (type == 5) out.keyFrame = true;
                appendUnit(out.accessUnit, unit);
            }
        } else {
            // HEVC keeps the type in the six bits above the lowest one: 0x40 gives 32 (VPS) and
            // 0x42 gives 33 (SPS).
            const int type = (unit[0] >> 1) & 0x3F;
            if (type == 32) {
                out.vps.assign(unit.begin(), unit.end());
            } else if (type == 33) {
                out.sps.assign(unit.begin(), unit.end());
            } else if (type == 34) {
                out.pps.assign(unit.begin(), unit.end());
            } else {
                // Types 16 to 21 are the pictures at which decoding can start, so 0x26, type 19,
                // marks a key picture.
                if (type >= 16 && type <= 21) out.keyFrame = true;
                appendUnit(out.accessUnit, unit);
            }
        }
    }
    // Parameter sets are handed on only together with a key picture; otherwise sets found in the
    // input are dropped.
    if (!out.keyFrame) {
        out.vps.clear();
        out.sps.clear();
        out.pps.clear();
    }
    return out;
}

// ---- encoder

struct FrameEncoder::State {
    ContextPtr context;
    FramePtr picture;
    FramePtr source;
    PacketPtr packet;
    ScalerPtr scaler;
    // The source size the current scaler was built for; encode compares it to decide on a rebuild.
    int scalerWidth = 0, scalerHeight = 0;
    AVBufferRef* device = nullptr;
    // The one member without a smart pointer; unref accepts null, which is the case whenever no
    // device was created.
    ~State() { av_buffer_unref(&device); }
};

FrameEncoder::FrameEncoder(const EncoderSettings& settings) : settings_(settings), state_(std::make_unique<State>()) {}
FrameEncoder::~FrameEncoder() = default;

namespace {
// The VBV buffer bounds a single picture: at most the stream's own second and well under the format's limit.
long long vbvBits(long long bitRate, std::size_t maximumPicture) {
    // maximumPicture counts bytes and the result is in bits. A maximum of 1,000,000 bytes gives a
    // ceiling of 6,000,000 bits, so 10 Mbit/s is cut to that while 2 Mbit/s stays at 2,000,000.
    // The floor of 8,000 keeps a tiny rate from producing a buffer of almost nothing.
    const long long ceiling = static_cast<long long>(maximumPicture) * 8 * 3 / 4;
    return std::max<long long>(std::min(bitRate, ceiling), 8'000);
}
}  // namespace

std::unique_ptr<FrameEncoder> FrameEncoder::open(const EncoderSettings& settings) {
    // The log level is global to libavutil, so it covers the whole process and the latest open of
    // an encoder or decoder decides it.
    av_log_set_level(AV_LOG_ERROR);
    std::unique_ptr<FrameEncoder> encoder(new FrameEncoder(settings));
    auto& st = *encoder->state_;
    const bool hevc = settings.codec == protocol::GuestVideoCodec::hevc;
    const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "hevc_vaapi" : "libx264");
    if (!codec) return nullptr;
    if (hevc && av_hwdevice_ctx_create(&st.device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0) return nullptr;
    if (hevc) return nullptr;  // frames would need uploading to VA surfaces; no device here takes them
    // Only H.264 gets this far; the settings below are for libx264.
    st.context.reset(avcodec_alloc_context3(codec));
    auto* c = st.context.get();
    if (!c) return nullptr;
    c->width = settings.width;
    c->height = settings.height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // The rate is kept in thousandths so fractional rates survive: 29.97 becomes 29970 and the
    // time base 1000/29970. One tick is then one picture, which lets encode use the picture index
    // as its timestamp. The minimum of 1 avoids a zero denominator.
    const int rate = std::max(1, int(std::lround(settings.framesPerSecond * 1000)));
    c->time_base = AVRational{1000, rate};
    c->framerate = AVRational{rate, 1000};
    c->bit_rate = settings.bitRate;
    c->rc_max_rate = settings.bitRate;
    c->rc_buffer_size = int(vbvBits(settings.bitRate, settings.maximumPicture));
    // B-frames would hold pictures back until later ones arrive.
    c->max_b_frames = 0;
    // Periodic key pictures are spaced an hour apart, 216,000 pictures at 60 per second, so in
    // practice they come from forceKey. The cap keeps the value within int.
    c->gop_size = int(std::min(std::ceil(settings.framesPerSecond * 3600), double(1 << 30)));
    c->thread_count = threadCount();
    // Slices of one picture are shared among threads; frame threading would delay the output by
    // several pictures.
    c->thread_type = FF_THREAD_SLICE;
    c->profile = FF_PROFILE_H264_BASELINE;
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "profile", "baseline", 0);
    av_opt_set(c->priv_data, "forced-idr", "1", 0);
    if (avcodec_open2(c, codec, nullptr) < 0) return nullptr;
    st.picture.reset(av_frame_alloc());
    st.source.reset(av_frame_alloc());
    st.packet.reset(av_packet_alloc());
    if (!st.picture || !st.source || !st.packet) return nullptr;
    // Format and size have to be set before av_frame_get_buffer, which derives the planes from
    // them. The buffer is then reused for each picture.
    st.picture->format = AV_PIX_FMT_YUV420P;
    st.picture->width = settings.width;
    st.picture->height = settings.height;
    if (av_frame_get_buffer(st.picture.get(), 0) < 0) return nullptr;
    return encoder;
}

// Changes the open encoder in place, without a new key picture being requested here. The time base
// stays as it was at open, so the index passed to encode goes on counting one tick per picture.
bool FrameEncoder::setRate(double fps, long long bitRate) {
    auto* c = state_->context.get();
    if (!c || fps <= 0) return false;
    settings_.framesPerSecond = fps;
    settings_.bitRate = bitRate;
    // libx264 reconfigures bit rate and VBV on the next picture.
    c->bit_rate = bitRate;
    c->rc_max_rate = bitRate;
    c->rc_buffer_size = int(vbvBits(bitRate, settings_.maximumPicture));
    return true;
}

// Returns nothing for unusable input or an encoder error. When the encoder accepts the picture but
// has no packet ready, the result is present with an empty accessUnit, so callers should tell the
// two apart.
std::optional<CodedPicture> FrameEncoder::encode(const VideoImage& source, std::int64_t index, bool forceKey) {
    auto& st = *state_;
    auto* c = st.context.get();
    if (!c || source.width < 1 || source.height < 1 ||
        source.bgra.size() < std::size_t(source.width) * std::size_t(source.height) * 4)
        return std::nullopt;
    // The target size is fixed at open, so only a new source size calls for another scaler.
    if (st.scalerWidth != source.width || st.scalerHeight != source.height) {
        st.scaler.reset();
        st.scalerWidth = source.width;
        st.scalerHeight = source.height;
    }
    auto* scaler = scalerFor(st.scaler, source.width, source.height, AV_PIX_FMT_BGRA, settings_.width, settings_.height,
                             AV_PIX_FMT_YUV420P);
    if (!scaler) return std::nullopt;
    // The encoder may still hold a reference to the last picture's buffer. This replaces the
    // buffer in that case, so scaling does not overwrite pixels still in use.
    if (av_frame_make_writable(st.picture.get()) < 0) return std::nullopt;
    AVFrame* in = st.source.get();
    if (!lendBgra(in, source.bgra.data(), source.width, source.height)) return std::nullopt;
    const int scaled = sws_scale_frame(scaler, st.picture.get(), in);
    // Done before the result is checked, so the frame keeps no pointer into the caller's image on
    // either path.
    av_frame_unref(in);
    if (scaled < 0) return std::nullopt;
    st.picture->pts = index;
    st.picture->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    st.picture->key_frame = forceKey ? 1 : 0;
    if (avcodec_send_frame(c, st.picture.get()) < 0) return std::nullopt;
    CodedPicture out;
    for (;;) {
        const int r = avcodec_receive_packet(c, st.packet.get());
        // EAGAIN means the encoder has handed out all it has and wants the next picture. Any other
        // error drops what was collected in this call.
        if (r == AVERROR(EAGAIN)) break;
        if (r < 0) return std::nullopt;
        auto picture = reshapeAnnexB(std::span(st.packet->data, std::size_t(st.packet->size)), settings_.codec);
        av_packet_unref(st.packet.get());
        out.keyFrame = out.keyFrame || picture.keyFrame;
        // reshapeAnnexB leaves the sets empty for non-key pictures, so a later packet cannot wipe
        // out those already taken.
        if (!picture.sps.empty()) {
            out.sps = std::move(picture.sps);
            out.pps = std::move(picture.pps);
            out.vps = std::move(picture.vps);
        }
        out.accessUnit.insert(out.accessUnit.end(), picture.accessUnit.begin(), picture.accessUnit.end());
    }
    return out;
}

// ---- decoder

struct FrameDecoder::State {
    ContextPtr context;
    PacketPtr packet;
    FramePtr frame;
    FramePtr bgra;
    ScalerPtr scaler;
    // No real pixel format is -1, so the first decoded picture always causes a scaler to be built.
    int scalerWidth = 0, scalerHeight = 0, scalerFormat = -1;
};

FrameDecoder::FrameDecoder(const DecoderSetup& setup) : setup_(setup), state_(std::make_unique<State>()) {}
FrameDecoder::~FrameDecoder() = default;

std::unique_ptr<FrameDecoder> FrameDecoder::open(const DecoderSetup& setup, OpenResult& result) {
    av_log_set_level(AV_LOG_FATAL);  // damaged pictures are expected input, handled by the caller
    // Set up front so that each early return below reports a failure unless it says otherwise.
    result = OpenResult::failed;
    if (setup.codec == protocol::GuestVideoCodec::hevc) {
        AVBufferRef* device = nullptr;
        const int r = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
        av_buffer_unref(&device);
        if (r < 0) {
            result = OpenResult::hevcUnavailable;
            return nullptr;
        }
        // A device exists but HEVC pictures are only decoded on it; the software path stays closed.
        result = OpenResult::hevcUnavailable;
        return nullptr;
    }
    // Bytes 1 to 3 of the SPS (profile, compatibility flags, level) are copied into the avcC
    // header, which therefore needs at least four bytes.
    if (setup.sps.size() < 4 || setup.pps.empty()) return nullptr;
    std::unique_ptr<FrameDecoder> decoder(new FrameDecoder(setup));
    auto& st = *decoder->state_;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return nullptr;
    st.context.reset(avcodec_alloc_context3(codec));
    auto* c = st.context.get();
    if (!c) return nullptr;
    // avcC: the packets already carry 4-byte lengths, so they go in untouched.
    Bytes avcc = {1, setup.sps[1], setup.sps[2], setup.sps[3], 0xFF, 0xE1};
    // The header just begun announces four-byte unit lengths (the low two bits of 0xFF are 3,
    // stored as length minus one) and one SPS (the low five bits of 0xE1). Each set follows its
    // size in two bytes, highest first: 20 bytes are written as 00 14.
    avcc.push_back(std::uint8_t(setup.sps.size() >> 8));
    avcc.push_back(std::uint8_t(setup.sps.size()));
    avcc.insert(avcc.end(), setup.sps.begin(), setup.sps.end());
    avcc.push_back(1);
    avcc.push_back(std::uint8_t(setup.pps.size() >> 8));
    avcc.push_back(std::uint8_t(setup.pps.size()));
    avcc.insert(avcc.end(), setup.pps.begin(), setup.pps.end());
    // Allocated with FFmpeg's allocator because the context frees it. The zeroed padding is
    // required, as the bitstream reader may read past the end.
    c->extradata = static_cast<std::uint8_t*>(av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!c->extradata) return nullptr;
    std::memcpy(c->extradata, avcc.data(), avcc.size());
    c->extradata_size = int(avcc.size());
    c->thread_count = threadCount();
    // Frame threading would return pictures some calls late, and decode expects the picture right
    // after its packet.
    c->thread_type = FF_THREAD_SLICE;
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->flags &= ~AV_CODEC_FLAG_OUTPUT_CORRUPT;
    // Makes the decoder report damage as an error instead of passing over it, so a broken picture
    // ends as an empty result in decode.
    c->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE;
    if (avcodec_open2(c, codec, nullptr) < 0) return nullptr;
    st.packet.reset(av_packet_alloc());
    st.frame.reset(av_frame_alloc());
    st.bgra.reset(av_frame_alloc());
    if (!st.packet || !st.frame || !st.bgra) return nullptr;
    result = OpenResult::opened;
    return decoder;
}

// Expects one access unit in the form reshapeAnnexB builds, with a length before each unit. An
// empty result covers damaged input, a size other than the one agreed at open, and a packet that
// yields no picture.
std::optional<VideoImage> FrameDecoder::decode(std::span<const std::uint8_t> unit, std::int64_t index) {
    auto& st = *state_;
    auto* c = st.context.get();
    if (!c || unit.empty()) return std::nullopt;
    // Allocates the packet with the padding the decoder needs, which the caller's span does not
    // promise. The timestamp is set afterwards because this call resets the packet's fields.
    if (av_new_packet(st.packet.get(), int(unit.size())) < 0) return std::nullopt;
    std::memcpy(st.packet->data, unit.data(), unit.size());
    st.packet->pts = index;
    const int sent = avcodec_send_packet(c, st.packet.get());
    av_packet_unref(st.packet.get());
    if (sent < 0) return std::nullopt;
    AVFrame* f = st.frame.get();
    if (avcodec_receive_frame(c, f) < 0) return std::nullopt;
    // A picture can be delivered although it is flagged as faulty, so both the error flags and the
    // corrupt mark are checked.
    const bool damaged = f->decode_error_flags != 0 || (f->flags & AV_FRAME_FLAG_CORRUPT);
    // libavcodec applies the stream's crop; anything but the packet's size is a stream we cannot show.
    if (damaged || f->width != setup_.width || f->height != setup_.height) {
        av_frame_unref(f);
        return std::nullopt;
    }
    // The pixel format is chosen by the decoder from the stream, so it is compared along with the
    // size.
    if (st.scalerWidth != f->width || st.scalerHeight != f->height || st.scalerFormat != f->format) {
        st.scaler.reset();
        st.scalerWidth = f->width;
        st.scalerHeight = f->height;
        st.scalerFormat = f->format;
    }
    auto* scaler =
        scalerFor(st.scaler, f->width, f->height, AVPixelFormat(f->format), f->width, f->height, AV_PIX_FMT_BGRA);
    if (!scaler) {
        av_frame_unref(f);
        return std::nullopt;
    }
    VideoImage image;
    image.width = f->width;
    image.height = f->height;
    // swscale's vector code may write a little past the last row; the slack is trimmed afterwards.
    const auto size = std::size_t(f->width) * std::size_t(f->height) * 4;
    // One extra row and 256 bytes: a 1920 by 1080 picture needs 8,294,400 bytes and gets 8,302,336
    // while scaling. The resize must come before the buffer is lent, since it may move the data.
    image.bgra.resize(size + std::size_t(f->width) * 4 + 256);
    AVFrame* out = st.bgra.get();
    if (!lendBgra(out, image.bgra.data(), f->width, f->height)) {
        av_frame_unref(f);
        return std::nullopt;
    }
    const int r = sws_scale_frame(scaler, out, f);
    // Released before the image is trimmed and returned, so the reusable frame holds no pointer
    // into memory that now belongs to the caller.
    av_frame_unref(out);
    av_frame_unref(f);
    if (r < 0) return std::nullopt;
    image.bgra.resize(size);
    return image;
}

}  // namespace vexa::platform::video
