// Capture and coding of a 1920x1080 screen with moving content: a private Xvfb shows ffmpeg's testsrc2
// full screen through its SDL2 output; the recorder takes frames as fast as they change and the H.264
// coder codes each at the high profile's rate. Beside it, in the same run on the same display:
//   ffmpeg -f x11grab -framerate 240 -video_size 1920x1080 -i $DISPLAY -pix_fmt yuv420p -c:v libx264
//          -preset ultrafast -tune zerolatency -threads 8 -f null -
//   build/bench/screen_bench
// Counters: frames per second through capture and coding, milliseconds a frame for coding alone, the
// reference's frames per second, and the capture-to-decoded latency between two processes (median and
// 95th percentile over 60 changes of a solid screen, on its own Xvfb, viewport 1000x700).
//
// First run (shared 15-core machine, load average 11-13): capture+encode 54.6 fps, coding 12.6 ms a
// frame (conversion and libx264 together); the reference 60.2 fps. Both are bounded by the content's
// 60 frames a second here, since only changed frames are taken; the coding time is above the 8 ms aim.
// Second run (same machine, load average 11): capture+encode 59.5 fps, coding 6.9 ms a frame; the
// reference 150.4 fps (x11grab takes a frame every tick, changed or not, so it is not held to the
// content's 60); latency 13.5 ms median, 27.1 ms at the 95th percentile.
// Wayland beside X11 (same run, load average 12, headless mutter 43 with software rendering, our client
// redrawing every frame): X11 48.6 fps, coding 18.0 ms a frame; Wayland 22.6 fps, coding 32.7 ms a frame,
// the compositor's and the client's software painting of each frame sharing the cores with the coder.
// Again at load average 6: X11 59.9 fps, coding 4.6 ms; Wayland 37.7 fps, coding 7.1 ms (the client and
// the compositor paint in software, so the Wayland rate is bounded by the screen's own painting here).
// Latency, same run of both (load average 7): X11 13.8 ms median, 26.7 ms at the 95th percentile;
// Wayland 30.6 ms and 45.5 ms, which count the client's own repaint on GTK's frame clock and the
// compositor's repaint and copy into the stream besides what the X11 path does.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include "base/testing/build_tree.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <glib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "platform/capture/display_recorder.h"
#include "platform/capture/mutter_desktop.h"
#include "platform/capture/testing/headless_compositor.h"
#include "platform/capture/wayland_recorder.h"
#include "platform/capture/testing/private_x_server.h"
#include "platform/capture/x11_displays.h"
#include "platform/video/frame_coder.h"
#include "platform/video/video_image.h"
#include "platform/webrtc/engine_choice.h"
#include "screen/guest_screen_capture.h"
#include "screen/guest_video_link.h"
#include "screen/guest_video_session.h"
#include "transport/transport.h"
#include "transport/engine_link.h"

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

// Takes frames as they come and codes each; frames per second through both, and the coding time alone.
void codeFrames(benchmark::State& state, capture::FrameRecorder& recorder) {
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
    codeFrames(state, recorder);
}
BENCHMARK(CaptureAndEncode)->Iterations(600)->Unit(benchmark::kMillisecond)->UseRealTime();

// A headless compositor showing our client in `mode`; its bus and display are this process's while it
// lives. `why` says what did not come up.
struct WaylandScreen {
    std::unique_ptr<capture::testing::HeadlessCompositor> compositor;
    std::unique_ptr<capture::testing::WaylandClient> client;
    std::optional<capture::testing::ScopedVariable> bus, display;
    std::string why;

    explicit WaylandScreen(const char* mode) {
        compositor = capture::testing::HeadlessCompositor::start(1920, 1080, why);
        if (!compositor) {
            why = "no headless compositor: " + why;
            return;
        }
        client = compositor->launch(
            {std::string(::vexa::testing::binaryDir()) + "/tests/vexa-wayland-pattern-client", mode});
        if (!client ||
            client->waitForLine([](const std::string& l) { return l.rfind("ready", 0) == 0; }, 20s).empty()) {
            why = "the client did not show";
            return;
        }
        bus.emplace("DBUS_SESSION_BUS_ADDRESS", compositor->busAddress());
        display.emplace("WAYLAND_DISPLAY", compositor->waylandDisplay());
        capture::clearDesktopRefusal();
    }
};

