#include "pairing/views/qr_codec.h"

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>
#include <qrencode.h>

#include <cmath>
#include <memory>
#include <stdexcept>

namespace vexa::pairing::views {

std::optional<QRMatrix> qrMatrix(std::string_view text) {
    std::string owned(text);
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(owned.size()), reinterpret_cast<const unsigned char*>(owned.data()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code) return std::nullopt;
    QRMatrix matrix;
    matrix.side = code->width + 2 * qrQuietZone;
    matrix.dark.assign(static_cast<std::size_t>(matrix.side) * matrix.side, false);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1)
                matrix.dark[static_cast<std::size_t>(y + qrQuietZone) * matrix.side + x + qrQuietZone] = true;
    return matrix;
}

int qrPixelFactor(int matrixPixels, double displayScale, double sidePoints) {
    if (matrixPixels <= 0 || displayScale <= 0 || sidePoints <= 0) return 0;
    // A hair of tolerance so that a side computed as exactly n × pixels is not lost to rounding.
    return static_cast<int>(std::floor(displayScale * sidePoints / matrixPixels + 1e-9));
}

std::vector<std::uint8_t> renderGray(const QRMatrix& matrix, int factor) {
    const int side = matrix.side * factor;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * side, 255);
    for (int y = 0; y < matrix.side; ++y)
        for (int x = 0; x < matrix.side; ++x) {
            if (!matrix.at(x, y)) continue;
            for (int dy = 0; dy < factor; ++dy) {
                auto* row = pixels.data() + static_cast<std::size_t>(y * factor + dy) * side + x * factor;
                std::fill(row, row + factor, 0);
            }
        }
    return pixels;
}

std::optional<std::vector<std::string>> decodeQRCodes(const std::uint8_t* gray, int width, int height, int stride) {
    if (!gray || width <= 0 || height <= 0 || stride < width) return std::nullopt;
    std::vector<std::string> texts;
    // The reader throws on some damaged pictures: those could not be analysed, which is not "no code".
    try {
        const ZXing::ImageView image(gray, width, height, ZXing::ImageFormat::Lum, stride);
        ZXing::DecodeHints hints;
        hints.setFormats(ZXing::BarcodeFormat::QRCode);
        hints.setTryHarder(true);
        hints.setTryRotate(true);
        for (const auto& result : ZXing::ReadBarcodes(image, hints))
            if (result.isValid()) texts.push_back(result.text());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return texts;
}

}  // namespace vexa::pairing::views
