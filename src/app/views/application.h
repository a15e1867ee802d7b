#pragma once
// The GTK application: one instance per user session (a second launch activates the first), held so
// that it runs without a window until it is quit (the "quit" action, Ctrl+Shift+Q, which asks while a
// shell is busy or a connection is live; SIGTERM, SIGINT, SIGHUP and the end of the session, which don't).
#include <memory>

#include "app/services.h"

namespace vexa::app::views {

// The argument of a start at log-in: the app runs without opening a window.
inline constexpr const char* kAutostartArgument = "--autostart";

// The argument of a start by the session bus (the desktop entry is bus-activatable): the app registers and
// waits for the bus's activation instead of activating itself.
inline constexpr const char* kServiceArgument = "--gapplication-service";

// Runs the application on the entry point's services.
int runApplication(Services services, const char* programPath, bool autostart = false, bool service = false);

}  // namespace vexa::app::views
