#pragma once
// Request heads as ISO Latin-1 text: each byte one character, so every head decodes and re-encodes
// without loss.
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace vexa::browser {

// One char per byte; the bytes are kept as they are.
inline std::string latin1Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Pieces between blanks, empty pieces dropped.
inline std::vector<std::string> splitBlanks(std::string_view line) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= line.size()) {
        const auto end = line.find(' ', start);
        const auto piece = line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty()) parts.emplace_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

}  // namespace vexa::browser
