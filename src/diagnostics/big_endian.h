/*
 * Writes and reads 16- and 32-bit integers most significant byte first, using shifts, so the
 * host's own byte order plays no part; callers guarantee that the bytes read or overwritten exist.
 */
#pragma once
// Network byte order in and out of byte buffers, for the router and STUN messages.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexa::diagnostics {

inline void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}
// Overwrites two existing bytes, for a length known only after later parts are written.
inline void set16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 8);
    out[at + 1] = static_cast<std::uint8_t>(v);
}
inline std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t read32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(read16(p)) << 16 | read16(p + 2);
}

}  // namespace vexa::diagnostics
