// Delay of the host's sound on the viewer, on one private sound server with two null outputs: clicks
// played into output A (the default) are recorded by the host's capture, coded, handed to the viewer's
// scheduler as the connection would hand them, and played into output B. Both outputs' monitors are
// recorded side by side; a click's delay is its onset on B minus its onset on A. Beside it, in the same
// run on the same server, the server's own module-loopback from A's monitor to B (its defaults).
//   build/bench/screen_audio_bench
// Prints "screen audio: median <m> ms, playout depth <d> ms" and "module-loopback: median <m> ms";
// the playout depth is the playout's target depth. Aim: the median within 60 ms of the playout depth.
//
// First runs (shared machine, load average 24-26): screen audio median 226.9 and 227.0 ms at a playout
// depth of 200 ms (27 ms above it: recording fragments, the 20 ms blocks and the output's own buffer);
// module-loopback 199.4 and 199.1 ms (its default 200 ms latency).
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "audio/screen_audio_scheduler.h"
#include "audio/screen_system_audio_capture.h"
#include "base/main_loop.h"
#include "platform/audio/audio_output.h"
#include "platform/audio/system_audio.h"
#include "platform/audio/testing/private_sound_server.h"

using namespace vexa;
using Steady = std::chrono::steady_clock;

namespace {

// Records one output's monitor and notes when each click begins there.
struct Onsets {
    std::mutex mutex;
    std::vector<Steady::time_point> times;
    int quiet = 0;
    static void readable(pa_stream* stream, std::size_t, void* self) {
        auto* o = static_cast<Onsets*>(self);
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t length = 0;
            if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) break;
            const auto now = Steady::now();
            if (data) {
                const auto* x = static_cast<const float*>(data);
                const std::size_t frames = length / 8;
                for (std::size_t i = 0; i < frames; ++i) {
                    // A loud sample after 100 ms without one begins a click.
                    if (std::abs(x[2 * i]) <= 0.3f) {
                        ++o->quiet;
                        continue;
                    }
                    if (o->quiet > 4800) {
                        std::lock_guard lock(o->mutex);
                        o->times.push_back(now - std::chrono::microseconds((frames - i) * 1000000 / 48000));
                    }
                    o->quiet = 0;
                }
            }
            pa_stream_drop(stream);
        }
    }
};

struct Monitors {
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    pa_context* context = nullptr;
    Onsets a, b;

    explicit Monitors(const std::string& server) {
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "bench-monitors");
        pa_threaded_mainloop_start(loop);
        pa_threaded_mainloop_lock(loop);
        pa_context_set_state_callback(
            context, [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); },
            loop);
        pa_context_connect(context, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr);
        while (pa_context_get_state(context) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
            pa_threaded_mainloop_wait(loop);
        record("null.monitor", &a);
        record("B.monitor", &b);
        pa_threaded_mainloop_unlock(loop);
    }
    void record(const char* source, Onsets* onsets) {
        const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, 48000, 2};
        auto* s = pa_stream_new(context, source, &sampleFormat, nullptr);
        pa_stream_set_read_callback(s, &Onsets::readable, onsets);
        pa_buffer_attr attributes{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                                  static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), 240 * 8};
        pa_stream_connect_record(s, source, &attributes, PA_STREAM_ADJUST_LATENCY);
    }
    ~Monitors() {
        pa_threaded_mainloop_lock(loop);
        pa_context_disconnect(context);
        pa_context_unref(context);
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }
    void clear() {
        std::scoped_lock lock(a.mutex, b.mutex);
        a.times.clear();
        b.times.clear();
    }
    // Each onset on A paired with the first on B within a second after it.
    double medianDelayMs() {
        std::scoped_lock lock(a.mutex, b.mutex);
        std::vector<double> delays;
        for (const auto& t : a.times) {
            auto it = std::find_if(b.times.begin(), b.times.end(), [&](const auto& u) { return u >= t; });
            if (it == b.times.end() || *it - t > std::chrono::seconds(1)) continue;
            delays.push_back(std::chrono::duration<double, std::milli>(*it - t).count());
        }
        if (delays.empty()) return -1;
        std::sort(delays.begin(), delays.end());
        return delays[delays.size() / 2];
    }
};

void pactl(const std::string& server, const std::string& arguments) {
    const auto command = "pactl --server=" + server + " " + arguments + " >/dev/null";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

void turn(std::chrono::milliseconds span) { MainLoop::runUntil([] { return false; }, span); }

}  // namespace

int main() {
    MainLoop::adoptCurrentThread();
    auto server = platform::audio::testing::PrivateSoundServer::start(false);
    if (!server) {
        std::fprintf(stderr, "pulseaudio is not installed\n");
        return 1;
    }
    const auto address = server->address();
    pactl(address, "load-module module-null-sink sink_name=B");
    // Clicks: 5 ms of a loud tone every 300 ms.
    const auto clicks = server->folder() + "/clicks.raw";
    {
        std::ofstream file(clicks, std::ios::binary);
        for (int i = 0; i < 48000 * 30; ++i) {
            const bool on = i % 14400 < 240;
            const float v = on ? 0.8f * static_cast<float>(std::sin(2 * M_PI * 2000 * i / 48000.0)) : 0.0f;
            file.write(reinterpret_cast<const char*>(&v), 4);
            file.write(reinterpret_cast<const char*>(&v), 4);
        }
    }
    Monitors monitors(address);

    // The viewer plays into B; the host records the default output A.
    setenv("PULSE_SINK", "B", 1);
    auto engine = platform::audio::makeSoundServerEngine("bench-viewer", address);
    engine->start(audio::pcmFormat);
    unsetenv("PULSE_SINK");
    auto scheduler = audio::ScreenAudioScheduler::create(engine->node(), false);
    auto capture = audio::ScreenSystemAudioCapture::create(
        {platform::audio::makeSoundServerRecorder("bench-host", address), [](std::uint32_t) { return true; }});
    bool started = false;
    auto start = [](std::shared_ptr<audio::ScreenSystemAudioCapture> c,
                    std::shared_ptr<audio::ScreenAudioScheduler> s, bool* started) -> Task<void> {
        auto run = c->start(
            1,
            [s](audio::ScreenAudioPacket packet) -> Task<void> {
                s->receive(packet.sequence, std::move(packet.data));
                co_return;
            },
            [](std::exception_ptr) { std::fprintf(stderr, "capture failed\n"); });
        co_await std::move(run);
        *started = true;
    };
    auto handle = spawn(start(capture, scheduler, &started));
    MainLoop::runUntil([&] { return started; });
    const auto clickPlayer = platform::audio::testing::playRaw(address, clicks, server->folder());
    turn(std::chrono::milliseconds(1500));
    monitors.clear();
    turn(std::chrono::seconds(8));
    const double ours = monitors.medianDelayMs();
    int target = 0;
    scheduler->queue().sync([&] { target = scheduler->playout().timing().target; });
    capture->stop();
    scheduler->queue().sync([&] { scheduler->stop(); });
    engine->stop();

    pactl(address, "load-module module-loopback source=null.monitor sink=B");
    turn(std::chrono::milliseconds(1500));
    monitors.clear();
    turn(std::chrono::seconds(8));
    const double loopback = monitors.medianDelayMs();
    platform::audio::testing::endProcess(clickPlayer);

    std::printf("screen audio: median %.1f ms, playout depth %d ms\n", ours, target * 20);
    std::printf("module-loopback: median %.1f ms\n", loopback);
    return 0;
}
