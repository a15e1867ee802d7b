// System audio from the sound server. Plain mode records the default output's monitor. While a stream
// on the default output is this process's or an excluded process's, each other stream on it is
// recorded by itself (a monitor stream of that one input) and the recordings are mixed per 20 ms block.
// Input streams are followed through the server's change events; each change re-reads the server's
// inputs and reconciles the recording streams with what they should be.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "platform/audio/pulse_connection.h"
#include "platform/audio/system_audio.h"

namespace vexa::platform::audio {

namespace {

// 1920 floats, that is 960 frames of two interleaved samples.
constexpr std::size_t blockSamples = 960 * 2;
// Input indexes are unsigned 32-bit numbers, so in a 64-bit key none of them can equal -1.
constexpr std::int64_t plainKey = -1;

// Keeps a set of recording streams in step with the server. Each refresh starts a chain of
// queries, from server info to sinkRead to inputsRead, and its end calls reconcile, which opens
// and closes recorders. Their data reaches the samples handler directly in plain mode, or through
// the fifos and mix otherwise. The handlers run on the loop's thread with its lock held, so they
// must not call setExcluded or stop, which take that lock.
class PulseRecording final : public SystemAudioRecording {
public:
    PulseRecording(const std::string& clientName, const std::string& server, std::set<pid_t> excluded,
                   SystemAudio::Handlers handlers)
        : connection_(std::make_unique<PulseConnection>(clientName, server)),
          excluded_(std::move(excluded)),
          handlers_(std::move(handlers)) {
        bool failed = false;
        {
            PulseConnection::Lock lock(*connection_);
            // Replaces the callback PulseConnection used for its own wait; from here on a lost
            // context is reported through fail.
            pa_context_set_state_callback(connection_->context(), &PulseRecording::contextChanged, this);
            pa_context_set_subscribe_callback(connection_->context(), &PulseRecording::serverChanged, this);
            auto* o = pa_context_subscribe(
                connection_->context(),
                static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SERVER),
                nullptr, nullptr);
            if (o) pa_operation_unref(o);
            // The subscription is requested before this first reading, so a change made meanwhile
            // leads to another one. The wait below gives up the lock, which lets the replies in,
            // and ends once reconcile sets configured_ or fail sets failed_.
            refresh();
            while (!configured_ && !failed_) pa_threaded_mainloop_wait(connection_->loop());
            failed = failed_;
            // The destructor will not run after the throw, so the callbacks and streams that point
            // into this object have to go here, while the loop is still running.
            if (failed) teardown();
        }
        if (failed) throw AudioError(failure_);
    }
    ~PulseRecording() override { stop(); }

    void setExcluded(std::set<pid_t> excluded) override {
        if (!connection_) return;
        PulseConnection::Lock lock(*connection_);
        excluded_ = std::move(excluded);
        // Returns without waiting: the new set takes effect when the inputs have been read again.
        refresh();
    }

    void stop() override {
        if (!connection_) return;
        {
            PulseConnection::Lock lock(*connection_);
            teardown();
        }
        // The lock must be released first, since the connection's destructor takes it again and
        // then joins the loop's thread.
        connection_.reset();
    }

private:
    // The stream callbacks hold this object's address, so it lives behind a unique_ptr and must
    // stay alive until close has cleared them.
    struct Recorder {
        PulseRecording* owner;
        std::int64_t key;
        pa_stream* stream = nullptr;
        // Interleaved samples waiting for mix; stays empty for the plain recorder.
        std::deque<float> fifo;
    };
    struct Input {
        std::uint32_t index;
        std::uint32_t sink;
        // Empty when the stream names no process; such an input is never left out.
        std::optional<pid_t> pid;
    };
    // One pass of reading the server: default output, its monitor, its inputs.
    struct Reading {
        PulseRecording* self;
        std::uint64_t number;
        std::uint32_t sink = PA_INVALID_INDEX;
        std::string monitor;
        std::vector<Input> inputs;
        // A newer refresh overtakes an older one. If reading 1 is waiting for the sink when a
        // change starts reading 2, refreshes_ is 2, so reading 1 is deleted at its next step and
        // only reading 2 can reconcile.
        bool stale() const { return self->stopped_ || number != self->refreshes_; }
    };

