/*
 * Receives a screen-cast node's video from PipeWire and hands each update on as a `StreamSample`
 * with copied pixels and cursor state. `connect` builds loop, context, core and stream in that
 * order, then offers the formats it takes. Once one is agreed, `changedParameter` asks for
 * mappable buffers with header, cursor and damage metadata, and `process` turns the newest buffer
 * into a sample. The stream's callbacks share `State` and run under the thread loop, so setup
 * holds the loop's lock. Teardown stops the loop before anything it uses is freed.
 */
#include "platform/capture/pipewire_frames.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace vexa::platform::capture {

namespace {

// Bounds each side of a cursor picture, both in the metadata size asked for and in what
// `readCursor` accepts.
constexpr int largestCursor = 1024;

// `connect` may be called many times and from several threads; the library is initialised by the
// first call while others wait.
void initPipeWire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Packs four bytes in memory order into one value with alpha on top, whatever the machine's byte
// order. BGRA bytes 10 20 30 FF (hex) give 0xFF302010. Any format not listed is read as ABGR.
std::uint32_t argbOf(const std::uint8_t* p, spa_video_format format) {
    switch (format) {
        case SPA_VIDEO_FORMAT_RGBA:
            return std::uint32_t(p[3]) << 24 | std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
        case SPA_VIDEO_FORMAT_BGRA:
            return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
        case SPA_VIDEO_FORMAT_ARGB:
            return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
        default:
            return std::uint32_t(p[0]) << 24 | std::uint32_t(p[3]) << 16 | std::uint32_t(p[2]) << 8 | p[1];  // ABGR
    }
}

}  // namespace

// Everything the callbacks touch. It lives on the heap and must not move, as the stream's listener
// holds its address.
struct PipeWireFrames::State {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    spa_video_info_raw format{};
    // Set by the first format that parses; until then `process` marks samples as unusable.
    bool negotiated = false;
    double maximumFPS = 60;
    SampleHandler onSample;
    ConditionHandler onCondition;
    // Kept between buffers, because the metadata repeats the position but sends the picture only
    // when it changes.
    StreamCursor cursor;

    // Also runs for a half-built state, hence the null checks. Stopping the loop joins its thread,
    // so no callback runs during the rest. It must be called without the loop's lock, or the join
    // would wait forever. The listener is removed first, so destroying the stream reports no
    // condition. Then the objects go in reverse order of creation.
    ~State() {
        if (loop) pw_thread_loop_stop(loop);
        if (stream) {
            spa_hook_remove(&listener);
            pw_stream_destroy(stream);
        }
        if (core) pw_core_disconnect(core);
        if (context) pw_context_destroy(context);
        if (loop) pw_thread_loop_destroy(loop);
    }

