/*
 * Posts pointer, wheel and keyboard input into a desktop session opened over the bus. connect
 * lists the monitors, opens one session for them and copies its streams; later calls use that copy
 * to turn desktop positions into a monitor's own pixels. move and key record the last position and
 * the held modifiers, and withModifiers works from that record to put the wanted modifiers in
 * place around a post. Destroying the input stops the session and ends the login watch.
 */
#include "platform/input/wayland_input.h"

#include <linux/input-event-codes.h>

#include "base/unicode.h"
#include "platform/capture/desktop_portal.h"
#include "platform/capture/login_session.h"
#include "platform/input/x_input.h"

namespace vexa::platform::input {

namespace {

// Forward leaves the switch by its break and shares the final return with values outside the enum,
// so there is always a button code to post.
std::int32_t evdevButton(Button b) {
    switch (b) {
        case Button::primary:
            return BTN_LEFT;
        case Button::middle:
            return BTN_MIDDLE;
        case Button::secondary:
            return BTN_RIGHT;
        case Button::back:
            return BTN_SIDE;
        case Button::forward:
            break;
    }
    return BTN_EXTRA;
}

// The right and bottom edges are outside. With monitors at x 0 and x 1920, the first 1920 wide, x
// = 1920 belongs to the second alone, so a point on a shared edge never matches both.
bool contains(const Rect& r, Point p) {
    return p.x >= r.x && p.y >= r.y && p.x < r.x + r.width && p.y < r.y + r.height;
}

}  // namespace

struct WaylandInput::State {
    std::shared_ptr<capture::DesktopSession> session;
    std::vector<capture::DesktopSession::Stream> streams;
    std::shared_ptr<capture::LoginSession> login;
    std::function<void()> unwatchLogin;
    // The watch exists only if connect was asked for one and reached the login service, so the
    // function may be empty.
    ~State() {
        if (unwatchLogin) unwatchLogin();
    }
};

std::shared_ptr<WaylandInput> WaylandInput::connect(std::string& answer, const std::string& busAddress,
                                                    bool watchLogin,
                                                    std::shared_ptr<platform::keychain::Keychain> keychain,
                                                    std::shared_ptr<capture::OpeningCancel> cancel) {
    const auto monitors = capture::waylandMonitors(busAddress);
    // The portal test comes first and short-circuits: the compositor's service is tried only where
    // there is no portal. If that open fails, the reason it wrote stays in the answer.
    if (monitors.empty()) {
        // Without the compositor's services the desktop's own answer says why.
        if (capture::desktopPortalExists(busAddress) || capture::MutterDesktopSession::open(busAddress, answer))
            answer = "the desktop shows no monitor";
        return nullptr;
    }
    auto session = capture::openDesktopSession(
        {busAddress, true, monitors, capture::CursorMode::hidden, std::move(keychain), std::move(cancel)}, answer);
    if (!session) return nullptr;
    std::shared_ptr<WaylandInput> input(new WaylandInput);
    input->s_ = std::make_shared<State>();
    input->s_->session = session;
    // A copy taken once: every bounds lookup and pointer move afterwards works from the monitors
    // as they were when the session opened.
    input->s_->streams = session->streams();
    if (watchLogin) {
        auto& s = *input->s_;
        s.login = capture::LoginSession::connect();
        if (s.login) {
            // The callbacks hold the input weakly. A strong reference would keep it alive for as
            // long as the watch stands, and the watch is ended only by State's destructor.
            std::weak_ptr<WaylandInput> weak = input;
            s.unwatchLogin = s.login->watch(
                {},
                [weak] {
                    if (auto self = weak.lock()) self->sessionActive_ = false;
                },
                [weak] {
                    if (auto self = weak.lock()) self->sessionActive_ = self->s_->login->isConsoleSessionActive();
                });
            // Read once the watch stands, so that no change falls between the two.
            input->sessionActive_ = s.login->isConsoleSessionActive();
        }
    }
    return input;
}

Task<WaylandInput::Connected> WaylandInput::connectOffMainLoop(std::string busAddress, bool watchLogin,
                                                              std::shared_ptr<platform::keychain::Keychain> keychain) {
    // One cancel object is shared by the awaiting side and the blocking connect, which passes it
    // on to the session being opened.
    auto cancel = std::make_shared<capture::OpeningCancel>();
    // Captures by value, so the work has its own copies of the address and pointers and does not
    // lean on the coroutine's frame.
    auto opening = capture::openOffMainLoop<Connected>(cancel, [=] {
        Connected connected;
        connected.input = connect(connected.answer, busAddress, watchLogin, keychain, cancel);
        return connected;
    });
    auto connected = co_await std::move(opening);
    co_return std::move(connected);
}

WaylandInput::~WaylandInput() {
    // The state is missing if the input is destroyed before connect has attached it.
    if (s_) s_->session->stop();
}

bool WaylandInput::isClosed() const { return s_->session->isClosed(); }
bool WaylandInput::isTrusted() const { return !isClosed(); }
// Without a login watch nothing is known about the session, and it counts as active.
bool WaylandInput::sessionIsActive() { return sessionActive_.value_or(true); }

std::optional<Rect> WaylandInput::outputBounds(std::uint32_t output) {
    for (const auto& stream : s_->streams)
        if (capture::waylandDisplayID(stream.monitor.connector) == output) return stream.monitor.bounds;
    return std::nullopt;
}

std::vector<Rect> WaylandInput::activeOutputs() {
    std::vector<Rect> outputs;
    for (const auto& stream : s_->streams) outputs.push_back(stream.monitor.bounds);
    return outputs;
}

// False without posting anything when the point lies on no monitor. For bounds starting at (1920,
// 0) and a scale of 1.5, the point (2020, 100) is sent as (150, 150).
bool WaylandInput::move(Point to) {
    // The service places the pointer within one stream's monitor, in that monitor's pixels, which a
    // scaled monitor in a logical layout has more of than its bounds.
    for (const auto& stream : s_->streams) {
        const auto& b = stream.monitor.bounds;
        if (!contains(b, to)) continue;
        const double scale = stream.monitor.pixelsPerPoint;
        if (!s_->session->pointerMotionAbsolute(stream, (to.x - b.x) * scale, (to.y - b.y) * scale)) return false;
        // Recorded only after the session took the motion, since cursor() answers from this value.
        cursor_ = to;
        return true;
    }
    return false;
}

bool WaylandInput::button(Button b, bool down) { return s_->session->pointerButton(evdevButton(b), down); }

bool WaylandInput::scroll(std::int32_t deltaX, std::int32_t deltaY) {
    const std::int32_t vertical = wheelClicks(remainderY_, deltaY), horizontal = wheelClicks(remainderX_, deltaX);
    // The service's steps go down and right; the viewer's deltas up and left.
    bool ok = true;
    // Axis 0 is vertical and 1 horizontal. Three clicks up are sent as -3; zero clicks send
    // nothing.
    if (vertical) ok = s_->session->pointerAxisDiscrete(0, -vertical);
    // The call stands before "&& ok" so that a failed vertical step does not suppress the
    // horizontal one.
    if (horizontal) ok = s_->session->pointerAxisDiscrete(1, -horizontal) && ok;
    return ok;
}

bool WaylandInput::key(std::uint16_t evdev, bool down) {
    for (const auto& [m, code] : modifierKeys)
        if (code == evdev) heldModifierKeys_[code] = down;
    return s_->session->keyboardKeycode(evdev, down);
}

// With Shift held and only Control wanted: Shift up, Control down, post, Control up, Shift down.
// The held record is left alone, because the keys end as they began.
bool WaylandInput::withModifiers(Modifiers wanted, const std::function<bool()>& post) {
    std::vector<std::uint16_t> released, pressed;
    bool ok = true;
    for (const auto& [m, code] : modifierKeys) {
        const bool want = wanted & bit(m);
        const bool isDown = heldModifierKeys_[code];
        if (isDown && !want) {
            ok = s_->session->keyboardKeycode(code, false) && ok;
            released.push_back(code);
        } else if (want && !isDown) {
            ok = s_->session->keyboardKeycode(code, true) && ok;
            pressed.push_back(code);
        }
    }
    // Runs even if a modifier change failed, and the restoring loops below run even if the post
    // fails; the result is true only if every step succeeded.
    ok = post() && ok;
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) ok = s_->session->keyboardKeycode(*it, false) && ok;
    for (auto code : released) ok = s_->session->keyboardKeycode(code, true) && ok;
    return ok;
}

bool WaylandInput::type(const std::string& text) {
    // No modifiers are wanted, so a held Control cannot turn the text into shortcuts. A refused
    // character ends the typing, but withModifiers still restores the keys.
    return withModifiers(0, [&] {
        for (char32_t c : decodeUtf8Lossy(text)) {
            const auto keysym = keysymOfScalar(c);
            if (!s_->session->keyboardKeysym(keysym, true) || !s_->session->keyboardKeysym(keysym, false))
                return false;
        }
        return true;
    });
}

}  // namespace vexa::platform::input
