#pragma once
// The one style sheet of every view, and the light palette's colour names as the fallback until the
// application defines the current look's (see appearance.h).
#include <gtkmm.h>

namespace vexa::ui {

// Loads the style sheet and the fallback colours once per process on the default display; does nothing
// without a display.
void installStyles();
// The sheet's text, as installStyles loads it.
const char* styleSheet();

}  // namespace vexa::ui
