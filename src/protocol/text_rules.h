#pragma once
// Text tests shared by frame validation, tab titles and notices. Texts are UTF-8; invalid UTF-8
// counts as failing every "is clean" test.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::protocol {

// The Unicode scalars of `text`, or nothing when it is not valid UTF-8.
std::optional<std::vector<char32_t>> scalarsOf(std::string_view text);
bool isValidUtf8(std::string_view text);
std::size_t utf16Length(std::string_view text);

// True when any scalar is Bidi_Control or of category Cc, Zl or Zp. Invalid UTF-8 counts as true.
bool containsControlOrSeparator(std::string_view text);
// True when the predicate holds for any scalar, tested in order; false for the empty text.
bool stringContainsScalar(std::string_view text, const std::function<bool(char32_t)>& predicate);

bool isControlScalar(char32_t c);  // general category Cc
bool isNewlineScalar(char32_t c);  // U+000A..U+000D, U+0085, U+2028, U+2029
bool isFormatScalar(char32_t c);   // general category Cf
bool isBidiControl(char32_t c);
// Member of the tab-title set: Cc, Cf or a newline.
bool isTabTitleForbidden(char32_t c);

// White space: the tab and category Zs (U+00A0, U+3000 ...); the newlines too when `newlines` is set.
bool isSpaceScalar(char32_t c, bool newlines);

// Trims white space and newlines from both ends: the one trim of text a person types or pastes.
std::string trimWhitespaceAndNewlines(std::string_view text);
// Trims white space but not newlines.
std::string trimWhitespace(std::string_view text);
// The STUN server a connection may use, from the address in the settings: trimmed of white space and
// newlines at both ends, it begins with "stun:", has something after it and holds no white space or
// newline. None otherwise (invalid UTF-8 included).
std::optional<std::string> checkedSTUNURL(std::string_view address);
// Drops control (Cc, Cf) and newline characters.
std::string stripControlCharacters(std::string_view text);
// Longest prefix of whole characters whose UTF-8 length is at most `limit`.
std::string prefixWithinBytes(std::string_view text, std::size_t limit);

}  // namespace vexa::protocol
