#pragma once
// JPEG pictures for the image-paste tests: a two-coloured one that shows which way it was turned, an
// EXIF orientation tag added to any JPEG, and headers that claim a size with nothing to draw.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <optional>
#include <stdexcept>

#include "base/bytes.h"

namespace vexa::terminal::testing {

// The JPEG with APP1 "Exif" (a big-endian TIFF header and one entry, Orientation 0x0112 as a SHORT)
// right after its start marker, as a camera held turned writes it.
inline Bytes withOrientation(Bytes jpeg, int orientation) {
    const std::uint8_t o = static_cast<std::uint8_t>(orientation);
    const Bytes app1 = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0x00, 0x2A, 0, 0, 0, 8, 0x00,
                        0x01, 0x01, 0x12, 0x00, 0x03, 0, 0, 0, 1, 0x00, o, 0x00, 0x00, 0, 0, 0, 0};
    if (jpeg.size() > 2) jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
    return jpeg;
}

// A JPEG of `width` x `height`, its left half red and its right half blue, with an EXIF orientation tag
// when `orientation` is given.
inline Bytes jpegOf(int width, int height, std::optional<int> orientation = std::nullopt) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    if (!pixbuf) throw std::runtime_error("no picture of that size");
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            guchar* p = pixels + std::size_t(y) * stride + std::size_t(x) * 3;
            const bool left = x < width / 2;
            p[0] = left ? 230 : 20;
            p[1] = 20;
            p[2] = left ? 20 : 230;
        }
    gchar* buffer = nullptr;
    gsize size = 0;
    const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", nullptr, "quality", "95", nullptr);
    g_object_unref(pixbuf);
    if (!saved) throw std::runtime_error("the picture was not encoded");
    Bytes jpeg(reinterpret_cast<std::uint8_t*>(buffer), reinterpret_cast<std::uint8_t*>(buffer) + size);
    g_free(buffer);
    return orientation ? withOrientation(std::move(jpeg), *orientation) : jpeg;
}

// The JPEG's headers up to its scan, with the frame's size written as `width` x `height`: a decoder learns
// the size from it, and has nothing to draw.
inline Bytes jpegHeaderClaiming(int width, int height) {
    Bytes jpeg = jpegOf(16, 16);
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = std::uint8_t(height >> 8);
            jpeg[i + 6] = std::uint8_t(height);
            jpeg[i + 7] = std::uint8_t(width >> 8);
            jpeg[i + 8] = std::uint8_t(width);
        }
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
            jpeg.resize(i + 16);
            break;
        }
    }
    return jpeg;
}

}  // namespace vexa::terminal::testing
