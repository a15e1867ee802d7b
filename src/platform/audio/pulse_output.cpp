// The engine on the sound server: one float playback stream, corked until the node plays, with no
// pre-buffering so that what is scheduled plays at once. The node's position counts the frames the
// server has taken from the stream (what it played plus what its output holds), so that what the
// scheduler counts as queued is what still waits in the stream. Rendered-data completions are found by
// a 5 ms timer on the server loop that compares that position with each buffer's end. Without
// pre-buffering the server reads on through an underrun; audio written after one goes in at its read
// position, else it would land behind it and be dropped.
#include <algorithm>
#include <deque>
#include <mutex>

#include "platform/audio/audio_output.h"
#include "platform/audio/pulse_connection.h"

namespace vexa::platform::audio {

namespace {

constexpr pa_usec_t completionTick = 5000;

// The stream's state, shared by the engine and its node. The engine stops only once nothing schedules
// on the node any more (the player stops its scheduler first).
class PulseStream final : public AudioPlayerNode {
public:
    PulseStream(std::string clientName, std::string server, std::string device)
        : clientName_(std::move(clientName)), server_(std::move(server)), device_(std::move(device)) {}
    ~PulseStream() override { stop(); }

    void start(PcmFormat format) {
        stop();
        auto connection = std::make_unique<PulseConnection>(clientName_, server_);
        PulseConnection::Lock lock(*connection);
        format_ = format;
        const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(format.sampleRate),
                                  static_cast<std::uint8_t>(format.channels)};
        stream_ = pa_stream_new(connection->context(), "screen audio", &sampleFormat, nullptr);
        if (!stream_) throw AudioError("sound server stream");
        pa_stream_set_state_callback(
            stream_, [](pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
            connection->loop());
        const std::uint32_t frameBytes = static_cast<std::uint32_t>(4 * format.channels);
        const std::uint32_t packet = frameBytes * static_cast<std::uint32_t>(format.sampleRate / 50);
        pa_buffer_attr attributes{static_cast<std::uint32_t>(-1), 3 * packet, 0, packet / 4, static_cast<std::uint32_t>(-1)};
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                          PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
        bool ready = false;
        if (pa_stream_connect_playback(stream_, device_.empty() ? nullptr : device_.c_str(), &attributes, flags, nullptr, nullptr) >= 0) {
            for (;;) {
                const auto state = pa_stream_get_state(stream_);
                if (state == PA_STREAM_READY) {
                    ready = true;
                    break;
                }
                if (!PA_STREAM_IS_GOOD(state)) break;
                pa_threaded_mainloop_wait(connection->loop());
            }
        }
        if (!ready) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_unref(stream_);
            stream_ = nullptr;
            throw AudioError(std::string("sound server stream: ") + pa_strerror(pa_context_errno(connection->context())));
        }
        pa_stream_set_underflow_callback(
            stream_, [](pa_stream*, void* self) { static_cast<PulseStream*>(self)->underflowed_ = true; }, this);
        timer_ = connection->api()->time_new(connection->api(), nullptr, &PulseStream::tick, this);
        connection->api()->time_restart(timer_, nullptr);
        rtTick(connection.get());
        connection_ = std::move(connection);
    }

