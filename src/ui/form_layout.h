#pragma once
// The pieces settings pages are laid out with: a titled group of rows on a card, a row with a title (and
// a hint under it) beside its control, and notes. A control is labelled for accessibility by its row's
// title. Texts are already localized. Main thread only.
#include <gtkmm.h>

#include <string>

namespace vexa::ui {

// Appends to `page` a group headed by `header` and followed by the note `footer` (none when empty), and
// returns the card its rows go in.
Gtk::Box& formSection(Gtk::Box& page, const std::string& header = {}, const std::string& footer = {});

// A caption in the secondary colour that wraps at the width it is given.
Gtk::Label& note(const std::string& text);
// The control is labelled by `label` for accessibility.
void labelledBy(Gtk::Widget& control, Gtk::Widget& label);

// A title, an optional hint under it, and the control at the trailing edge.
struct Row {
    Gtk::Box* row = nullptr;
    Gtk::Label* title = nullptr;
    Gtk::Label* hint = nullptr;  // none without a hint
};
Row labelledRow(const std::string& title, const std::string& hint, Gtk::Widget& control);

}  // namespace vexa::ui
