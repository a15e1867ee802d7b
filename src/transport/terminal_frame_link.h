#pragma once
// What the transport needs of terminal frames. The terminal protocol owns the frame type and its
// checks; until it installs its rules, a frame is any one-key wire case within the size limit.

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

    // The rules new transports start with: the terminal protocol's once installed, else the fallback above.
    static TerminalFrameRules standard();
    static void installStandard(TerminalFrameRules rules);
};

// The terminal channel's default JSON encoding, in which a slash is written as "\/".
std::string encodeTerminalFrame(const TerminalFrame& frame);

}  // namespace vexa::transport
