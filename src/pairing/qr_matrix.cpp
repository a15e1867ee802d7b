/*
 * Turns text into QR modules, modules into grey pixels, and grey pixels into PNG bytes. The three
 * steps share no state and can be chained: the pixels of a rendered matrix form a square of
 * matrix.side times factor, which is the width and height the PNG step needs. Coding the text and
 * coding the PNG can fail and then return an empty optional; rendering has no failure result.
 */
#include "pairing/qr_matrix.h"

#include <qrencode.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>

namespace vexa::pairing {

std::optional<QRMatrix> qrMatrix(std::string_view text) {
    std::string owned(text);
    // Version 0 lets the library pick the smallest symbol that holds the bytes; it returns null
    // when it cannot make one.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(owned.size()), reinterpret_cast<const unsigned char*>(owned.data()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code) return std::nullopt;
    QRMatrix matrix;
    // The border lies on both sides, so a 21-module symbol gives a side of 29.
    matrix.side = code->width + 2 * qrQuietZone;
    matrix.dark.assign(static_cast<std::size_t>(matrix.side) * matrix.side, false);
    // Bit 0 of a module byte is its colour and the higher bits are layout flags, hence the mask.
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1)
                matrix.dark[static_cast<std::size_t>(y + qrQuietZone) * matrix.side + x + qrQuietZone] = true;
    return matrix;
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

namespace {

void put32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The length field counts the data alone, while the checksum covers type and data, so start is
// taken after the length is written.
void chunk(Bytes& out, const char (&type)[5], const Bytes& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    const auto start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const auto crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
    put32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::optional<Bytes> encodeGrayPNG(const std::vector<std::uint8_t>& pixels, int width, int height) {
    // The exact size match keeps the row reads below in bounds.
    if (width <= 0 || height <= 0 || pixels.size() != static_cast<std::size_t>(width) * height) return std::nullopt;
    // Each row behind a filter byte of 0 (none).
    Bytes raw;
    raw.reserve(static_cast<std::size_t>(width + 1) * height);
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);
        const auto* row = pixels.data() + static_cast<std::size_t>(y) * width;
        raw.insert(raw.end(), row, row + width);
    }
    // packedSize is the capacity going in and the bytes used coming out, hence the resize
    // afterwards.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    Bytes packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK)
        return std::nullopt;
    packed.resize(packedSize);

    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes header;
    put32(header, static_cast<std::uint32_t>(width));
    put32(header, static_cast<std::uint32_t>(height));
    header.insert(header.end(), {8, 0, 0, 0, 0});  // 8 bits, grey, deflate, no filter set, no interlace
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", {});
    return png;
}

}  // namespace vexa::pairing
