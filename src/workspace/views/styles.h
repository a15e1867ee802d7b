#pragma once
// The symbols the workspace bar is written with, from the views' one symbol table; its rules (always the
// dark palette, whatever the window's) are in the views' one style sheet.
#include <gtkmm.h>

#include <string_view>

#include "ui/symbols.h"

namespace vexa::workspace::views {

using ui::iconForSymbol;
// A symbol at `pixelSize`, hidden from accessibility.
Gtk::Image* makeSymbol(std::string_view symbol, int pixelSize);

}  // namespace vexa::workspace::views
