// Reading the invitation from a chosen screenshot: a 5120 x 2880 screenshot (decoded at 2400 pixels on
// its longer side) beside a 1280 x 720 camera-sized picture, same code, same run, each read from a PNG
// file as the import does. Printed as ms each.
#include <benchmark/benchmark.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "guest/views/guest_code_input.h"
#include "pairing/signal_qr.h"
#include "pairing/views/qr_codec.h"

namespace {

using namespace vexa;

std::string invitationPart() {
    std::string body;
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t i = 0; i < 2400; ++i) body.push_back(alphabet[(i * 7 + i / 3) % 64]);
    return pairing::SignalQR::frames("VXXG1." + body, pairing::SignalQR::Kind::keyGuest).front();
}

// A light picture with the code in its middle, its modules `module` pixels wide.
std::string picture(int width, int height, int module) {
    const auto path = std::filesystem::path(g_get_user_runtime_dir()) /
                      ("guest-bench-" + std::to_string(width) + "x" + std::to_string(height) + ".png");
    if (std::filesystem::exists(path)) return path.string();
    const auto matrix = *pairing::views::qrMatrix(invitationPart());
    GdkPixbuf* canvas = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(canvas, 0xf0f0f0ff);
    const int side = matrix.side * module, left = (width - side) / 2, top = (height - side) / 2;
    const int stride = gdk_pixbuf_get_rowstride(canvas);
    guchar* pixels = gdk_pixbuf_get_pixels(canvas);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            if (matrix.at(x / module, y / module)) {
                guchar* p = pixels + (top + y) * stride + (left + x) * 3;
                p[0] = p[1] = p[2] = 20;
            }
    gdk_pixbuf_save(canvas, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(canvas);
    return path.string();
}

void read(benchmark::State& state, int width, int height, int module) {
    const auto path = picture(width, height, module);
    const std::atomic<bool> going{false};
    for (auto _ : state) {
        auto codes = guest::views::readImageCodes({path}, going);
        if (codes.size() != 1) state.SkipWithError("the code was not read");
        benchmark::DoNotOptimize(codes);
    }
}

void Screenshot5120x2880(benchmark::State& state) { read(state, 5120, 2880, 12); }
void Camera1280x720(benchmark::State& state) { read(state, 1280, 720, 3); }

BENCHMARK(Screenshot5120x2880)->Unit(benchmark::kMillisecond);
BENCHMARK(Camera1280x720)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
