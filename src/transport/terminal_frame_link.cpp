#include "transport/terminal_frame_link.h"

namespace vexa::transport {

namespace {
TerminalFrameRules& installedRules() {
    static TerminalFrameRules rules;
    return rules;
}

TerminalFrameRules fallbackRules() {
    TerminalFrameRules rules;
    rules.isValid = [](const TerminalFrame& frame) { return wire::decodeCase(frame).has_value(); };
    rules.decode = [isValid = rules.isValid](std::string_view text) -> std::optional<TerminalFrame> {
        if (text.size() > TerminalFrameRules::maximumBytes) return std::nullopt;
        auto json = wire::parse(text);
        if (!json || !isValid(*json)) return std::nullopt;
        return json;
    };
    return rules;
}
}  // namespace

TerminalFrameRules TerminalFrameRules::standard() {
    const auto& installed = installedRules();
    if (installed.decode && installed.isValid) return installed;
    return fallbackRules();
}

void TerminalFrameRules::installStandard(TerminalFrameRules rules) { installedRules() = std::move(rules); }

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
