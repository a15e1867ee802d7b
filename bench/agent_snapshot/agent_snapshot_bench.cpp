// The agent's screen snapshot of a 3200 x 1800 display: scaled to 1600 x 900 (bicubic) and coded as JPEG
// at quality 85; beside it a 1600 x 900 display, which is only converted and coded. After the run, tjbench (libjpeg-turbo's own bench)
// codes the same picture at the same quality, full size and scaled, so the figures stand side by side.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "agent/mcp_service.h"

namespace {

using vexa::platform::video::VideoImage;

// A desktop-like picture: a gradient with windows of flat colour and fine text-like stripes.
VideoImage desktop(int width, int height) {
    VideoImage image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* p = &image.bgra[(std::size_t(y) * width + x) * 4];
            const bool window = (x / 400 + y / 300) % 3 == 0;
            const bool stroke = window && (y % 24) < 14 && ((x * 7 + y * 3) % 11) < 4;
            p[0] = std::uint8_t(stroke ? 20 : window ? 240 : 60 + (x * 120) / width);
            p[1] = std::uint8_t(stroke ? 20 : window ? 240 : 90 + (y * 100) / height);
            p[2] = std::uint8_t(stroke ? 30 : window ? 236 : 150);
            p[3] = 255;
        }
    return image;
}

const VideoImage& picture() {
    static const VideoImage image = desktop(3200, 1800);
    return image;
}

void BM_ScaleAndEncode3200x1800(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto jpeg = vexa::agent::encodeDisplayImage(picture());
        bytes = jpeg.size();
        benchmark::DoNotOptimize(jpeg);
    }
    state.counters["jpeg_bytes"] = double(bytes);
    state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScaleAndEncode3200x1800)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Encode1600x900(benchmark::State& state) {
    static const VideoImage image = desktop(1600, 900);
    for (auto _ : state) {
        auto jpeg = vexa::agent::encodeDisplayImage(image);
        benchmark::DoNotOptimize(jpeg);
    }
    state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Encode1600x900)->Unit(benchmark::kMillisecond)->UseRealTime();

// The picture as tjbench reads it (binary PPM), full size or after a plain box scaling to 1600 x 900.
std::filesystem::path writePPM(const std::filesystem::path& folder, const char* name, int scale) {
    const auto& image = picture();
    const int width = image.width / scale, height = image.height / scale;
    const auto path = folder / name;
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto* p = &image.bgra[(std::size_t(y * scale) * image.width + x * scale) * 4];
            const char rgb[3] = {char(p[2]), char(p[1]), char(p[0])};
            out.write(rgb, 3);
        }
    return path;
}

void runTJBench(const std::filesystem::path& ppm) {
    const std::string command = "tjbench '" + ppm.string() + "' 85 -subsamp 420 -quiet -nowrite -benchtime 2 -warmup 1 2>&1";
    std::cout << "\n$ tjbench " << ppm.filename().string() << " 85 -subsamp 420 -quiet -nowrite -benchtime 2\n"
              << std::flush;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, pipe)) std::cout << line;
        ::pclose(pipe);
    } else {
        std::cout << "tjbench did not start (package libjpeg-turbo-progs)\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The pictures tjbench reads are this user's own: they go under the runtime folder.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/') {
        std::fprintf(stderr, "tjbench: no XDG_RUNTIME_DIR, nothing to compare with\n");
        return 0;
    }
    const auto folder = std::filesystem::path(runtime) / ("vexa-agent-snapshot-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    runTJBench(writePPM(folder, "desktop-3200x1800.ppm", 1));
    runTJBench(writePPM(folder, "desktop-1600x900.ppm", 2));
    std::filesystem::remove_all(folder);
    return 0;
}
