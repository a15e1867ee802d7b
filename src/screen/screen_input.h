#pragma once
// Host-side remote control: `GuestScreenInput` turns a viewer's input frames into events posted into this
// login session, remembering everything it presses so it can always be released. All system access goes
// through `Environment`; `makeLive` fills it from the X session (platform/input).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "platform/capture/x11_displays.h"
#include "protocol/guest_input_frame.h"
#include "screen/screen_shortcut.h"

namespace vexa::screen {

using platform::capture::GuestScreenDisplay;
using platform::capture::Point;
using platform::capture::Rect;

class GuestScreenInput : public std::enable_shared_from_this<GuestScreenInput> {
public:
    using Frame = protocol::GuestInputFrame;
    using Key = Frame::Key;
    using Modifier = Frame::Modifier;
    using MouseButton = Frame::MouseButton;

    // In this order; the raw values are the log and refusal words.
    enum class Rejection {
        missingGrant,
        accessibilityDenied,
        inactiveSession,
        displayGeometry,
        invalidFrame,
        invalidGestureState,
        focusUnavailable,
        eventSourceUnavailable,
        eventCreationFailed,
        inputInUse,
        vexaControlBlocked,
    };
    static std::string rawValue(Rejection rejection);
    // The refusals that end the grant.
    static bool revokes(Rejection rejection);

    struct HandlingResult {
        enum class Kind { temporarilyUnavailable, revoked, applied };
        Kind kind = Kind::applied;
        Rejection reason = Rejection::missingGrant;  // unless applied
        static HandlingResult applied() { return {}; }
        bool operator==(const HandlingResult& o) const {
            return kind == o.kind && (kind == Kind::applied || reason == o.reason);
        }
    };

    // Where keyboard input would go. A local window or terminal is one of this application's own,
    // named by an object the application gives (its X window).
    struct Destination {
        enum class Kind { sessionKeyboard, localTerminal, localWindow, desktop };
        Kind kind = Kind::desktop;
        std::optional<pid_t> process;  // sessionKeyboard: the focused application's, none without one
        std::uintptr_t object = 0;     // localTerminal, localWindow
        static Destination session(std::optional<pid_t> process) { return {Kind::sessionKeyboard, process, 0}; }
        static Destination desktop() { return {}; }
        bool operator==(const Destination& o) const {
            if (kind != o.kind) return false;
            if (kind == Kind::sessionKeyboard) return process == o.process;
            return kind == Kind::desktop || object == o.object;
        }
    };

    enum class PointerAction {
        move,
        click,
        doubleClick,
        secondaryClick,
        middleClick,
        backClick,
        forwardClick,
        down,
        drag,
        up,
        rightDown,
        rightDrag,
        rightUp,
    };

    struct Event {
        enum class Kind { pointer, scroll, text, key, physicalKey, systemShortcut, modifier };
        Kind kind = Kind::pointer;
        PointerAction action = PointerAction::move;  // pointer
        Point point;                                 // pointer, scroll
        std::int32_t deltaX = 0, deltaY = 0;         // scroll, in pixels
        std::vector<Modifier> modifiers;             // shift, control, option, command order
        std::string text;                            // text
        Key key = Key::returnKey;                    // key, physicalKey
        bool down = false;                           // physicalKey, modifier
        MacScreenShortcut shortcut;                  // systemShortcut
        Modifier modifier = Modifier::shift;         // modifier
        std::optional<pid_t> expectedProcess;        // text, key, physicalKey, systemShortcut
        bool operator==(const Event&) const = default;
        // Releases pass without session or focus checks.
        bool isRelease() const;
    };

    struct DirectTrackpad {
        std::function<void(const std::vector<protocol::TrackpadContact>&)> send;  // may throw
        std::function<void()> close;
    };

    struct Environment {
        std::function<bool()> isTrusted;
        std::function<bool()> sessionIsActive;
        std::function<std::optional<Rect>(std::uint32_t display)> bounds;
        std::function<std::optional<Destination>(const Rect& display)> keyboardDestination;
        std::function<std::optional<Rejection>(const Event&, const Destination&)> post;
        std::function<std::optional<MacScreenShortcut>(protocol::ScreenSystemAction)> shortcut;
        std::function<bool(const MacScreenShortcut&)> isEnabledSystemShortcut;
        std::function<bool()> blocksLocalControl;
        std::function<bool(Point)> pointerTargetsLocalApplication;
        // Windows of ours that injected input never reaches, whatever blocksLocalControl says (the command
        // approval panel, which would otherwise answer itself for a remote viewer). None: no such window.
        std::function<bool(Point)> pointerTargetsProtectedWindow;
        std::function<bool(std::uintptr_t window)> isProtectedWindow;
        std::function<std::optional<Point>()> cursorLocation;
        std::function<double()> uptime;  // seconds, monotonic
        std::function<Task<void>(double seconds)> waitForDragStep;
        std::function<std::optional<DirectTrackpad>(const GuestScreenDisplay&)> openTrackpad;
        // Whether the desktop answered for the input's session yet (its consent dialog may be up), and a
        // wait for that answer. None: there is nothing to ask.
        std::function<bool()> isSessionAnswered;
        std::function<Task<void>()> untilSessionAnswered;
        // The focus watch's period passes on this clock.
        std::shared_ptr<Clock> clock = Clock::system();
        // This process, as the expected process of the application's own windows.
        pid_t ownProcess = 0;
    };

