// Decoding one camera frame that holds an invitation QR part (a full 1700-character chunk), at
// 1920 x 1080 and, in the same run, the same scene at 1280 x 720. The scanner analyses at most one frame
// per 0.08 s (12.5 a second), so a frame must decode well within 80 ms. Measured on the build machine:
// about 16 ms at 1920 x 1080 and 7 ms at 1280 x 720.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pairing/signal_qr.h"
#include "pairing/views/qr_codec.h"

namespace {

using namespace vexa::pairing;
using namespace vexa::pairing::views;

std::string invitationPart() {
    std::string body;
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t i = 0; i < 2400; ++i) body.push_back(alphabet[(i * 7 + i / 3) % 64]);
    return SignalQR::frames("VXXR1." + body, SignalQR::Kind::keyRegistration).front();
}

// A grey, slightly noisy room with the code in the middle, its modules 4 pixels wide at 1920 x 1080.
std::vector<std::uint8_t> cameraFrame(int width, int height) {
    static const auto matrix = *qrMatrix(invitationPart());
    const double module = 4.0 * width / 1920.0;
    const double side = module * matrix.side;
    const double left = (width - side) / 2, top = (height - side) / 2;
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(width) * height);
    std::mt19937 noise(7);
    std::uniform_int_distribution<int> jitter(-12, 12);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int value = 110 + (x * 40 / width);
            const double mx = (x + 0.5 - left) / module, my = (y + 0.5 - top) / module;
            if (mx >= 0 && my >= 0 && mx < matrix.side && my < matrix.side)
                value = matrix.at(static_cast<int>(mx), static_cast<int>(my)) ? 30 : 225;
            frame[static_cast<std::size_t>(y) * width + x] =
                static_cast<std::uint8_t>(std::clamp(value + jitter(noise), 0, 255));
        }
    return frame;
}

void decodeFrame(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const auto frame = cameraFrame(width, height);
    const auto expected = invitationPart();
    for (auto _ : state) {
        auto codes = decodeQRCodes(frame.data(), width, height, width);
        if (!codes || codes->size() != 1 || codes->front() != expected) {
            state.SkipWithError("the frame's code was not read");
            break;
        }
        benchmark::DoNotOptimize(codes);
    }
}

BENCHMARK(decodeFrame)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
