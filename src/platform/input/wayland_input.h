#pragma once
// Input posted into a Wayland desktop through the desktop portal's remote desktop, or the compositor's own
// service where there is no portal, as if from the computer's own keyboard and mouse. The session records every monitor (without a consumer) so that
// pointer positions are given per monitor, as the service takes them. A Wayland desktop tells no client
// which window has the focus: the focus and window frames are unknown here.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/task.h"
#include "platform/capture/desktop_portal.h"
#include "platform/capture/mutter_desktop.h"
#include "platform/keychain/keychain.h"
#include "platform/input/input_session.h"

namespace vexa::platform::input {

class WaylandInput : public InputSession {
public:
    // None with the desktop's answer in `answer`. `busAddress` empty: the session bus. `keychain` keeps the
    // desktop portal's consent (none: the system's). Blocks while the portal's dialog waits for the person
    // (until `cancel`): never on the main thread.
    static std::shared_ptr<WaylandInput> connect(std::string& answer, const std::string& busAddress = {},
                                                 bool watchLogin = true,
                                                 std::shared_ptr<platform::keychain::Keychain> keychain = nullptr,
                                                 std::shared_ptr<capture::OpeningCancel> cancel = nullptr);
    struct Connected {
        std::shared_ptr<WaylandInput> input;  // none: `answer` says why
        std::string answer;
    };
    // Main thread: `connect` off the main loop, which turns while the dialog is up. Cancelling the task
    // withdraws the dialog and closes what was opened.
    static Task<Connected> connectOffMainLoop(std::string busAddress = {}, bool watchLogin = true,
                                              std::shared_ptr<platform::keychain::Keychain> keychain = nullptr);
    ~WaylandInput() override;

    bool isTrusted() const override;
    bool sessionIsActive() override;
    void setSessionActive(bool active) { sessionActive_ = active; }
    std::optional<Rect> outputBounds(std::uint32_t output) override;
    std::vector<Rect> activeOutputs() override;
    std::optional<Focus> activeWindow() override { return std::nullopt; }
    std::optional<Rect> frameOf(std::uint32_t) override { return std::nullopt; }
    // Where this input last put the pointer.
    std::optional<Point> cursor() override { return cursor_; }

    bool move(Point to) override;
    bool button(Button b, bool down) override;
    bool scroll(std::int32_t deltaX, std::int32_t deltaY) override;
    bool key(std::uint16_t evdev, bool down) override;
    // The desktop does not tell its keyboard's state: the modifiers this input holds stand for it.
    bool withModifiers(Modifiers modifiers, const std::function<bool()>& post) override;
    // Each character as its keysym, which the compositor maps to a key of its own keymap.
    bool type(const std::string& text) override;

    // The desktop closed the session (or refused it): input cannot be posted any more.
    bool isClosed() const;

private:
    WaylandInput() = default;
    struct State;
    std::shared_ptr<State> s_;
    std::optional<bool> sessionActive_;
    std::optional<Point> cursor_;
    std::int32_t remainderX_ = 0, remainderY_ = 0;
    std::map<std::uint16_t, bool> heldModifierKeys_;
};

}  // namespace vexa::platform::input
