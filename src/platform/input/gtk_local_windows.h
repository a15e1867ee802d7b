#pragma once
// The application's own windows as GTK knows them on X11: its top-level surfaces by XID, and text typed
// straight into the focused text field instead of through the keyboard.
#include <gtk/gtk.h>

#include <memory>

#include "platform/input/x_input.h"

namespace vexa::platform::input {

std::shared_ptr<LocalWindows> gtkLocalWindows();

// Makes `window` one that injected input never reaches (a question only the person at this computer may
// answer), and asks the window manager to keep it above other windows (_NET_WM_STATE_ABOVE). X11 offers
// no more: a window manager may ignore the hint, and another client may still raise itself over it.
void protectWindow(GtkWindow* window);
// Whether protectWindow was called for `window`.
bool isProtectedWindow(GtkWindow* window);

}  // namespace vexa::platform::input
