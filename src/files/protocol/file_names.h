#pragma once
// The rules for names and paths that come from a peer: file names, absolute path texts, paths below a
// shared root, and the path of a saved terminal image. Pure functions; bad input gives none or false.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::files {

inline constexpr std::size_t maximumNameBytes = 1024;
inline constexpr std::size_t maximumAbsolutePathBytes = 1023;
inline constexpr std::size_t maximumPathComponents = 128;
inline constexpr std::size_t maximumFolderEntries = 100'000;
inline constexpr std::int64_t maximumListingPosition = 1'000'000;
inline constexpr std::int64_t minimumTerminalImageBytes = 8;
inline constexpr std::int64_t maximumTerminalImageBytes = 33'554'432;
inline constexpr std::array<std::uint8_t, 8> pngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Not empty, not "." or "..", no "/" or NUL, at most 1024 UTF-8 bytes.
bool isValidFileName(std::string_view name);
// A scalar that would let a name display as another one or break its line: a C0 or C1 control, a line or
// paragraph separator, or a format character (the bidirectional controls, invisible spaces, tags), except
// the three that real names carry: the soft hyphen and the zero-width non-joiner and joiner (Persian
// words, emoji sequences). Variation selectors are marks, not format characters, and are kept.
bool isDisguisingScalar(char32_t scalar);
// A valid file name that is also fit to be created here: valid UTF-8 without a disguising scalar.
bool isSafeNewFileName(std::string_view name);
// A peer's file name as it may be shown or suggested: disguising scalars and bytes that are no UTF-8
// become U+FFFD; a name fit to be created here is kept as it is.
std::string shownFileName(std::string_view name);
std::optional<std::vector<std::string>> absolutePathComponents(std::string_view text);
std::optional<std::vector<std::string>> relativePathComponents(std::string_view path, std::string_view root);
bool isTerminalImagePath(std::string_view text);
// A peer's text as it may be shown: control, format, line and paragraph separator scalars become U+FFFD
// (as do bytes that are no UTF-8); nothing is trimmed or cut.
std::string sanitizedText(std::string_view text);
// The first `count` characters of a text as people read them (grapheme clusters: a letter with its
// accents is one); the whole text when it has no more.
std::string_view leadingCharacters(std::string_view text, std::size_t count);

}  // namespace vexa::files
