/*
 * Converts bytes to and from text and draws random bytes from the kernel. Base64 goes through
 * lookup tables built at compile time, with whole groups handled in a fast loop and the remainder
 * apart. Decoders give the complete result or nothing, never a partial one. The UUID functions
 * build on the hexadecimal helpers and on fillRandom.
 */
#include "base/bytes.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace vexa {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

namespace {
constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Chunks of file transfers pass through these on the main thread: table lookups, four characters a step.
using DecodeTable = std::array<std::int8_t, 256>;
// Maps each of the 64 characters to its value and every other byte to -1. Indexing by unsigned
// char keeps bytes above 127 from becoming negative indexes.
constexpr DecodeTable decodeTableOf(const char* alphabet) {
    DecodeTable table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr DecodeTable kStandardDecode = decodeTableOf(kStandard);
constexpr DecodeTable kUrlDecode = decodeTableOf(kUrl);
}  // namespace

std::string base64Encode(const std::uint8_t* data, std::size_t size, Base64Alphabet alphabet, Base64Padding padding) {
    const char* table = alphabet == Base64Alphabet::standard ? kStandard : kUrl;
    const std::size_t rest = size % 3;
    // One left-over byte needs two characters and two need three; padding fills up to four. Five
    // bytes thus give 7 characters unpadded and 8 padded.
    const std::size_t tail = rest == 0 ? 0 : padding == Base64Padding::padded ? 4 : rest + 1;
    std::string out(size / 3 * 4 + tail, '\0');
    char* p = out.data();
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3, p += 4) {
        const std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
        p[0] = table[(v >> 18) & 63];
        p[1] = table[(v >> 12) & 63];
        p[2] = table[(v >> 6) & 63];
        p[3] = table[v & 63];
    }
    if (rest > 0) {
        // Left-over bytes sit at the top of the 24 bits, so the unused low bits are zero: "f"
        // (0x66) gives the values 25 and 32, "Zg".
        std::uint32_t v = std::uint32_t(data[i]) << 16;
        if (rest == 2) v |= std::uint32_t(data[i + 1]) << 8;
        p[0] = table[(v >> 18) & 63];
        p[1] = table[(v >> 12) & 63];
        if (rest == 2) p[2] = table[(v >> 6) & 63];
        if (padding == Base64Padding::padded) {
            if (rest == 1) p[2] = '=';
            p[3] = '=';
        }
    }
    return out;
}

std::string base64Encode(const Bytes& bytes, Base64Alphabet alphabet, Base64Padding padding) {
    return base64Encode(bytes.data(), bytes.size(), alphabet, padding);
}

std::optional<Bytes> base64Decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
    std::size_t body = text.size();
    if (padding == Base64Padding::padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        // At most two signs are removed. A further one stays in the body and fails the table
        // lookup, as in "Z===".
        std::size_t pads = 0;
        while (pads < 2 && body > 0 && text[body - 1] == '=') --body, ++pads;
        if ((pads == 1 && body % 4 != 3) || (pads == 2 && body % 4 != 2)) return std::nullopt;
    } else if (body % 4 == 1) {
        // A single left-over character carries six bits, too few for a byte.
        return std::nullopt;
    }
    const DecodeTable& table = alphabet == Base64Alphabet::standard ? kStandardDecode : kUrlDecode;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t rest = body % 4;
    // Two left-over characters give one byte and three give two, so a body of 7 decodes to 5
    // bytes.
    Bytes out(body / 4 * 3 + (rest == 0 ? 0 : rest - 1));
    std::uint8_t* p = out.data();
    std::size_t i = 0;
    for (; i + 4 <= body; i += 4, p += 3) {
        const int a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
        // Valid values are 0 to 63, so the combined value is negative exactly when at least one of
        // the four is -1.
        if ((a | b | c | d) < 0) return std::nullopt;
        const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | d;
        p[0] = std::uint8_t(v >> 16);
        p[1] = std::uint8_t(v >> 8);
        p[2] = std::uint8_t(v);
    }
    if (rest > 0) {
        // Two characters carry one byte and four spare bits, three carry two bytes and two: spare bits are 0.
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < rest; ++k) {
            const int c = table[in[i + k]];
            if (c < 0) return std::nullopt;
            v = (v << 6) | std::uint32_t(c);
        }
        // "Zg" gives 25 * 64 + 32 = 1632, whose low four bits are 0, and 1632 >> 4 is 102, "f".
        // "Zh" gives 1633 and is refused, so no two texts decode to the same bytes.
        if (rest == 2) {
            if (v & 15) return std::nullopt;
            p[0] = std::uint8_t(v >> 4);
        } else {
            if (v & 3) return std::nullopt;
            p[0] = std::uint8_t(v >> 10);
            p[1] = std::uint8_t(v >> 2);
        }
    }
    return out;
}

std::string hexEncode(const std::uint8_t* data, std::size_t size, bool upperCase) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

std::string hexEncode(const Bytes& bytes, bool upperCase) { return hexEncode(bytes.data(), bytes.size(), upperCase); }

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Bytes> hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    // Empty text passes the length check and gives an empty byte string, not a refusal.
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hexDigitValue(text[2 * i]), lo = hexDigitValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = std::uint8_t(hi << 4 | lo);
    }
    return out;
}

// Loops because getrandom may deliver fewer bytes than asked or be interrupted by a signal; any
// other error throws. With flags 0 the call waits until the kernel's random source is initialised.
void fillRandom(std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = getrandom(data + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("getrandom failed");
        }
        done += std::size_t(n);
    }
}

Bytes randomBytes(std::size_t size) {
    Bytes out(size);
    fillRandom(out.data(), size);
    return out;
}

Uuid Uuid::random() {
    std::array<std::uint8_t, 16> b;
    fillRandom(b.data(), b.size());
    // Sets the version to 4 here and the top two bits of byte 8 to binary 10 below, as a random
    // UUID requires: 0xFF becomes 0x4F here and 0xBF there. The other 122 bits stay random.
    b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);
    return Uuid(b);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // This check also keeps text[i + 1] below in range: every group has an even number of digits,
    // so pairs never straddle a hyphen and the last one starts at 34.
    if (text.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> b{};
    std::size_t j = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = hexDigitValue(text[i]), lo = hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        b[j++] = std::uint8_t(hi << 4 | lo);
        i += 2;
    }
    return Uuid(b);
}

std::string Uuid::string() const {
    std::string hex = hexEncode(bytes_.data(), bytes_.size(), true);
    // The offsets count digits, two to a byte: 8, 4, 4, 4 and the remaining 12 make up the 32.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

bool Uuid::isNil() const {
    for (auto b : bytes_)
        if (b) return false;
    return true;
}

}  // namespace vexa
