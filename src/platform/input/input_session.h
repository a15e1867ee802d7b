#pragma once
// The desktop session that remote input is posted into, as the screen input sees it, whichever display
// server runs it (X11 through XTEST, a Wayland desktop through its remote-desktop service).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/capture/x11_displays.h"

namespace vexa::platform::input {

using capture::Point;
using capture::Rect;

enum class ModifierKey : std::uint8_t { shift = 1, control = 2, alt = 4, super = 8 };
using Modifiers = std::uint8_t;  // ModifierKey bits
inline constexpr Modifiers bit(ModifierKey m) { return Modifiers(m); }

// X buttons: 1 primary, 2 middle, 3 secondary, 4/5 wheel up/down, 6/7 wheel left/right, 8 back, 9 forward.
enum class Button : std::uint8_t { primary = 1, middle = 2, secondary = 3, back = 8, forward = 9 };

// Scrolled pixels per wheel click.
inline constexpr std::int32_t pixelsPerWheelClick = 40;
// Whole wheel clicks of `delta` added to `remainder`, which keeps the rest for the next scroll.
inline std::int32_t wheelClicks(std::int32_t& remainder, std::int32_t delta) {
    remainder += delta;
    const std::int32_t n = remainder / pixelsPerWheelClick;
    remainder -= n * pixelsPerWheelClick;
    return n;
}

// The evdev codes of the modifier keys posted for each modifier (the left-hand keys).
inline constexpr std::pair<ModifierKey, std::uint16_t> modifierKeys[] = {
    {ModifierKey::shift, 42}, {ModifierKey::control, 29}, {ModifierKey::alt, 56}, {ModifierKey::super, 125}};

class InputSession {
public:
    virtual ~InputSession() = default;

    // Input can be posted at all.
    virtual bool isTrusted() const = 0;
    // The login session is the active one on its seat; true where that cannot be told.
    virtual bool sessionIsActive() = 0;
    // A display's bounds in the space pointer positions are given in, while it is shown; none otherwise.
    virtual std::optional<Rect> outputBounds(std::uint32_t output) = 0;
    virtual std::vector<Rect> activeOutputs() = 0;

    // The window the desktop says is active, its process and its frame; none where the desktop tells no one.
    struct Focus {
        std::uint32_t window = 0;
        std::optional<pid_t> process;
    };
    virtual std::optional<Focus> activeWindow() = 0;
    virtual std::optional<Rect> frameOf(std::uint32_t window) = 0;
    virtual std::optional<Point> cursor() = 0;

    // Posting; false when the desktop refused or the connection broke.
    virtual bool move(Point to) = 0;
    virtual bool button(Button b, bool down) = 0;
    // Wheel clicks, one per 40 pixels; the remainder waits for the next scroll of that axis. Positive
    // deltas scroll up and left, as the viewer's wheel does.
    virtual bool scroll(std::int32_t deltaX, std::int32_t deltaY) = 0;
    virtual bool key(std::uint16_t evdev, bool down) = 0;
    // Runs `post` with exactly `modifiers` down, then restores the keyboard's own.
    virtual bool withModifiers(Modifiers modifiers, const std::function<bool()>& post) = 0;
    // One keystroke with exactly `modifiers` down, the keyboard's own modifiers restored afterwards.
    bool keystroke(std::uint16_t evdev, Modifiers modifiers) {
        return withModifiers(modifiers, [&] { return key(evdev, true) && key(evdev, false); });
    }
    // Types text, each character as its own symbol.
    virtual bool type(const std::string& text) = 0;
    virtual void flush() {}
};

}  // namespace vexa::platform::input
