#pragma once
// How the transport checks the terminal frames it carries as JSON: with the terminal protocol's own
// codec, so that what it accepts and sends is exactly what a terminal peer accepts.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/wire.h"

namespace vexa::transport {

using TerminalFrame = wire::Json;

struct TerminalFrameRules {
    static constexpr std::size_t maximumBytes = 24'576;
    // The decoded and validated frame of one received text, or none.
    std::function<std::optional<TerminalFrame>(std::string_view)> decode;
    std::function<bool(const TerminalFrame&)> isValid;

    // The terminal protocol's checks, which every transport starts with.
    static TerminalFrameRules standard();
};

// The terminal channel's default JSON encoding, in which a slash is written as "\/".
std::string encodeTerminalFrame(const TerminalFrame& frame);

}  // namespace vexa::transport
