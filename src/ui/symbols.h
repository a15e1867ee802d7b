#pragma once
// The symbol names the views are written with, mapped to icons of the Adwaita theme or, where it has none,
// of the application's own. The main window looks its symbols up here too, so one symbol is one icon
// everywhere.
#include <string>
#include <string_view>

namespace vexa::ui {

// The icon name for a symbol; "image-missing" for a symbol the table lacks.
std::string iconForSymbol(std::string_view symbol);
// False for a symbol the table lacks.
bool hasIconForSymbol(std::string_view symbol);

// Puts the application's own icons (share/icons of this installation or build tree) on the default display's
// icon theme once: the symbols the desktop's theme lacks are there.
void installIcons();

}  // namespace vexa::ui