    // The formats we take: 32-bit BGR in memory, any size, at most the frame cap.
    const spa_pod* formatParameter(spa_pod_builder* b) const {
        // Rounded to whole frames and at least 1: 59.94 becomes 60, and 0.4 becomes 1 instead of
        // an invalid 0.
        const auto fps = std::uint32_t(std::max(1.0, std::round(maximumFPS)));
        const spa_rectangle smallest{1, 1}, largest{16384, 16384}, preferred{1920, 1080};
        const spa_fraction zero{0, 1}, capped{fps, 1}, lowest{1, 1};
        // In each choice the first value is the preferred one, so BGRx appears twice and the count
        // is 3. A frame rate of 0/1 means a variable rate, with `maxFramerate` setting the upper
        // limit.
        return static_cast<const spa_pod*>(spa_pod_builder_add_object(
            b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&preferred, &smallest, &largest),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&zero), SPA_FORMAT_VIDEO_maxFramerate,
            SPA_POD_CHOICE_RANGE_Fraction(&capped, &lowest, &capped)));
    }

    void changedParameter(std::uint32_t id, const spa_pod* parameter) {
        // A null parameter means the format was cleared; the last one then stays in `format`.
        if (!parameter || id != SPA_PARAM_Format) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(parameter, &info) < 0) return;
        format = info;
        negotiated = true;
        // The pods are built in this stack buffer, which is enough because they are used before
        // the method returns.
        std::uint8_t storage[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        const spa_pod* parameters[4];
        // Only memory the CPU can read is accepted, since `process` copies rows with `memcpy`; GPU
        // buffers are not offered.
        parameters[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        parameters[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        // Metadata size for a square picture with 4 bytes per pixel, plus both headers: 16384
        // bytes of pixels at side 64, and 4 MiB at the largest side.
        const auto cursorSize = [](int side) {
            return int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + side * side * 4;
        };
        parameters[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
            SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(cursorSize(64), cursorSize(1), cursorSize(largestCursor))));
        parameters[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
            SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * 16, sizeof(spa_meta_region) * 1,
                                     sizeof(spa_meta_region) * 16)));
        pw_stream_update_params(stream, parameters, 4);
    }

    // Reads the cursor metadata into `cursor`; false when the buffer has none.
    bool readCursor(spa_buffer* buffer) {
        auto* meta = static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
        if (!meta) return false;
        // An invalid entry means that no cursor is on this stream. Position and picture are kept
        // for its return.
        if (!spa_meta_cursor_is_valid(meta)) {
            cursor.visible = false;
            return true;
        }
        cursor.visible = true;
        cursor.x = meta->position.x;
        cursor.y = meta->position.y;
        cursor.hotX = meta->hotspot.x;
        cursor.hotY = meta->hotspot.y;
        if (meta->bitmap_offset < sizeof(spa_meta_cursor)) return true;  // the picture did not change
        const auto* bitmap = SPA_PTROFF(meta, meta->bitmap_offset, spa_meta_bitmap);
        const int w = int(bitmap->size.width), h = int(bitmap->size.height);
        // The size is checked before the resize, and the stride must hold a full row. A picture
        // that fails is emptied and not kept, so an outdated shape isn't shown in its place.
        if (w <= 0 || h <= 0 || w > largestCursor || h > largestCursor || bitmap->stride < w * 4 ||
            bitmap->offset < sizeof(spa_meta_bitmap)) {
            cursor.width = cursor.height = 0;  // hidden picture
            cursor.argb.clear();
            return true;
        }
        const auto* pixels = SPA_PTROFF(bitmap, bitmap->offset, std::uint8_t);
        cursor.width = w;
        cursor.height = h;
        cursor.argb.resize(std::size_t(w) * h);
        const auto f = spa_video_format(bitmap->format);
        // Rows are `stride` bytes apart in the source but tightly packed in `argb`.
        for (int row = 0; row < h; ++row)
            for (int col = 0; col < w; ++col)
                cursor.argb[std::size_t(row) * w + col] = argbOf(pixels + row * bitmap->stride + col * 4, f);
        return true;
    }

    // Drains the queue, so a slow handler skips frames and doesn't fall behind.
    void process() {
        pw_buffer* newest = nullptr;
        // Only the newest waiting buffer matters; older ones go straight back.
        while (pw_buffer* b = pw_stream_dequeue_buffer(stream)) {
            if (newest) {
                readCursor(newest->buffer);  // a skipped buffer may carry the cursor's new picture
                pw_stream_queue_buffer(stream, newest);
            }
            newest = b;
        }
        if (!newest) return;
        StreamSample sample;
        spa_buffer* buffer = newest->buffer;
        // Set only when the buffer carries cursor metadata; the sample gets the merged state,
        // including a picture from an earlier buffer.
        if (readCursor(buffer)) sample.cursor = cursor;
        const auto* header =
            static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
        const spa_data* data = buffer->n_datas > 0 ? &buffer->datas[0] : nullptr;
        const bool corrupt = (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) ||
                             (data && data->chunk && (data->chunk->flags & SPA_CHUNK_FLAG_CORRUPTED));
        // Damage metadata without a single valid region means the picture is the same as before.
        // Without that metadata nothing is claimed, and `undamaged` keeps its default.
        if (auto* damage = spa_buffer_find_meta(buffer, SPA_META_VideoDamage)) {
            bool any = false;
            spa_meta_region* region = nullptr;
            spa_meta_for_each(region, damage) {
                if (spa_meta_region_is_valid(region)) any = true;
            }
            sample.undamaged = !any;
        }
        // A buffer without video data carries cursor news alone, whatever its flags say.
        if (!negotiated || !data || (corrupt && data->chunk->size > 0)) {
            sample.unusable = true;
        } else if (data->chunk->size > 0) {
            const int w = int(format.size.width), h = int(format.size.height);
            // Some producers leave the stride at 0; rows are then taken as tightly packed.
            const std::int32_t stride = data->chunk->stride > 0 ? data->chunk->stride : w * 4;
            const bool bgr = format.format == SPA_VIDEO_FORMAT_BGRx || format.format == SPA_VIDEO_FORMAT_BGRA;
            // The last row needs only its visible bytes, not a full stride. For 1366x768 with
            // stride 5504 and offset 0 that is 5504 * 767 + 5464 = 4227032 bytes, which must fit
            // in `maxsize`.
            const std::size_t needed = std::size_t(data->chunk->offset) + std::size_t(stride) * (h - 1) + w * 4;
            if (!bgr || !data->data || w <= 0 || h <= 0 || stride < w * 4 || needed > data->maxsize) {
                sample.unusable = true;
            } else {
                auto image = std::make_shared<video::VideoImage>();
                image->width = w;
                image->height = h;
                image->bgra.resize(std::size_t(w) * h * 4);
                const auto* source = static_cast<const std::uint8_t*>(data->data) + data->chunk->offset;
                for (int row = 0; row < h; ++row)
                    std::memcpy(&image->bgra[std::size_t(row) * w * 4], source + std::size_t(row) * stride,
                                std::size_t(w) * 4);
                // The fourth byte is padding in BGRx and may hold anything, so every pixel is made
                // opaque, for BGRA too.
                for (std::size_t n = 3; n < image->bgra.size(); n += 4) image->bgra[n] = 255;
                sample.pixels = std::move(image);
            }
        }
        // Returned before the handler runs: the sample holds copies, so a slow handler doesn't
        // keep the producer short of buffers.
        pw_stream_queue_buffer(stream, newest);
        if (onSample) onSample(std::move(sample));
    }
};

