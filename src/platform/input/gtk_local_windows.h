#pragma once
// The application's own windows as GTK knows them on X11: its top-level surfaces by XID, and text typed
// straight into the focused text field instead of through the keyboard.
#include <memory>

#include "platform/input/x_input.h"

namespace vexa::platform::input {

std::shared_ptr<LocalWindows> gtkLocalWindows();

}  // namespace vexa::platform::input
