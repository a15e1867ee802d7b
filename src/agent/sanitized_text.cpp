#include "agent/sanitized_text.h"

#include "base/unicode.h"

namespace vexa::agent {

std::string escapedCommandScalar(char32_t scalar) {
    const bool unsafe = isControlOrFormat(scalar) || scalar == U'\u2028' || scalar == U'\u2029';
    std::string out;
    appendUtf8(out, unsafe ? U'\uFFFD' : scalar);
    return out;
}

std::vector<std::string> sanitizedText(std::string_view text) {
    std::vector<std::string> pieces;
    for (char32_t scalar : decodeUtf8Lossy(text)) pieces.push_back(escapedCommandScalar(scalar));
    return pieces;
}

std::string sanitizedJoined(std::string_view text) {
    std::string out;
    for (const auto& piece : sanitizedText(text)) out += piece;
    return out;
}

}  // namespace vexa::agent
