#pragma once
// Terminal frame rules for transport tests that carry made-up frames: any one-key wire case within the
// size limit passes, so a test can send {"output":{"_0":"x"}} without building a real terminal frame.

#include "transport/terminal_frame_link.h"

namespace vexa::transport::testing {

inline TerminalFrameRules anyCaseTerminalFrames() {
    TerminalFrameRules rules;
    rules.isValid = [](const TerminalFrame& frame) { return wire::decodeCase(frame).has_value(); };
    rules.decode = [](std::string_view text) -> std::optional<TerminalFrame> {
        if (text.size() > TerminalFrameRules::maximumBytes) return std::nullopt;
        auto json = wire::parse(text);
        if (!json || !wire::decodeCase(*json).has_value()) return std::nullopt;
        return json;
    };
    return rules;
}

}  // namespace vexa::transport::testing
