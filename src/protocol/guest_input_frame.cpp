/*
 * Converts input frames to and from JSON objects with one named case, checks their ranges, merges
 * queued frames and translates keys, swipes and answers. Tables indexed by enum value serve both
 * directions of the naming. Incoming text goes through decode, which limits the size, has parse
 * check the shape and then has isValid check the values. The factories and encoded do not
 * validate, so a sender that wants the same guarantees calls isValid itself. An envelope carries
 * the frame as a plain string beside its grant, and opening the envelope does not decode that
 * string.
 */
#include "protocol/guest_input_frame.h"

#include <array>
#include <cmath>
#include <set>
#include <utility>

#include "base/unicode.h"
#include "base/wire.h"

namespace vexa::protocol {

namespace {

using Json = wire::Json;
using Frame = GuestInputFrame;
using Key = Frame::Key;
using Kind = Frame::Kind;

// The position of a name is the numeric value of its Key, and macKeyCodes further down uses the
// same positions. A key that is added or moved has to change place in the enum and in both tables
// together, or later keys get each other's names and codes.
constexpr std::array<std::string_view, 114> keyNames = {
    "returnKey",
    "tab",
    "escape",
    "backspace",
    "delete",
    "space",
    "leftArrow",
    "rightArrow",
    "upArrow",
    "downArrow",
    "home",
    "end",
    "pageUp",
    "pageDown",
    "insert",
    "shiftLeft",
    "shiftRight",
    "controlLeft",
    "controlRight",
    "altLeft",
    "altRight",
    "metaLeft",
    "metaRight",
    "a",
    "b",
    "c",
    "d",
    "e",
    "f",
    "g",
    "h",
    "i",
    "j",
    "k",
    "l",
    "m",
    "n",
    "o",
    "p",
    "q",
    "r",
    "s",
    "t",
    "u",
    "v",
    "w",
    "x",
    "y",
    "z",
    "0",
    "1",
    "2",
    "3",
    "4",
    "5",
    "6",
    "7",
    "8",
    "9",
    "-",
    "=",
    "[",
    "]",
    "\\",
    ";",
    "'",
    ",",
    ".",
    "/",
    "`",
    "isoSection",
    "jisYen",
    "jisUnderscore",
    "jisEisu",
    "jisKana",
    "jisKeypadComma",
    "keypadDecimal",
    "keypadMultiply",
    "keypadPlus",
    "keypadClear",
    "keypadDivide",
    "keypadEnter",
    "keypadMinus",
    "keypadEquals",
    "keypad0",
    "keypad1",
    "keypad2",
    "keypad3",
    "keypad4",
    "keypad5",
    "keypad6",
    "keypad7",
    "keypad8",
    "keypad9",
    "F1",
    "F2",
    "F3",
    "F4",
    "F5",
    "F6",
    "F7",
    "F8",
    "F9",
    "F10",
    "F11",
    "F12",
    "F13",
    "F14",
    "F15",
    "F16",
    "F17",
    "F18",
    "F19",
    "F20",
};
// Ties the last enumerator to the table size. It catches a missing or extra entry, but not two
// names that changed places.
static_assert(std::size_t(Key::f20) + 1 == keyNames.size());

// These tables are also indexed by enum value, so their order has to follow the enumerators. The
// strings are the wire format: renaming one stops peers that use the former name from being
// understood.
constexpr std::array<std::string_view, 16> kindNames = {
    "wakeDisplay",    "heldModifiers", "heldControls", "modifiedPointer", "movePointer", "click", "doubleClick",
    "secondaryClick", "beginDrag",     "moveDrag",     "endDrag",         "scroll",      "text",  "key",
    "systemAction",   "trackpad",
};
constexpr std::array<std::string_view, 4> modifierNames = {"shift", "control", "option", "command"};
constexpr std::array<std::string_view, 2> buttonNames = {"primary", "secondary"};
constexpr std::array<std::string_view, 7> pressNames = {"click",       "doubleClick", "secondaryClick", "beginDrag",
                                                        "middleClick", "backClick",   "forwardClick"};
constexpr std::array<std::string_view, 3> actionNames = {"missionControl", "previousDesktop", "nextDesktop"};
constexpr std::array<std::string_view, 4> phaseNames = {"began", "moved", "ended", "cancelled"};

template <typename E, std::size_t N>
std::string_view nameOf(const std::array<std::string_view, N>& names, E value) {
    // There is no range check: the value has to be an enumerator that has an entry in this table.
    return names[std::size_t(value)];
}

// Exact, case-sensitive; a JSON value that is not a string is no name either.
template <typename E, std::size_t N>
std::optional<E> fromName(const std::array<std::string_view, N>& names, const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return E(i);
    return std::nullopt;
}

template <typename E, std::size_t N>
Json namesOf(const std::array<std::string_view, N>& names, const std::vector<E>& values) {
    // Starting from an explicit array makes an empty list encode as [] and not as null, which
    // listOf would refuse.
    Json out = Json::array();
    for (auto v : values) out.push_back(std::string(nameOf(names, v)));
    return out;
}

// A single unknown name refuses the whole list instead of being dropped. An empty array gives an
// empty list, which differs from nullopt. Repeated names pass here and are refused later by
// distinctWithin.
template <typename E, std::size_t N>
std::optional<std::vector<E>> listOf(const std::array<std::string_view, N>& names, const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<E> out;
    for (const auto& item : value) {
        auto e = fromName<E>(names, item);
        if (!e) return std::nullopt;
        out.push_back(*e);
    }
    return out;
}

// At most `limit` entries, none twice.
template <typename E>
bool distinctWithin(const std::vector<E>& list, std::size_t limit) {
    // The size is compared first, so an overlong list is refused without building a set. Two times
    // shift gives a list of 2 but a set of 1, and fails.
    return list.size() <= limit && std::set<E>(list.begin(), list.end()).size() == list.size();
}

// Both ends are included, so 0 and 1 are valid positions; NaN and infinities are not.
bool unit(double v) { return std::isfinite(v) && v >= 0 && v <= 1; }

bool typeableText(const std::string& text) {
    // The limit counts bytes, not characters: 128 two-byte letters fill it. Validity has to be
    // tested before the lossy decoding below, which does not report malformed bytes.
    if (text.empty() || text.size() > 256 || !isValidUtf8(text)) return false;
    for (char32_t c : decodeUtf8Lossy(text))
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return false;
    return true;
}

// The kinds whose whole content is a point. A scroll or a modified press has a point as well, but
// carries more and is checked in its own case of isValid.
bool isPointerKind(Kind kind) {
    switch (kind) {
        case Kind::movePointer:
        case Kind::click:
        case Kind::doubleClick:
        case Kind::secondaryClick:
        case Kind::beginDrag:
        case Kind::moveDrag:
        case Kind::endDrag:
            return true;
        default:
            return false;
    }
}

// The result points into the object, so it must not outlive it. Null means the member is absent; a
// member whose value is JSON null still gives a pointer.
const Json* member(const Json& object, const char* name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::optional<double> numberIn(const Json& object, const char* name) {
    const auto* v = member(object, name);
    // Integers count as numbers too, so a peer may write 1 for 1.0.
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

// Checks the shape and that ids fit their type. The number of contacts, their coordinates and
// distinct ids are left to TrackpadContactFrame::isValid.
std::optional<TrackpadContactFrame> trackpadFrom(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto* phase = member(value, "phase");
    const auto* contacts = member(value, "contacts");
    if (!phase || !contacts || !contacts->is_array()) return std::nullopt;
    TrackpadContactFrame out;
    const auto p = fromName<TrackpadContactFrame::Phase>(phaseNames, *phase);
    if (!p) return std::nullopt;
    out.phase = *p;
    for (const auto& c : *contacts) {
        if (!c.is_object()) return std::nullopt;
        const auto* id = member(c, "id");
        const auto x = numberIn(c, "x"), y = numberIn(c, "y");
        const auto n = id ? wire::int64Of(*id) : std::nullopt;
        // The range is checked before the cast to eight bits, where 256 would turn into 0 and pass
        // for a real id.
        if (!n || *n < 0 || *n > 255 || !x || !y) return std::nullopt;
        out.contacts.push_back({std::uint8_t(*n), *x, *y});
    }
    return out;
}

}  // namespace

bool TrackpadContactFrame::isValid() const {
    // A closing phase carries no contacts; a list sent with it makes the frame invalid.
    if (phase == Phase::ended || phase == Phase::cancelled) return contacts.empty();
    if (contacts.size() != 3 && contacts.size() != 4) return false;
    std::set<int> ids;
    for (const auto& c : contacts) {
        // With n contacts each id has to be below n, and the set below makes them distinct, so the
        // ids are exactly 0 to n-1. For three contacts 2, 0, 1 passes, 0, 1, 3 fails here and 0,
        // 1, 1 fails on the set size. The comparisons are written as negated ranges so that NaN,
        // for which each comparison is false, is refused.
        if (c.id >= contacts.size() || !(c.x >= 0 && c.x <= 1) || !(c.y >= 0 && c.y <= 1)) return false;
        ids.insert(c.id);
    }
    return ids.size() == contacts.size();
}

// Sets the kind and point without checking either; scrolled and modifiedPress build on it and add
// their own fields.
Frame Frame::pointer(Kind kind, double x, double y) {
    Frame f;
    f.kind = kind;
    f.x = x;
    f.y = y;
    return f;
}

Frame Frame::scrolled(double x, double y, double deltaX, double deltaY) {
    auto f = pointer(Kind::scroll, x, y);
    f.deltaX = deltaX;
    f.deltaY = deltaY;
    return f;
}

Frame Frame::typed(std::string text) {
    Frame f;
    f.kind = Kind::text;
    f.text = std::move(text);
    return f;
}

Frame Frame::pressed(Key key, std::vector<Modifier> modifiers) {
    Frame f;
    f.kind = Kind::key;
    f.key = key;
    f.modifiers = std::move(modifiers);
    return f;
}

Frame Frame::system(ScreenSystemAction action) {
    Frame f;
    f.kind = Kind::systemAction;
    f.action = action;
    return f;
}

Frame Frame::holding(HeldControls held) {
    Frame f;
    f.kind = Kind::heldControls;
    f.held = std::move(held);
    return f;
}

Frame Frame::holdingModifiers(std::vector<Modifier> modifiers) {
    Frame f;
    f.kind = Kind::heldModifiers;
    f.modifiers = std::move(modifiers);
    return f;
}

Frame Frame::modifiedPress(PointerPress press, double x, double y, std::vector<Modifier> modifiers) {
    auto f = pointer(Kind::modifiedPointer, x, y);
    f.press = press;
    f.modifiers = std::move(modifiers);
    return f;
}

Frame Frame::touch(TrackpadContactFrame frame) {
    Frame f;
    f.kind = Kind::trackpad;
    f.trackpad = std::move(frame);
    return f;
}

// Checks just the fields that belong to the kind; the others are ignored, whatever they hold.
// decode relies on this after parse has accepted the shape.
bool Frame::isValid() const {
    switch (kind) {
        case Kind::wakeDisplay:
        case Kind::systemAction:
            return true;
        case Kind::heldModifiers:
        case Kind::key:
            // Four is the number of modifier names, so all of them may be held at once, each
            // listed one time. An empty list is valid.
            return distinctWithin(modifiers, 4);
        case Kind::heldControls:
            // Two is the number of mouse buttons in the wire table, while the keys are capped at
            // 16.
            return distinctWithin(held.keys, 16) && distinctWithin(held.mouse, 2);
        case Kind::modifiedPointer:
            return unit(x) && unit(y) && distinctWithin(modifiers, 4);
        case Kind::scroll:
            // A scroll has to move on at least one axis and by no more than 120 on either: (0,
            // -120) passes, (0, 0) and (121, 0) fail.
            return unit(x) && unit(y) && std::isfinite(deltaX) && std::isfinite(deltaY) && std::abs(deltaX) <= 120 &&
                   std::abs(deltaY) <= 120 && (deltaX != 0 || deltaY != 0);
        case Kind::text:
            return typeableText(text);
        case Kind::trackpad:
            return trackpad.isValid();
        default:
            // Kinds without a case above are accepted only if isPointerKind lists them. A new kind
            // therefore stays invalid until it is added in one of the two places.
            return isPointerKind(kind) && unit(x) && unit(y);
    }
}

// True for a held-state frame that lists nothing as held. Such a frame also passes isValid, so an
// empty list is a meaningful message and not an error.
bool Frame::isNeutral() const {
    if (kind == Kind::heldModifiers) return modifiers.empty();
    if (kind == Kind::heldControls) return held.keys.empty() && held.mouse.empty();
    return false;
}

// Called on the newer frame with the older one as argument. The result can stand for both; nullopt
// means that merging would lose something.
std::optional<Frame> Frame::coalesced(const Frame& queued) const {
    if (kind != queued.kind) return std::nullopt;
    switch (kind) {
        case Kind::movePointer:
        case Kind::moveDrag:
            // Positions are absolute, so the newer one replaces the older without loss. Clicks and
            // the start or end of a drag fall to the default and are not merged.
            return *this;
        case Kind::scroll: {
            // A negative product means that the direction was reversed on that axis. Deltas 5 and
            // -2 give -10 and stay apart, while 0 and 3 give 0 and may merge. The points have to
            // be equal because the merged frame has room for one.
            if (x != queued.x || y != queued.y || queued.deltaX * deltaX < 0 || queued.deltaY * deltaY < 0)
                return std::nullopt;
            auto merged = scrolled(x, y, queued.deltaX + deltaX, queued.deltaY + deltaY);
            // The sum may leave the valid range: 80 and 50 make 130, above the limit of 120, so
            // the frames stay separate.
            if (!merged.isValid()) return std::nullopt;
            return merged;
        }
        case Kind::trackpad:
            // Contacts are absolute, so of two moves the later is enough. Phases that begin or
            // finish a gesture are not merged, and neither are moves with different numbers of
            // contacts.
            if (trackpad.phase == TrackpadContactFrame::Phase::moved &&
                queued.trackpad.phase == TrackpadContactFrame::Phase::moved &&
                trackpad.contacts.size() == queued.trackpad.contacts.size())
                return *this;
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

// Writes only the fields of the current kind, under the names that parse looks for; a main value
// without a name of its own goes under _0. The frame is not validated here.
std::string Frame::encoded() const {
    Json fields = Json::object();
    switch (kind) {
        case Kind::wakeDisplay:
            break;
        case Kind::heldModifiers:
            fields["_0"] = namesOf(modifierNames, modifiers);
            break;
        case Kind::heldControls:
            fields["_0"] = Json{{"keys", namesOf(keyNames, held.keys)}, {"mouse", namesOf(buttonNames, held.mouse)}};
            break;
        case Kind::modifiedPointer:
            fields = {{"_0", std::string(nameOf(pressNames, press))},
                      {"x", x},
                      {"y", y},
                      {"modifiers", namesOf(modifierNames, modifiers)}};
            break;
        case Kind::scroll:
            fields = {{"x", x}, {"y", y}, {"deltaX", deltaX}, {"deltaY", deltaY}};
            break;
        case Kind::text:
            fields["_0"] = text;
            break;
        case Kind::key:
            fields = {{"_0", std::string(nameOf(keyNames, key))}, {"modifiers", namesOf(modifierNames, modifiers)}};
            break;
        case Kind::systemAction:
            fields["_0"] = std::string(nameOf(actionNames, action));
            break;
        case Kind::trackpad: {
            Json contacts = Json::array();
            for (const auto& c : trackpad.contacts) contacts.push_back({{"id", c.id}, {"x", c.x}, {"y", c.y}});
            fields["_0"] = Json{{"phase", std::string(nameOf(phaseNames, trackpad.phase))}, {"contacts", contacts}};
            break;
        }
        // The remaining kinds are the plain pointer ones, which consist of a point.
        default:
            fields = {{"x", x}, {"y", y}};
            break;
    }
    return wire::dump(wire::encodeCase(std::string(nameOf(kindNames, kind)), std::move(fields)));
}

// Accepts the shape and leaves ranges, limits and duplicates to isValid, so a click at x = 7
// parses here and is refused by decode.
std::optional<Frame> Frame::parse(std::string_view json) {
    const auto document = wire::parse(json);
    if (!document || !document->is_object()) return std::nullopt;
    std::optional<Kind> found;
    const Json* fields = nullptr;
    for (auto it = document->begin(); it != document->end(); ++it) {
        const auto kind = fromName<Kind>(kindNames, Json(it.key()));
        // Unknown members are skipped, so an object with click and one unfamiliar name still
        // parses as a click.
        if (!kind) continue;
        if (found) return std::nullopt;  // two cases
        found = kind;
        fields = &it.value();
    }
    // The test of found comes first because fields is still null when no case was recognized.
    if (!found || !fields->is_object()) return std::nullopt;
    const Json& f = *fields;
    const Json* unnamed = member(f, "_0");
    Frame out;
    out.kind = *found;
    // The member is required even when no modifier is held: an empty array is accepted, an absent
    // member is not.
    const auto modifiersIn = [&]() -> bool {
        const auto* m = member(f, "modifiers");
        auto list = m ? listOf<Modifier>(modifierNames, *m) : std::nullopt;
        if (!list) return false;
        out.modifiers = std::move(*list);
        return true;
    };
    // Both coordinates are read before either is stored, so a failure leaves the point untouched.
    const auto pointIn = [&]() -> bool {
        const auto x = numberIn(f, "x"), y = numberIn(f, "y");
        if (!x || !y) return false;
        out.x = *x;
        out.y = *y;
        return true;
    };
    switch (*found) {
        // No field is read, but the check above still demands an object as the value.
        case Kind::wakeDisplay:
            return out;
        case Kind::heldModifiers: {
            auto list = unnamed ? listOf<Modifier>(modifierNames, *unnamed) : std::nullopt;
            if (!list) return std::nullopt;
            out.modifiers = std::move(*list);
            return out;
        }
        case Kind::heldControls: {
            if (!unnamed || !unnamed->is_object()) return std::nullopt;
            const auto* keys = member(*unnamed, "keys");
            const auto* mouse = member(*unnamed, "mouse");
            auto k = keys ? listOf<Key>(keyNames, *keys) : std::nullopt;
            auto b = mouse ? listOf<MouseButton>(buttonNames, *mouse) : std::nullopt;
            // Both lists have to be present, even if one is empty, so a missing list is not
            // mistaken for released keys or buttons.
            if (!k || !b) return std::nullopt;
            out.held = {std::move(*k), std::move(*b)};
            return out;
        }
        case Kind::modifiedPointer: {
            const auto press = unnamed ? fromName<PointerPress>(pressNames, *unnamed) : std::nullopt;
            if (!press || !pointIn() || !modifiersIn()) return std::nullopt;
            out.press = *press;
            return out;
        }
        case Kind::scroll: {
            const auto dx = numberIn(f, "deltaX"), dy = numberIn(f, "deltaY");
            if (!pointIn() || !dx || !dy) return std::nullopt;
            out.deltaX = *dx;
            out.deltaY = *dy;
            return out;
        }
        case Kind::text:
            if (!unnamed || !unnamed->is_string()) return std::nullopt;
            out.text = unnamed->get<std::string>();
            return out;
        case Kind::key: {
            const auto key = unnamed ? fromName<Key>(keyNames, *unnamed) : std::nullopt;
            if (!key || !modifiersIn()) return std::nullopt;
            out.key = *key;
            return out;
        }
        case Kind::systemAction: {
            const auto action = unnamed ? fromName<ScreenSystemAction>(actionNames, *unnamed) : std::nullopt;
            if (!action) return std::nullopt;
            out.action = *action;
            return out;
        }
        case Kind::trackpad: {
            auto frame = unnamed ? trackpadFrom(*unnamed) : std::nullopt;
            if (!frame) return std::nullopt;
            out.trackpad = std::move(*frame);
            return out;
        }
        // The kind came from kindNames, so what is left here is the pointer kinds, which need just
        // x and y.
        default:
            if (!pointIn()) return std::nullopt;
            return out;
    }
}

std::optional<Frame> Frame::decode(std::string_view text) {
    // The size is tested before parsing, so an oversized message costs no JSON work.
    if (text.size() > maximumBytes) return std::nullopt;
    auto frame = parse(text);
    if (!frame || !frame->isValid()) return std::nullopt;
    return frame;
}

std::string_view wireName(Key key) { return nameOf(keyNames, key); }

// Wraps the name in a JSON string to share the exact lookup of fromName: F1 is found, f1 is not.
std::optional<Key> keyFromWireName(std::string_view name) { return fromName<Key>(keyNames, Json(std::string(name))); }

std::string_view wireName(ScreenSystemAction action) { return nameOf(actionNames, action); }

std::string_view titleKey(ScreenSystemAction action) {
    switch (action) {
        case ScreenSystemAction::missionControl:
            return "screen.shortcut.mission.control";
        case ScreenSystemAction::previousDesktop:
            return "screen.shortcut.previous.desktop";
        // Leaves the switch so that the return below serves this case and also gives the function
        // a result on every path.
        case ScreenSystemAction::nextDesktop:
            break;
    }
    return "screen.shortcut.next.desktop";
}

// One axis has to reach the threshold and be at least 1.25 times the other, so near-diagonal
// swipes give nothing. With a threshold of 50, (-100, 60) passes because 100 >= 75 and gives
// nextDesktop. (100, -90) fails both ways, as 100 < 112.5 and 90 < 125. Upward movement is
// negative dy; a downward swipe has no action.
std::optional<ScreenSystemAction> actionForSwipe(double dx, double dy, double threshold) {
    const double ax = std::abs(dx), ay = std::abs(dy);
    if (ax >= threshold && ax >= 1.25 * ay) return dx < 0 ? ScreenSystemAction::nextDesktop : ScreenSystemAction::previousDesktop;
    if (dy <= -threshold && ay >= 1.25 * ax) return ScreenSystemAction::missionControl;
    return std::nullopt;
}

// Anything other than direct is written as shortcut, whereas the reverse lookup below refuses
// unknown names.
std::string_view wireName(ScreenSwipeMode mode) { return mode == ScreenSwipeMode::direct ? "direct" : "shortcut"; }

std::optional<ScreenSwipeMode> swipeModeFromWireName(std::string_view name) {
    if (name == "shortcut") return ScreenSwipeMode::shortcut;
    if (name == "direct") return ScreenSwipeMode::direct;
    return std::nullopt;
}

namespace {
// In the order of Key.
constexpr std::array<std::uint16_t, 114> macKeyCodes = {
    36,  48,  53,  51,  117, 49,  123, 124, 126, 125, 115, 119, 116, 121, 114,  // returnKey … insert
    56,  60,  59,  62,  58,  61,  55,  54,                                     // shiftLeft … metaRight
    0,   11,  8,   2,   14,  3,   5,   4,   34,  38,  40,  37,  46,            // a … m
    45,  31,  35,  12,  15,  1,   17,  32,  9,   13,  7,   16,  6,             // n … z
    29,  18,  19,  20,  21,  23,  22,  26,  28,  25,                           // 0 … 9
    27,  24,  33,  30,  42,  41,  39,  43,  47,  44,  50,                      // - = [ ] \ ; ' , . / `
    10,  93,  94,  102, 104, 95,                                               // iso, jis
    65,  67,  69,  71,  75,  76,  78,  81,                                     // keypad operators
    82,  83,  84,  85,  86,  87,  88,  89,  91,  92,                           // keypad digits
    122, 120, 99,  118, 96,  97,  98,  100, 101, 109,                          // F1 … F10
    103, 111, 105, 107, 113, 106, 64,  79,  80,  90,                           // F11 … F20
};
}  // namespace

// Zero is a real code, that of the letter a, so it cannot be used to mean that there is no key.
std::uint16_t macKeyCode(Key key) { return macKeyCodes[std::size_t(key)]; }

std::optional<Key> keyFromMacKeyCode(std::uint16_t code) {
    for (std::size_t i = 0; i < macKeyCodes.size(); ++i) {
        const auto key = Key(i);
        // Modifier keys are left out of the reverse lookup, so code 56 gives nullopt although
        // macKeyCode returns it for shiftLeft. The range test needs shiftLeft to metaRight to stay
        // adjacent in Key.
        if (key >= Key::shiftLeft && key <= Key::metaRight) continue;
        if (macKeyCodes[i] == code) return key;
    }
    return std::nullopt;
}

// An unknown or empty answer counts as discarded, so it is never reported as sent.
GuestInputDelivery inputDeliveryFromAnswer(std::string_view answer) {
    if (answer == "sent") return GuestInputDelivery::sent;
    if (answer == "busy") return GuestInputDelivery::busy;
    return GuestInputDelivery::discarded;
}

// The input is stored as a JSON string, so an encoded frame inside it is escaped and not nested as
// an object.
std::string InputEnvelope::encoded() const { return wire::dump(Json{{"grant", grant.string()}, {"input", input}}); }

// Checks the envelope alone: size, two string members and a grant that parses as a UUID. The input
// comes back as it was, and a caller still has to pass it to GuestInputFrame::decode to learn
// whether it is a valid frame.
std::optional<InputEnvelope> InputEnvelope::decode(std::string_view text) {
    if (text.size() > maximumBytes) return std::nullopt;
    const auto document = wire::parse(text);
    if (!document || !document->is_object()) return std::nullopt;
    const auto* grant = member(*document, "grant");
    const auto* input = member(*document, "input");
    if (!grant || !grant->is_string() || !input || !input->is_string()) return std::nullopt;
    const auto id = Uuid::parse(grant->get_ref<const std::string&>());
    if (!id) return std::nullopt;
    return InputEnvelope{*id, input->get<std::string>()};
}

}  // namespace vexa::protocol
