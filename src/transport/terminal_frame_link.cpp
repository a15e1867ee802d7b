#include "transport/terminal_frame_link.h"

#include "protocol/terminal_frame.h"

namespace vexa::transport {

static_assert(TerminalFrameRules::maximumBytes == protocol::TerminalFrame::kMaximumTextBytes);

TerminalFrameRules TerminalFrameRules::standard() {
    TerminalFrameRules rules;
    rules.decode = [](std::string_view text) -> std::optional<TerminalFrame> {
        auto frame = protocol::TerminalFrame::decode(text);
        if (!frame) return std::nullopt;
        return wire::parse(frame->encode());
    };
    rules.isValid = [](const TerminalFrame& json) {
        auto frame = protocol::TerminalFrame::decode(wire::dump(json));
        return frame.has_value() && frame->isValid();
    };
    return rules;
}

std::string encodeTerminalFrame(const TerminalFrame& frame) {
    // A slash only ever stands inside a JSON string, so escaping every one keeps the text valid.
    const auto plain = wire::dump(frame);
    std::string out;
    out.reserve(plain.size());
    for (char c : plain) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace vexa::transport
