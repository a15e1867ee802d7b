#include "app/entry_point.h"

#include <glib.h>

#include <csignal>
#include <string_view>

#include "app/views/application.h"
#include "base/app_identity.h"
#include "base/debug_log.h"
#include "base/main_loop.h"
#include "screen/screen_microphone.h"
#include "settings/settings_keys.h"

namespace vexa::app {

bool isRendererMode(int argc, const char* const* argv) {
    return argc > 1 && argv[1] && std::string_view(argv[1]) == screen::kRendererModeArgument;
}

void prepareLaunch(UserDefaults& defaults, const std::optional<std::string>& bundleIdentifier) {
    if (auto problem = defaults.loadProblem()) {
        // The store reports either where it moved the damaged file or that it could not read it.
        const std::string unreadable = "unreadable ";
        if (problem->rfind(unreadable, 0) == 0) {
            DebugLogStore::shared().append("settings.defaults.unreadable file=" + problem->substr(unreadable.size()));
        } else {
            DebugLogStore::shared().append("settings.defaults.corrupt moved-to=" + *problem);
        }
        g_message("the settings file could not be read (%s); starting with default settings", problem->c_str());
    }
    settings::migrateSkipShellSetting(defaults, bundleIdentifier);
}

int runMain(int argc, char** argv) {
    // Writes to a peer that went away must fail with EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (isRendererMode(argc, argv)) return screen::ScreenMicrophoneDevice::runRenderer();

    MainLoop::adoptCurrentThread();
    auto defaults = UserDefaults::standard();
    prepareLaunch(*defaults, bundleIdentifier());
    const bool autostart = argc > 1 && argv[1] && std::string_view(argv[1]) == views::kAutostartArgument;
    return views::runApplication(defaults, argc > 0 ? argv[0] : "vexa", autostart);
}

}  // namespace vexa::app
