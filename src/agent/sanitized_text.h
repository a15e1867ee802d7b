#pragma once
// Text from outside (a client's name, a process path) made safe to show: every control, format,
// line-separator and paragraph-separator scalar becomes U+FFFD, one scalar for one, nothing cut.
#include <string>
#include <string_view>
#include <vector>

namespace vexa::agent {

// The text to show for one scalar: U+FFFD for Cc, Cf, Zl and Zp; the scalar itself otherwise.
std::string escapedCommandScalar(char32_t scalar);
// One piece per scalar of `text` (invalid UTF-8 decodes to U+FFFD first); callers join them.
std::vector<std::string> sanitizedText(std::string_view text);
// The pieces joined.
std::string sanitizedJoined(std::string_view text);

}  // namespace vexa::agent
