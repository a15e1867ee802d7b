#pragma once
// Input posted into the X session of $DISPLAY through XTEST, as if from the computer's own keyboard and
// mouse. What is asked per event (the outputs' bounds, the focused window and its process, the login
// session's state) is kept up to date from RandR, property and logind events, so posting asks the server
// nothing but the keyboard's state around a keystroke.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/x11_displays.h"
#include "platform/input/input_session.h"

namespace vexa::platform::input {

// Linux input codes of the viewer's (macOS) virtual key codes; the X keycode is the code plus 8. None for
// a code no key of the viewer's keyboard has.
std::optional<std::uint16_t> evdevOfMacKeyCode(std::uint16_t macKeyCode);
inline constexpr std::uint8_t xKeycode(std::uint16_t evdev) { return std::uint8_t(evdev + 8); }
// The X keysym that types one Unicode scalar.
std::uint32_t keysymOfScalar(char32_t scalar);

// This application's own windows, as the application tells them.
class LocalWindows {
public:
    virtual ~LocalWindows() = default;
    // The top-level X window is one of ours.
    virtual bool ownsWindow(std::uint32_t window) = 0;
    // The point (root pixels) lies on one of our windows.
    virtual bool containsPoint(Point point) = 0;
    // Types the text into a focused text field of that window; false when none has the focus.
    virtual bool insertText(std::uint32_t window, const std::string& text) = 0;
    // The window, or the window under the point, is one that injected input must never reach.
    virtual bool refusesInjectedInput(std::uint32_t) { return false; }
    virtual bool pointIsOnRefusingWindow(Point) { return false; }
    // Such a window is shown, or holds the keyboard, where the desktop tells no client its place (a Wayland
    // desktop): any input posted might reach it.
    virtual bool refusingWindowOfUnknownPlace() { return false; }

    // A terminal page of that window holds the focus and takes input: a viewer's text goes into the page
    // and its paste and copy act on this computer's clipboard, instead of keystrokes.
    enum class TerminalAction { paste, copy };
    virtual bool hasFocusedTerminal(std::uint32_t) { return false; }
    // False when no such page holds that window's focus any more.
    virtual bool insertTerminalText(std::uint32_t, const std::string&) { return false; }
    virtual bool performTerminalAction(std::uint32_t, TerminalAction) { return false; }
};
// The application installs its own once; none until then.
void installLocalWindows(std::shared_ptr<LocalWindows> windows);
std::shared_ptr<LocalWindows> localWindows();

// A desktop key binding such as "<Super>Page_Up": its modifiers and its X keysym name.
struct Accelerator {
    Modifiers modifiers = 0;
    std::string keyName;
    bool operator==(const Accelerator&) const = default;
};
std::optional<Accelerator> parseAccelerator(const std::string& text);
// The first binding of `name` in the desktop's window-manager key bindings (GSettings); none when the
// schema is not installed or nothing parses.
std::optional<Accelerator> desktopKeybinding(const std::string& name);

class XInput : public InputSession {
public:
    // None without an X server. `watchLogin` follows logind's session (false in tests that drive it).
    static std::shared_ptr<XInput> connect(bool watchLogin = true);
    ~XInput() override;
    XInput(const XInput&) = delete;
    XInput& operator=(const XInput&) = delete;

    // XTEST is there and this is not a Wayland session (whose X server reaches only X clients).
    bool isTrusted() const override { return trusted_; }
    bool sessionIsActive() override;
    void setSessionActive(bool active) { sessionActive_ = active; }
    // A RandR output's bounds in root pixels while it is driven; none otherwise.
    std::optional<Rect> outputBounds(std::uint32_t output) override;
    std::vector<Rect> activeOutputs() override;

    std::optional<Focus> activeWindow() override;
    std::optional<Rect> frameOf(std::uint32_t window) override;
    std::optional<Point> cursor() override;

    bool move(Point to) override;
    bool button(Button b, bool down) override;
    bool scroll(std::int32_t deltaX, std::int32_t deltaY) override;
    bool key(std::uint16_t evdev, bool down) override;
    bool withModifiers(Modifiers modifiers, const std::function<bool()>& post) override;
    // Types text through spare keycodes, each remapped to one character.
    bool type(const std::string& text) override;
    void flush() override;

    // Reads what the server sent (the main loop does so whenever the connection has something to read).
    void drain();

private:
    XInput() = default;
    void readOutputs();
    void readActiveWindow();
    std::uint8_t spareKeycode(std::uint32_t keysym);

    struct State;
    std::unique_ptr<State> s_;
    bool trusted_ = false;
    std::optional<bool> sessionActive_;
};

}  // namespace vexa::platform::input
