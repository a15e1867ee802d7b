#pragma once
// The icons of the symbols the workspace bar is written with; its rules (always the dark palette,
// whatever the window's) are in the views' one style sheet.
#include <gtkmm.h>

#include <string>
#include <string_view>

namespace vexa::workspace::views {

// The icon name for a symbol.
std::string iconForSymbol(std::string_view symbol);
// A symbol at `pixelSize`, hidden from accessibility.
Gtk::Image* makeSymbol(std::string_view symbol, int pixelSize);

}  // namespace vexa::workspace::views
