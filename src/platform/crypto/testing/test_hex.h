#pragma once
// Hex helpers for the known-answer tests of this folder.
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/crypto/crypto.h"

namespace vexa::platform::crypto::testing {

inline Bytes unhex(std::string_view hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex");
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

inline std::string hex(ByteView bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace vexa::platform::crypto::testing
