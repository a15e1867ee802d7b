/*
 * Splits, lower-cases, parses and formats short pieces of text byte by byte, independent of the
 * locale. The functions share no state, and malformed numbers come back as an empty optional.
 */
#include "diagnostics/text_fields.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace vexa::diagnostics {

// The returned views point into the characters of `line` and must not outlive them.
std::vector<std::string_view> blankSeparatedFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        const auto start = line.find_first_not_of(" \t", i);
        if (start == std::string_view::npos) break;
        // The last field has no separator after it; the npos found there is cut to the line's end.
        const auto end = std::min(line.find_first_of(" \t", start), line.size());
        fields.push_back(line.substr(start, end - start));
        i = end;
    }
    return fields;
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<long long> parseDecimal(std::string_view text, bool negative) {
    bool minus = false;
    if (!text.empty() && (text.front() == '+' || (negative && text.front() == '-'))) {
        minus = text.front() == '-';
        text.remove_prefix(1);
    }
    // Catches a second sign, as in "+-5", and a '-' that `negative` does not allow.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The upper bound keeps the cast and the negation from overflowing; -9223372036854775808 is
    // therefore refused too.
    if (error != std::errc() || end != text.data() + text.size() || value > 0x7FFFFFFFFFFFFFFFull) return std::nullopt;
    return minus ? -static_cast<long long>(value) : static_cast<long long>(value);
}

// Reads four bytes, first octet first.
std::string dottedIPv4(const std::uint8_t* bytes) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
}

}  // namespace vexa::diagnostics
