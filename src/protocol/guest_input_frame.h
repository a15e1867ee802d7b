#pragma once
// Remote input from a viewer to a host: one `GuestInputFrame` per input event, written as a JSON object
// with one member named after the case, and the envelope that carries it with its control grant.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace vexa::protocol {

enum class ScreenSystemAction { missionControl, previousDesktop, nextDesktop };

struct TrackpadContact {
    std::uint8_t id = 0;
    double x = 0;
    double y = 0;
    bool operator==(const TrackpadContact&) const = default;
};

struct TrackpadContactFrame {
    enum class Phase { began, moved, ended, cancelled };
    Phase phase = Phase::began;
    std::vector<TrackpadContact> contacts;
    // 3 or 4 contacts numbered 0 to n-1 while the gesture runs, none once it ended.
    bool isValid() const;
    bool operator==(const TrackpadContactFrame&) const = default;
};

struct GuestInputFrame {
    // In the order the format lists them; the wire name is the case name except for digits ("0"),
    // punctuation ("-", "\\") and function keys ("F1").
    enum class Key : std::uint8_t {
        returnKey,
        tab,
        escape,
        backspace,
        deleteKey,
        space,
        leftArrow,
        rightArrow,
        upArrow,
        downArrow,
        home,
        end,
        pageUp,
        pageDown,
        insert,
        shiftLeft,
        shiftRight,
        controlLeft,
        controlRight,
        altLeft,
        altRight,
        metaLeft,
        metaRight,
        a,
        b,
        c,
        d,
        e,
        f,
        g,
        h,
        i,
        j,
        k,
        l,
        m,
        n,
        o,
        p,
        q,
        r,
        s,
        t,
        u,
        v,
        w,
        x,
        y,
        z,
        zero,
        one,
        two,
        three,
        four,
        five,
        six,
        seven,
        eight,
        nine,
        minus,
        equal,
        leftBracket,
        rightBracket,
        backslash,
        semicolon,
        quote,
        comma,
        period,
        slash,
        grave,
        isoSection,
        jisYen,
        jisUnderscore,
        jisEisu,
        jisKana,
        jisKeypadComma,
        keypadDecimal,
        keypadMultiply,
        keypadPlus,
        keypadClear,
        keypadDivide,
        keypadEnter,
        keypadMinus,
        keypadEquals,
        keypad0,
        keypad1,
        keypad2,
        keypad3,
        keypad4,
        keypad5,
        keypad6,
        keypad7,
        keypad8,
        keypad9,
        f1,
        f2,
        f3,
        f4,
        f5,
        f6,
        f7,
        f8,
        f9,
        f10,
        f11,
        f12,
        f13,
        f14,
        f15,
        f16,
        f17,
        f18,
        f19,
        f20,
    };
    enum class Modifier { shift, control, option, command };
    enum class MouseButton { primary, secondary };
    enum class PointerPress { click, doubleClick, secondaryClick, beginDrag, middleClick, backClick, forwardClick };
    struct HeldControls {
        std::vector<Key> keys;
        std::vector<MouseButton> mouse;
        bool operator==(const HeldControls&) const = default;
    };
    enum class Kind {
        wakeDisplay,
        heldModifiers,
        heldControls,
        modifiedPointer,
        movePointer,
        click,
        doubleClick,
        secondaryClick,
        beginDrag,
        moveDrag,
        endDrag,
        scroll,
        text,
        key,
        systemAction,
        trackpad,
    };

    // Only the fields of the frame's case are set; the others keep their defaults.
    Kind kind = Kind::wakeDisplay;
    double x = 0, y = 0;                       // pointer cases and scroll: unit coordinates of the display
    double deltaX = 0, deltaY = 0;             // scroll
    std::vector<Modifier> modifiers;           // heldModifiers, modifiedPointer, key
    HeldControls held;                         // heldControls
    PointerPress press = PointerPress::click;  // modifiedPointer
    std::string text;                          // text
    Key key = Key::returnKey;                  // key
    ScreenSystemAction action = ScreenSystemAction::missionControl;  // systemAction
    TrackpadContactFrame trackpad;                                   // trackpad

