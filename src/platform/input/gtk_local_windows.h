#pragma once
// The application's own windows as GTK knows them on X11: its top-level surfaces by XID, and text typed
// straight into the focused text field instead of through the keyboard.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/input/x_input.h"

namespace vexa::platform::input {

std::shared_ptr<LocalWindows> gtkLocalWindows();

// Makes `window` one that injected input never reaches (a question only the person at this computer may
// answer), and asks the window manager to keep it above other windows (_NET_WM_STATE_ABOVE). X11 offers
// no more: a window manager may ignore the hint, and another client may still raise itself over it.
void protectWindow(GtkWindow* window);
// Whether protectWindow was called for `window`.
bool isProtectedWindow(GtkWindow* window);
// Makes the area of `widget`, while it is shown, one that injected input never reaches: a pointer event
// on it, or a key while the focus is inside it. For controls a remote viewer must not change (settings,
// who may use this computer) that sit in an ordinary window. Held until the widget is finalized.
void refuseInjectedInput(GtkWidget* widget);

// A terminal page of the application as injected input reaches it: while the focus is inside `page`, the
// page is shown and `takesInput` holds, a viewer's text is handed to `insertText` rather than typed, and
// its paste and copy shortcuts run `paste` and `copySelection`. Held until `page` is finalized; a second
// call for the same page replaces the first.
struct InjectedTerminal {
    std::function<bool()> takesInput;
    std::function<void(const std::string&)> insertText;
    std::function<void()> paste;
    std::function<void()> copySelection;
};
void routeInjectedInputToTerminal(GtkWidget* page, InjectedTerminal terminal);

}  // namespace vexa::platform::input
