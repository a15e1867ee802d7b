#pragma once
// The one style sheet of every view, and the light palette's colour names as the fallback until the
// application defines the current look's (see appearance.h).
#include <gtkmm.h>

#include <string>
#include <string_view>

namespace vexa::ui {

// Loads the style sheet and the fallback colours once per process on the default display, and puts the
// application's own icons on its theme (installIcons); does nothing without a display.
void installStyles();
// Adds a view's own rules to the one sheet, after the shared rules, so that they win at equal specificity;
// rules already added are not added again. Installs the sheet first.
void addStyles(std::string_view rules);
// The sheet's text as loaded now: the shared rules, then the views' in the order they were added.
std::string styleSheet();

}  // namespace vexa::ui
