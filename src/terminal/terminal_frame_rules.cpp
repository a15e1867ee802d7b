#include "terminal/terminal_frame_rules.h"

#include "terminal/terminal_frame.h"

namespace vexa::terminal {

transport::TerminalFrameRules terminalFrameRules() {
    transport::TerminalFrameRules rules;
    rules.decode = [](std::string_view text) -> std::optional<transport::TerminalFrame> {
        auto frame = TerminalFrame::decode(text);
        if (!frame) return std::nullopt;
        return wire::parse(frame->encode());
    };
    rules.isValid = [](const transport::TerminalFrame& json) {
        auto frame = TerminalFrame::decode(wire::dump(json));
        return frame.has_value() && frame->isValid();
    };
    return rules;
}

void installTerminalFrameRules() { transport::TerminalFrameRules::installStandard(terminalFrameRules()); }

}  // namespace vexa::terminal
