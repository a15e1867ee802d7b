#pragma once
// QR codes as pixels: the module matrix of a text (level M, a quiet zone of 4 modules), its rendering at a
// whole-pixel factor, and a grey picture as PNG bytes.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace vexa::pairing {

struct QRMatrix {
    int side = 0;            // modules per side, quiet zone included
    std::vector<bool> dark;  // row-major, side × side

    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * side + x]; }
};

inline constexpr int qrQuietZone = 4;

// None when the text does not fit a QR code.
std::optional<QRMatrix> qrMatrix(std::string_view text);

// One byte per pixel (0 dark, 255 light), each module `factor` × `factor` pixels.
std::vector<std::uint8_t> renderGray(const QRMatrix& matrix, int factor);

// An 8-bit grey picture without alpha, rows of `width` bytes, as a PNG file; none when it cannot be coded.
std::optional<Bytes> encodeGrayPNG(const std::vector<std::uint8_t>& pixels, int width, int height);

}  // namespace vexa::pairing
