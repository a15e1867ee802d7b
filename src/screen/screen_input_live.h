#pragma once
// The pieces of `GuestScreenInput::makeLive`: the environment on a desktop session, and the desktop's own
// bindings for the three desktop actions.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/task.h"
#include "base/user_defaults.h"
#include "platform/input/input_session.h"
#include "platform/input/x_input.h"
#include "screen/screen_input.h"

namespace vexa::screen {

// On `session` (none: every post answers "event-source-unavailable"), reading settings from `defaults`.
GuestScreenInput::Environment liveEnvironment(std::shared_ptr<platform::input::InputSession> session,
                                              std::shared_ptr<UserDefaults> defaults);
// The same on whichever session `current` gives at each call.
GuestScreenInput::Environment liveEnvironment(std::function<std::shared_ptr<platform::input::InputSession>()> current,
                                              std::shared_ptr<UserDefaults> defaults);

// A session the desktop hands over once the person answered its consent dialog: none until then, and
// none when refused. Main thread. Dropping it cancels the opening, which withdraws the dialog.
class ConsentedSession {
public:
    using Open = std::function<Task<std::shared_ptr<platform::input::InputSession>>()>;
    static std::shared_ptr<ConsentedSession> open(Open open);
    ~ConsentedSession();
    ConsentedSession(const ConsentedSession&) = delete;
    ConsentedSession& operator=(const ConsentedSession&) = delete;

    const std::shared_ptr<platform::input::InputSession>& session() const { return session_; }
    bool isAnswered() const { return answered_; }
    // Resolves once answered, or once the slot is gone.
    static Task<void> untilAnswered(std::weak_ptr<ConsentedSession> weak);

private:
    ConsentedSession() = default;
    static Task<void> fill(std::weak_ptr<ConsentedSession> weak, Open open);

    std::shared_ptr<platform::input::InputSession> session_;
    bool answered_ = false;
    std::vector<Resolver<void>> waiters_;
    ScopedTask opening_;
};
// On the session `slot` is given; until it is answered nothing is trusted.
GuestScreenInput::Environment liveEnvironment(std::shared_ptr<ConsentedSession> slot,
                                              std::shared_ptr<UserDefaults> defaults);
// The window manager's binding for the action (org.gnome.desktop.wm.keybindings), when it has one.
std::optional<MacScreenShortcut> desktopShortcut(protocol::ScreenSystemAction action);
std::optional<MacScreenShortcut> shortcutOfAccelerator(const platform::input::Accelerator& accelerator);
// Tells the live input which windows are this application's own (its GTK top levels).
void installApplicationWindows();

}  // namespace vexa::screen
