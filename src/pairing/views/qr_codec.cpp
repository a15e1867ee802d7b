#include "pairing/views/qr_codec.h"

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <cmath>
#include <memory>
#include <stdexcept>

namespace vexa::pairing::views {

int qrPixelFactor(int matrixPixels, double displayScale, double sidePoints) {
    if (matrixPixels <= 0 || displayScale <= 0 || sidePoints <= 0) return 0;
    // A hair of tolerance so that a side computed as exactly n × pixels is not lost to rounding.
    return static_cast<int>(std::floor(displayScale * sidePoints / matrixPixels + 1e-9));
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
