/*
 * Turns the sound server's asynchronous requests into blocking calls. A request takes the
 * connection's lock, starts an operation whose callback fills a struct on the caller's stack, and
 * waits; the callback runs on the loop's thread and signals the waiting one. Results are read
 * under the same lock. `holdLatency` differs in that it leaves a recording stream open, which the
 * destructor closes.
 */
#include "platform/audio/sound_server_modules.h"

#include "platform/audio/audio_output.h"
#include "platform/audio/pulse_connection.h"

namespace vexa::platform::audio {

namespace {

// The callbacks below run on the loop's thread with the lock held; `wait` returns once the operation
// ends, so the locals they write outlive them.
template <typename T>
struct Reply {
    T value{};
    // Stays false when the operation ends without its callback, as when the connection drops;
    // callers check it before they trust `value`.
    bool done = false;
    pa_threaded_mainloop* loop = nullptr;
};

// A success-or-failure callback of the sound server, answered into a Reply<int> on the server's loop.
void successReply(pa_context*, int success, void* data) {
    auto* r = static_cast<Reply<int>*>(data);
    r->value = success;
    r->done = true;
    pa_threaded_mainloop_signal(r->loop, 0);
}

}  // namespace

SoundServerModules::SoundServerModules(const std::string& clientName, const std::string& server)
    : connection_(std::make_unique<PulseConnection>(clientName, server)) {}

SoundServerModules::~SoundServerModules() {
    if (!latencyStream_) return;
    PulseConnection::Lock lock(*connection_);
    auto* stream = static_cast<pa_stream*>(latencyStream_);
    // The callbacks go first, so the disconnect below cannot call back into a stream that is being
    // given up.
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

bool SoundServerModules::restartOutput(const std::string& sink) {
    PulseConnection::Lock lock(*connection_);
    // Suspend first, then resume. A failure in either step returns at once, so the resume is only
    // tried after a suspend that worked.
    for (int suspend : {1, 0}) {
        Reply<int> reply{0, false, connection_->loop()};
        auto* op = pa_context_suspend_sink_by_name(
            connection_->context(), sink.c_str(), suspend,
            successReply,
            &reply);
        if (!op) return false;
        connection_->wait(op);
        if (!reply.done || !reply.value) return false;
    }
    return true;
}

bool SoundServerModules::holdLatency(const std::string& source, int milliseconds) {
    PulseConnection::Lock lock(*connection_);
    // One stream per object: a later call keeps the first stream and ignores its own source and
    // latency.
    if (latencyStream_) return true;
    const pa_sample_spec format{PA_SAMPLE_S16LE, 16000, 1};
    auto* stream = pa_stream_new(connection_->context(), "latency", &format, nullptr);
    if (!stream) return false;
    pa_stream_set_state_callback(
        stream, [](pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        connection_->loop());
    // On the loop's thread: the audio is not wanted, only the request for short blocks.
    pa_stream_set_read_callback(
        stream,
        [](pa_stream* s, std::size_t, void*) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0) {
                // Zero bytes means the buffer is empty, and then there is nothing to drop. A hole
                // in the recording has a size but no data, and must be dropped like real audio or
                // the loop would meet it again.
                if (bytes == 0) break;
                pa_stream_drop(s);
            }
        },
        nullptr);
    // The value -1 leaves a field to the server; only the last one, the fragment size, matters for
    // recording. At 16000 two-byte mono samples a second, 20 ms is 20000 µs, or 640 bytes.
    pa_buffer_attr attributes{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                              static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(milliseconds) * 1000, &format))};
    bool ready = false;
    if (pa_stream_connect_record(stream, source.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY) >= 0) {
        for (;;) {
            // The state is read with the lock held and the wait below releases it, so a change
            // between the two cannot be missed. Each signal only means "look again".
            const auto state = pa_stream_get_state(stream);
            if (state == PA_STREAM_READY) {
                ready = true;
                break;
            }
            if (!PA_STREAM_IS_GOOD(state)) break;
            pa_threaded_mainloop_wait(connection_->loop());
        }
    }
    // Reached when connecting was refused at once or the stream failed later. `latencyStream_`
    // stays null, so another call may try again.
    if (!ready) {
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        return false;
    }
    latencyStream_ = stream;
    return true;
}

bool SoundServerModules::connected() const {
    PulseConnection::Lock lock(*connection_);
    // Only reads the state the context already has; no request goes to the server.
    return pa_context_get_state(connection_->context()) == PA_CONTEXT_READY;
}

