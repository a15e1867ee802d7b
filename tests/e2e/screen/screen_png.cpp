/*
 * Converts between BGRA images in memory and PNG files through libpng's simplified API, reporting
 * failure by return value; a reader polling the final path meets no half-written picture.
 */
#include "screen_png.h"

#include <png.h>

#include <cstdio>
#include <memory>

namespace vexa::e2e {

bool writePNG(const std::filesystem::path& path, const platform::video::VideoImage& image) {
    const auto partial = path.string() + ".partial";
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(partial.c_str(), "wb"), std::fclose);
    if (!file) return false;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(image.width);
    png.height = png_uint_32(image.height);
    png.format = PNG_FORMAT_BGRA;
    // The row stride is in bytes: a 1280-pixel row takes 5120.
    if (!png_image_write_to_stdio(&png, file.get(), 0, image.bgra.data(), image.width * 4, nullptr)) return false;
    // Closing flushes stdio's buffer, so it has to precede the rename that publishes the file.
    file.reset();
    std::error_code error;
    std::filesystem::rename(partial, path, error);
    return !error;
}

std::optional<platform::video::VideoImage> readPNG(const std::filesystem::path& path) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) return std::nullopt;
    // Set after the header is read, this makes libpng convert to BGRA, and PNG_IMAGE_SIZE below
    // depends on it.
    png.format = PNG_FORMAT_BGRA;
    platform::video::VideoImage image;
    image.width = int(png.width);
    image.height = int(png.height);
    image.bgra.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.bgra.data(), image.width * 4, nullptr)) {
        png_image_free(&png);
        return std::nullopt;
    }
    return image;
}

}  // namespace vexa::e2e
