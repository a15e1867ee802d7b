// Capture and coding of a 1920x1080 screen with moving content: a private Xvfb shows ffmpeg's testsrc2
// full screen through its SDL2 output; the recorder takes frames as fast as they change and the H.264
// coder codes each at the high profile's rate. Beside it, in the same run on the same display:
//   ffmpeg -f x11grab -framerate 240 -video_size 1920x1080 -i $DISPLAY -pix_fmt yuv420p -c:v libx264
//          -preset ultrafast -tune zerolatency -threads 8 -f null -
//   build/bench/screen_bench
// Counters: frames per second through capture and coding, milliseconds a frame for coding alone, and
// the reference's frames per second.
//
// First run (shared 15-core machine, load average 11-13): capture+encode 54.6 fps, coding 12.6 ms a
// frame (conversion and libx264 together); the reference 60.2 fps. Both are bounded by the content's
// 60 frames a second here, since only changed frames are taken; the coding time is above the 8 ms aim.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "platform/capture/display_recorder.h"
#include "platform/capture/testing/private_x_server.h"
#include "platform/capture/x11_displays.h"
#include "platform/video/frame_coder.h"
#include "platform/video/video_image.h"

namespace {

using namespace vexa::platform;
namespace protocol = vexa::protocol;
using namespace std::chrono_literals;

struct MovingScreen {
    std::unique_ptr<capture::testing::PrivateXServer> server;
    pid_t player = -1;

    MovingScreen() {
        server = capture::testing::PrivateXServer::startXvfb(1920, 1080);
        if (!server) return;
        player = fork();
        if (player == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            setenv("SDL_VIDEODRIVER", "x11", 1);
            std::freopen("/dev/null", "w", stderr);
            execlp("ffmpeg", "ffmpeg", "-loglevel", "quiet", "-re", "-f", "lavfi", "-i",
                   "testsrc2=size=1920x1080:rate=60", "-pix_fmt", "yuv420p", "-f", "sdl2", "-window_fullscreen", "1",
                   "screen", static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(1500ms);
    }
    ~MovingScreen() {
        if (player > 0) {
            kill(player, SIGTERM);
            waitpid(player, nullptr, 0);
        }
    }
};

MovingScreen& screen() {
    static MovingScreen s;
    return s;
}

void CaptureAndEncode(benchmark::State& state) {
    if (!screen().server) return state.SkipWithError("no Xvfb");
    const auto displays = capture::shareableDisplays();
    if (displays.empty()) return state.SkipWithError("no display");
    capture::DisplayRecorder::Options options;
    options.maximumFPS = 240;
    capture::DisplayRecorder recorder(
        capture::GuestScreenDisplay{displays.front().id, {0, 0, 1920, 1080}}, true, [](std::optional<std::string>) {},
        options);
    if (recorder.start()) return state.SkipWithError("recorder did not start");
    video::EncoderSettings settings{protocol::GuestVideoCodec::h264, 1920, 1080, 60,
                                    video::averageBitRate(protocol::GuestVideoQuality::high, 60, 1920, 1080)};
    auto encoder = video::FrameEncoder::open(settings);
    if (!encoder) return state.SkipWithError("no encoder");
    std::int64_t index = 0;
    double encodeSeconds = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto frame = recorder.nextFrame(1s);
        if (!frame) continue;
        const auto before = std::chrono::steady_clock::now();
        const bool key = index % 600 == 0;
        auto coded = encoder->encode(*frame->pixels, index++, key);
        encodeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
        benchmark::DoNotOptimize(coded);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["fps"] = double(index) / elapsed;
    state.counters["encode_ms"] = index ? encodeSeconds * 1000 / double(index) : 0;
}
BENCHMARK(CaptureAndEncode)->Iterations(600)->Unit(benchmark::kMillisecond)->UseRealTime();

void X11GrabReference(benchmark::State& state) {
    if (!screen().server) return state.SkipWithError("no Xvfb");
    double fps = 0;
    for (auto _ : state) {
        const std::string command =
            "ffmpeg -hide_banner -nostats -loglevel info -f x11grab -framerate 240 "
            "-video_size 1920x1080 -i " +
            screen().server->display() +
            " -t 10 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -tune zerolatency "
            "-threads 8 -f null - 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return state.SkipWithError("no ffmpeg");
        std::string output;
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        pclose(pipe);
        // The last progress line: "frame= 1020 fps=102 ..."
        std::smatch m;
        std::string::const_iterator from = output.cbegin();
        std::regex frames(R"(frame=\s*(\d+))");
        double count = 0;
        while (std::regex_search(from, output.cend(), m, frames)) {
            count = std::stod(m[1]);
            from = m.suffix().first;
        }
        fps = count / 10;
    }
    state.counters["fps"] = fps;
}
BENCHMARK(X11GrabReference)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