    struct Drag {
        Point position;
        std::vector<Modifier> modifiers;
        bool startedInLocalApplication = false;
        std::optional<double> lastMoveTime;
    };

    static std::shared_ptr<GuestScreenInput> create(Environment environment);
    // On the X session of $DISPLAY (platform/input).
    // A Wayland desktop asks the person first: the session comes once they answered (`untilSessionAnswered`).
    static std::shared_ptr<GuestScreenInput> makeLive(std::shared_ptr<UserDefaults> defaults);
    ~GuestScreenInput();

    // Until then nothing is trusted; a refusal is then the permission failure.
    bool isSessionAnswered() const;
    // Resolves once the desktop answered, or the input is gone; it holds nothing of the input.
    Task<void> untilSessionAnswered() const;

    std::optional<Rejection> checkReadiness(const GuestScreenDisplay& display) const;
    bool applyGrant(const GuestScreenDisplay& display);
    void releaseAll();
    HandlingResult handle(const Frame& frame);
    // Releases what the process-wide active input holds; the grant stays.
    static void releaseActiveInput();
    static std::shared_ptr<GuestScreenInput> activeInput();

    // Lets go of every key, button, modifier, drag and contact held for the viewer; the grant stays.
    void releaseHeld();
    // The release steps and their parts, also called from outside to release held input.
    void finishDrag();
    bool updateTrackpadContacts(const std::vector<protocol::TrackpadContact>& contacts);
    void updateHeldControls(const std::vector<Key>& keys, const std::vector<MouseButton>& buttons);
    void updateHeldModifiers(const std::set<Modifier>& target);

    std::function<void()> onDirectSwipesUnavailable;

    const std::optional<GuestScreenDisplay>& display() const { return display_; }
    const std::optional<Drag>& drag() const { return drag_; }
    const std::set<Modifier>& heldModifiers() const { return heldModifiers_; }
    const std::set<Key>& heldKeys() const { return heldKeys_; }
    bool holdsMouseButtons() const { return !heldMouse_.empty(); }
    bool requiresNeutralControls() const { return requiresNeutralControls_; }
    int trackpadContactCount() const { return trackpadContactCount_; }
    // A virtual-trackpad session is open for the granted display.
    bool hasTrackpad() const { return trackpad_.has_value(); }
    bool isWatchingFocus() const { return focusWatch_.isRunning(); }

private:
    explicit GuestScreenInput(Environment environment);

    HandlingResult reject(Rejection r);
    HandlingResult submit(const Event& event, const Destination& destination);
    bool isBlockedDestination(const Destination& d) const;
    bool targetsProtectedWindow(Point p) const;
    std::optional<pid_t> expectedProcess(const Destination& d) const;
    std::vector<Modifier> effectiveModifiers(const std::vector<Modifier>& given) const;
    std::optional<Rejection> applyHeldModifiers(const std::set<Modifier>& target);
    HandlingResult applyHeldControls(const Frame::HeldControls& held);
    HandlingResult handleDrag(Frame::Kind phase, double x, double y, const std::vector<Modifier>& modifiers);
    HandlingResult handleTrackpad(const protocol::TrackpadContactFrame& frame);
    HandlingResult handlePointer(const Frame& frame);
    HandlingResult handleScroll(const Frame& frame);
    HandlingResult handleText(const Frame& frame);
    HandlingResult handleKey(const Frame& frame);
    HandlingResult handleSystemAction(const Frame& frame);
    void startFocusWatch(const Destination& d);
    void clearActiveIfIdle();
    void becomeActive();
    bool holdsNothing() const;

    static Task<void> dragSteps(std::weak_ptr<GuestScreenInput> weak, int steps, double start, double end,
                                Point from, Point target);
    static Task<void> watchFocus(std::weak_ptr<GuestScreenInput> weak, Destination d);

    Environment environment_;
    std::optional<GuestScreenDisplay> display_;
    std::optional<Drag> drag_;
    ScopedTask dragCompletion_;
    std::optional<DirectTrackpad> trackpad_;
    int trackpadContactCount_ = 0;
    std::optional<HandlingResult> lastHandlingResult_;
    std::set<Modifier> heldModifiers_;
    std::set<Key> heldKeys_;
    std::map<MouseButton, Point> heldMouse_;
    std::optional<Destination> heldDestination_;
    ScopedTask focusWatch_;
    bool requiresNeutralControls_ = false;
};

// The modifier a modifier key belongs to; none for other keys.
std::optional<GuestScreenInput::Modifier> modifierOfKey(GuestScreenInput::Key key);
// A key whose effective modifiers are exactly one of the desktop's own combinations (window switching,
// the launcher), which may go to the session whatever has the focus.
bool isSystemShortcutCombination(GuestScreenInput::Key key, const std::vector<GuestScreenInput::Modifier>& modifiers);

}  // namespace vexa::screen