SoundServerModules::LoadResult SoundServerModules::load(const std::string& name, const std::string& argument) {
    PulseConnection::Lock lock(*connection_);
    Reply<std::uint32_t> reply{PA_INVALID_INDEX, false, connection_->loop()};
    auto* op = pa_context_load_module(
        connection_->context(), name.c_str(), argument.c_str(),
        [](pa_context*, std::uint32_t index, void* data) {
            auto* r = static_cast<Reply<std::uint32_t>*>(data);
            r->value = index;
            r->done = true;
            pa_threaded_mainloop_signal(r->loop, 0);
        },
        &reply);
    // No operation could even be started, which is reported as a connection problem.
    if (!op) return {std::nullopt, LoadFailure::connection};
    connection_->wait(op);
    // With an index present, the failure field carries no meaning.
    if (reply.done && reply.value != PA_INVALID_INDEX) return {reply.value, LoadFailure::refused};
    // The order decides the answer: a denied request is named as such first, then a context that
    // is no longer ready counts as a lost connection, and whatever remains is a refusal. The error
    // is read before the lock is released, as another request could replace it.
    const int error = pa_context_errno(connection_->context());
    if (error == PA_ERR_ACCESS) return {std::nullopt, LoadFailure::accessDenied};
    if (pa_context_get_state(connection_->context()) != PA_CONTEXT_READY) return {std::nullopt, LoadFailure::connection};
    return {std::nullopt, LoadFailure::refused};
}

bool SoundServerModules::unload(std::uint32_t index) {
    PulseConnection::Lock lock(*connection_);
    Reply<int> reply{0, false, connection_->loop()};
    auto* op = pa_context_unload_module(
        connection_->context(), index,
        successReply,
        &reply);
    if (!op) return false;
    connection_->wait(op);
    return reply.done && reply.value != 0;
}

std::optional<std::vector<SoundServerModules::Module>> SoundServerModules::modules() {
    PulseConnection::Lock lock(*connection_);
    struct List {
        std::vector<Module> modules;
        bool failed = false;
        pa_threaded_mainloop* loop;
    } list{{}, false, connection_->loop()};
    auto* op = pa_context_get_module_info_list(
        connection_->context(),
        [](pa_context*, const pa_module_info* info, int eol, void* data) {
            auto* l = static_cast<List*>(data);
            // `eol` is 0 for an entry, positive after the last one and negative on an error.
            // `info` is null in the last two cases, so only entries are added, and the waiting
            // thread is signalled once at the end.
            if (eol < 0) l->failed = true;
            if (info) l->modules.push_back({info->index, info->name ? info->name : "", info->argument ? info->argument : ""});
            if (eol) pa_threaded_mainloop_signal(l->loop, 0);
        },
        &list);
    if (!op) return std::nullopt;
    connection_->wait(op);
    if (list.failed) return std::nullopt;
    return std::move(list.modules);
}

std::optional<SoundServerModules::Source> SoundServerModules::source(const std::string& name) {
    PulseConnection::Lock lock(*connection_);
    struct Found {
        std::optional<Source> source;
        pa_threaded_mainloop* loop;
    } found{std::nullopt, connection_->loop()};
    auto* op = pa_context_get_source_info_by_name(
        connection_->context(), name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
            auto* f = static_cast<Found*>(data);
            if (info) {
                Source s;
                s.index = info->index;
                s.name = info->name ? info->name : "";
                s.description = info->description ? info->description : "";
                s.channels = info->channel_map.channels;
                // The server marks "no owner" with an invalid index, which becomes an empty
                // optional here. The same mark in `monitor_of_sink` means the source is not a
                // monitor.
                if (info->owner_module != PA_INVALID_INDEX) s.ownerModule = info->owner_module;
                s.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
                f->source = std::move(s);
            }
            if (eol) pa_threaded_mainloop_signal(f->loop, 0);
        },
        &found);
    // An unknown name and a failed connection look the same to the caller: no source.
    if (!op) return std::nullopt;
    connection_->wait(op);
    return std::move(found.source);
}

bool soundServerAnswers(const std::string& server) {
    try {
        // Constructing the connection is the whole probe; it is gone again when the function
        // returns.
        PulseConnection connection("VEXA", server);
        return true;
    } catch (const AudioError&) {
        return false;
    }
}

}  // namespace vexa::platform::audio
