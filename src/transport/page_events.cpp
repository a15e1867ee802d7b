/*
 * Turns one loosely typed page body into a typed PageEvent or nothing. The token is compared with
 * the caller's generation before the name or value is read, so a body of another connection goes
 * no further. Terminal texts go to TerminalFrame, names without content are looked up in a small
 * table, and the rest are matched one by one, some with a check on their value before it moves
 * into the event. No state is kept between calls.
 */
#include "transport/page_events.h"

#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/display_name.h"

namespace vexa::transport {

namespace {

using Kind = PageEvent::Kind;

const std::string* textOf(const platform::webrtc::PageBody& body, const char* key) {
    auto it = body.find(key);
    return it == body.end() ? nullptr : std::get_if<std::string>(&it->second);
}

bool flagOf(const platform::webrtc::PageBody& body, const char* key) {
    auto it = body.find(key);
    const bool* b = it == body.end() ? nullptr : std::get_if<bool>(&it->second);
    return b && *b;
}

// The events whose only content is their name.
std::optional<Kind> plainKind(std::string_view name) {
    static constexpr std::pair<std::string_view, Kind> plain[] = {
        {"connecting", Kind::connecting},
        {"disconnected", Kind::disconnected},
        {"terminalReady", Kind::terminalReady},
        {"terminalClosed", Kind::terminalClosed},
    };
    for (const auto& [word, kind] : plain)
        if (word == name) return kind;
    return std::nullopt;
}

}  // namespace

std::optional<PageEvent> decodePageEvent(const platform::webrtc::PageBody& body, std::int64_t generation) {
    auto tokenIt = body.find("token");
    if (tokenIt == body.end()) return std::nullopt;
    const auto* token = std::get_if<std::int64_t>(&tokenIt->second);
    if (!token || *token != generation) return std::nullopt;
    const auto* eventName = textOf(body, "event");
    if (!eventName) return std::nullopt;
    const std::string& name = *eventName;
    const auto* valueText = textOf(body, "value");
    if (name == "terminal") {
        // An absent value is decoded as empty text, so a terminal body of the current generation
        // yields an event whatever it carries.
        auto frame = TerminalFrame::decode(valueText ? std::string_view(*valueText) : std::string_view());
        if (!frame) return PageEvent{Kind::unreadableTerminal, {}, {}, false, {}};
        return PageEvent{Kind::terminal, {}, {}, false, std::move(frame)};
    }
    std::string value = valueText ? *valueText : "";

    // Moves the value out, so it can run once per body, and a check of the value has to come
    // before it.
    const auto with = [&](Kind kind) { return PageEvent{kind, std::move(value), {}, false, {}}; };
    if (const auto kind = plainKind(name)) return PageEvent{*kind, {}, {}, false, {}};
    if (name == "connected") return with(Kind::connected);
    if (name == "message") return with(Kind::message);
    if (name == "failed") {
        auto event = with(Kind::failed);
        event.networkInterrupted = flagOf(body, "networkInterrupted");
        return event;
    }
    if (name == "peerDisplayName") {
        auto cleaned = sanitizedDisplayName(value);
        if (!cleaned) return std::nullopt;
        return PageEvent{Kind::peerDisplayName, std::move(*cleaned), {}, false, {}};
    }
    if (name == "lanAddressesRequested") {
        // The parse is only a test; the event carries the id as the page wrote it.
        if (!Uuid::parse(value)) return std::nullopt;
        return with(Kind::lanAddressesRequested);
    }
    if (name == "localICE") {
        // The prefix must open the text: "direct.ice.candidate" passes here and "ice.candidate"
        // does not, while the iceDiagnostic check below decides the other way round.
        if (!value.starts_with("direct.ice.")) return std::nullopt;
        return with(Kind::localICE);
    }
    if (name == "iceDiagnostic") {
        if (!value.starts_with("ice.")) return std::nullopt;
        const auto* detail = textOf(body, "detail");
        auto event = with(Kind::iceDiagnostic);
        if (detail) event.detail = *detail;
        return event;
    }
    if (name == "guestDiagnostic") return with(Kind::guestDiagnostic);
    // Events of any other name are dropped.
    return std::nullopt;
}

}  // namespace vexa::transport
