#pragma once
// QR codes as pixels: the module matrix of a text (level M, a quiet zone of 4 modules), its rendering at a
// whole-pixel factor, and the decoder that reads QR codes out of a grey camera frame.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::pairing::views {

struct QRMatrix {
    int side = 0;            // modules per side, quiet zone included
    std::vector<bool> dark;  // row-major, side × side

    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * side + x]; }
};

inline constexpr int qrQuietZone = 4;

// None when the text does not fit a QR code.
std::optional<QRMatrix> qrMatrix(std::string_view text);

// The largest whole factor n with n × pixels ≤ scale × side (0 when even one pixel per module is too big).
int qrPixelFactor(int matrixPixels, double displayScale, double sidePoints);

// One byte per pixel (0 dark, 255 light), each module `factor` × `factor` pixels.
std::vector<std::uint8_t> renderGray(const QRMatrix& matrix, int factor);

// The texts of every QR code in a frame of one byte per pixel, rows `stride` bytes apart; none when the
// picture cannot be analysed (no pixels, rows shorter than the width, or the reader failed on it).
std::optional<std::vector<std::string>> decodeQRCodes(const std::uint8_t* gray, int width, int height, int stride);

}  // namespace vexa::pairing::views
