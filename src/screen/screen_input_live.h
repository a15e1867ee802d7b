#pragma once
// The pieces of `GuestScreenInput::makeLive`: the environment on a desktop session, and the desktop's own
// bindings for the three desktop actions.
#include <memory>
#include <optional>

#include "base/user_defaults.h"
#include "platform/input/input_session.h"
#include "platform/input/x_input.h"
#include "screen/screen_input.h"

namespace vexa::screen {

// On `session` (none: every post answers "event-source-unavailable"), reading settings from `defaults`.
GuestScreenInput::Environment liveEnvironment(std::shared_ptr<platform::input::InputSession> session,
                                              std::shared_ptr<UserDefaults> defaults);
// The window manager's binding for the action (org.gnome.desktop.wm.keybindings), when it has one.
std::optional<MacScreenShortcut> desktopShortcut(protocol::ScreenSystemAction action);
std::optional<MacScreenShortcut> shortcutOfAccelerator(const platform::input::Accelerator& accelerator);
// Tells the live input which windows are this application's own (its GTK top levels).
void installApplicationWindows();

}  // namespace vexa::screen
