/*
 * Turns a viewer's input frames into events posted through the environment, and remembers what is
 * held down so that it can be let go again. applyGrant() sets the display, and from then on
 * handle() checks each frame against the grant, the focus and the held state before passing it to
 * a handler. Handlers post through submit(), or end in reject(), which releases what is held and,
 * for some reasons, drops the grant as well. One weak slot shared by all inputs names the one that
 * holds something. Two background tasks, one for split drag moves and one for watching the focus,
 * keep only weak references and recheck the state after each wait.
 */
#include "screen/screen_input.h"

#include <cmath>
#include <mutex>

#include "base/debug_log.h"

namespace vexa::screen {

namespace {

using Input = GuestScreenInput;
using Frame = Input::Frame;
using Kind = Frame::Kind;
using Key = Input::Key;
using Modifier = Input::Modifier;
using MouseButton = Input::MouseButton;
using Rejection = Input::Rejection;
using Result = Input::HandlingResult;
using Event = Input::Event;
using Destination = Input::Destination;
using Action = Input::PointerAction;

// Modifiers go down in this order and up in the reverse one, so the last pressed is the first
// released. effectiveModifiers() also lists its result in press order.
constexpr Modifier pressOrder[] = {Modifier::shift, Modifier::control, Modifier::option, Modifier::command};
constexpr Modifier releaseOrder[] = {Modifier::command, Modifier::option, Modifier::control, Modifier::shift};

// A drag move shorter than this distance is posted whole. The step interval below is in the unit
// of uptime().
constexpr double dragUnsplitDistance = 4;
constexpr double dragStepInterval = 0.014;
constexpr auto focusWatchPeriod = std::chrono::milliseconds(100);

// The slot is weak, so being active does not keep an input alive, and a destroyed input leaves it
// empty by itself.
std::weak_ptr<GuestScreenInput>& activeSlot() {
    static std::weak_ptr<GuestScreenInput> active;
    return active;
}

// A held modifier is treated as its left key being down. The held modifiers and the held keys can
// therefore both claim one physical key, and the code that presses or releases either must look at
// the other.
Key leftKeyOf(Modifier m) {
    switch (m) {
        case Modifier::shift:
            return Key::shiftLeft;
        case Modifier::control:
            return Key::controlLeft;
        case Modifier::option:
            return Key::altLeft;
        case Modifier::command:
            break;
    }
    return Key::metaLeft;
}

// When this is true the key is already down on behalf of a modifier, so it needs no second press,
// and letting go of the key must not lift it.
bool isLeftKeyOfHeld(Key k, const std::set<Modifier>& held) {
    for (auto m : held)
        if (leftKeyOf(m) == k) return true;
    return false;
}

Event pointerEvent(Action action, Point p, std::vector<Modifier> modifiers) {
    Event e;
    e.kind = Event::Kind::pointer;
    e.action = action;
    e.point = p;
    e.modifiers = std::move(modifiers);
    return e;
}

// The modifiers passed in describe the state after the change: a press lists m itself, while a
// release leaves it out unless something else still holds it.
Event modifierEvent(Modifier m, bool down, std::vector<Modifier> modifiers) {
    Event e;
    e.kind = Event::Kind::modifier;
    e.modifier = m;
    e.down = down;
    e.modifiers = std::move(modifiers);
    return e;
}

// An empty expected process means that the event names no particular receiver.
Event keyEvent(Event::Kind kind, Key k, bool down, std::vector<Modifier> modifiers, std::optional<pid_t> expected) {
    Event e;
    e.kind = kind;
    e.key = k;
    e.down = down;
    e.modifiers = std::move(modifiers);
    e.expectedProcess = expected;
    return e;
}

// Halves away from zero.
std::int32_t roundedDelta(double v) { return std::int32_t(std::round(v)); }

}  // namespace

// These strings become part of log entry names, such as "host.input.skipped.focus-unavailable", so
// changing one changes the log.
std::string Input::rawValue(Rejection r) {
    switch (r) {
        case Rejection::missingGrant:
            return "grant-missing";
        case Rejection::accessibilityDenied:
            return "accessibility-denied";
        case Rejection::inactiveSession:
            return "session-inactive";
        case Rejection::displayGeometry:
            return "display-geometry";
        case Rejection::invalidFrame:
            return "invalid-frame";
        case Rejection::invalidGestureState:
            return "invalid-gesture-state";
        case Rejection::focusUnavailable:
            return "focus-unavailable";
        case Rejection::eventSourceUnavailable:
            return "event-source-unavailable";
        case Rejection::eventCreationFailed:
            return "event-creation-failed";
        case Rejection::inputInUse:
            return "input-in-use";
        case Rejection::vexaControlBlocked:
            break;
    }
    return "vexa-control-blocked";
}

// Decides how far reject() goes. For these reasons it drops the grant, and a new applyGrant() is
// needed; for the others, such as focusUnavailable, it only lets go of what is held and the next
// frame may succeed.
bool Input::revokes(Rejection r) {
    return r == Rejection::missingGrant || r == Rejection::accessibilityDenied || r == Rejection::inactiveSession ||
           r == Rejection::displayGeometry || r == Rejection::eventSourceUnavailable;
}

// Kind::key is left out on purpose of the check on down: handleKey() builds those events with down
// false although they stand for a whole key stroke, so they do not count as releases.
bool Event::isRelease() const {
    if (kind == Kind::pointer) return action == Action::up || action == Action::rightUp;
    return (kind == Kind::physicalKey || kind == Kind::modifier) && !down;
}

std::optional<Modifier> modifierOfKey(Key key) {
    switch (key) {
        case Key::shiftLeft:
        case Key::shiftRight:
            return Modifier::shift;
        case Key::controlLeft:
        case Key::controlRight:
            return Modifier::control;
        case Key::altLeft:
        case Key::altRight:
            return Modifier::option;
        case Key::metaLeft:
        case Key::metaRight:
            return Modifier::command;
        default:
            return std::nullopt;
    }
}

// The modifiers are compared as sets, so order and duplicates do not matter but the match must be
// exact: Tab with command and shift counts, Tab with command and option does not.
bool isSystemShortcutCombination(Key key, const std::vector<Modifier>& modifiers) {
    const std::set<Modifier> m(modifiers.begin(), modifiers.end());
    using S = std::set<Modifier>;
    switch (key) {
        case Key::tab:
            return m == S{Modifier::command} || m == S{Modifier::command, Modifier::shift};
        case Key::escape:
            return m == S{Modifier::command, Modifier::option};
        case Key::space:
            return m == S{Modifier::command} || m == S{Modifier::control} ||
                   m == S{Modifier::control, Modifier::option};
        case Key::upArrow:
            return m == S{Modifier::control};
        default:
            return false;
    }
}

GuestScreenInput::GuestScreenInput(Environment environment) : environment_(std::move(environment)) {}

// What XTEST pressed stays down in the session after its client is gone: let go of it here.
GuestScreenInput::~GuestScreenInput() {
    // releaseAll() may send to the trackpad, and a failed send calls this callback. Clearing it
    // first keeps an object that is being destroyed from calling out to its owner.
    onDirectSwipesUnavailable = nullptr;
    releaseAll();
}

// The active slot and both background tasks use weak_from_this(), which works only for an object
// owned by a shared_ptr.
std::shared_ptr<GuestScreenInput> GuestScreenInput::create(Environment environment) {
    return std::shared_ptr<GuestScreenInput>(new GuestScreenInput(std::move(environment)));
}

std::shared_ptr<GuestScreenInput> GuestScreenInput::activeInput() { return activeSlot().lock(); }

void GuestScreenInput::becomeActive() { activeSlot() = weak_from_this(); }

// Any new kind of held state must be added here, or the input would give up the active slot while
// it still holds something.
bool GuestScreenInput::holdsNothing() const {
    return heldModifiers_.empty() && heldKeys_.empty() && heldMouse_.empty() && !drag_ && trackpadContactCount_ == 0;
}

// The slot is cleared only if it names this object, so an idle input cannot push out another one
// that is active.
void GuestScreenInput::clearActiveIfIdle() {
    if (holdsNothing() && activeSlot().lock().get() == this) activeSlot().reset();
}

// Returns nothing when input may be posted. The bounds must still equal those stored with the
// grant, so a display that was moved or resized gives displayGeometry, and reject() then revokes.
std::optional<Rejection> GuestScreenInput::checkReadiness(const GuestScreenDisplay& display) const {
    if (!environment_.isTrusted()) return Rejection::accessibilityDenied;
    if (!environment_.sessionIsActive()) return Rejection::inactiveSession;
    const auto bounds = environment_.bounds(display.id);
    if (!bounds || !(*bounds == display.bounds)) return Rejection::displayGeometry;
    return std::nullopt;
}

// The hook is optional, and without it the session counts as answered.
bool GuestScreenInput::isSessionAnswered() const {
    return !environment_.isSessionAnswered || environment_.isSessionAnswered();
}

namespace {
// Gives callers a task to await even when there is no hook to wait on.
Task<void> alreadyAnswered() { co_return; }
}  // namespace

Task<void> GuestScreenInput::untilSessionAnswered() const {
    if (!environment_.untilSessionAnswered) return alreadyAnswered();
    return environment_.untilSessionAnswered();
}

// The old grant is let go before the new display is checked, so a failed call leaves no grant at
// all and not the previous one.
bool GuestScreenInput::applyGrant(const GuestScreenDisplay& display) {
    releaseAll();
    if (const auto r = checkReadiness(display)) {
        DebugLogStore::log("host.control.grant-rejected." + rawValue(*r));
        return false;
    }
    display_ = display;
    trackpad_ = environment_.openTrackpad ? environment_.openTrackpad(display) : std::nullopt;
    // Forgetting the last result makes the first outcome under the new grant appear in the log,
    // even if it equals the last one under the old grant.
    lastHandlingResult_.reset();
    return true;
}

// Modifiers go last, so that contacts, buttons and keys come up while the modifiers they were used
// with are still down. The neutral-controls latch is cleared here, so a caller that wants it set
// must do so after this call.
void GuestScreenInput::releaseHeld() {
    requiresNeutralControls_ = false;
    if (trackpadContactCount_ > 0) updateTrackpadContacts({});
    finishDrag();
    updateHeldControls({}, {});
    updateHeldModifiers({});
}

// Contacts are lifted before the trackpad session is closed, and the display is reset last because
// finishDrag() reads it to choose the release point.
void GuestScreenInput::releaseAll() {
    releaseHeld();
    if (trackpad_) {
        // The session is moved out first, so the member is already empty while close() runs.
        auto session = std::move(*trackpad_);
        trackpad_.reset();
        if (session.close) session.close();
    }
    display_.reset();
}

// Only held state goes and the grant stays. The local shared_ptr keeps the input alive until the
// release is done.
void GuestScreenInput::releaseActiveInput() {
    if (auto active = activeInput()) active->releaseHeld();
}

// Releasing posts events directly and not through submit(), so a release that fails cannot lead
// back into this method.
Result GuestScreenInput::reject(Rejection r) {
    Result result;
    if (revokes(r)) {
        releaseAll();
        result = {Result::Kind::revoked, r};
    } else {
        releaseHeld();
        result = {Result::Kind::temporarilyUnavailable, r};
    }
    // Only a change of result is logged: ten frames in a row refused for the same reason give one
    // entry.
    if (!lastHandlingResult_ || !(*lastHandlingResult_ == result)) DebugLogStore::log("host.input.skipped." + rawValue(r));
    lastHandlingResult_ = result;
    return result;
}

// Pointer and scroll events are checked here against the window at their point; key and text
// events must be checked by the caller with isBlockedDestination(). A failure has already gone
// through reject() on return, so held modifiers, keys and the drag may be gone and callers must
// not rely on their earlier state.
Result GuestScreenInput::submit(const Event& event, const Destination& destination) {
    if ((event.kind == Event::Kind::pointer || event.kind == Event::Kind::scroll) &&
        (targetsProtectedWindow(event.point) ||
         (environment_.blocksLocalControl() &&
          ((drag_ && drag_->startedInLocalApplication) || environment_.pointerTargetsLocalApplication(event.point)))))
        return reject(Rejection::vexaControlBlocked);
    if (const auto r = environment_.post(event, destination)) return reject(*r);
    // Logged on the first success and on the first one after a rejection, not for every event.
    if (!lastHandlingResult_ || lastHandlingResult_->kind != Result::Kind::applied)
        DebugLogStore::log("host.input.submitted");
    lastHandlingResult_ = Result::applied();
    return Result::applied();
}

// The local kinds map to our own process and the desktop to none. A session keyboard may also lack
// a process, so an empty result does not prove that the destination is the desktop.
std::optional<pid_t> GuestScreenInput::expectedProcess(const Destination& d) const {
    switch (d.kind) {
        case Destination::Kind::sessionKeyboard:
            return d.process;
        case Destination::Kind::localTerminal:
        case Destination::Kind::localWindow:
            return environment_.ownProcess;
        case Destination::Kind::desktop:
            break;
    }
    return std::nullopt;
}

bool GuestScreenInput::targetsProtectedWindow(Point p) const {
    return environment_.pointerTargetsProtectedWindow && environment_.pointerTargetsProtectedWindow(p);
}

// A protected window is refused whatever the setting, while the rest of our own process is refused
// only as long as blocksLocalControl() is true. The desktop is never blocked here.
bool GuestScreenInput::isBlockedDestination(const Destination& d) const {
    if (d.kind == Destination::Kind::desktop) return false;
    const bool local = d.kind == Destination::Kind::localWindow || d.kind == Destination::Kind::localTerminal;
    if (local && environment_.isProtectedWindow &&
        environment_.isProtectedWindow(d.object))
        return true;
    const auto expected = expectedProcess(d);
    return expected && *expected == environment_.ownProcess && environment_.blocksLocalControl();
}

// Merges the held modifiers, the modifier keys among the held keys, and the given ones, without
// duplicates and in press order. With command held, shiftRight among the held keys and {command}
// given, the result is {shift, command}.
std::vector<Modifier> GuestScreenInput::effectiveModifiers(const std::vector<Modifier>& given) const {
    std::vector<Modifier> out;
    for (auto m : pressOrder) {
        bool held = heldModifiers_.contains(m);
        for (auto k : heldKeys_) held = held || modifierOfKey(k) == m;
        for (auto g : given) held = held || g == m;
        if (held) out.push_back(m);
    }
    return out;
}

// --- held modifiers and controls

std::optional<Rejection> GuestScreenInput::applyHeldModifiers(const std::set<Modifier>& target) {
    // Unwanted modifiers go up before missing ones go down. If a press fails, those already
    // pressed stay recorded, so the caller must pass the returned reason to reject(), which
    // releases them.
    updateHeldModifiers(target);
    for (auto m : pressOrder) {
        if (!target.contains(m) || heldModifiers_.contains(m)) continue;
        // If the left key is already down as a held key, nothing is posted and only the claim of
        // the modifier is recorded. Since m is not yet in the held set, it is passed to
        // effectiveModifiers() by hand.
        if (!heldKeys_.contains(leftKeyOf(m)))
            if (const auto r = environment_.post(modifierEvent(m, true, effectiveModifiers({m})), Destination::desktop()))
                return r;
        heldModifiers_.insert(m);
        becomeActive();
    }
    return std::nullopt;
}

// Releases what is held but not in the target, and presses nothing: going from {shift, command} to
// {shift} posts one command-up that carries {shift}.
void GuestScreenInput::updateHeldModifiers(const std::set<Modifier>& target) {
    for (auto m : releaseOrder) {
        if (!heldModifiers_.contains(m) || target.contains(m)) continue;
        // Erased before posting so that the event no longer lists the modifier, and a failed post
        // does not leave it recorded as held.
        heldModifiers_.erase(m);
        if (!heldKeys_.contains(leftKeyOf(m)))
            (void)environment_.post(modifierEvent(m, false, effectiveModifiers({})), Destination::desktop());
    }
    clearActiveIfIdle();
}

Result GuestScreenInput::applyHeldControls(const Frame::HeldControls& held) {
    // A frame with no keys and no buttons releases everything here and also lifts the latch set
    // after a focus change.
    if (held.keys.empty() && held.mouse.empty()) {
        updateHeldControls({}, {});
        requiresNeutralControls_ = false;
        return Result::applied();
    }
    // After a focus change the viewer may still report the same keys as down. Such frames are
    // accepted but ignored until a neutral one arrives, so the old keys are not typed into the
    // newly focused window.
    if (requiresNeutralControls_) return Result::applied();
    const auto d = environment_.keyboardDestination(display_->bounds);
    if (!d) return reject(Rejection::focusUnavailable);
    if (isBlockedDestination(*d)) return reject(Rejection::vexaControlBlocked);
    std::optional<Point> cursor;
    if (!held.mouse.empty()) {
        // A drag and a held button would both claim the mouse, so they exclude each other;
        // handleDrag() makes the opposite check.
        if (drag_) return reject(Rejection::invalidGestureState);
        cursor = environment_.cursorLocation();
        if (!cursor || !display_->normalizedPoint(*cursor)) return reject(Rejection::focusUnavailable);
        if (targetsProtectedWindow(*cursor) ||
            (environment_.blocksLocalControl() && environment_.pointerTargetsLocalApplication(*cursor)))
            return reject(Rejection::vexaControlBlocked);
    }
    // What the new frame no longer lists is released first. This call resets the destination when
    // nothing stays held, which is why it is stored only afterwards.
    updateHeldControls(held.keys, held.mouse);
    heldDestination_ = d;
    // Modifier keys are pressed before the others, so that a listing of c and then metaLeft posts
    // metaLeft first and c with {command}.
    std::vector<Key> keys;
    for (auto k : held.keys)
        if (modifierOfKey(k)) keys.push_back(k);
    for (auto k : held.keys)
        if (!modifierOfKey(k)) keys.push_back(k);
    for (auto k : keys) {
        if (heldKeys_.contains(k)) continue;
        // A key already down for a held modifier is only recorded, not pressed again.
        if (!isLeftKeyOfHeld(k, heldModifiers_)) {
            const auto own = modifierOfKey(k);
            auto mods = own ? effectiveModifiers({*own}) : effectiveModifiers({});
            if (const auto r = environment_.post(
                    keyEvent(Event::Kind::physicalKey, k, true, std::move(mods), expectedProcess(*d)),
                    Destination::desktop()))
                return reject(*r);
        }
        heldKeys_.insert(k);
    }
    for (auto b : held.mouse) {
        if (heldMouse_.contains(b)) continue;
        const auto action = b == MouseButton::secondary ? Action::rightDown : Action::down;
        if (const auto r = environment_.post(pointerEvent(action, *cursor, effectiveModifiers({})), Destination::desktop()))
            return reject(*r);
        // The press position is kept as the release point for when the cursor cannot be read
        // later.
        heldMouse_[b] = *cursor;
    }
    becomeActive();
    startFocusWatch(*d);
    return Result::applied();
}

// Only releases what the lists leave out; pressing is up to applyHeldControls(). Buttons go first,
// then ordinary keys and then modifier keys, the reverse of the press order.
void GuestScreenInput::updateHeldControls(const std::vector<Key>& keys, const std::vector<MouseButton>& buttons) {
    const auto listed = [](const auto& list, auto v) { return std::find(list.begin(), list.end(), v) != list.end(); };
    for (auto b : {MouseButton::primary, MouseButton::secondary}) {
        const auto it = heldMouse_.find(b);
        if (it == heldMouse_.end() || listed(buttons, b)) continue;
        const auto where = environment_.cursorLocation().value_or(it->second);
        heldMouse_.erase(it);
        (void)environment_.post(
            pointerEvent(b == MouseButton::secondary ? Action::rightUp : Action::up, where, effectiveModifiers({})),
            Destination::desktop());
    }
    std::vector<Key> released;
    for (auto k : heldKeys_)
        if (!listed(keys, k) && !modifierOfKey(k)) released.push_back(k);
    for (auto k : heldKeys_)
        if (!listed(keys, k) && modifierOfKey(k)) released.push_back(k);
    // Read before the destination is reset below, so key releases name the same process as their
    // presses.
    const auto expected = heldDestination_ ? expectedProcess(*heldDestination_) : std::nullopt;
    for (auto k : released) {
        // Removing the key first keeps a released modifier key out of its own event's modifiers.
        // If a held modifier still claims the key, it stays down and nothing is posted.
        heldKeys_.erase(k);
        if (isLeftKeyOfHeld(k, heldModifiers_)) continue;
        (void)environment_.post(keyEvent(Event::Kind::physicalKey, k, false, effectiveModifiers({}), expected),
                                Destination::desktop());
    }
    // The focus needs watching only while keys or buttons are held, so the last release ends the
    // watch and frees the destination.
    if (heldKeys_.empty() && heldMouse_.empty()) {
        heldDestination_.reset();
        focusWatch_.cancel();
        focusWatch_ = ScopedTask();
        clearActiveIfIdle();
    }
}

// --- drags

Result GuestScreenInput::handleDrag(Kind phase, double x, double y, const std::vector<Modifier>& given) {
    // Pressing, moving and releasing a drag share this method. A begin on top of a running drag is
    // refused.
    if (!heldMouse_.empty()) return reject(Rejection::invalidGestureState);
    if (phase == Kind::beginDrag && drag_) return reject(Rejection::invalidGestureState);
    // A rejection releases the drag while the viewer may still be sending moves and an end. These
    // late frames count as applied and do nothing.
    if (phase != Kind::beginDrag && !drag_) return Result::applied();
    const auto p = display_->screenPoint({x, y});
    if (!p) return reject(Rejection::displayGeometry);
    // The modifiers given at the start apply to the whole drag, joined with whatever is held at
    // the moment of each event.
    const auto m = effectiveModifiers(drag_ ? drag_->modifiers : given);
    // Must be read before the handle is replaced, since the end of the drag needs to know whether
    // steps were still outstanding.
    const bool wasPending = dragCompletion_.isRunning();
    dragCompletion_ = ScopedTask();
    if (phase == Kind::moveDrag) {
        const double now = environment_.uptime();
        // The first move has no earlier time and gets 0, so it is never split.
        const double dt = drag_->lastMoveTime ? now - *drag_->lastMoveTime : 0;
        const Point from = drag_->position;
        const double dx = p->x - from.x, dy = p->y - from.y;
        int steps = 1;
        // Longer moves that arrive with a gap are split to look smoother at the receiver. A move
        // of 12 after 0.03 takes 2 steps and after 0.1 takes 3; after 0.01 or 0.3 it goes out
        // whole.
        if (std::hypot(dx, dy) >= dragUnsplitDistance) {
            if (dt >= 0.024 && dt < 0.05)
                steps = 2;
            else if (dt >= 0.05 && dt <= 0.18)
                steps = 3;
        }
        // The first step is posted at once and the rest are left to dragSteps(). From (0,0) to
        // (30,0) in 3 steps, this posts (10,0), and (20,0) and (30,0) follow.
        const Point first = steps == 1 ? *p : Point{from.x + dx / steps, from.y + dy / steps};
        const auto r = submit(pointerEvent(Action::drag, first, m), Destination::desktop());
        if (r.kind != Result::Kind::applied) return r;
        if (drag_) {
            drag_->position = first;
            drag_->lastMoveTime = now;
        }
        if (steps > 1)
            dragCompletion_ =
                spawn(dragSteps(weak_from_this(), steps, now, now + (steps - 1) * dragStepInterval, from, *p));
        return Result::applied();
    }
    // Outstanding steps were dropped above, so the pointer may be short of the end point. One more
    // drag event takes it there before the button goes up.
    if (phase == Kind::endDrag && wasPending && !(drag_->position == *p)) {
        const auto r = submit(pointerEvent(Action::drag, *p, m), Destination::desktop());
        if (r.kind != Result::Kind::applied) return r;
    }
    const auto r =
        submit(pointerEvent(phase == Kind::beginDrag ? Action::down : Action::up, *p, m), Destination::desktop());
    if (r.kind != Result::Kind::applied) return r;
    if (phase == Kind::beginDrag) {
        // Recorded only once the press was accepted. The given modifiers are stored and not the
        // merged ones, so a held modifier that is released mid-drag drops out of later events.
        drag_ = Drag{*p, given, environment_.pointerTargetsLocalApplication(*p), std::nullopt};
        becomeActive();
    } else {
        drag_.reset();
        clearActiveIfIdle();
    }
    return Result::applied();
}

Task<void> GuestScreenInput::dragSteps(std::weak_ptr<GuestScreenInput> weak, int steps, double start, double end,
                                       Point from, Point target) {
    for (int i = 2; i <= steps; ++i) {
        double wait = 0;
        {
            auto self = weak.lock();
            if (!self) co_return;
            wait = start + (i - 1) * dragStepInterval - self->environment_.uptime();
            if (wait > 0) {
                auto waiting = self->environment_.waitForDragStep(wait);
                // The strong reference is dropped before the wait, so a pending step does not keep
                // the input alive.
                self.reset();
                co_await std::move(waiting);
            }
        }
        auto self = weak.lock();
        if (!self) co_return;
        // A middle step that comes too late is skipped, as the last one is almost due: with 3
        // steps, step 2 is dropped from start + 0.021 on. The last step is not subject to this.
        if (i < steps && self->environment_.uptime() >= end - dragStepInterval / 2) continue;
        // The last step uses the target itself, so rounding cannot leave the drag slightly off.
        const Point point = i == steps ? target
                                       : Point{from.x + (target.x - from.x) * i / steps,
                                               from.y + (target.y - from.y) * i / steps};
        // The grant, the drag, the active input and the readiness may all have changed during the
        // wait, so they are checked again before posting.
        if (!self->display_ || !self->drag_) co_return;
        const auto active = activeInput();
        if (active && active != self) {
            self->reject(Rejection::inputInUse);
            co_return;
        }
        if (const auto r = self->checkReadiness(*self->display_)) {
            self->reject(*r);
            co_return;
        }
        const auto mods = self->effectiveModifiers(self->drag_->modifiers);
        if (self->submit(pointerEvent(Action::drag, point, mods), Destination::desktop()).kind !=
            Result::Kind::applied)
            co_return;
        // Keeps the last posted point up to date for finishDrag() and for the end of the drag.
        if (self->drag_) self->drag_->position = point;
    }
}

// Posts the button release directly, because submit() could refuse it over a blocked window and
// leave the button down. The drag is cleared first, so a second call finds nothing to do.
void GuestScreenInput::finishDrag() {
    dragCompletion_ = ScopedTask();
    if (!drag_) return;
    auto p = drag_->position;
    const auto mods = drag_->modifiers;
    drag_.reset();
    clearActiveIfIdle();
    // If the display is gone or not ready, the stored point may no longer fit the screen, so the
    // current cursor position is preferred when it can be read.
    if (!display_ || checkReadiness(*display_))
        if (const auto cursor = environment_.cursorLocation()) p = *cursor;
    (void)environment_.post(pointerEvent(Action::up, p, effectiveModifiers(mods)), Destination::desktop());
}

// --- trackpad

Result GuestScreenInput::handleTrackpad(const protocol::TrackpadContactFrame& frame) {
    using Phase = protocol::TrackpadContactFrame::Phase;
    if (!trackpad_) return reject(Rejection::invalidGestureState);
    const int n = trackpadContactCount_;
    if (frame.phase == Phase::began || frame.phase == Phase::moved) {
        // A gesture begins from zero contacts, keeps its number of contacts while it moves, and
        // excludes drags and held keys, modifiers or buttons. Two contacts followed by a move with
        // three are refused.
        if ((frame.phase == Phase::began && n > 0) || (frame.phase == Phase::moved && n == 0) ||
            (n > 0 && int(frame.contacts.size()) != n) || drag_ || !heldModifiers_.empty() || !heldKeys_.empty() ||
            !heldMouse_.empty())
            return reject(Rejection::invalidGestureState);
        const auto c = environment_.cursorLocation();
        if (!c || !display_->normalizedPoint(*c)) return reject(Rejection::focusUnavailable);
        if (targetsProtectedWindow(*c)) return reject(Rejection::vexaControlBlocked);
        if (environment_.blocksLocalControl()) {
            const auto d = environment_.keyboardDestination(display_->bounds);
            // While local control is blocked the receiver must be known. The desktop or a keyboard
            // without a process cannot show that the input stays out of our own application, so
            // both are refused.
            if (!d || d->kind == Destination::Kind::desktop ||
                (d->kind == Destination::Kind::sessionKeyboard && !d->process))
                return reject(Rejection::focusUnavailable);
            if (expectedProcess(*d) == environment_.ownProcess || environment_.pointerTargetsLocalApplication(*c))
                return reject(Rejection::vexaControlBlocked);
        }
    } else if (n == 0) {
        // Ending a gesture that is not running is harmless and counts as applied, for instance
        // after a rejection has already lifted the contacts.
        return Result::applied();
    }
    // Frames that end a gesture skip the cursor and focus checks above, so contacts can be lifted
    // wherever the cursor is now.
    if (updateTrackpadContacts(frame.contacts)) return Result::applied();
    return reject(Rejection::eventCreationFailed);
}

// Sends the full set of contacts, an empty one lifting them all. A failed send closes the session
// for the rest of the grant, so later trackpad frames are refused until applyGrant() opens a new
// one.
bool GuestScreenInput::updateTrackpadContacts(const std::vector<protocol::TrackpadContact>& contacts) {
    if (!trackpad_) return false;
    try {
        trackpad_->send(contacts);
    } catch (...) {
        auto session = std::move(*trackpad_);
        trackpad_.reset();
        // Set to zero before the calls below, so the input counts as idle and a later
        // releaseHeld() does not try to send again.
        trackpadContactCount_ = 0;
        if (session.close) session.close();
        clearActiveIfIdle();
        if (onDirectSwipesUnavailable) onDirectSwipesUnavailable();
        return false;
    }
    // Updated only after the send succeeded, so the count matches what the session was told.
    trackpadContactCount_ = int(contacts.size());
    if (trackpadContactCount_ > 0)
        becomeActive();
    else
        clearActiveIfIdle();
    return true;
}

// --- focus watch

void GuestScreenInput::startFocusWatch(const Destination& d) {
    heldDestination_ = d;
    // One watch serves all held controls. It goes on comparing with the destination it started
    // with, and handle() refuses frames once the focus differs from the held one.
    if (focusWatch_.isRunning()) return;
    focusWatch_ = spawn(watchFocus(weak_from_this(), d));
}

// Checks every 100 ms whether held keys and buttons still belong where they were pressed, so they
// are released after a focus change even if the viewer sends no further frames.
Task<void> GuestScreenInput::watchFocus(std::weak_ptr<GuestScreenInput> weak, Destination d) {
    for (;;) {
        {
            auto self = weak.lock();
            if (!self) co_return;
            // The clock is copied out so that the sleep needs no reference to the input, which may
            // be destroyed meanwhile.
            auto clock = self->environment_.clock;
            self.reset();
            co_await sleepFor(*clock, focusWatchPeriod);
        }
        auto self = weak.lock();
        if (!self || !self->display_) co_return;
        const auto& display = *self->display_;
        auto& env = self->environment_;
        // A failed check here only releases and does not revoke; the next frame that handle()
        // checks for readiness does that.
        bool release = self->checkReadiness(display).has_value();
        if (!release) {
            const auto now = env.keyboardDestination(display.bounds);
            release = !now || !(*now == d) || self->isBlockedDestination(d);
        }
        // A held button also ties the cursor to the display: leaving it, or reaching a window that
        // may not be controlled, counts like a lost focus.
        if (!release && !self->heldMouse_.empty()) {
            const auto cursor = env.cursorLocation();
            release = !cursor || !display.normalizedPoint(*cursor) || self->targetsProtectedWindow(*cursor) ||
                      (env.blocksLocalControl() && ((self->drag_ && self->drag_->startedInLocalApplication) ||
                                                    env.pointerTargetsLocalApplication(*cursor)));
        }
        if (!release) continue;
        // Cancelling ourselves from inside: keep the handle alive until the release is done.
        auto watch = std::move(self->focusWatch_);
        self->releaseHeld();
        // Set after the release because releaseHeld() clears it. From here on held-control frames
        // are ignored until a neutral one.
        self->requiresNeutralControls_ = true;
        co_return;
    }
}

// --- frames

Result GuestScreenInput::handle(const Frame& frame) {
    // Without a grant nothing is held, so this returns directly, with no release and no log entry.
    if (!display_) return {Result::Kind::revoked, Rejection::missingGrant};
    if (!frame.isValid()) return reject(Rejection::invalidFrame);
    // Releases are handled before the readiness and focus checks, so that keys can come up even
    // when new input would be refused.
    if (frame.kind == Kind::heldControls && frame.isNeutral()) return applyHeldControls(frame.held);
    if (frame.kind == Kind::heldModifiers) {
        const std::set<Modifier> target(frame.modifiers.begin(), frame.modifiers.end());
        // True when the frame only takes modifiers away or changes nothing: with {shift, command}
        // held, {shift} is a pure release, while {option} goes on to the full checks.
        // std::includes needs sorted ranges, which the sets provide.
        if (std::includes(heldModifiers_.begin(), heldModifiers_.end(), target.begin(), target.end())) {
            updateHeldModifiers(target);
            if (trackpadContactCount_ == 0) return Result::applied();
            if (const auto r = checkReadiness(*display_)) return reject(*r);
            return Result::applied();
        }
    }
    if (const auto r = checkReadiness(*display_)) return reject(*r);
    const auto active = activeInput();
    // Only one input at a time may hold something, or two viewers would mix their keys and
    // buttons.
    if (active && active.get() != this) return reject(Rejection::inputInUse);
    // While controls are held, every further frame depends on the focus being unchanged, so input
    // does not follow to another window.
    if (heldDestination_) {
        const auto d = environment_.keyboardDestination(display_->bounds);
        if (!d || !(*d == *heldDestination_)) {
            auto result = reject(Rejection::focusUnavailable);
            // reject() clears the latch through releaseHeld(), so it has to be set afterwards.
            requiresNeutralControls_ = true;
            return result;
        }
    }
    // While contacts are down, only trackpad frames get past this point; the pure releases were
    // already handled above.
    if (trackpadContactCount_ > 0) {
        if (frame.kind == Kind::trackpad) return handleTrackpad(frame.trackpad);
        return reject(Rejection::invalidGestureState);
    }
    switch (frame.kind) {
        case Kind::heldModifiers: {
            const auto d = environment_.keyboardDestination(display_->bounds);
            if (!d) return reject(Rejection::focusUnavailable);
            if (isBlockedDestination(*d)) return reject(Rejection::vexaControlBlocked);
            if (const auto r = applyHeldModifiers({frame.modifiers.begin(), frame.modifiers.end()})) return reject(*r);
            return Result::applied();
        }
        case Kind::heldControls:
            return applyHeldControls(frame.held);
        // A modified press can start a drag. Its moves and end arrive as the plain drag kinds,
        // without modifiers, which is why the drag stores them.
        case Kind::modifiedPointer:
            if (frame.press == Frame::PointerPress::beginDrag)
                return handleDrag(Kind::beginDrag, frame.x, frame.y, frame.modifiers);
            if (drag_) return reject(Rejection::invalidGestureState);
            return handlePointer(frame);
        case Kind::click:
        case Kind::doubleClick:
        case Kind::secondaryClick:
            if (drag_) return reject(Rejection::invalidGestureState);
            return handlePointer(frame);
        case Kind::movePointer:
            // A plain move during a drag is dropped as applied, since a rejection would end the
            // drag.
            if (drag_) return Result::applied();
            return handlePointer(frame);
        case Kind::beginDrag:
        case Kind::moveDrag:
        case Kind::endDrag:
            return handleDrag(frame.kind, frame.x, frame.y, {});
        case Kind::scroll:
            return handleScroll(frame);
        case Kind::text:
            return handleText(frame);
        case Kind::key:
            return handleKey(frame);
        case Kind::systemAction:
            return handleSystemAction(frame);
        case Kind::trackpad:
            return handleTrackpad(frame.trackpad);
        // Waking the display is not input for this class, so the frame falls through to
        // invalidFrame.
        case Kind::wakeDisplay:
            break;
    }
    return reject(Rejection::invalidFrame);
}

Result GuestScreenInput::handlePointer(const Frame& frame) {
    const auto p = display_->screenPoint({frame.x, frame.y});
    if (!p) return reject(Rejection::displayGeometry);
    Action action = Action::move;
    switch (frame.kind) {
        case Kind::modifiedPointer:
            switch (frame.press) {
                case Frame::PointerPress::doubleClick:
                    action = Action::doubleClick;
                    break;
                case Frame::PointerPress::secondaryClick:
                    action = Action::secondaryClick;
                    break;
                case Frame::PointerPress::middleClick:
                    action = Action::middleClick;
                    break;
                case Frame::PointerPress::backClick:
                    action = Action::backClick;
                    break;
                case Frame::PointerPress::forwardClick:
                    action = Action::forwardClick;
                    break;
                default:
                    action = Action::click;
                    break;
            }
            break;
        case Kind::click:
            action = Action::click;
            break;
        case Kind::doubleClick:
            action = Action::doubleClick;
            break;
        case Kind::secondaryClick:
            action = Action::secondaryClick;
            break;
        default:
            // A move while a button is held must be posted as a drag of that button. If both are
            // held, the primary one decides.
            action = heldMouse_.contains(MouseButton::primary)     ? Action::drag
                     : heldMouse_.contains(MouseButton::secondary) ? Action::rightDrag
                                                                   : Action::move;
            break;
    }
    // A click would release a button that is recorded as held, so only plain moves are allowed
    // then.
    if (!heldMouse_.empty() && frame.kind != Kind::movePointer) return reject(Rejection::invalidGestureState);
    const auto mods = effectiveModifiers(frame.kind == Kind::modifiedPointer ? frame.modifiers : std::vector<Modifier>{});
    return submit(pointerEvent(action, *p, mods), Destination::desktop());
}

// Scrolling happens at the current cursor position, not at a point from the frame, so the cursor
// has to be on the granted display.
Result GuestScreenInput::handleScroll(const Frame& frame) {
    if (drag_) return reject(Rejection::invalidGestureState);
    const auto c = environment_.cursorLocation();
    if (!c || !display_->normalizedPoint(*c)) return reject(Rejection::focusUnavailable);
    Event e;
    e.kind = Event::Kind::scroll;
    e.point = *c;
    e.deltaX = roundedDelta(frame.deltaX);
    e.deltaY = roundedDelta(frame.deltaY);
    // Small deltas can vanish in rounding: 0.4 and -0.3 both become 0, and the frame is rejected
    // because there is nothing to post.
    if (e.deltaX == 0 && e.deltaY == 0) return reject(Rejection::invalidFrame);
    e.modifiers = effectiveModifiers({});
    return submit(e, Destination::desktop());
}

// Text carries no modifiers and goes to the focused destination, together with the process
// expected to receive it.
Result GuestScreenInput::handleText(const Frame& frame) {
    if (drag_) return reject(Rejection::invalidGestureState);
    const auto d = environment_.keyboardDestination(display_->bounds);
    if (!d) return reject(Rejection::focusUnavailable);
    if (isBlockedDestination(*d)) return reject(Rejection::vexaControlBlocked);
    Event e;
    e.kind = Event::Kind::text;
    e.text = frame.text;
    e.expectedProcess = expectedProcess(*d);
    return submit(e, *d);
}

Result GuestScreenInput::handleKey(const Frame& frame) {
    const Key k = frame.key;
    // The key is already down, so a stroke would end with it up while it is still recorded as
    // held.
    if (heldKeys_.contains(k) || isLeftKeyOfHeld(k, heldModifiers_)) return Result::applied();
    const auto d = environment_.keyboardDestination(display_->bounds);
    if (!d) return reject(Rejection::focusUnavailable);
    const auto m = effectiveModifiers(frame.modifiers);
    const auto expected = expectedProcess(*d);
    // A modifier key tapped alone is posted as a separate press and release. For altLeft with
    // {shift} the press carries {shift, option} and the release {shift}. If the press fails, no
    // release follows.
    if (const auto own = modifierOfKey(k)) {
        if (isBlockedDestination(*d)) return reject(Rejection::vexaControlBlocked);
        auto downModifiers = frame.modifiers;
        downModifiers.push_back(*own);
        auto result = submit(keyEvent(Event::Kind::physicalKey, k, true, effectiveModifiers(downModifiers), expected),
                             Destination::desktop());
        if (result.kind == Result::Kind::applied)
            result = submit(keyEvent(Event::Kind::physicalKey, k, false, m, expected), Destination::desktop());
        return result;
    }
    // For these combinations the modifiers are really pressed around the key instead of only being
    // listed in the event, and the check for a blocked destination is not made.
    if (isSystemShortcutCombination(k, m)) {
        const auto saved = heldModifiers_;
        if (const auto r = applyHeldModifiers({m.begin(), m.end()})) return reject(*r);
        const auto result = submit(keyEvent(Event::Kind::key, k, false, m, expected), Destination::desktop());
        // m includes all modifiers held before, so only those added for the stroke go up:
        // command-Tab with nothing held gives command down, Tab, command up. After a failed submit
        // nothing is held any more and this does nothing.
        updateHeldModifiers(saved);
        return result;
    }
    if (isBlockedDestination(*d)) return reject(Rejection::vexaControlBlocked);
    return submit(keyEvent(Event::Kind::key, k, false, m, expected), *d);
}

Result GuestScreenInput::handleSystemAction(const Frame& frame) {
    const auto s = environment_.shortcut(frame.action);
    // An action without an assigned shortcut counts as applied, so held state is kept.
    if (!s) return Result::applied();
    if (drag_) return reject(Rejection::invalidGestureState);
    const auto d = environment_.keyboardDestination(display_->bounds);
    if (!d) return reject(Rejection::focusUnavailable);
    // A shortcut that the system itself has enabled is let through even when the focused
    // destination is blocked.
    if (isBlockedDestination(*d) && !environment_.isEnabledSystemShortcut(*s))
        return reject(Rejection::vexaControlBlocked);
    const auto saved = heldModifiers_;
    // Unlike in handleKey(), the held modifiers are set to exactly those of the shortcut. With
    // shift held and a shortcut on control, shift goes up and control goes down.
    if (const auto r = applyHeldModifiers({s->modifiers.begin(), s->modifiers.end()})) return reject(*r);
    Event e;
    e.kind = Event::Kind::systemShortcut;
    e.shortcut = *s;
    e.expectedProcess = expectedProcess(*d);
    const auto result = submit(e, Destination::desktop());
    // submit() has already released everything on failure, so the saved modifiers must not be
    // pressed again.
    if (result.kind != Result::Kind::applied) return result;
    // Restoring may have to press as well as release: in the example above, control goes up and
    // shift comes down again.
    if (const auto r = applyHeldModifiers(saved)) return reject(*r);
    return Result::applied();
}

}  // namespace vexa::screen