    void stop() {
        if (!connection_) return;
        {
            PulseConnection::Lock lock(*connection_);
            if (timer_) connection_->api()->time_free(timer_);
            timer_ = nullptr;
            pending_.clear();
            playing_ = false;
            if (stream_) {
                pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
        }
        connection_.reset();
    }

    bool isRunning() const {
        if (!connection_) return false;
        PulseConnection::Lock lock(*connection_);
        return stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY;
    }
    bool engineRunning() const override { return isRunning(); }
    bool isPlaying() const override {
        if (!connection_) return false;
        PulseConnection::Lock lock(*connection_);
        return playing_;
    }
    std::optional<std::int64_t> sampleTime() const override {
        if (!connection_) return std::nullopt;
        PulseConnection::Lock lock(*connection_);
        if (!playing_) return std::nullopt;
        return position();
    }

    void schedule(const PcmBuffer& buffer, std::function<void()> rendered) override {
        if (!connection_) return;
        PulseConnection::Lock lock(*connection_);
        if (!stream_ || buffer.frameLength <= 0) return;
        const auto channels = static_cast<std::size_t>(format_.channels);
        std::vector<float> interleaved(static_cast<std::size_t>(buffer.frameLength) * channels);
        for (std::size_t f = 0; f < static_cast<std::size_t>(buffer.frameLength); ++f)
            for (std::size_t c = 0; c < channels; ++c) interleaved[f * channels + c] = buffer.samples[c][f];
        auto seek = PA_SEEK_RELATIVE;
        const auto taken = position();
        if (playing_ && (underflowed_ || (taken && *taken > written_))) {
            underflowed_ = false;
            if (taken) written_ = std::max(written_, *taken);
            seek = PA_SEEK_RELATIVE_ON_READ;
        }
        pa_stream_write(stream_, interleaved.data(), interleaved.size() * sizeof(float), nullptr, 0, seek);
        written_ += buffer.frameLength;
        pending_.push_back({written_, std::move(rendered)});
    }

    void play() override {
        if (!connection_) return;
        PulseConnection::Lock lock(*connection_);
        if (!stream_ || playing_) return;
        playing_ = true;
        pa_operation* o = pa_stream_cork(stream_, 0, nullptr, nullptr);
        if (o) pa_operation_unref(o);
    }

    // The node stops; the stream stays open.
    void stopPlaying() override {
        if (!connection_) return;
        PulseConnection::Lock lock(*connection_);
        pending_.clear();
        if (!stream_) return;
        playing_ = false;
        pa_operation* o = pa_stream_cork(stream_, 1, nullptr, nullptr);
        if (o) pa_operation_unref(o);
        o = pa_stream_flush(stream_, nullptr, nullptr);
        if (o) pa_operation_unref(o);
    }

private:
    struct Pending {
        std::int64_t end;
        std::function<void()> rendered;
    };

    // Lock held: frames the server has taken, the time played plus what the output still holds.
    std::optional<std::int64_t> position() const {
        pa_usec_t usec = 0;
        if (!stream_ || pa_stream_get_time(stream_, &usec) < 0) return std::nullopt;
        if (const auto* timing = pa_stream_get_timing_info(stream_)) usec += timing->sink_usec;
        return static_cast<std::int64_t>(usec * static_cast<pa_usec_t>(format_.sampleRate) / PA_USEC_PER_SEC);
    }

    static void tick(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
        static_cast<PulseStream*>(self)->onTick();
    }
    void rtTick(PulseConnection* connection) {
        timeval at{};
        pa_timeval_add(pa_gettimeofday(&at), completionTick);
        connection->api()->time_restart(timer_, &at);
    }
    // On the loop's thread, lock held.
    void onTick() {
        if (playing_)
            if (const auto played = position())
                while (!pending_.empty() && pending_.front().end <= *played) {
                    auto done = std::move(pending_.front().rendered);
                    pending_.pop_front();
                    if (done) done();
                }
        if (connection_ && timer_) rtTick(connection_.get());
    }

    std::string clientName_;
    std::string server_;
    std::string device_;
    std::unique_ptr<PulseConnection> connection_;
    PcmFormat format_;
    pa_stream* stream_ = nullptr;
    pa_time_event* timer_ = nullptr;
    bool playing_ = false;
    bool underflowed_ = false;
    std::int64_t written_ = 0;
    std::deque<Pending> pending_;
};

class PulseEngine final : public AudioEngine {
public:
    PulseEngine(std::string clientName, std::string server, std::string device)
        : stream_(std::make_shared<PulseStream>(std::move(clientName), std::move(server), std::move(device))) {}
    void start(PcmFormat format) override { stream_->start(format); }
    void stop() override { stream_->stop(); }
    bool isRunning() const override { return stream_->isRunning(); }
    std::shared_ptr<AudioPlayerNode> node() override { return stream_; }

private:
    std::shared_ptr<PulseStream> stream_;
};

}  // namespace

std::unique_ptr<AudioEngine> makeSoundServerEngine(std::string clientName, std::string server, std::string device) {
    return std::make_unique<PulseEngine>(std::move(clientName), std::move(server), std::move(device));
}

}  // namespace vexa::platform::audio
