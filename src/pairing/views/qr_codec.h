#pragma once
// QR codes on screen: the whole-pixel factor of a drawn code, and the decoder that reads QR codes out of a
// grey camera frame.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pairing/qr_matrix.h"

namespace vexa::pairing::views {

// The matrix and its rendering live beside the pairing model (agents ask for QR pictures too).
using pairing::QRMatrix;
using pairing::qrMatrix;
using pairing::qrQuietZone;
using pairing::renderGray;

// The largest whole factor n with n × pixels ≤ scale × side (0 when even one pixel per module is too big).
int qrPixelFactor(int matrixPixels, double displayScale, double sidePoints);

// The texts of every QR code in a frame of one byte per pixel, rows `stride` bytes apart; none when the
// picture cannot be analysed (no pixels, rows shorter than the width, or the reader failed on it).
std::optional<std::vector<std::string>> decodeQRCodes(const std::uint8_t* gray, int width, int height, int stride);

}  // namespace vexa::pairing::views
