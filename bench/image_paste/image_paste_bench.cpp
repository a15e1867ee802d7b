// A pasted photograph turned into the PNG a terminal receives: an 8000 x 5000 JPEG taken with the
// camera turned a quarter (EXIF orientation 6), converted by the paste's conversion and, in the same run,
// by ImageMagick's `convert -auto-orient` into PNG, the nearest common tool for the same job. Both results
// are checked to be 5000 x 8000 PNGs. The picture is made once per run with ImageMagick.
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/views/text_actions.h"
#include "terminal/views/testing/jpeg_pictures.h"

namespace {

std::filesystem::path scratch() {
    static const auto folder = [] {
        auto dir = std::filesystem::path(g_get_user_runtime_dir()) / "vexa-image-paste-bench";
        std::filesystem::create_directories(dir);
        return dir;
    }();
    return folder;
}

bool run(const std::string& command) {
    int status = -1;
    return g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr) &&
           g_spawn_check_wait_status(status, nullptr);
}

vexa::Bytes readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return vexa::Bytes(std::istreambuf_iterator<char>(in), {});
}

// A smooth photograph-like picture, so that its PNG stays under the 32 MiB a paste may carry, with the
// tag a camera writes when it was held turned: Orientation 6.
const std::filesystem::path& photograph() {
    static const auto file = [] {
        const auto plain = scratch() / "plain-8000x5000.jpg";
        const auto path = scratch() / "turned-8000x5000.jpg";
        if (!run("convert -size 8000x5000 gradient:#d04020-#2040d0 -swirl 90 -quality 90 " + plain.string()))
            std::fprintf(stderr, "ImageMagick's convert could not make the picture\n");
        const auto jpeg = vexa::terminal::testing::withOrientation(readFile(plain), 6);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                                     static_cast<std::streamsize>(jpeg.size()));
        return path;
    }();
    return file;
}

bool isUprightPNG(const vexa::Bytes& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    ok = pixbuf && gdk_pixbuf_get_width(pixbuf) == 5000 && gdk_pixbuf_get_height(pixbuf) == 8000;
    g_object_unref(loader);
    return ok;
}

void BM_PasteConversion(benchmark::State& state) {
    const auto jpeg = readFile(photograph());
    vexa::Bytes png;
    for (auto _ : state) png = vexa::app::views::convertTerminalImage(jpeg);
    if (!isUprightPNG(png)) state.SkipWithError("not an upright 5000 x 8000 PNG");
    state.counters["png_MB"] = double(png.size()) / 1e6;
}

void BM_ImageMagickAutoOrient(benchmark::State& state) {
    const auto out = scratch() / "convert-out.png";
    const std::string command = "convert " + photograph().string() + " -auto-orient png:" + out.string();
    bool ran = true;
    for (auto _ : state) ran = run(command) && ran;
    const auto png = readFile(out);
    if (!ran || !isUprightPNG(png)) state.SkipWithError("convert gave no upright 5000 x 8000 PNG");
    state.counters["png_MB"] = double(png.size()) / 1e6;
}

}  // namespace

BENCHMARK(BM_PasteConversion)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ImageMagickAutoOrient)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
