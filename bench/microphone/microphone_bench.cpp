// The forwarded microphone: how much faster than real time the packetizer converts a 48 kHz stereo
// input, how long a click written to the renderer takes to show at "VEXA Microphone", and how long a
// click played into a test source takes to get there through the capture, the packetizer and the
// renderer, beside the sound server's own module-loopback between the same two points in the same run
// (one private sound server; the renderer is the built app).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <numbers>
#include <thread>

#include "audio/screen_audio_playout.h"
#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "base/testing/build_tree.h"
#include "base/user_defaults.h"
#include "platform/audio/sound_server_modules.h"
#include "platform/audio/testing/private_sound_server.h"
#include "screen/microphone/microphone_capture.h"
#include "screen/microphone/microphone_device.h"
#include "screen/microphone/microphone_input.h"
#include "screen/microphone/microphone_tap.h"

extern char** environ;

namespace {

using namespace vexa;
using namespace vexa::screen;
using namespace std::chrono_literals;

void BM_PacketizerFromFortyEightKilohertzStereo(benchmark::State& state) {
    auto buffer = PcmBuffer::make({48000, 2}, 960);
    buffer.frameLength = 960;
    for (int c = 0; c < 2; ++c)
        for (int f = 0; f < 960; ++f) buffer.channel(c)[f] = 0.5f * float(std::sin(2 * std::numbers::pi * 440 * f / 48000.0));
    ScreenMicrophonePacketizer packetizer({48000, 2});
    std::size_t packets = 0;
    for (auto _ : state) {
        auto out = packetizer.packets(buffer);
        packets += out.size();
        benchmark::DoNotOptimize(out);
    }
    // Each iteration is 20 ms of sound: the rate is in multiples of real time.
    state.counters["realtime"] = benchmark::Counter(double(state.iterations()) * 0.02, benchmark::Counter::kIsRate);
    state.counters["packets"] = double(packets);
}
BENCHMARK(BM_PacketizerFromFortyEightKilohertzStereo);

pid_t spawnWith(std::vector<std::string> args, int in, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Frames of silence at the pace of real time, one click frame among them; the time from writing the
// click to reading it from the source.
void BM_ClickThroughTheRenderer(benchmark::State& state) {
    std::signal(SIGPIPE, SIG_IGN);
    setenv("VEXA_BUNDLE_IDENTIFIER", ("dev.quenmor.vexa.bench-microphone-" + std::to_string(getpid())).c_str(), 1);
    auto server = platform::audio::testing::PrivateSoundServer::start(true);
    if (!server) {
        state.SkipWithError("no private sound server");
        return;
    }
    int in[2], out[2], rec[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(rec, O_CLOEXEC)) {
        state.SkipWithError("pipes");
        return;
    }
    const auto renderer = spawnWith({vexa::testing::binaryDir() + "/bin/vexa", kRendererModeArgument}, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    const std::uint8_t start = kRendererStartByte;
    std::int32_t status = -1;
    if (write(in[1], &start, 1) != 1 || read(out[0], &status, 4) != 4 || status != 0) {
        state.SkipWithError("the renderer did not start");
        return;
    }
    const auto recorder = spawnWith({"parec", "--server=" + server->address(), "--device=" + microphoneBaseId(), "--raw",
                                     "--format=s16le", "--rate=16000", "--channels=1", "--latency-msec=5"},
                                    -1, rec[1]);
    close(rec[1]);
    fcntl(rec[0], F_SETFL, fcntl(rec[0], F_GETFL) | O_NONBLOCK);
    std::vector<std::uint8_t> silence(640, 0), click(640, 0);
    for (std::size_t i = 0; i < click.size(); i += 2) click[i + 1] = 0x40;
    std::uint32_t sequence = 1;
    auto next = std::chrono::steady_clock::now();
    auto sendFrame = [&](const std::vector<std::uint8_t>& packet) {
        std::this_thread::sleep_until(next);
        next += 20ms;
        auto frame = encodeRendererFrame(rawMonotonicNanoseconds(), sequence++, packet);
        return write(in[1], frame.data(), frame.size()) == ssize_t(frame.size());
    };
    auto drain = [&] {
        std::uint8_t buffer[4096];
        while (read(rec[0], buffer, sizeof buffer) > 0) {
        }
    };
    // Let the playout settle on its depth.
    for (int i = 0; i < 100; ++i) sendFrame(silence);
    for (auto _ : state) {
        drain();
        sendFrame(click);
        const auto sent = std::chrono::steady_clock::now();
        bool heard = false;
        while (!heard && std::chrono::steady_clock::now() - sent < 2s) {
            if (std::chrono::steady_clock::now() >= next) sendFrame(silence);
            std::int16_t samples[512];
            const auto n = read(rec[0], samples, sizeof samples);
            for (ssize_t i = 0; i < n / 2 && !heard; ++i) heard = std::abs(int(samples[i])) > 8000;
            if (n <= 0) std::this_thread::sleep_for(1ms);
        }
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        state.SetIterationTime(took);
        if (!heard) state.SkipWithError("the click never arrived");
        for (int i = 0; i < 25; ++i) sendFrame(silence);
    }
    close(in[1]);
    platform::audio::testing::endProcess(recorder);
    int ignored = 0;
    waitpid(renderer, &ignored, 0);
    close(out[0]);
    close(rec[0]);
}
BENCHMARK(BM_ClickThroughTheRenderer)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// A test source whose sound a feeder writes at the pace of real time (a click on request), and a
// recording of "VEXA Microphone" that notes when a click arrives.
class ClickLine {
public:
    using Clock = std::chrono::steady_clock;
    ClickLine(const std::string& server, const std::string& sink) {
        int played[2], heard[2];
        if (pipe2(played, O_CLOEXEC) || pipe2(heard, O_CLOEXEC)) return;
        player_ = spawnWith({"pacat", "--server=" + server, "--device=" + sink, "--playback", "--raw", "--format=s16le",
                             "--rate=48000", "--channels=1", "--latency-msec=10"},
                            played[0], -1);
        close(played[0]);
        feed_ = played[1];
        recorder_ = spawnWith({"parec", "--server=" + server, "--device=" + screen::microphoneBaseId(), "--raw",
                               "--format=s16le", "--rate=16000", "--channels=1", "--latency-msec=5"},
                              -1, heard[1]);
        close(heard[1]);
        heard_ = heard[0];
        feeder_ = std::thread([this] { feed(); });
        listener_ = std::thread([this] { listen(); });
    }
    ~ClickLine() {
        running_ = false;
        if (feeder_.joinable()) feeder_.join();
        if (feed_ >= 0) close(feed_);
        platform::audio::testing::endProcess(recorder_);
        if (listener_.joinable()) listener_.join();
        if (heard_ >= 0) close(heard_);
        platform::audio::testing::endProcess(player_);
    }
    bool ready() const { return player_ > 0 && recorder_ > 0; }

    // Seconds from writing a click into the source to hearing it; none within two seconds.
    std::optional<double> click() {
        // The last click's tail has long gone by now.
        MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(400));
        heardAt_ = Clock::time_point{};
        armed_ = true;
        clickRequested_ = true;
        const bool heard = MainLoop::runUntil([&] { return heardAt_.load() != Clock::time_point{}; }, std::chrono::seconds(2));
        armed_ = false;
        if (!heard) return std::nullopt;
        return std::chrono::duration<double>(heardAt_.load() - sentAt_.load()).count();
    }

private:
    void feed() {
        std::vector<std::int16_t> silence(960, 0), click(960);
        for (std::size_t i = 0; i < click.size(); ++i)
            click[i] = std::int16_t(20000 * std::sin(2 * std::numbers::pi * 1000 * double(i) / 48000.0));
        auto next = Clock::now();
        while (running_) {
            std::this_thread::sleep_until(next);
            next += std::chrono::milliseconds(20);
            const bool clicking = clickRequested_.exchange(false);
            const auto& block = clicking ? click : silence;
            if (clicking) sentAt_ = Clock::now();
            if (write(feed_, block.data(), block.size() * 2) != ssize_t(block.size() * 2)) return;
        }
    }
    void listen() {
        std::int16_t samples[256];
        for (;;) {
            const auto n = read(heard_, samples, sizeof samples);
            if (n <= 0) return;
            if (!armed_) continue;
            for (ssize_t i = 0; i < n / 2; ++i)
                if (std::abs(int(samples[i])) > 8000) {
                    Clock::time_point none{};
                    heardAt_.compare_exchange_strong(none, Clock::now());
                    break;
                }
        }
    }

    pid_t player_ = -1, recorder_ = -1;
    int feed_ = -1, heard_ = -1;
    std::atomic<bool> running_{true}, armed_{false}, clickRequested_{false};
    std::atomic<Clock::time_point> sentAt_{}, heardAt_{};
    std::thread feeder_, listener_;
};

Task<void> deliver(std::shared_ptr<screen::ScreenMicrophoneDevice> device, std::uint32_t sequence,
                   std::vector<std::uint8_t> packet) {
    device->receive(sequence, packet);
    co_return;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The whole forwarded path, viewer's test source to "VEXA Microphone" on one sound server: the capture
// records the default source, packs it and hands each packet to the renderer. Then, in the same run and
// with the capture stopped, module-loopback carries the same source into the renderer's sink. The
// renderer's playout holds at least its lowest depth of packets, so the forwarded path should stay
// within 60 ms of the loopback plus that depth. Two runs on a loaded machine (load 25 to 28): forwarded
// 272.0 and 273.6 ms, module-loopback 27.0 and 29.8 ms, so 44.9 and 43.8 ms over the loopback and the
// 200 ms depth.
void BM_ClickFromTheViewersSourceBesideModuleLoopback(benchmark::State& state) {
    std::signal(SIGPIPE, SIG_IGN);
    MainLoop::adoptCurrentThread();
    setenv("VEXA_BUNDLE_IDENTIFIER", ("dev.quenmor.vexa.bench-microphone-" + std::to_string(getpid())).c_str(), 1);
    auto server = platform::audio::testing::PrivateSoundServer::start(true);
    if (!server) {
        state.SkipWithError("no private sound server");
        return;
    }
    platform::audio::SoundServerModules modules("bench", server->address());
    if (!modules.load("module-null-sink", "sink_name=clicks rate=48000 channels=1").index ||
        !modules.load("module-remap-source", "master=clicks.monitor source_name=viewer-mic").index ||
        !modules.holdLatency("clicks.monitor", 20) || !modules.restartOutput("clicks") ||
        std::system(("pactl --server=" + server->address() + " set-default-source viewer-mic").c_str()) != 0) {
        state.SkipWithError("the test source could not be made");
        return;
    }

    screen::ScreenMicrophoneDevice::Options options;
    options.executable = vexa::testing::binaryDir() + "/bin/vexa";
    options.server = server->address();
    options.defaults = UserDefaults::inMemory();
    auto device = screen::ScreenMicrophoneDevice::create(std::move(options));
    try {
        runToCompletion(device->start(), std::chrono::seconds(10));
    } catch (const std::exception& e) {
        state.SkipWithError((std::string("the renderer did not start: ") + e.what()).c_str());
        return;
    }
    auto capture = screen::ScreenMicrophoneCapture::create(
        std::make_shared<screen::SoundServerMicrophoneInput>(server->address()), nullptr,
        [](std::function<void()>) { return std::function<void()>([] {}); });
    // Muted, the renderer goes on playing the capture's packets as silence, at the same depth.
    auto muted = std::make_shared<bool>(false);
    screen::ScreenMicrophoneCapture::Sender sender = [device, muted](std::uint32_t sequence,
                                                                     std::vector<std::uint8_t> packet) {
        if (*muted) std::fill(packet.begin(), packet.end(), std::uint8_t(0));
        return deliver(device, sequence, std::move(packet));
    };
    bool failed = false;
    try {
        runToCompletion(capture->start(std::move(sender), [&failed](std::exception_ptr) { failed = true; }),
                        std::chrono::seconds(10));
    } catch (const std::exception& e) {
        state.SkipWithError((std::string("the capture did not start: ") + e.what()).c_str());
        device->stop();
        return;
    }

    ClickLine line(server->address(), "clicks");
    if (!line.ready()) {
        state.SkipWithError("pacat or parec did not start");
        return;
    }
    // Let the playout settle on its depth.
    MainLoop::runUntil([] { return false; }, std::chrono::seconds(2));
    std::vector<double> forwarded;
    for (auto _ : state) {
        const auto took = line.click();
        if (!took || failed) {
            state.SkipWithError("a click never arrived through the forwarded path");
            break;
        }
        forwarded.push_back(*took);
        state.SetIterationTime(*took);
    }

    // The anchor: the sound server's own loopback from the same source into the renderer's sink.
    *muted = true;
    std::vector<double> looped;
    const auto loopback = modules.load("module-loopback", "source=viewer-mic sink=" + screen::microphoneSinkName() +
                                                              " latency_msec=20 source_dont_move=true sink_dont_move=true");
    if (loopback.index) {
        MainLoop::runUntil([] { return false; }, std::chrono::seconds(1));
        for (int i = 0; i < 10; ++i)
            if (auto took = line.click()) looped.push_back(*took);
        modules.unload(*loopback.index);
    }
    capture->stop();
    device->stop();

    const double depth = 0.020 * audio::ScreenAudioTiming::lowest;
    const double ours = median(forwarded), anchor = median(looped);
    state.counters["forwarded_ms"] = ours * 1000;
    state.counters["loopback_ms"] = anchor * 1000;
    state.counters["depth_ms"] = depth * 1000;
    state.counters["over_loopback_and_depth_ms"] = (ours - anchor - depth) * 1000;
    std::printf("forwarded click %.1f ms median, module-loopback %.1f ms median (%zu clicks), playout depth at least "
                "%.0f ms: %.1f ms over the loopback and depth (target: within 60 ms)\n",
                ours * 1000, anchor * 1000, looped.size(), depth * 1000, (ours - anchor - depth) * 1000);
}
BENCHMARK(BM_ClickFromTheViewersSourceBesideModuleLoopback)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
