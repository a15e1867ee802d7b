// The forwarded microphone: how much faster than real time the packetizer converts a 48 kHz stereo
// input, and how long a click written to the renderer takes to show at "VEXA Microphone" (one private
// sound server; the renderer is the built app).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <numbers>
#include <thread>

#include "base/testing/build_tree.h"
#include "platform/audio/testing/private_sound_server.h"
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

}  // namespace

BENCHMARK_MAIN();
