// The live environment of `GuestScreenInput`: the X session through XTEST, or a Wayland desktop through its
// remote-desktop service (platform/input).
#include <unistd.h>

#include <cctype>

#include "base/debug_log.h"
#include "base/user_defaults.h"
#include "platform/capture/mutter_desktop.h"
#include "platform/input/gtk_local_windows.h"
#include "platform/input/wayland_input.h"
#include "platform/input/x_input.h"
#include "screen/screen_input.h"
#include "screen/screen_input_live.h"
#include "settings/settings_keys.h"

namespace vexa::screen {

namespace {

using Input = GuestScreenInput;
using Event = Input::Event;
using Destination = Input::Destination;
using Rejection = Input::Rejection;
using Action = Input::PointerAction;
using Modifier = Input::Modifier;
using Key = Input::Key;
namespace x = platform::input;

// A key with the command key alone, v or c, is the viewer's paste or copy.
std::optional<x::LocalWindows::TerminalAction> terminalAction(const Event& e) {
    // The whole list is compared, so command must be its one entry: command with shift and v gives
    // none and goes on as an ordinary keystroke.
    if (e.kind != Event::Kind::key || e.modifiers != std::vector{Modifier::command}) return std::nullopt;
    if (e.key == Key::v) return x::LocalWindows::TerminalAction::paste;
    if (e.key == Key::c) return x::LocalWindows::TerminalAction::copy;
    return std::nullopt;
}

// Each modifier adds one bit, so order and duplicates do not matter and an empty list gives 0.
// Option becomes Alt and command becomes Super; shortcutOfAccelerator maps them back the same way,
// and the two must stay in step.
x::Modifiers xModifiers(const std::vector<Modifier>& modifiers) {
    x::Modifiers out = 0;
    for (auto m : modifiers) switch (m) {
            case Modifier::shift:
                out |= x::bit(x::ModifierKey::shift);
                break;
            case Modifier::control:
                out |= x::bit(x::ModifierKey::control);
                break;
            case Modifier::option:
                out |= x::bit(x::ModifierKey::alt);
                break;
            case Modifier::command:
                out |= x::bit(x::ModifierKey::super);
                break;
        }
    return out;
}

// Turns the key name of a desktop accelerator into a viewer's key. The named keys match by exact
// case, so "space" is found and "Space" is not; a name that fits no rule gives none, and the
// binding then counts as absent.
std::optional<Key> keyOfKeysymName(const std::string& name) {
    static const std::pair<const char*, Key> named[] = {
        {"Left", Key::leftArrow},     {"Right", Key::rightArrow},  {"Up", Key::upArrow},
        {"Down", Key::downArrow},     {"Page_Up", Key::pageUp},    {"Page_Down", Key::pageDown},
        {"Home", Key::home},          {"End", Key::end},           {"Tab", Key::tab},
        {"Return", Key::returnKey},   {"Escape", Key::escape},     {"space", Key::space},
        {"BackSpace", Key::backspace}, {"Delete", Key::deleteKey}, {"Insert", Key::insert},
    };
    for (const auto& [n, key] : named)
        if (name == n) return key;
    if (name.size() == 1) {
        // A letter is looked up in lower case, so "Q" and "q" are the same key. The cast matters:
        // tolower on a negative char is undefined.
        const char c = char(std::tolower(static_cast<unsigned char>(name[0])));
        if (c >= 'a' && c <= 'z') return protocol::keyFromWireName(std::string(1, c));
        if (c >= '0' && c <= '9') return protocol::keyFromWireName(name);
    }
    // Lets "F1" and its like through to the wire names; a lone "F" was already taken as a letter
    // above.
    if (name.size() >= 2 && name[0] == 'F') return protocol::keyFromWireName(name);
    return std::nullopt;
}

// The comparisons are strict, so rectangles that only share an edge do not intersect: with one
// spanning x 0 to 100 and the next starting at 100, 100 < 100 fails.
bool intersects(const Rect& a, const Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Edges may coincide here: a window that exactly fills the display is contained in it.
bool contains(const Rect& outer, const Rect& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

// The mouse buttons of a pointer action, with whether the pointer moves there first.
struct Presses {
    // Posted from front to back, so a press must stand before its release. An empty list means
    // that the action is a bare move.
    std::vector<std::pair<x::Button, bool>> buttons;  // (button, down)
};

Presses pressesOf(Action action) {
    using B = x::Button;
    switch (action) {
        case Action::move:
        case Action::drag:
        case Action::rightDrag:
            // A drag needs no button event of its own: the button went down with an earlier `down`
            // or `rightDown`, and moving while it is held is the drag.
            return {};
        case Action::click:
            return {{{B::primary, true}, {B::primary, false}}};
        case Action::doubleClick:
            return {{{B::primary, true}, {B::primary, false}, {B::primary, true}, {B::primary, false}}};
        case Action::secondaryClick:
            return {{{B::secondary, true}, {B::secondary, false}}};
        case Action::middleClick:
            return {{{B::middle, true}, {B::middle, false}}};
        case Action::backClick:
            return {{{B::back, true}, {B::back, false}}};
        case Action::forwardClick:
            return {{{B::forward, true}, {B::forward, false}}};
        case Action::down:
            return {{{B::primary, true}}};
        case Action::up:
            return {{{B::primary, false}}};
        case Action::rightDown:
            return {{{B::secondary, true}}};
        // Leaves the switch for the return at the end, which gives every path a value.
        case Action::rightUp:
            break;
    }
    return {{{B::secondary, false}}};
}

// A cancelled wait throws, which ends the drag steps that wait.
Task<void> sleepSeconds(std::shared_ptr<Clock> clock, double seconds) {
    // The clock comes by value, so the coroutine's own copy keeps it alive for as long as the wait
    // lasts.
    co_await sleepFor(*clock, std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)));
}

// Gives 0, which Linux reserves and assigns to no key, when the key has no evdev code.
std::uint16_t evdevOf(Key key) { return x::evdevOfMacKeyCode(protocol::macKeyCode(key)).value_or(0); }

}  // namespace

std::optional<MacScreenShortcut> desktopShortcut(protocol::ScreenSystemAction action) {
    // Any action other than the first two reads the binding for the workspace to the right, so a
    // new action needs a branch of its own here.
    const char* binding = action == protocol::ScreenSystemAction::missionControl    ? "panel-main-menu"
                          : action == protocol::ScreenSystemAction::previousDesktop ? "switch-to-workspace-left"
                                                                                    : "switch-to-workspace-right";
    const auto accelerator = x::desktopKeybinding(binding);
    if (!accelerator) return std::nullopt;
    return shortcutOfAccelerator(*accelerator);
}

// Expresses a desktop accelerator in the viewer's terms. "<Super>Page_Up" becomes key code 116
// with command, and "<Control><Alt>Right" becomes 124 with control and option. Modifier bits other
// than these four are dropped.
std::optional<MacScreenShortcut> shortcutOfAccelerator(const x::Accelerator& accelerator) {
    const auto key = keyOfKeysymName(accelerator.keyName);
    if (!key) return std::nullopt;
    std::uint64_t flags = 0;
    if (accelerator.modifiers & x::bit(x::ModifierKey::shift)) flags |= shiftFlag;
    if (accelerator.modifiers & x::bit(x::ModifierKey::control)) flags |= controlFlag;
    if (accelerator.modifiers & x::bit(x::ModifierKey::alt)) flags |= optionFlag;
    if (accelerator.modifiers & x::bit(x::ModifierKey::super)) flags |= commandFlag;
    return MacScreenShortcut{protocol::macKeyCode(*key), MacScreenShortcut::modifiersOfFlags(flags), accelerator.keyName};
}

Input::Environment liveEnvironment(std::shared_ptr<x::InputSession> session, std::shared_ptr<UserDefaults> defaults) {
    // The getter's copy shares ownership, so the session lives at least as long as the
    // environment's callbacks. A null session is allowed, since the callbacks that use one check
    // for it.
    return liveEnvironment([session] { return session; }, std::move(defaults));
}

// The callbacks ask `current` anew on each call and keep no session of their own. One that arrives
// later, as on Wayland after consent, therefore takes effect without building the environment
// again.
Input::Environment liveEnvironment(std::function<std::shared_ptr<x::InputSession>()> current,
                                   std::shared_ptr<UserDefaults> defaults) {
    Input::Environment env;
    env.ownProcess = getpid();
    const pid_t own = env.ownProcess;
    env.isTrusted = [current] {
        const auto session = current();
        return session && session->isTrusted();
    };
    env.sessionIsActive = [current] {
        const auto session = current();
        return session && session->sessionIsActive();
    };
    env.bounds = [current](std::uint32_t id) -> std::optional<Rect> {
        const auto session = current();
        if (!session || id == 0) return std::nullopt;
        return session->outputBounds(id);
    };
    env.keyboardDestination = [current](const Rect& display) -> std::optional<Destination> {
        const auto session = current();
        if (!session) return std::nullopt;
        const auto focus = session->activeWindow();
        const auto local = x::localWindows();
        // One of our windows counts as a local destination only when it lies wholly on the
        // display. One that reaches over the edge is judged by the rules below, like any other
        // window.
        if (focus && local && local->ownsWindow(focus->window)) {
            const auto frame = session->frameOf(focus->window);
            if (frame && contains(display, *frame))
                return Destination{local->hasFocusedTerminal(focus->window) ? Destination::Kind::localTerminal
                                                                            : Destination::Kind::localWindow,
                                   std::nullopt, focus->window};
        }
        // When the granted display is the only active output, the focused window needs no frame to
        // be placed. Even without a focused window this gives a destination, one with no process.
        const auto outputs = session->activeOutputs();
        if (outputs.size() == 1 && outputs[0] == display)
            return Destination::session(focus ? focus->process : std::nullopt);
        if (!focus) return std::nullopt;
        const auto frame = session->frameOf(focus->window);
        // With several outputs, a window that merely overlaps the display is enough; one whose
        // frame is unknown cannot be placed and gives none.
        if (!frame || !intersects(*frame, display)) return std::nullopt;
        return Destination::session(focus->process);
    };
    env.post = [current, own](const Event& e, const Destination& d) -> std::optional<Rejection> {
        const auto session = current();
        if (!session) return Rejection::eventSourceUnavailable;
        if (!session->isTrusted()) return Rejection::accessibilityDenied;
        // The argument is evaluated before the call, so the flush comes after the events were
        // posted. It also runs after a failure, for whatever was posted before it.
        const auto done = [&](bool ok) -> std::optional<Rejection> {
            session->flush();
            return ok ? std::nullopt : std::optional(Rejection::eventCreationFailed);
        };
        // Releases go ahead of the checks on our windows, the active session and the focus. Held
        // keys must come up even after the focus has moved; behind those checks they would stay
        // down in the session.
        if (e.isRelease()) {
            if (e.kind == Event::Kind::pointer) {
                bool ok = session->move(e.point);
                for (const auto& [b, down] : pressesOf(e.action).buttons) ok = ok && session->button(b, down);
                return done(ok);
            }
            // Relies on the order of two enums: from `shiftLeft` on, keys must come in left and
            // right pairs in the order of `Modifier`. A modifier of value 1 takes the key two
            // places after `shiftLeft`. Reordering either enum would release the wrong key, and
            // the press below uses the same sum.
            const auto code = e.kind == Event::Kind::modifier ? evdevOf(Key(int(Key::shiftLeft) + 2 * int(e.modifier)))
                                                               : evdevOf(e.key);
            return done(session->key(code, false));
        }
        // Where our windows lie is unknown, a window no viewer may reach could be under any of it.
        if (const auto windows = x::localWindows(); windows && windows->refusingWindowOfUnknownPlace())
            return Rejection::vexaControlBlocked;
        if (!session->sessionIsActive()) return Rejection::inactiveSession;
        const auto focus = session->activeWindow();
        // Compared through has_value: g++ 12 misreads an optional compared as a whole here.
        const auto frontmost = [&](std::optional<pid_t> expected) {
            const bool known = focus && focus->process.has_value();
            if (!known || !expected.has_value()) return known == expected.has_value();
            return *expected == *focus->process;
        };
        const bool local = d.kind == Destination::Kind::localWindow || d.kind == Destination::Kind::localTerminal;
        if (local) {
            // The destination was chosen before this call and the focus may have moved since, so
            // the very same window must still have it.
            if (!focus || focus->window != d.object) return Rejection::focusUnavailable;
            const auto windows = x::localWindows();
            const auto window = std::uint32_t(d.object);
            if (windows && d.kind == Destination::Kind::localTerminal) {
                // Text is offered first to the terminal, then to the window's own insertion below,
                // and is typed as keys only when both decline. Returning at the first success
                // keeps it from being entered twice.
                if (e.kind == Event::Kind::text && windows->insertTerminalText(window, e.text)) return std::nullopt;
                // The viewer's paste and copy: its command key would reach the page as Super.
                if (const auto action = terminalAction(e); action && windows->performTerminalAction(window, *action))
                    return std::nullopt;
            }
            if (e.kind == Event::Kind::text && windows && windows->insertText(window, e.text)) return std::nullopt;
        }
        const auto mods = xModifiers(e.modifiers);
        switch (e.kind) {
            case Event::Kind::pointer: {
                const auto presses = pressesOf(e.action).buttons;
                if (presses.empty()) return done(session->move(e.point));
                // The move comes first, so that the buttons act at the event's point, and a failed
                // move presses nothing. The modifiers surround the button events alone.
                return done(session->move(e.point) && session->withModifiers(mods, [&] {
                    bool ok = true;
                    for (const auto& [b, down] : presses) ok = ok && session->button(b, down);
                    return ok;
                }));
            }
            case Event::Kind::scroll:
                // The event's point is not used: the scroll goes to wherever the cursor already
                // is.
                return done(session->withModifiers(mods, [&] { return session->scroll(e.deltaX, e.deltaY); }));
            case Event::Kind::text:
                if (d.kind == Destination::Kind::desktop) return Rejection::focusUnavailable;
                // A local destination was matched by window above; any other must still have the
                // expected process in front, or the text would land in another application.
                if (!local && !frontmost(e.expectedProcess)) return Rejection::focusUnavailable;
                return done(session->type(e.text));
            case Event::Kind::key:
                // With no window to type into, only combinations that count as system shortcuts
                // are let through.
                if (d.kind == Destination::Kind::desktop && !isSystemShortcutCombination(e.key, e.modifiers))
                    return Rejection::focusUnavailable;
                if (!local && !frontmost(e.expectedProcess)) return Rejection::focusUnavailable;
                return done(session->keystroke(evdevOf(e.key), mods));
            case Event::Kind::physicalKey:
                if (d.kind != Destination::Kind::desktop || !frontmost(e.expectedProcess))
                    return Rejection::focusUnavailable;
                // Posts the press alone and leaves the key down; the release branch above brings
                // it up.
                return done(session->key(evdevOf(e.key), true));
            case Event::Kind::systemShortcut: {
                if (d.kind != Destination::Kind::desktop || !frontmost(e.expectedProcess))
                    return Rejection::focusUnavailable;
                // The shortcut carries a Mac key code instead of a `Key`, so it is translated
                // directly, and a code without a Linux key is an error instead of 0.
                const auto code = x::evdevOfMacKeyCode(e.shortcut.keyCode);
                if (!code) return Rejection::eventCreationFailed;
                return done(session->keystroke(*code, xModifiers(e.shortcut.modifiers)));
            }
            case Event::Kind::modifier:
                if (d.kind != Destination::Kind::desktop) return Rejection::focusUnavailable;
                return done(session->key(evdevOf(Key(int(Key::shiftLeft) + 2 * int(e.modifier))), true));
        }
        return Rejection::eventCreationFailed;
    };
    env.shortcut = [defaults](protocol::ScreenSystemAction action) {
        // The desktop's binding is passed as a function, for `stored` to consult when the settings
        // hold no shortcut. Settings are read at each call, so a change applies to the next
        // action.
        return MacScreenShortcut::stored(action, *defaults, desktopShortcut);
    };
    // The desktop's own bindings are what the session acts on: each one stands.
    env.isEnabledSystemShortcut = [](const MacScreenShortcut& s) {
        for (auto action : {protocol::ScreenSystemAction::missionControl, protocol::ScreenSystemAction::previousDesktop,
                            protocol::ScreenSystemAction::nextDesktop})
            if (const auto bound = desktopShortcut(action);
                bound && bound->keyCode == s.keyCode && bound->modifierFlags() == s.modifierFlags())
                return true;
        return false;
    };
    env.blocksLocalControl = [defaults] { return settings::keys::blockScreenControlOfVEXA.get(*defaults); };
    env.pointerTargetsLocalApplication = [](Point p) {
        const auto local = x::localWindows();
        return local && local->containsPoint(p);
    };
    env.pointerTargetsProtectedWindow = [](Point p) {
        const auto local = x::localWindows();
        return local && local->pointIsOnRefusingWindow(p);
    };
    env.isProtectedWindow = [](std::uintptr_t window) {
        const auto local = x::localWindows();
        return local && local->refusesInjectedInput(std::uint32_t(window));
    };
    env.cursorLocation = [current]() -> std::optional<Point> {
        const auto session = current();
        if (!session) return std::nullopt;
        return session->cursor();
    };
    // The callbacks copy the clock's pointer and do not refer to `env`, which is a local that this
    // function returns.
    auto clock = env.clock;
    env.uptime = [clock] { return std::chrono::duration<double>(clock->uptimeNow()).count(); };
    env.waitForDragStep = [clock](double seconds) { return sleepSeconds(clock, seconds); };
    env.openTrackpad = [](const GuestScreenDisplay&) { return std::optional<Input::DirectTrackpad>(); };
    return env;
}

void installApplicationWindows() { x::installLocalWindows(x::gtkLocalWindows()); }

// Waiters hold the slot only weakly, so some can still be waiting when it goes; left unresolved,
// they would never resume.
ConsentedSession::~ConsentedSession() {
    // The opening is cancelled with `opening_`, which withdraws the dialog; those waiting go on.
    for (auto& waiter : std::exchange(waiters_, {})) waiter.resolve();
}

std::shared_ptr<ConsentedSession> ConsentedSession::open(Open open) {
    std::shared_ptr<ConsentedSession> slot(new ConsentedSession);
    // `fill` gets a weak pointer. With a strong one the slot would own the task and the task the
    // slot, and dropping the last outside reference would no longer cancel the opening.
    slot->opening_ = spawn(fill(slot, std::move(open)));
    return slot;
}

Task<void> ConsentedSession::fill(std::weak_ptr<ConsentedSession> weak, Open open) {
    auto opening = open();
    auto session = co_await std::move(opening);
    // The slot may have gone while the opening was awaited; the new session is then dropped with
    // this coroutine.
    auto self = weak.lock();
    if (!self) co_return;
    // Session and flag are set before anyone is woken, since waiters look at both once they
    // resume. A refusal stores null and still counts as answered.
    self->session_ = std::move(session);
    self->answered_ = true;
    // The list is taken out of the slot before it is walked, so a waiter that adds to `waiters_`
    // again does not disturb the loop.
    for (auto& waiter : std::exchange(self->waiters_, {})) waiter.resolve();
}

Task<void> ConsentedSession::untilAnswered(std::weak_ptr<ConsentedSession> weak) {
    auto waiting = suspendWith<void>([weak](Resolver<void> resolver) {
        // The check is needed because `fill` wakes waiters just once: a waiter added after the
        // answer would wait until the slot is destroyed.
        const auto self = weak.lock();
        if (!self || self->answered_) resolver.resolve();
        else self->waiters_.push_back(resolver);
    });
    co_await waiting;
}

// These callbacks own the slot, so the consent dialog lasts as long as the environment or another
// owner does. Only the wait holds it weakly, so that a pending wait does not keep the slot alive.
Input::Environment liveEnvironment(std::shared_ptr<ConsentedSession> slot, std::shared_ptr<UserDefaults> defaults) {
    auto env = liveEnvironment([slot] { return slot->session(); }, std::move(defaults));
    env.isSessionAnswered = [slot] { return slot->isAnswered(); };
    env.untilSessionAnswered = [weak = std::weak_ptr<ConsentedSession>(slot)] {
        return ConsentedSession::untilAnswered(weak);
    };
    return env;
}

namespace {
// Xwayland's XTEST reaches only X clients: the desktop's remote-desktop service posts for everyone.
Task<std::shared_ptr<x::InputSession>> connectWaylandInput() {
    auto connecting = x::WaylandInput::connectOffMainLoop();
    auto connected = co_await std::move(connecting);
    if (!connected.input) {
        DebugLogStore::log("host.input.remote-desktop.refused " + connected.answer);
        platform::capture::recordDesktopRefusal(connected.answer);
    }
    // After a refusal this is an empty pointer, which the environment's callbacks treat as no
    // session.
    co_return std::shared_ptr<x::InputSession>(std::move(connected.input));
}
}  // namespace

std::shared_ptr<GuestScreenInput> GuestScreenInput::makeLive(std::shared_ptr<UserDefaults> defaults) {
    // On X the session is there, or known to be missing, before the input is created. On Wayland
    // the input is returned while the opening may still be pending.
    if (!platform::capture::isWaylandSession()) return create(liveEnvironment(x::XInput::connect(), std::move(defaults)));
    return create(liveEnvironment(ConsentedSession::open(connectWaylandInput), std::move(defaults)));
}

}  // namespace vexa::screen
