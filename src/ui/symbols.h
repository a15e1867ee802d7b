#pragma once
// The symbol names the views are written with, mapped to icons of the Adwaita theme. The main window
// looks its symbols up here too, so one symbol is one icon everywhere.
#include <string>
#include <string_view>

namespace vexa::ui {

// The icon name for a symbol; "image-missing" for a symbol the table lacks.
std::string iconForSymbol(std::string_view symbol);
// False for a symbol the table lacks.
bool hasIconForSymbol(std::string_view symbol);

}  // namespace vexa::ui
