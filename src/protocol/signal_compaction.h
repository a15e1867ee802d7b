#pragma once
// Compaction of session descriptions: raw deflate primed with a dictionary of the lines that every
// data-channel description repeats. The dictionary is part of the wire format.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vexa::protocol {

using Bytes = std::vector<std::uint8_t>;

// The 513-byte preset dictionary shared by both sides.
std::string_view signalDictionary();

// The raw-deflate bytes, or none when compaction does not make the input smaller.
std::optional<Bytes> compressSignal(const std::uint8_t* data, std::size_t size);
inline std::optional<Bytes> compressSignal(const Bytes& bytes) { return compressSignal(bytes.data(), bytes.size()); }

// The inflated bytes, or none for empty, malformed or trailing input, or output above maximum.
std::optional<Bytes> decompressSignal(const std::uint8_t* data, std::size_t size, std::int64_t maximum);
inline std::optional<Bytes> decompressSignal(const Bytes& bytes, std::int64_t maximum) {
    return decompressSignal(bytes.data(), bytes.size(), maximum);
}

}  // namespace vexa::protocol
