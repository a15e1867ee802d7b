#pragma once
// The GTK application: one instance per user session (a second launch activates the first), held so
// that it runs without a window until it is quit (the "quit" action, Ctrl+Q, SIGTERM, SIGINT, SIGHUP).
#include <memory>

#include "base/user_defaults.h"

namespace vexa::app::views {

int runApplication(std::shared_ptr<UserDefaults> preferences, const char* programPath);

}  // namespace vexa::app::views
