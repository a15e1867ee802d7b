/*
 * Turns the JSON texts of the guest and media channels into typed messages and back, and gives
 * those messages and the control channel's their channel label and page event. What is particular
 * to one type sits in its `Shape`; `decoders()` gathers the guest and media shapes into a table
 * keyed by event name. `decode` finds the row, checks the text against it, fills a `PeerFields`
 * and passes that to the shape's `from`, which relies on those checks. `encode` and `eventOf` go
 * the other way through `to`. The table is the only lasting state: it is built on first use and
 * only read afterwards.
 */
#include "platform/webrtc/peer_message.h"

#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/wire.h"
#include "platform/webrtc/channel_labels.h"

namespace vexa::platform::webrtc::peer {

namespace {

using json = nlohmann::json;

// How `fieldValue` checks a JSON field. `integer` and `sequence` both end up as int64 in
// `PeerField`; `sequence` is also held to the uint32 range.
enum class Kind { text, integer, sequence, flag };

// One JSON key besides "event" and "value". Those two are not listed in `fields()`, because
// `decode` handles them itself.
struct Field {
    const char* name;
    Kind kind;
    // When false, the key may be missing, but if it is present it must still pass the check of its
    // kind.
    bool required = true;
};

// What one message of the guest or media channel is: its name, channel and fields, and how its fields
// become the typed message and back. The checks of `decode` guarantee what `from` reads.
template <class T>
struct Shape;

// Moves the string out of the map, so a key can be taken only once. A missing key or another type
// throws, which is why `decode` must have filled the map to match the shape.
std::string take(PeerFields& f, const char* key) { return std::get<std::string>(std::move(f.at(key))); }
std::int64_t integer(const PeerFields& f, const char* key) { return std::get<std::int64_t>(f.at(key)); }
bool flag(const PeerFields& f, const char* key) { return std::get<bool>(f.at(key)); }

template <>
struct Shape<ScreenAudioPacket> {
    static constexpr const char* name = "guestScreenAudioPacket";
    static constexpr const char* label = mediaLabel;
    static constexpr std::size_t maximumValue = maximumAudioText;  // bytes of "value"; 0: the message has none
    static std::vector<Field> fields() { return {{"audioRevision", Kind::integer}, {"audioSequence", Kind::sequence}}; }
    // The sequence is widened to int64 because `PeerField` has no 32-bit alternative.
    static PeerFields to(ScreenAudioPacket m) {
        return {{"value", std::move(m.packet)},
                {"audioRevision", m.revision},
                {"audioSequence", std::int64_t(m.sequence)}};
    }
    // Narrowing to uint32 loses nothing here: `Kind::sequence` let through only 0 to 4294967295.
    static ScreenAudioPacket from(PeerFields& f) {
        return {take(f, "value"), integer(f, "audioRevision"), std::uint32_t(integer(f, "audioSequence"))};
    }
};

template <>
struct Shape<ScreenMicrophonePacket> {
    static constexpr const char* name = "guestScreenMicrophonePacket";
    static constexpr const char* label = mediaLabel;
    static constexpr std::size_t maximumValue = microphoneText;
    static std::vector<Field> fields() {
        // The sequence is the optional field: a packet without it decodes, one with a malformed
        // sequence does not.
        return {{"microphoneRevision", Kind::integer}, {"microphoneSequence", Kind::sequence, false}};
    }
    static PeerFields to(ScreenMicrophonePacket m) {
        PeerFields f{{"value", std::move(m.packet)}, {"microphoneRevision", m.revision}};
        // An absent sequence leaves the key out instead of sending a null or 0, so `from` gives
        // back an empty optional and not sequence 0.
        if (m.sequence) f["microphoneSequence"] = std::int64_t(*m.sequence);
        return f;
    }
    static ScreenMicrophonePacket from(PeerFields& f) {
        ScreenMicrophonePacket m{take(f, "value"), integer(f, "microphoneRevision"), std::nullopt};
        if (f.contains("microphoneSequence")) m.sequence = std::uint32_t(integer(f, "microphoneSequence"));
        return m;
    }
};

// A message whose only field is its "value" text.
template <class T, std::string T::*member, const char* const* eventName, const char* const* channel,
          std::size_t maximum>
struct ValueShape {
    // The name and label come in as addresses of constants because a string literal cannot be a
    // template argument. That is why the names below are variables of their own.
    static constexpr const char* name = *eventName;
    static constexpr const char* label = *channel;
    static constexpr std::size_t maximumValue = maximum;
    static std::vector<Field> fields() { return {}; }
    static PeerFields to(T m) { return {{"value", std::move(m.*member)}}; }
    // `T` is default-constructed and its one string is set through the member pointer, so the same
    // code serves structs whose member names differ.
    static T from(PeerFields& f) {
        T m;
        m.*member = take(f, "value");
        return m;
    }
};

constexpr const char* cursorPositionName = "guestCursorPosition";
constexpr const char* audioUnavailableName = "guestScreenAudioUnavailable";
constexpr const char* cursorModeName = "guestCursorModeRequested";
constexpr const char* displayAsleepName = "guestDisplayAsleep";
constexpr const char* screenAvailableName = "guestScreenAvailable";
constexpr const char* inputInterruptedName = "guestInputInterrupted";
constexpr const char* inputName = "guestInput";
constexpr const char* media = mediaLabel;
constexpr const char* guest = guestLabel;

// The last argument is the longest "value" in bytes. For example "12345,12345" is exactly 11 and
// passes, while "12345,123456" is 12 and is refused. Only the length is checked, so another text
// of that length reaches the receiver as well.
template <>
struct Shape<CursorPosition>
    : ValueShape<CursorPosition, &CursorPosition::position, &cursorPositionName, &media, 11> {};
template <>
struct Shape<ScreenAudioUnavailable>
    : ValueShape<ScreenAudioUnavailable, &ScreenAudioUnavailable::revision, &audioUnavailableName, &guest, 20> {};
// "embedded", the longer of the two modes, is 8 bytes and just fits.
template <>
struct Shape<CursorModeRequested>
    : ValueShape<CursorModeRequested, &CursorModeRequested::mode, &cursorModeName, &guest, 8> {};
template <>
struct Shape<DisplayAsleep> : ValueShape<DisplayAsleep, &DisplayAsleep::asleep, &displayAsleepName, &guest, 1> {};
template <>
struct Shape<ScreenAvailable>
    : ValueShape<ScreenAvailable, &ScreenAvailable::available, &screenAvailableName, &guest, 1> {};
template <>
struct Shape<InputInterrupted>
    : ValueShape<InputInterrupted, &InputInterrupted::grant, &inputInterruptedName, &guest, 36> {};
template <>
struct Shape<Input> : ValueShape<Input, &Input::envelope, &inputName, &guest, maximumInputEnvelope> {};

// The flag stays text of at most one byte. `flagOf` turns it into a bool, and gives none for a
// text such as "7" that `decode` lets through.
template <>
struct Shape<ScreenAudioRequested> {
    static constexpr const char* name = "guestScreenAudioRequested";
    static constexpr const char* label = guestLabel;
    static constexpr std::size_t maximumValue = 1;
    static std::vector<Field> fields() { return {{"audioRevision", Kind::integer}}; }
    static PeerFields to(ScreenAudioRequested m) {
        return {{"value", std::move(m.enabled)}, {"audioRevision", m.revision}};
    }
    static ScreenAudioRequested from(PeerFields& f) { return {take(f, "value"), integer(f, "audioRevision")}; }
};

template <>
struct Shape<ScreenMicrophoneRequest> {
    static constexpr const char* name = "guestScreenMicrophoneRequest";
    static constexpr const char* label = guestLabel;
    static constexpr std::size_t maximumValue = 1;
    static std::vector<Field> fields() { return {{"microphoneRevision", Kind::integer}}; }
    static PeerFields to(ScreenMicrophoneRequest m) {
        return {{"value", std::move(m.enabled)}, {"microphoneRevision", m.revision}};
    }
    static ScreenMicrophoneRequest from(PeerFields& f) {
        return {take(f, "value"), integer(f, "microphoneRevision")};
    }
};

// With `maximumValue` 0, a "value" key makes `decode` refuse the message, even when its text is
// empty.
template <>
struct Shape<ScreenMicrophoneAccepted> {
    static constexpr const char* name = "guestScreenMicrophoneAccepted";
    static constexpr const char* label = guestLabel;
    static constexpr std::size_t maximumValue = 0;
    static std::vector<Field> fields() { return {{"microphoneRevision", Kind::integer}}; }
    static PeerFields to(ScreenMicrophoneAccepted m) { return {{"microphoneRevision", m.revision}}; }
    static ScreenMicrophoneAccepted from(PeerFields& f) { return {integer(f, "microphoneRevision")}; }
};

template <>
struct Shape<ScreenMicrophoneUnavailable> {
    static constexpr const char* name = "guestScreenMicrophoneUnavailable";
    static constexpr const char* label = guestLabel;
    // The reason may be empty, but the "value" key itself must be there.
    static constexpr std::size_t maximumValue = 16;
    static std::vector<Field> fields() { return {{"microphoneRevision", Kind::integer}}; }
    static PeerFields to(ScreenMicrophoneUnavailable m) {
        return {{"value", std::move(m.reason)}, {"microphoneRevision", m.revision}};
    }
    static ScreenMicrophoneUnavailable from(PeerFields& f) {
        return {take(f, "value"), integer(f, "microphoneRevision")};
    }
};

// Carries nothing but its name, so the only object `decode` accepts for it has "event" as its
// single key.
template <>
struct Shape<ManualPeerConfirmed> {
    static constexpr const char* name = "guestManualPeerConfirmed";
    static constexpr const char* label = guestLabel;
    static constexpr std::size_t maximumValue = 0;
    static std::vector<Field> fields() { return {}; }
    static PeerFields to(ManualPeerConfirmed) { return {}; }
    static ManualPeerConfirmed from(PeerFields&) { return {}; }
};

// The clipboard's messages name their channel: the grant and its revision.
template <class T, const char* const* eventName>
struct ClipboardShape {
    static constexpr const char* name = *eventName;
    static constexpr const char* label = guestLabel;
    static constexpr std::size_t maximumValue = 0;
    // `Kind::text` limits the grant to 64 bytes.
    static std::vector<Field> fields() { return {{"clipboardGrant", Kind::text}, {"clipboardRevision", Kind::integer}}; }
    static PeerFields to(T m) { return {{"clipboardGrant", std::move(m.grant)}, {"clipboardRevision", m.revision}}; }
    static T from(PeerFields& f) { return {take(f, "clipboardGrant"), integer(f, "clipboardRevision")}; }
};

constexpr const char* clipboardOpenedName = "guestClipboardOpened";
constexpr const char* clipboardClosedName = "guestClipboardClosed";

template <>
struct Shape<ClipboardOpened> : ClipboardShape<ClipboardOpened, &clipboardOpenedName> {};
template <>
struct Shape<ClipboardClosed> : ClipboardShape<ClipboardClosed, &clipboardClosedName> {};

template <>
struct Shape<ClipboardFrame> {
    static constexpr const char* name = "guestClipboardFrame";
    static constexpr const char* label = guestLabel;
    static constexpr std::size_t maximumValue = maximumClipboardFrame;
    static std::vector<Field> fields() { return {{"clipboardGrant", Kind::text}, {"clipboardRevision", Kind::integer}}; }
    static PeerFields to(ClipboardFrame m) {
        PeerFields f;
        // Moved in: a body built from a braced list would copy the frame.
        f.emplace("value", std::move(m.frame));
        f.emplace("clipboardGrant", std::move(m.grant));
        f.emplace("clipboardRevision", m.revision);
        return f;
    }
    static ClipboardFrame from(PeerFields& f) {
        return {take(f, "value"), take(f, "clipboardGrant"), integer(f, "clipboardRevision")};
    }
};

// The four flags are all required JSON booleans. `from` fills the struct by position, so its order
// must follow the members of `ControlGrant`; two swapped flags would still compile.
template <>
struct Shape<ControlGrant> {
    static constexpr const char* name = "guestControlGrant";
    static constexpr const char* label = guestLabel;
    static constexpr std::size_t maximumValue = 36;
    static std::vector<Field> fields() {
        return {{"clipboard", Kind::flag},
                {"definitionInput", Kind::flag},
                {"directTrackpad", Kind::flag},
                {"threeFingerTrackpad", Kind::flag}};
    }
    static PeerFields to(ControlGrant m) {
        return {{"value", std::move(m.grant)},
                {"clipboard", m.clipboard},
                {"definitionInput", m.definitionInput},
                {"directTrackpad", m.directTrackpad},
                {"threeFingerTrackpad", m.threeFingerTrackpad}};
    }
    static ControlGrant from(PeerFields& f) {
        return {take(f, "value"), flag(f, "clipboard"), flag(f, "definitionInput"), flag(f, "directTrackpad"),
                flag(f, "threeFingerTrackpad")};
    }
};

// The control channel's messages the transport hears, raised as these events.
template <>
struct Shape<control::Exchange> {
    // The control shapes need only a name and `to`, which `eventOf` uses. Their label, encoding
    // and absence from the decoder table are settled by `fromControl`.
    static constexpr const char* name = "message";
    static PeerFields to(control::Exchange m) { return {{"value", std::move(m.text)}}; }
};
template <>
struct Shape<control::DisplayName> {
    static constexpr const char* name = "peerDisplayName";
    static PeerFields to(control::DisplayName m) { return {{"value", std::move(m.name)}}; }
};
template <>
struct Shape<control::LANRequest> {
    static constexpr const char* name = "lanAddressesRequested";
    static PeerFields to(control::LANRequest m) { return {{"value", std::move(m.id)}}; }
};

// Marks the types that have no full `Shape`. A control type added to `PeerMessage` must be listed
// here, or `labelOf`, `encode` and the table will ask its shape for members it lacks and fail to
// compile. `control::Media` has no shape at all, as its event name is known only at run time.
template <class T>
constexpr bool fromControl = std::is_same_v<T, control::Exchange> || std::is_same_v<T, control::DisplayName> ||
                             std::is_same_v<T, control::LANRequest> || std::is_same_v<T, control::Media>;

// A row of the table: a shape with its type erased, so that `decode` can work from a name found at
// run time.
struct Decoder {
    const char* label;
    std::size_t maximumValue;
    std::vector<Field> fields;
    // A plain function pointer is enough, because the lambda stored here captures nothing.
    PeerMessage (*make)(PeerFields&);
};

// Runs the lambda once per alternative of `PeerMessage`, so a new guest or media message enters
// the table as soon as it is in the variant and has a `Shape`.
template <std::size_t... I>
std::map<std::string, Decoder> decoders(std::index_sequence<I...>) {
    std::map<std::string, Decoder> table;
    (
        [&] {
            using T = std::variant_alternative_t<I, PeerMessage>;
            // Must be `if constexpr`: an ordinary `if` would still compile `S::label` and
            // `S::from` for the control types, which do not have them.
            if constexpr (!fromControl<T>) {
                using S = Shape<T>;
                // `emplace` keeps the first entry of a key, so event names must differ; a second
                // message with the same name would never be decoded.
                table.emplace(S::name, Decoder{S::label, S::maximumValue, S::fields(),
                                               [](PeerFields& f) { return PeerMessage(S::from(f)); }});
            }
        }(),
        ...);
    return table;
}

const std::map<std::string, Decoder>& decoders() {
    // Built once, at the first call, even when several threads arrive together. It is never
    // deleted, so it stays usable while other static objects are destroyed at exit.
    static const auto* table =
        new std::map<std::string, Decoder>(decoders(std::make_index_sequence<std::variant_size_v<PeerMessage>>()));
    return *table;
}

// Gives the field as a `PeerField`, or none when its type or range does not fit `kind`. Nothing is
// converted on the way: "5" is no integer and 1 is no flag.
std::optional<PeerField> fieldValue(const json& j, Kind kind) {
    switch (kind) {
        case Kind::text:
            // The limit counts bytes, not characters, so non-ASCII text reaches it sooner.
            if (!j.is_string() || j.get_ref<const std::string&>().size() > 64) return std::nullopt;
            return j.get<std::string>();
        case Kind::integer:
            // True for signed and unsigned JSON integers; 1.0 is a float and is refused.
            if (!j.is_number_integer()) return std::nullopt;
            // JSON integers can be stored as uint64. Without this check 9223372036854775808, one
            // above the int64 maximum, would turn negative in the conversion below.
            if (j.is_number_unsigned() &&
                j.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                return std::nullopt;
            return j.get<std::int64_t>();
        case Kind::sequence: {
            if (!j.is_number_integer()) return std::nullopt;
            if (j.is_number_unsigned()) {
                const auto n = j.get<std::uint64_t>();
                // Compared while still 64 bits wide: 4294967295 passes and 4294967296 is refused,
                // where a cast first would have made it 0.
                if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
                return std::int64_t(n);
            }
            const auto n = j.get<std::int64_t>();
            // A signed number can be negative, so both ends are checked; -1 is refused here.
            if (n < 0 || n > std::int64_t(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
            return n;
        }
        case Kind::flag:
            if (!j.is_boolean()) return std::nullopt;
            return j.get<bool>();
    }
    return std::nullopt;
}

}  // namespace

const char* labelOf(const PeerMessage& message) {
    return std::visit(
        [](const auto& m) -> const char* {
            using T = std::decay_t<decltype(m)>;
            if constexpr (fromControl<T>)
                return controlLabel;
            else
                return Shape<T>::label;
        },
        message);
}

// Takes the message by value so its strings can be moved into the fields. A caller that moves its
// message in avoids copying a large clipboard frame.
std::pair<std::string, PeerFields> eventOf(PeerMessage message) {
    return std::visit(
        [](auto& m) -> std::pair<std::string, PeerFields> {
            using T = std::decay_t<decltype(m)>;
            // A screen request of the peer: raised as the event it names.
            if constexpr (std::is_same_v<T, control::Media>)
                return {std::move(m.kind), {{"value", std::move(m.value)}}};
            else
                return {Shape<T>::name, Shape<T>::to(std::move(m))};
        },
        message);
}

// Exact match only: "true", "01" and the empty text give none, which differs from a valid "0".
std::optional<bool> flagOf(std::string_view text) {
    if (text == "1") return true;
    if (text == "0") return false;
    return std::nullopt;
}

// `from_chars` reads a leading minus but no plus sign or space, and ignores the locale. With
// bounds 0 to 100, "42" gives 42, while "+42", " 42" and "101" give none.
std::optional<std::int64_t> decimalOf(std::string_view text, std::int64_t minimum, std::int64_t maximum) {
    std::int64_t n = 0;
    const auto* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, n);
    // `at != end` refuses trailing text: "12a" parses as 12 but stops at the "a". A number too
    // large for int64 is reported through `error`.
    if (text.empty() || error != std::errc() || at != end || n < minimum || n > maximum) return std::nullopt;
    return n;
}

// Types not listed give false, so a new message of a screen session must be added here. The screen
// audio messages and `ControlGrant` are not among them.
bool isScreenScoped(const PeerMessage& message) {
    return std::holds_alternative<ScreenMicrophonePacket>(message) ||
           std::holds_alternative<ScreenMicrophoneRequest>(message) ||
           std::holds_alternative<ScreenMicrophoneAccepted>(message) ||
           std::holds_alternative<ScreenMicrophoneUnavailable>(message) ||
           std::holds_alternative<ClipboardOpened>(message) || std::holds_alternative<ClipboardClosed>(message) ||
           std::holds_alternative<ClipboardFrame>(message);
}

// Accepts 32 hex digits and 4 dashes in the 8-4-4-4-12 layout. Upper-casing gives one spelling per
// identifier, so results can be compared as plain strings.
std::optional<std::string> screenText(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string upper(text);
    for (std::size_t i = 0; i < upper.size(); ++i) {
        char& ch = upper[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Refuses both a dash in the wrong place and another character where a dash belongs.
        if (dash != (ch == '-')) return std::nullopt;
        if (dash) continue;
        // Done before the digit check, which then needs to know only upper case. Plain character
        // arithmetic keeps the locale out of it.
        if (ch >= 'a' && ch <= 'f') ch = char(ch - 'a' + 'A');
        if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'))) return std::nullopt;
    }
    return upper;
}

// The position in `control::mediaKinds` is the enumerator's value: a match at index 2 gives
// `MediaKind::reset`.
std::optional<MediaKind> kindOf(const control::Media& media) {
    const auto& kinds = control::mediaKinds;
    // Catches a kind added on one side only. It compares counts, not order, so reordering either
    // list alone would still compile and map kinds wrongly.
    static_assert(std::size(control::mediaKinds) == std::size_t(MediaKind::registeredScreenClosed) + 1);
    for (std::size_t i = 0; i < std::size(kinds); ++i)
        if (media.kind == kinds[i]) return MediaKind(i);
    return std::nullopt;
}

// The reverse of `kindOf`. `kind` indexes the table directly, so it must be one of the declared
// enumerators.
control::Media media(MediaKind kind, std::string value) {
    return {control::mediaKinds[std::size_t(kind)], std::move(value)};
}

// The length limits are applied in `decode`, not here, so the sender must keep a value within its
// shape's `maximumValue` for the text to decode again.
std::string encode(const PeerMessage& message) {
    return std::visit(
        [](const auto& m) -> std::string {
            using T = std::decay_t<decltype(m)>;
            if constexpr (fromControl<T>) {
                return control::encode(m);
            } else {
                json j = json::object();
                j["event"] = Shape<T>::name;
                // `to` takes its message by value and `m` is const, so the strings are copied and
                // the caller's message stays intact. Visiting the variant writes each field as its
                // own JSON type, so a flag becomes true or false and not text.
                for (const auto& [key, value] : Shape<T>::to(m)) std::visit([&](const auto& v) { j[key] = v; }, value);
                return wire::dump(j);
            }
        },
        message);
}

// Gives a message only if every check passes; any failure gives none, without saying which one.
std::optional<PeerMessage> decode(std::string_view label, std::string_view text) {
    // Checked before parsing, so an oversized text costs no parse. The limit is 61440 + 1024 =
    // 62464 bytes: a full clipboard frame and room for the rest of its object. It applies to the
    // raw text, so JSON escapes in the frame count too.
    if (text.size() > maximumClipboardFrame + 1024) return std::nullopt;
    const auto parsed = wire::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto event = parsed->find("event");
    if (event == parsed->end() || !event->is_string()) return std::nullopt;
    const auto decoder = decoders().find(event->get_ref<const std::string&>());
    // A known name on the wrong channel is refused, such as guestClipboardFrame on the media
    // channel. Control messages have no row and are refused here as well.
    if (decoder == decoders().end() || label != decoder->second.label) return std::nullopt;
    const auto& shape = decoder->second;

    PeerFields body;
    // Counts the keys accounted for, starting with "event"; the comparison at the end depends on
    // it.
    std::size_t known = 1;
    if (const auto value = parsed->find("value"); value != parsed->end()) {
        // A zero maximum means the message has no value, so the key's mere presence is an error.
        if (!value->is_string() || shape.maximumValue == 0) return std::nullopt;
        const auto& v = value->get_ref<const std::string&>();
        if (v.size() > shape.maximumValue) return std::nullopt;
        body["value"] = v;
        ++known;
    } else if (shape.maximumValue != 0) {
        // The message needs a value and the key is missing; an empty string would have passed.
        return std::nullopt;
    }
    for (const auto& field : shape.fields) {
        const auto it = parsed->find(field.name);
        if (it == parsed->end()) {
            if (field.required) return std::nullopt;
            // Not counted in `known`, and left out of `body`, so `from` can tell that the field
            // was absent.
            continue;
        }
        auto value = fieldValue(*it, field.kind);
        if (!value) return std::nullopt;
        body[field.name] = std::move(*value);
        ++known;
    }
    // For example, a guestScreenMicrophonePacket with a value and a revision but no sequence has
    // `known` at 3; a fourth, unlisted key makes the sizes differ.
    if (parsed->size() != known) return std::nullopt;  // a field this message does not have
    // `body` now holds every required field with its proper type, so the reads in `from` cannot
    // throw for a missing key or a wrong type.
    return shape.make(body);
}

}  // namespace vexa::platform::webrtc::peer
