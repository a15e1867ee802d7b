/*
 * Records from one source of the sound server and hands the samples on as interleaved floats, each
 * block with its frame position since the start. `defaultSource` finds what to record, `start`
 * opens the stream and waits until it is ready, and from then on the server's callbacks on the
 * loop's thread do the work until `stop`. Those callbacks share a `State` through a raw pointer,
 * so it has to stay alive, and the connection locked, whenever they are attached or detached. A
 * failed stream, a removed source or a different default source sets `routeChanged_`; the
 * recording itself is not restarted here.
 */
#include "platform/audio/microphone_recording.h"

#include <time.h>

#include <cmath>
#include <vector>

#include "platform/audio/audio_output.h"
#include "platform/audio/pulse_connection.h"

namespace vexa::platform::audio {

namespace {

// Unaffected by changes to the wall clock, which would otherwise look like gaps in the recording.
std::int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying, so the product does not overflow where `time_t` is 32 bits.
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

// Touched on the loop's thread with the lock held.
struct MicrophoneRecording::State {
    MicrophoneRecording* owner = nullptr;
    pa_stream* stream = nullptr;
    std::string source;
    // Matched against removal events, which carry an index and no name.
    std::uint32_t sourceIndex = PA_INVALID_INDEX;
    // The name the server's default is compared with. `start` sets it to the recorded source, so
    // any other default counts as a route change.
    std::string defaultName;
    Samples samples;
    int rate = 0;
    int channels = 0;
    // Position of the next block's first frame. It counts holes and gaps too, so it can exceed the
    // number of frames delivered.
    std::int64_t count = 0;
    // Monotonic time at which the first frame was captured, worked out from the first block.
    std::int64_t startedAt = 0;
    bool first = true;
};

// The initial state has no stream, which is what lets `stop` run before any `start`.
MicrophoneRecording::MicrophoneRecording(const std::string& server)
    : connection_(std::make_unique<PulseConnection>("VEXA", server)), state_(std::make_shared<State>()) {
    state_->owner = this;
}

// The callbacks reach this object through `owner`, so they must be detached before it goes.
MicrophoneRecording::~MicrophoneRecording() { stop(); }

// Asks twice, first for the default source's name and then for its details; nullopt when either
// answer is missing. The results are copied inside the callbacks because the server's structures
// are valid only during them.
std::optional<MicrophoneRecording::Source> MicrophoneRecording::defaultSource() {
    PulseConnection::Lock lock(*connection_);
    struct Found {
        std::string name;
        std::optional<Source> source;
        pa_threaded_mainloop* loop;
    } found{{}, std::nullopt, connection_->loop()};
    connection_->wait(pa_context_get_server_info(
        connection_->context(),
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* f = static_cast<Found*>(data);
            if (info && info->default_source_name) f->name = info->default_source_name;
            pa_threaded_mainloop_signal(f->loop, 0);
        },
        &found));
    if (found.name.empty()) return std::nullopt;
    connection_->wait(pa_context_get_source_info_by_name(
        connection_->context(), found.name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
            auto* f = static_cast<Found*>(data);
            // A list callback: it runs with an entry and then once more with `eol` set and no
            // entry. For an unknown name only the second happens, so `source` stays empty but the
            // waiting thread is still woken.
            if (info)
                f->source = Source{info->name ? info->name : "", info->description ? info->description : "",
                                   info->monitor_of_sink != PA_INVALID_INDEX, int(info->sample_spec.rate),
                                   int(info->sample_spec.channels)};
            if (eol) pa_threaded_mainloop_signal(f->loop, 0);
        },
        &found));
    return found.source;
}

