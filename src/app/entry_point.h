#pragma once
// The program's entry: the microphone renderer mode, or the application.
#include <optional>
#include <string>

#include "base/user_defaults.h"

namespace vexa::app {

// The renderer mode is asked for only by the first argument after the program path.
bool isRendererMode(int argc, const char* const* argv);

// Before the application object exists: says in the debug log (and on standard error) when the
// settings file was unreadable and moved aside, then runs the first-launch migration.
void prepareLaunch(UserDefaults& defaults, const std::optional<std::string>& bundleIdentifier);

int runMain(int argc, char** argv);

}  // namespace vexa::app
