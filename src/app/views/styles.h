#pragma once
// The shared button styles and palette classes of share/vexa/styles/vexa.css, for views to apply.
#include <gtkmm.h>

namespace vexa::app::views {

// Bold label on the accent fill; `toolbar` for primary buttons in a toolbar (smaller, tighter).
inline void stylePrimaryButton(Gtk::Button& button, bool toolbar = false) {
    button.add_css_class("vexa-primary-button");
    if (toolbar) button.add_css_class("toolbar");
}

// Raised fill with a hairline outline; `destructive` shows the label in the danger colour.
inline void styleSecondaryButton(Gtk::Button& button, bool destructive = false) {
    button.add_css_class("vexa-secondary-button");
    if (destructive) button.add_css_class("destructive");
}

}  // namespace vexa::app::views