    // Everything below runs on the loop's thread or with the lock held.
    void teardown() {
        // Set first, so that refresh and fail do nothing from here on and a reading still under
        // way counts as stale.
        stopped_ = true;
        pa_context_set_state_callback(connection_->context(), nullptr, nullptr);
        pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
        for (auto& [key, recorder] : recorders_) close(*recorder);
        recorders_.clear();
    }

    // Only the first failure counts. Before the first reconcile has finished, it wakes the
    // constructor, which throws the reason; afterwards the failed handler gets it.
    void fail(const std::string& reason) {
        if (failed_ || stopped_) return;
        failed_ = true;
        failure_ = reason;
        pa_threaded_mainloop_signal(connection_->loop(), 0);
        if (configured_ && handlers_.failed) handlers_.failed(reason);
    }

    static void contextChanged(pa_context* context, void* self) {
        auto* r = static_cast<PulseRecording*>(self);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) r->fail("sound server connection lost");
    }

    static void serverChanged(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
        static_cast<PulseRecording*>(self)->refresh();
    }

    void refresh() {
        if (stopped_) return;
        // Each step of the query chain either hands the reading to the next one or deletes it,
        // also when a request cannot be sent.
        auto* reading = new Reading{this, ++refreshes_};
        auto* o = pa_context_get_server_info(
            connection_->context(),
            [](pa_context* context, const pa_server_info* info, void* data) {
                auto* reading = static_cast<Reading*>(data);
                if (reading->stale()) return delete reading;
                if (!info || !info->default_sink_name) {
                    reading->self->fail("no default output");
                    return delete reading;
                }
                auto* o = pa_context_get_sink_info_by_name(context, info->default_sink_name, &PulseRecording::sinkRead,
                                                           reading);
                if (o) pa_operation_unref(o);
                else delete reading;
            },
            reading);
        if (o) pa_operation_unref(o);
        else delete reading;
    }

    // The server library calls this once with the sink and once more to end the list. The first
    // call copies what is needed, as info is valid only during the call; the second asks for the
    // inputs.
    static void sinkRead(pa_context* context, const pa_sink_info* info, int eol, void* data) {
        auto* reading = static_cast<Reading*>(data);
        if (eol < 0) {
            if (!reading->stale()) reading->self->fail("no default output");
            return delete reading;
        }
        if (info) {
            reading->sink = info->index;
            reading->monitor = info->monitor_source_name ? info->monitor_source_name : "";
            return;
        }
        if (reading->stale()) return delete reading;
        if (reading->sink == PA_INVALID_INDEX || reading->monitor.empty()) {
            reading->self->fail("no default output");
            return delete reading;
        }
        auto* o = pa_context_get_sink_input_info_list(context, &PulseRecording::inputsRead, reading);
        if (o) pa_operation_unref(o);
        else delete reading;
    }

