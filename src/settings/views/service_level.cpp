/*
 * Translates between a device's optional stored permissions and a three-step level, and opens the
 * desktop's settings program on a named page. The readers settle unset fields with defaults, while
 * the writers store definite values, so a level that was written reads back as the same level. The
 * page name that settingsURL gives is the argument openSettingsPage hands to the program.
 */
#include "settings/views/service_level.h"

#include <glib.h>

namespace vexa::settings::views {

std::optional<MacServiceLevel> serviceLevel(int raw) {
    // The range is checked before the cast, so 3 or -1 gives none and never an enumerator that
    // does not exist.
    if (raw < 0 || raw > 2) return std::nullopt;
    return static_cast<MacServiceLevel>(raw);
}

MacServiceLevel terminalLevel(const vexa::notifications::TerminalPerson::Device& device) {
    // An unset group counts as false. With the group true, two unset fields give interact, while
    // input false alone gives view.
    const bool group = device.groupTerminalAllowed.value_or(false);
    const bool terminal = device.terminalEnabled.value_or(group);
    const bool input = device.terminalInputAllowed.value_or(group);
    if (!terminal) return MacServiceLevel::off;
    return input ? MacServiceLevel::interact : MacServiceLevel::view;
}

void setTerminalLevel(vexa::notifications::TerminalPerson::Device& device, MacServiceLevel level) {
    device.terminalEnabled = level != MacServiceLevel::off;
    device.terminalInputAllowed = level == MacServiceLevel::interact;
}

MacServiceLevel screenLevel(const vexa::notifications::TerminalPerson::Device& device) {
    if (!device.screenDisplayUUID) return MacServiceLevel::off;
    return device.screenControlAllowed.value_or(false) ? MacServiceLevel::interact : MacServiceLevel::view;
}

void setScreenLevel(vexa::notifications::TerminalPerson::Device& device, MacServiceLevel level,
                    const std::string& display) {
    if (level == MacServiceLevel::off) {
        device.screenDisplayUUID.reset();
        device.screenControlAllowed = false;
        return;
    }
    device.screenDisplayUUID = display;
    device.screenControlAllowed = level == MacServiceLevel::interact;
}

std::optional<std::string> settingsURL(ReceiverPermissionIssue issue) {
    if (issue == ReceiverPermissionIssue::accessibility) return "applications";
    return std::nullopt;
}

bool openSettingsPage(const std::string& page) {
    gchar* program = g_find_program_in_path("gnome-control-center");
    if (!program) return false;
    // The list must end in null, and its strings need to live only until the spawn call returns.
    const gchar* argv[] = {program, page.c_str(), nullptr};
    GError* error = nullptr;
    const bool started =
        g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error);
    // Both are released whether or not the start succeeded; clearing an error that was never set
    // does nothing.
    g_clear_error(&error);
    g_free(program);
    return started;
}

bool permissionGranted(ReceiverPermissionIssue issue) {
    (void)issue;
    return true;
}

}  // namespace vexa::settings::views
