#pragma once
// Reading the fields of one page event body, the events of a data channel, and the two screen checks
// of "guest" events.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "platform/webrtc/transport_page.h"

namespace vexa::transport::fields {

using platform::webrtc::PageBody;

inline const std::string* text(const PageBody& body, const char* key) {
    auto it = body.find(key);
    return it == body.end() ? nullptr : std::get_if<std::string>(&it->second);
}

// The text, or the empty text when absent or of another type.
inline std::string value(const PageBody& body, const char* key = "value") {
    const auto* t = text(body, key);
    return t ? *t : std::string();
}

inline std::optional<std::int64_t> integer(const PageBody& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end()) return std::nullopt;
    if (const auto* n = std::get_if<std::int64_t>(&it->second)) return *n;
    return std::nullopt;
}

// False when absent or not a boolean.
inline bool flag(const PageBody& body, const char* key) {
    auto it = body.find(key);
    const bool* b = it == body.end() ? nullptr : std::get_if<bool>(&it->second);
    return b && *b;
}

// An event of the data channel `label`: "<label>Ready", "<label>Closed" or "<label>Frame" with the
// frame's bytes as "value" (empty when absent). `current` is false for an older connection's.
struct ChannelEvent {
    enum class Kind { ready, closed, frame };
    Kind kind;
    bool current;
    std::string_view value;
};

inline std::optional<ChannelEvent> channelEvent(const PageBody& body, std::string_view label, std::int64_t generation) {
    const auto* name = text(body, "event");
    if (!name || !name->starts_with(label)) return std::nullopt;
    const auto suffix = std::string_view(*name).substr(label.size());
    ChannelEvent event{ChannelEvent::Kind::frame, integer(body, "token") == generation, {}};
    if (suffix == "Ready") event.kind = ChannelEvent::Kind::ready;
    else if (suffix == "Closed") event.kind = ChannelEvent::Kind::closed;
    else if (suffix != "Frame") return std::nullopt;
    if (const auto* bytes = text(body, "value")) event.value = *bytes;
    return event;
}

// A non-empty "screenID" must name the registered screen session; an absent or empty one passes.
inline bool namesRegisteredScreen(const PageBody& body, const std::optional<Uuid>& registered) {
    const auto* screen = text(body, "screenID");
    if (!screen || screen->empty()) return true;
    return Uuid::parse(*screen) == registered && registered;
}

// A screen-scoped event names its session exactly: "screenID" present, empty without a registered
// session and non-empty with one.
inline bool scopedToRegisteredScreen(const PageBody& body, const std::optional<Uuid>& registered) {
    const auto* screen = text(body, "screenID");
    return screen && screen->empty() != registered.has_value() && namesRegisteredScreen(body, registered);
}

}  // namespace vexa::transport::fields