// Null with `error` set on failure; what was built so far is released by `~State`. The descriptor
// `remoteFD` is taken over in every case, and a negative one means the user's own PipeWire daemon.
// The handlers are stored before the loop starts, as they are called from its thread.
std::unique_ptr<PipeWireFrames> PipeWireFrames::connect(std::uint32_t node, int remoteFD, double maximumFPS,
                                                        SampleHandler onSample, ConditionHandler onCondition,
                                                        std::string& error) {
    initPipeWire();
    std::unique_ptr<PipeWireFrames> frames(new PipeWireFrames);
    frames->s_ = std::make_unique<State>();
    auto& s = *frames->s_;
    s.maximumFPS = maximumFPS;
    s.onSample = std::move(onSample);
    s.onCondition = std::move(onCondition);
    s.loop = pw_thread_loop_new("vexa-capture", nullptr);
    if (!s.loop) {
        // Nobody else owns the descriptor yet, so the early failures close it here. From
        // `pw_context_connect_fd` on, PipeWire closes it, even when that call fails.
        if (remoteFD >= 0) close(remoteFD);
        error = "no PipeWire loop";
        return nullptr;
    }
    s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
    if (!s.context || pw_thread_loop_start(s.loop) < 0) {
        if (remoteFD >= 0) close(remoteFD);
        error = "no PipeWire context";
        return nullptr;
    }
    // The loop thread is already running, so objects on it may be touched only under this lock.
    pw_thread_loop_lock(s.loop);
    s.core = remoteFD >= 0 ? pw_context_connect_fd(s.context, remoteFD, nullptr, 0)
                           : pw_context_connect(s.context, nullptr, 0);
    if (!s.core) {
        // Unlocked before returning, since the return destroys `frames` and `~State` joins the
        // loop thread.
        pw_thread_loop_unlock(s.loop);
        error = std::string("cannot reach PipeWire: ") + std::strerror(errno);
        return nullptr;
    }
    s.stream = pw_stream_new(s.core, "vexa-screen",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    // Static because the stream keeps the pointer for its whole life. One table serves all
    // streams, as each callback finds its own `State` through `data`.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* message) {
            auto* self = static_cast<State*>(data);
            if (!self->onCondition) return;
            switch (state) {
                case PW_STREAM_STATE_ERROR:
                    self->onCondition(StreamCondition::error, message ? message : "");
                    break;
                case PW_STREAM_STATE_UNCONNECTED:
                    self->onCondition(StreamCondition::unconnected, "");
                    break;
                case PW_STREAM_STATE_CONNECTING:
                    self->onCondition(StreamCondition::connecting, "");
                    break;
                case PW_STREAM_STATE_PAUSED:
                    self->onCondition(StreamCondition::paused, "");
                    break;
                case PW_STREAM_STATE_STREAMING:
                    self->onCondition(StreamCondition::streaming, "");
                    break;
            }
        };
        e.param_changed = [](void* data, std::uint32_t id, const spa_pod* parameter) {
            static_cast<State*>(data)->changedParameter(id, parameter);
        };
        e.process = [](void* data) { static_cast<State*>(data)->process(); };
        return e;
    }();
    // Registered before connecting, so the first state changes are reported as well.
    pw_stream_add_listener(s.stream, &s.listener, &events, &s);
    std::uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* parameters[] = {s.formatParameter(&b)};
    // `node` is the target to record from. The map flag makes PipeWire map the buffers, which
    // gives `process` its `data` pointer.
    const int result = pw_stream_connect(
        s.stream, PW_DIRECTION_INPUT, node,
        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), parameters, 1);
    pw_thread_loop_unlock(s.loop);
    if (result < 0) {
        // PipeWire returns a negated errno here, so -2 is looked up as 2.
        error = std::string("cannot connect the stream: ") + std::strerror(-result);
        return nullptr;
    }
    return frames;
}

// Releases `State`, which waits for the loop thread. A handler must therefore not destroy the
// object, as it would wait for its own thread.
PipeWireFrames::~PipeWireFrames() = default;

}  // namespace vexa::platform::capture