// Ends any earlier recording first, then blocks until the stream is ready or has failed. On
// failure `state_` still has no stream, so a later `stop` does nothing.
MicrophoneRecording::StartResult MicrophoneRecording::start(const Source& source, Samples samples) {
    stop();
    PulseConnection::Lock lock(*connection_);
    auto state = std::make_shared<State>();
    state->owner = this;
    state->source = source.name;
    state->defaultName = source.name;
    state->samples = std::move(samples);
    state->rate = source.rate;
    state->channels = source.channels;
    routeChanged_ = false;
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, std::uint32_t(source.rate), std::uint8_t(source.channels)};
    // Also turns away a zero rate or channel count, by which the read callback divides.
    if (!pa_sample_spec_valid(&format)) return StartResult::failed;
    auto* stream = pa_stream_new(connection_->context(), "microphone", &format, nullptr);
    if (!stream) return StartResult::failed;
    state->stream = stream;
    // Callbacks run on the loop's thread, lock held; `state` outlives the stream's callbacks (cleared at stop).
    pa_stream_set_state_callback(
        stream,
        [](pa_stream* s, void* data) {
            auto* st = static_cast<State*>(data);
            const auto now = pa_stream_get_state(s);
            // Covers a stream that dies while recording; `stop` detaches this callback first, so
            // an intended end does not count.
            if (now == PA_STREAM_FAILED || now == PA_STREAM_TERMINATED) st->owner->routeChanged_ = true;
            // Wakes the loop in `start` that waits for the stream to become ready.
            pa_threaded_mainloop_signal(st->owner->connection_->loop(), 0);
        },
        state.get());
    pa_stream_set_read_callback(
        stream,
        [](pa_stream* s, std::size_t, void* data) {
            auto* st = static_cast<State*>(data);
            const void* bytes = nullptr;
            std::size_t size = 0;
            // Each block must be dropped before the next can be peeked. Size 0 means the buffer is
            // empty and there is nothing to drop.
            while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &bytes, &size) == 0 && size > 0) {
                // For stereo, 7680 bytes at 8 bytes a frame are 960 frames.
                const int frames = int(size / (sizeof(float) * std::size_t(st->channels)));
                const auto now = monotonicNanoseconds();
                if (st->first) {
                    st->first = false;
                    // The block arrives once its last frame is recorded, so the start lies one
                    // block earlier: 960 frames at 48000 Hz put it 20 ms before now.
                    st->startedAt = now - std::int64_t(frames) * 1'000'000'000 / st->rate;
                }
                // Where the clock says this block ends; a suspension shows as a count far behind it.
                const auto byClock = (now - st->startedAt) * st->rate / 1'000'000'000;
                // Lags up to a tenth of a second are taken as jitter. At 48000 Hz, with a count of
                // 48000, a block of 960 arriving 3 s after the start gives 144000 by the clock;
                // that is 95040 ahead, over the limit of 4800, so the block is placed at 143040.
                if (byClock - (st->count + frames) > st->rate / 10) st->count = byClock - frames;
                // A null pointer with a size is a hole in the recording: nothing is handed on, but
                // the count still moves past it and it still has to be dropped.
                if (bytes && frames > 0 && st->samples)
                    st->samples(static_cast<const float*>(bytes), frames, st->rate, st->channels, st->count);
                st->count += frames;
                pa_stream_drop(s);
            }
        },
        state.get());
    // Asks for blocks of about 20 ms; the other sizes are left to the server.
    const auto fragment = std::uint32_t(pa_usec_to_bytes(20'000, &format));
    pa_buffer_attr attributes{std::uint32_t(-1), std::uint32_t(-1), std::uint32_t(-1), std::uint32_t(-1), fragment};
    bool ready = false;
    if (pa_stream_connect_record(stream, source.name.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY) >= 0) {
        // The state is checked again after every wake-up, since a signal may have another cause.
        // Waiting releases the lock, without which the loop's thread could not deliver the change.
        for (;;) {
            const auto s = pa_stream_get_state(stream);
            if (s == PA_STREAM_READY) {
                ready = true;
                break;
            }
            if (!PA_STREAM_IS_GOOD(s)) break;
            pa_threaded_mainloop_wait(connection_->loop());
        }
    }
    if (!ready) {
        const bool denied = pa_context_errno(connection_->context()) == PA_ERR_ACCESS;
        // The local `state` ends with this return, so no callback may keep its pointer.
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        return denied ? StartResult::accessDenied : StartResult::failed;
    }
    // Known only once the stream is connected.
    state->sourceIndex = pa_stream_get_device_index(stream);
    routeChanged_ = false;
    pa_context_set_subscribe_callback(
        connection_->context(),
        [](pa_context* c, pa_subscription_event_type_t event, std::uint32_t index, void* data) {
            auto* st = static_cast<State*>(data);
            const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
            const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
            if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && type == PA_SUBSCRIPTION_EVENT_REMOVE && index == st->sourceIndex)
                st->owner->routeChanged_ = true;
            // A server event does not say what changed, so the default source is asked for again.
            // The answer comes through a callback, because waiting here would block the very
            // thread that delivers it.
            if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
                auto* op = pa_context_get_server_info(
                    c,
                    [](pa_context*, const pa_server_info* info, void* d) {
                        auto* s = static_cast<State*>(d);
                        if (info && info->default_source_name && s->defaultName != info->default_source_name)
                            s->owner->routeChanged_ = true;
                    },
                    st);
                if (op) pa_operation_unref(op);
            }
        },
        state.get());
    auto* op = pa_context_subscribe(
        connection_->context(), static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
        nullptr, nullptr);
    // Gives up our reference only; the request goes on without being waited for.
    if (op) pa_operation_unref(op);
    // Keeps the state alive for the callbacks, and happens before the lock is released on return.
    state_ = state;
    return StartResult::started;
}

// May be called repeatedly. The callbacks are detached before disconnecting, so ending the stream
// does not set `routeChanged_`, and under the lock no block is being delivered meanwhile.
void MicrophoneRecording::stop() {
    PulseConnection::Lock lock(*connection_);
    if (!state_ || !state_->stream) return;
    pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
    pa_stream_set_state_callback(state_->stream, nullptr, nullptr);
    pa_stream_set_read_callback(state_->stream, nullptr, nullptr);
    pa_stream_disconnect(state_->stream);
    pa_stream_unref(state_->stream);
    // Marks the recording as stopped, so a second call or the destructor returns early.
    state_->stream = nullptr;
}

}  // namespace vexa::platform::audio
