#pragma once
// Unicode scalar helpers for text that crosses trust boundaries (log lines, device names): lossy UTF-8
// decoding, general-category tests and the newline and white-space sets the system uses.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

bool isValidUtf8(std::string_view text);
// Each maximal invalid subsequence becomes one U+FFFD, as the Unicode standard recommends.
std::u32string decodeUtf8Lossy(std::string_view text);
void appendUtf8(std::string& out, char32_t scalar);
std::string encodeUtf8(std::u32string_view scalars);

// General category Cc or Cf.
bool isControlOrFormat(char32_t scalar);
// U+000A to U+000D, U+0085, U+2028, U+2029.
bool isNewlineScalar(char32_t scalar);
// Categories Zs, Zl, Zp, the tab and the newline scalars.
bool isWhitespaceOrNewline(char32_t scalar);

std::u32string trimWhitespaceAndNewlines(std::u32string_view scalars);

// Text in its canonical decomposition (NFD): two texts are canonically equal, as people read them, when
// their forms are the same ("é" as one scalar or as "e" and a combining accent). Invalid UTF-8 is kept as is.
std::string canonicalForm(std::string_view text);
bool canonicallyEqual(std::string_view a, std::string_view b);

// The first `limit` user-perceived characters (extended grapheme clusters) of UTF-8 text, each as its bytes.
std::vector<std::string_view> firstCharacters(std::string_view text, std::size_t limit);
// The longest start of the text made of whole user-perceived characters, at most `characters` of them and
// at most `bytes` bytes: one character may be any number of bytes (a letter with a thousand accents).
std::string_view wholeCharacterPrefix(std::string_view text, std::size_t characters, std::size_t bytes);

}  // namespace vexa
