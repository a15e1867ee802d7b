#pragma once
// The three-step level of a service this Mac offers a paired device, and how it reads from and writes to
// the device's stored permissions.
#include <optional>
#include <string>

#include "notifications/terminal_person.h"

namespace vexa::settings::views {

enum class MacServiceLevel { off = 0, view = 1, interact = 2 };

std::optional<MacServiceLevel> serviceLevel(int raw);

// Terminal: off when the effective terminal permission is false, else interact or view by the effective
// input permission. Both fall back to the device's group permission.
MacServiceLevel terminalLevel(const vexa::notifications::TerminalPerson::Device& device);
// Always explicit values in both fields, so a device no longer follows its group.
void setTerminalLevel(vexa::notifications::TerminalPerson::Device& device, MacServiceLevel level);

// Screen: off without an assigned display, else interact or view by control.
MacServiceLevel screenLevel(const vexa::notifications::TerminalPerson::Device& device);
// `display` is the UUID text of the display to assign for view and interact; off clears it and control.
void setScreenLevel(vexa::notifications::TerminalPerson::Device& device, MacServiceLevel level,
                    const std::string& display);

// A system permission that a chosen level needs and this application lacks.
enum class ReceiverPermissionIssue { screenRecording, accessibility };

// The desktop settings page that grants it, as the GNOME Settings panel name ("gnome-control-center
// <panel>" opens it): keyboard-shortcut inhibition is an application permission on the Apps panel. None
// for screen recording: the ScreenCast portal asks each time and keeps no page of its own.
std::optional<std::string> settingsURL(ReceiverPermissionIssue issue);
// Opens a page settingsURL gave; false when the desktop has no settings program to show it.
bool openSettingsPage(const std::string& page);
// X11 lets every client capture the screen and send input: both checks report granted.
bool permissionGranted(ReceiverPermissionIssue issue);

}  // namespace vexa::settings::views
