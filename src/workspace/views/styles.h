#pragma once
// The look of the workspace bar: its style sheet (always the dark palette, whatever the window's),
// the icons of the symbols it is written with, and the identifiers and labels of its controls.
#include <gtkmm.h>

#include <string>
#include <string_view>

namespace vexa::workspace::views {

// Loads the workspace bar's style sheet once per process on the default display.
void installWorkspaceStyles();
// The icon name for a symbol.
std::string iconForSymbol(std::string_view symbol);
// A symbol at `pixelSize`, hidden from accessibility.
Gtk::Image* makeSymbol(std::string_view symbol, int pixelSize);

// Sets the widget name (its identifier) and the accessible label.
void identify(Gtk::Widget& widget, const std::string& identifier, const std::string& label);
void accessibleLabel(Gtk::Widget& widget, const std::string& label);
void hideFromAccessibility(Gtk::Widget& widget);
void setSelectedState(Gtk::Widget& widget, bool selected);
// Adds or removes one CSS class.
void setClass(Gtk::Widget& widget, const char* name, bool on);

}  // namespace vexa::workspace::views