    static void inputsRead(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
        auto* reading = static_cast<Reading*>(data);
        if (info && eol == 0) {
            Input input{info->index, info->sink, std::nullopt};
            if (const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID))
                input.pid = static_cast<pid_t>(std::atol(pid));
            reading->inputs.push_back(input);
            return;
        }
        if (!reading->stale()) reading->self->reconcile(*reading);
        delete reading;
    }

    bool isLeftOut(const Input& input) const {
        // This process counts as left out even when the excluded set is empty, so its own playback
        // is not recorded.
        return input.pid && (*input.pid == getpid() || excluded_.contains(*input.pid));
    }

    // Say the default output has input 7 from process 100 and input 9 from process 200, and 200 is
    // excluded: wanted is {7}. Once input 9 ends, nothing is left out and wanted becomes {-1}, the
    // plain monitor. If every input is left out, wanted is empty and no samples are delivered
    // until that changes.
    void reconcile(const Reading& reading) {
        std::set<std::int64_t> wanted;
        const bool including = std::any_of(reading.inputs.begin(), reading.inputs.end(), [&](const Input& i) {
            return i.sink == reading.sink && isLeftOut(i);
        });
        if (!including) {
            wanted.insert(plainKey);
        } else {
            for (const auto& input : reading.inputs)
                if (input.sink == reading.sink && !isLeftOut(input)) wanted.insert(input.index);
        }
        // The open streams record the old output's monitor. The plain key is the same for every
        // output, so comparing keys alone would keep a stream on the wrong one.
        if (reading.monitor != monitor_) {
            for (auto& [key, recorder] : recorders_) close(*recorder);
            recorders_.clear();
            monitor_ = reading.monitor;
        }
        for (auto it = recorders_.begin(); it != recorders_.end();) {
            if (wanted.contains(it->first) && it->second->stream) {
                ++it;
                continue;
            }
            close(*it->second);
            it = recorders_.erase(it);
        }
        for (const auto key : wanted) {
            if (recorders_.contains(key)) continue;
            // Moving the unique_ptr into the map leaves the Recorder where it is, so the address
            // open gave to the callbacks stays valid.
            auto recorder = std::make_unique<Recorder>(Recorder{this, key});
            if (!open(*recorder)) {
                if (key == plainKey) return fail("the default output's monitor cannot be recorded");
                continue;  // an input that just went away
            }
            recorders_.emplace(key, std::move(recorder));
        }
        // The plain recorder's failure returns before this point, so the constructor then sees
        // failed_ and throws.
        if (!configured_) {
            configured_ = true;
            pa_threaded_mainloop_signal(connection_->loop(), 0);
        }
    }

    bool open(Recorder& recorder) {
        const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, recordedFormat.sampleRate,
                                  static_cast<std::uint8_t>(recordedFormat.channels)};
        recorder.stream = pa_stream_new(connection_->context(), "system audio", &sampleFormat, nullptr);
        if (!recorder.stream) return false;
        // The single input has to be chosen before the stream connects; without this the stream
        // would carry the whole monitor.
        if (recorder.key != plainKey &&
            pa_stream_set_monitor_stream(recorder.stream, static_cast<std::uint32_t>(recorder.key)) < 0) {
            pa_stream_unref(recorder.stream);
            recorder.stream = nullptr;
            return false;
        }
        pa_stream_set_read_callback(recorder.stream, &PulseRecording::readable, &recorder);
        pa_stream_set_state_callback(recorder.stream, &PulseRecording::streamChanged, &recorder);
        // 10 ms fragments keep the recording's share of the delay small.
        pa_buffer_attr attributes{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                                  static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), 480 * 8};
        // The server may not move the stream to another source; following a new default output is
        // left to reconcile.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(recorder.stream, monitor_.c_str(), &attributes, flags) < 0) {
            close(recorder);
            return false;
        }
        return true;
    }

    static void streamChanged(pa_stream* stream, void* data) {
        auto* recorder = static_cast<Recorder*>(data);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return;
        // An application's stream that ended takes its monitor stream with it: the next reading drops it.
        if (recorder->key == plainKey) recorder->owner->fail("the default output's recording ended");
        else recorder->owner->refresh();
    }

    // Reads until nothing is left. A 10 ms fragment of 3840 bytes holds 960 floats, which is 480
    // frames for the handler.
    static void readable(pa_stream* stream, std::size_t, void* data) {
        auto* recorder = static_cast<Recorder*>(data);
        auto* self = recorder->owner;
        while (pa_stream_readable_size(stream) > 0) {
            const void* bytes = nullptr;
            std::size_t length = 0;
            // Length 0 means an empty buffer, which must not be dropped. Null bytes with a length
            // mean a hole in the recording: it is skipped below but still has to be dropped to
            // move on.
            if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) break;
            if (bytes && !self->stopped_) {
                const auto* samples = static_cast<const float*>(bytes);
                const auto count = length / sizeof(float);
                if (recorder->key == plainKey) {
                    if (self->handlers_.samples) self->handlers_.samples(samples, static_cast<int>(count / 2));
                } else {
                    recorder->fifo.insert(recorder->fifo.end(), samples, samples + count);
                }
            }
            pa_stream_drop(stream);
        }
        if (recorder->key != plainKey) self->mix();
    }

    // Emits blocks while every input holds one, or one input holds two (the others are quiet or late).
    void mix() {
        for (;;) {
            // Starts false without recorders, else the loop would emit silence for ever.
            bool all = !recorders_.empty();
            bool any = false;
            for (auto& [key, recorder] : recorders_) {
                all = all && recorder->fifo.size() >= blockSamples;
                any = any || recorder->fifo.size() >= 2 * blockSamples;
            }
            if (!all && !any) return;
            std::vector<float> block(blockSamples, 0.0f);
            for (auto& [key, recorder] : recorders_) {
                auto& fifo = recorder->fifo;
                // An input with less than a block adds what it has, and the rest of its share is
                // silence. With 3840 samples in one fifo and 500 in another, the block sums 1920
                // and 500; 1920 and 0 remain, so the next round returns.
                const auto n = std::min(fifo.size(), blockSamples);
                for (std::size_t i = 0; i < n; ++i) block[i] += fifo[i];
                fifo.erase(fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t>(n));
                // Never more than four blocks behind.
                if (fifo.size() > 4 * blockSamples)
                    fifo.erase(fifo.begin(), fifo.end() - static_cast<std::ptrdiff_t>(4 * blockSamples));
            }
            // The block lives only for this call, so a handler that needs the samples later must
            // copy them.
            if (handlers_.samples) handlers_.samples(block.data(), static_cast<int>(blockSamples / 2));
        }
    }

    // Does nothing for a recorder already closed. The callbacks go first, because disconnecting
    // changes the stream's state and streamChanged would take that for a failure or start a
    // refresh.
    void close(Recorder& recorder) {
        if (!recorder.stream) return;
        pa_stream_set_read_callback(recorder.stream, nullptr, nullptr);
        pa_stream_set_state_callback(recorder.stream, nullptr, nullptr);
        pa_stream_disconnect(recorder.stream);
        pa_stream_unref(recorder.stream);
        recorder.stream = nullptr;
    }

    // Declared first and so destroyed last, after the members that the loop's callbacks use.
    std::unique_ptr<PulseConnection> connection_;
    std::set<pid_t> excluded_;
    SystemAudio::Handlers handlers_;
    std::map<std::int64_t, std::unique_ptr<Recorder>> recorders_;
    std::string monitor_;
    // Number of the newest reading; older ones compare against it.
    std::uint64_t refreshes_ = 0;
    bool configured_ = false;
    bool failed_ = false;
    bool stopped_ = false;
    std::string failure_;
};

class PulseSystemAudio final : public SystemAudio {
public:
    PulseSystemAudio(std::string clientName, std::string server)
        : clientName_(std::move(clientName)), server_(std::move(server)) {}
    // Every recording gets a connection of its own. Blocks until the first set of streams has been
    // requested, and throws AudioError when that fails.
    std::unique_ptr<SystemAudioRecording> start(std::set<pid_t> excluded, Handlers handlers) override {
        return std::make_unique<PulseRecording>(clientName_, server_, std::move(excluded), std::move(handlers));
    }

private:
    std::string clientName_;
    std::string server_;
};

}  // namespace

// Contacts no server yet; a missing one shows only when a recording starts.
std::shared_ptr<SystemAudio> makeSoundServerRecorder(std::string clientName, std::string server) {
    return std::make_shared<PulseSystemAudio>(std::move(clientName), std::move(server));
}

}  // namespace vexa::platform::audio
