#pragma once
// The checks a pasted terminal image passes before it is kept: one complete PNG stream with nothing
// after its end, at most 40,000,000 pixels, that decodes fully (into a 32-pixel thumbnail).
// Its text is not read, and an ancillary chunk that would inflate past 1 MiB is dropped.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "base/bytes.h"

namespace vexa::files {

inline constexpr std::uint64_t maximumTerminalImagePixels = 40'000'000;
// The most one chunk may take once inflated; text chunks are skipped unread.
inline constexpr std::size_t maximumTerminalImageChunkBytes = 1 << 20;

// The signature, then chunk by chunk up to an empty IEND that ends the data exactly.
bool isCompletePNG(const Bytes& data);
// isCompletePNG, one image of allowed dimensions, and a full decode.
bool isAcceptableTerminalImage(const Bytes& data);

// $XDG_CACHE_HOME/<bundle identifier>/TerminalImages (~/.cache when unset), made 0700 when missing. Throws
// std::filesystem::filesystem_error when it cannot be made.
std::filesystem::path terminalImagesDirectory();

}  // namespace vexa::files