    static GuestInputFrame wake() { return {}; }
    static GuestInputFrame pointer(Kind kind, double x, double y);  // movePointer … endDrag
    static GuestInputFrame scrolled(double x, double y, double deltaX, double deltaY);
    static GuestInputFrame typed(std::string text);
    static GuestInputFrame pressed(Key key, std::vector<Modifier> modifiers = {});
    static GuestInputFrame system(ScreenSystemAction action);
    static GuestInputFrame holding(HeldControls held);
    static GuestInputFrame holdingModifiers(std::vector<Modifier> modifiers);
    static GuestInputFrame modifiedPress(PointerPress press, double x, double y, std::vector<Modifier> modifiers);
    static GuestInputFrame touch(TrackpadContactFrame frame);

    // Within the format's bounds: unit coordinates, scroll deltas, text length and characters, at most
    // 4 modifiers, 16 keys and 2 buttons with none twice, trackpad contacts.
    bool isValid() const;
    // A held-state frame that holds nothing: it only releases.
    bool isNeutral() const;
    // This newer frame merged into `queued`, the last frame waiting to be sent, or none when the two stay
    // apart: moves replace moves, same-point scrolls of one direction add up while valid, trackpad moves
    // of the same contact count replace each other.
    std::optional<GuestInputFrame> coalesced(const GuestInputFrame& queued) const;
    // Compact JSON.
    std::string encoded() const;
    // The JSON rules alone: one known case member (others ignored), every field present and typed.
    static std::optional<GuestInputFrame> parse(std::string_view json);
    // What a host accepts: at most `maximumBytes` (not parsed otherwise), parsed and valid.
    static std::optional<GuestInputFrame> decode(std::string_view text);

    static constexpr std::size_t maximumBytes = 1024;

    bool operator==(const GuestInputFrame&) const = default;
};

std::string_view wireName(GuestInputFrame::Key key);
std::optional<GuestInputFrame::Key> keyFromWireName(std::string_view name);
std::string_view wireName(ScreenSystemAction action);
// The string catalog key of the action's title.
std::string_view titleKey(ScreenSystemAction action);
// A swipe's mean displacement (y grows downward) as a desktop action: mainly sideways by at least
// `threshold` moves between desktops, mainly upward by at least `threshold` shows them all.
std::optional<ScreenSystemAction> actionForSwipe(double dx, double dy, double threshold);

// How a viewer's three-finger swipes reach the host; kept in its settings, never in a frame.
enum class ScreenSwipeMode { shortcut, direct };
std::string_view wireName(ScreenSwipeMode mode);
std::optional<ScreenSwipeMode> swipeModeFromWireName(std::string_view name);

// The viewer's (macOS) virtual key code of the same physical key, and back; the eight modifier keys have
// codes but are not found from them.
std::uint16_t macKeyCode(GuestInputFrame::Key key);
std::optional<GuestInputFrame::Key> keyFromMacKeyCode(std::uint16_t code);

// The result of sending one frame: `discarded` covers a frame withheld before the page and every page
// answer other than "sent" and "busy".
enum class GuestInputDelivery { sent, busy, discarded };
GuestInputDelivery inputDeliveryFromAnswer(std::string_view answer);

// One input frame on its way to the host, under the control grant it was sent with. Members other than
// "grant" and "input" are ignored.
struct InputEnvelope {
    static constexpr std::size_t maximumBytes = 3072;
    Uuid grant;
    std::string input;  // a frame's JSON text
    std::string encoded() const;
    // At most `maximumBytes`, a JSON object with a UUID text "grant" and a text "input".
    static std::optional<InputEnvelope> decode(std::string_view text);
};

}  // namespace vexa::protocol
