/*
 * Compares the checksum functions with usrsctp's own CRC32C and with one published value, and
 * makes sure that altered or too short packets are refused. The packets come from a fixed formula,
 * so a failure repeats with the same bytes.
 */
#include "platform/webrtc/native_checksum.h"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <cstring>
#include <vector>

namespace vexa::platform::webrtc::native {
namespace {

std::vector<std::uint8_t> packet(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    // Sums wrap to one byte. The i >> 3 term shifts the pattern every eight bytes, so neighbouring
    // words differ by more than a constant step.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 131 + (i >> 3));
    return bytes;
}

std::uint32_t field(const std::vector<std::uint8_t>& p) {
    std::uint32_t value;
    std::memcpy(&value, p.data() + 8, sizeof value);
    return value;
}

// Peers check every packet against usrsctp's own checksum: ours must give the same for every
// length and alignment, whatever the header's checksum bytes held before.
TEST(SctpChecksum, MatchesUsrsctpForEveryLengthAndAlignment) {
    // Sizes 12 to 80 one by one, then steps of 37 up to 1264. The payload thus runs from 0 to 68
    // bytes at first, which meets every remainder of an eight-byte loop.
    for (std::size_t size = 12; size <= 1300; size += (size < 80 ? 1 : 37)) {
        for (std::size_t offset : {0, 1, 3, 7}) {
            auto p = packet(size + offset, static_cast<std::uint8_t>(size));
            std::vector<std::uint8_t> bare(p.begin() + static_cast<std::ptrdiff_t>(offset), p.end());
            // Only the reference copy is zeroed; p keeps its pattern in bytes 8-11, so
            // sctpChecksum has to ignore them by itself.
            std::memset(bare.data() + 8, 0, 4);
            const std::uint32_t expected = usrsctp_crc32c(bare.data(), bare.size());
            EXPECT_EQ(sctpChecksum(p.data() + offset, size), expected) << size << " at " << offset;
            ASSERT_TRUE(stampSctpChecksum(p.data() + offset, size));
            std::vector<std::uint8_t> stamped(p.begin() + static_cast<std::ptrdiff_t>(offset), p.end());
            EXPECT_EQ(field(stamped), expected) << size;
            EXPECT_TRUE(sctpChecksumMatches(stamped.data(), stamped.size())) << size;
        }
    }
}

TEST(SctpChecksum, RefusesChangedAndShortPackets) {
    auto p = packet(1200, 9);
    ASSERT_TRUE(stampSctpChecksum(p.data(), p.size()));
    // The first byte, both ends of the checksum field, the first byte after the header and the
    // last byte. A flip at 8 or 11 leaves the computed value alone and changes the stored one.
    for (std::size_t at : {std::size_t{0}, std::size_t{8}, std::size_t{11}, std::size_t{12}, std::size_t{1199}}) {
        auto changed = p;
        changed[at] ^= 0x10;
        EXPECT_FALSE(sctpChecksumMatches(changed.data(), changed.size())) << at;
    }
    std::uint8_t shortPacket[11] = {};
    EXPECT_FALSE(stampSctpChecksum(shortPacket, sizeof shortPacket));
    EXPECT_FALSE(sctpChecksumMatches(shortPacket, sizeof shortPacket));
}

// RFC 3720's check value for 32 zero bytes, as the header carries it (least significant byte first).
TEST(SctpChecksum, KnownValue) {
    // Bytes 8-11 are zero already, so the result is the plain CRC of all 32 bytes. The header
    // bytes are AA 36 91 8A, which a little-endian host reads as the number below.
    const std::vector<std::uint8_t> zeros(32, 0);
    EXPECT_EQ(sctpChecksum(zeros.data(), zeros.size()), 0x8A9136AAu);
}

}  // namespace
}  // namespace vexa::platform::webrtc::native