// The same through a headless GNOME compositor's screen cast, a client of ours changing its picture
// every frame; the cursor comes as metadata and is drawn in, as for an embedded cursor.
void WaylandCaptureAndEncode(benchmark::State& state) {
    WaylandScreen screen("--moving");
    if (!screen.why.empty()) return state.SkipWithError(screen.why.c_str());
    const auto id = capture::waylandDisplayID("Meta-0");
    capture::WaylandRecorder::Options options;
    options.maximumFPS = 240;
    capture::WaylandRecorder recorder(capture::GuestScreenDisplay{id, {0, 0, 1920, 1080}}, true,
                                      [](std::optional<std::string>) {}, options);
    if (recorder.start()) return state.SkipWithError("recorder did not start");
    codeFrames(state, recorder);
}
BENCHMARK(WaylandCaptureAndEncode)->Iterations(600)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// From a change on the host's screen to the decoded picture on the viewer, two processes over loopback:
// this one draws, captures, codes and sends; the test viewer program decodes and notes when it showed
// each picture (the monotonic clock is the machine's, so both sides read the same one).
void measureLatency(benchmark::State& state, const std::function<void(bool bright)>& show) {
    namespace fs = std::filesystem;
    const fs::path work = fs::path(g_get_user_runtime_dir()) / ("screen-bench-" + vexa::Uuid::random().string());
    fs::create_directories(work);
    const pid_t viewer = fork();
    if (viewer == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (!std::freopen((work / "viewer.out").c_str(), "w", stdout)) _exit(126);
        const std::string program = std::string(::vexa::testing::binaryDir()) + "/tests/screen_viewer_peer";
        execl(program.c_str(), program.c_str(), work.c_str(), "viewport", static_cast<char*>(nullptr));
        _exit(127);
    }
    auto read = [](const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    auto poll = [](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        vexa::MainTimer tick;
        tick.start(5ms, true, [] {});
        return vexa::MainLoop::runUntil(done, limit);
    };
    vexa::platform::webrtc::EngineConfiguration configuration;
    configuration.localAddresses = {"127.0.0.1"};
    auto transport = vexa::transport::Transport::create(vexa::transport::createEngineLink(configuration));
    const auto offer =
        vexa::runToCompletion(transport->createSessionDescription(std::nullopt, std::nullopt, std::nullopt));
    std::ofstream(work / "offer.partial") << offer;
    fs::rename(work / "offer.partial", work / "offer");
    std::string answer;
    if (!poll([&] { return !(answer = read(work / "answer")).empty(); }, 30s))
        return state.SkipWithError("no answer from the viewer");
    vexa::runToCompletion(transport->acceptAnswer(answer));
    if (!poll([&] { return read(work / "viewer.out").find("ready") != std::string::npos; }, 30s))
        return state.SkipWithError("the viewer did not connect");

    auto session = vexa::screen::GuestVideoSession::create(vexa::screen::transportVideoLink(transport), std::nullopt,
                                                           nullptr, nullptr, [] { return true; });
    auto events = std::make_shared<vexa::screen::GuestVideoEvents>(session);
    transport->channels().observe(events);
    session->startHost({});
    auto environment = vexa::screen::GuestScreenCaptureEnvironment::live();
    environment.sessionActive = [] { return true; };
    environment.preventIdleSleep = nullptr;
    auto capture = vexa::screen::GuestScreenCapture::create(
        environment,
        [&](capture::DisplayRecorder::Frame frame) -> vexa::Task<void> {
            session->encodeFrame({frame.pixels, frame.presentationTime}, protocol::GuestCursorMode::embedded);
            co_return;
        },
        nullptr, nullptr, nullptr);
    capture->start();

    // (time, blue) of every picture the viewer showed.
    auto shown = [&] {
        std::vector<std::pair<double, int>> pictures;
        std::istringstream in(read(work / "viewer.out"));
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with("image ")) continue;
            std::istringstream words(line);
            std::string word, mode;
            int count = 0, width = 0, height = 0, blue = 0;
            double time = 0;
            words >> word >> count >> width >> height >> mode >> time >> blue;
            pictures.push_back({time, blue});
        }
        return pictures;
    };
    if (!poll([&] { return !shown().empty(); }, 20s)) return state.SkipWithError("no picture on the viewer");
    std::vector<double> latencies;
    bool bright = false;
    for (auto _ : state) {
        bright = !bright;
        const auto before = shown().size();
        const double drawn = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        show(bright);
        std::optional<double> seen;
        poll(
            [&] {
                const auto pictures = shown();
                for (std::size_t i = before; i < pictures.size(); ++i)
                    if ((pictures[i].second > 128) == bright) {
                        seen = pictures[i].first;
                        return true;
                    }
                return false;
            },
            5s);
        if (!seen) return state.SkipWithError("a change never reached the viewer");
        latencies.push_back((*seen - drawn) * 1000);
        poll([] { return false; }, 100ms);
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["latency_p50_ms"] = latencies[latencies.size() / 2];
    state.counters["latency_p95_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 95 / 100)];

    std::ofstream(work / "commands", std::ios::app) << "quit\n";
    capture->stop(std::nullopt, "host.capture.stop.requested");
    session->stop();
    if (!poll([&] { return waitpid(viewer, nullptr, WNOHANG) == viewer; }, 10s)) {
        kill(viewer, SIGTERM);
        waitpid(viewer, nullptr, 0);
    }
    vexa::runToCompletion(transport->close(), 5s);
    fs::remove_all(work);
}
void CaptureToDecodedLatency(benchmark::State& state) {
    vexa::MainLoop::adoptCurrentThread();
    auto server = capture::testing::PrivateXServer::startXvfb(1920, 1080);
    if (!server) return state.SkipWithError("no Xvfb");
    auto solid = [](std::uint8_t value) {
        video::VideoImage image{1920, 1080, std::vector<std::uint8_t>(std::size_t(1920) * 1080 * 4, value)};
        for (std::size_t i = 3; i < image.bgra.size(); i += 4) image.bgra[i] = 255;
        return image;
    };
    const auto black = solid(0), white = solid(255);
    capture::testing::PatternWindow window(black, 0, 0);
    measureLatency(state, [&](bool bright) { window.show(bright ? white : black); });
}
BENCHMARK(CaptureToDecodedLatency)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the host on a headless compositor: our client turns its window white or black on a signal.
void WaylandCaptureToDecodedLatency(benchmark::State& state) {
    vexa::MainLoop::adoptCurrentThread();
    WaylandScreen screen("--flip");
    if (!screen.why.empty()) return state.SkipWithError(screen.why.c_str());
    std::this_thread::sleep_for(1s);  // the window's mapping animation
    measureLatency(state, [&](bool) { kill(screen.client->pid(), SIGUSR1); });
}
BENCHMARK(WaylandCaptureToDecodedLatency)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
