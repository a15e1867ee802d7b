// Pointer frames through GuestScreenInput into a receiving X client of a private Xvfb, beside a bare
// client that posts the same moves with xcb-xtest itself, in the same run on the same server:
//   build/bench/input_bench    (through scripts/run-benchmarks input)
// Each move goes to a new point; its time runs from handing the frame over (or posting it) until the
// receiving client reads the motion at that point. Prints
//   guest input: <n> of <n> events, median <m> µs, p95 <p> µs
//   bare xtest: <n> of <n> events, median <m> µs, p95 <p> µs
//
// First runs (shared 15-core machine, load average 35-38, a test suite running beside): guest input
// 1000 of 1000 events, median 28 µs, p95 47 µs; bare xtest 1000 of 1000, median 22 µs, p95 38 µs. Again:
// guest 24 / 38 µs, bare 27 / 42 µs. Every move arrives and the model adds no measurable time to a move
// (its checks read cached outputs and focus; the only request is the motion itself).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "base/main_loop.h"
#include "base/user_defaults.h"
#include "platform/capture/testing/private_x_server.h"
#include "platform/capture/x11_displays.h"
#include "platform/input/x_input.h"
#include "screen/screen_input.h"
#include "screen/screen_input_live.h"

namespace {

using namespace vexa;
using Clock = std::chrono::steady_clock;
constexpr int width = 1280, height = 800, moves = 1000;

// A full-screen window that hears pointer motion.
struct Receiver {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    Receiver() {
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_window_t window = xcb_generate_id(c);
        const std::uint32_t values[] = {1, XCB_EVENT_MASK_POINTER_MOTION};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c, window);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // mapped before the first move
    }
    ~Receiver() { xcb_disconnect(c); }
    // Whether the motion to (x, y) arrived within a second.
    bool awaitMotion(int x, int y) {
        const auto deadline = Clock::now() + std::chrono::seconds(1);
        for (;;) {
            while (auto* e = xcb_poll_for_event(c)) {
                const bool hit = (e->response_type & 0x7f) == XCB_MOTION_NOTIFY &&
                                 reinterpret_cast<xcb_motion_notify_event_t*>(e)->root_x == x &&
                                 reinterpret_cast<xcb_motion_notify_event_t*>(e)->root_y == y;
                free(e);
                if (hit) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
            poll(&fd, 1, int(left));
        }
    }
};

struct Run {
    int arrived = 0;
    std::vector<double> micros;
};

Run measure(Receiver& receiver, const std::function<void(int, int)>& post) {
    Run run;
    for (int i = 0; i < moves; ++i) {
        const int x = 10 + (i * 37) % (width - 20), y = 10 + (i * 53) % (height - 20);
        const auto start = Clock::now();
        post(x, y);
        if (!receiver.awaitMotion(x, y)) continue;
        ++run.arrived;
        run.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(run.micros.begin(), run.micros.end());
    return run;
}

double at(const std::vector<double>& sorted, double q) {
    return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, std::size_t(q * double(sorted.size())))];
}

void print(const char* name, const Run& run) {
    std::printf("%s: %d of %d events, median %.0f µs, p95 %.0f µs\n", name, run.arrived, moves, at(run.micros, 0.5),
                at(run.micros, 0.95));
}

void PointerFrames(benchmark::State& state) {
    MainLoop::adoptCurrentThread();
    auto server = platform::capture::testing::PrivateXServer::startXvfb(width, height);
    if (!server) return state.SkipWithError("no Xvfb");
    Receiver receiver;
    const auto outputs = platform::capture::shareableDisplays();
    auto session = platform::input::XInput::connect(false);
    if (outputs.empty() || !session) return state.SkipWithError("no X output");
    const screen::GuestScreenDisplay display{outputs[0].id, *session->outputBounds(outputs[0].id)};
    auto input = screen::GuestScreenInput::create(screen::liveEnvironment(session, UserDefaults::inMemory()));
    if (!input->applyGrant(display)) return state.SkipWithError("no grant");

    xcb_connection_t* bare = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(bare)).data->root;
    Run guest, direct;
    for (auto _ : state) {
        guest = measure(receiver, [&](int x, int y) {
            input->handle(protocol::GuestInputFrame::pointer(protocol::GuestInputFrame::Kind::movePointer,
                                                             (x + 0.5) / width, (y + 0.5) / height));
        });
        direct = measure(receiver, [&](int x, int y) {
            xcb_test_fake_input(bare, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, std::int16_t(x), std::int16_t(y), 0);
            xcb_flush(bare);
        });
    }
    xcb_disconnect(bare);
    print("guest input", guest);
    print("bare xtest", direct);
    state.counters["guest_median_us"] = at(guest.micros, 0.5);
    state.counters["bare_median_us"] = at(direct.micros, 0.5);
    state.counters["guest_arrived"] = guest.arrived;
}
BENCHMARK(PointerFrames)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
