/*
 * Computes CRC32C over an SCTP packet in three runs (the eight bytes before the checksum field,
 * four zeros in its place, the rest) and stores or compares the result in the header. The stamp
 * and match functions both go through sctpChecksum, so they agree on byte order. On x86-64
 * update() uses SSE4.2 without asking, so callers there must first see fastChecksumAvailable()
 * return true.
 */
#include "platform/webrtc/native_checksum.h"

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace vexa::platform::webrtc::native {

namespace {

constexpr std::size_t headerBytes = 12, checksumAt = 8;

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t update(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    std::uint64_t wide = crc;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        // memcpy because p may have any alignment; a direct 64-bit load through a cast pointer
        // would be undefined.
        std::memcpy(&word, p, sizeof word);
        wide = _mm_crc32_u64(wide, word);
    }
    crc = static_cast<std::uint32_t>(wide);
    for (; n > 0; ++p, --n) crc = _mm_crc32_u8(crc, *p);
    return crc;
}
#else
// Bit by bit: only used where no instruction exists and the link leaves checksums to usrsctp.
std::uint32_t update(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    for (; n > 0; ++p, --n) {
        crc ^= *p;
        // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial
        // is applied without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
    return crc;
}
#endif

}  // namespace

bool fastChecksumAvailable() {
#if defined(__x86_64__)
    static const bool available = __builtin_cpu_supports("sse4.2");
    return available;
#else
    return false;
#endif
}

std::uint32_t sctpChecksum(const std::uint8_t* packet, std::size_t size) {
    if (size < headerBytes) return 0;
    // Stands in for bytes 8-11, so the packet itself is not written to and its old checksum has no
    // effect.
    static constexpr std::uint8_t zero[4] = {};
    std::uint32_t crc = update(0xFFFFFFFFu, packet, checksumAt);
    crc = update(crc, zero, sizeof zero);
    crc = update(crc, packet + headerBytes, size - headerBytes);
    // The reflected CRC goes out least significant byte first.
    const std::uint32_t value = ~crc;
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    std::uint32_t field;
    // The field is copied in memory order, so callers can memcpy it to or from the header on a
    // host of either byte order.
    std::memcpy(&field, bytes, sizeof field);
    return field;
}

bool stampSctpChecksum(std::uint8_t* packet, std::size_t size) {
    if (size < headerBytes) return false;
    const std::uint32_t field = sctpChecksum(packet, size);
    std::memcpy(packet + checksumAt, &field, sizeof field);
    return true;
}

bool sctpChecksumMatches(const std::uint8_t* packet, std::size_t size) {
    if (size < headerBytes) return false;
    std::uint32_t field;
    std::memcpy(&field, packet + checksumAt, sizeof field);
    return field == sctpChecksum(packet, size);
}

}  // namespace vexa::platform::webrtc::native
