// Lines marked "expect: <rule>" must be flagged with that rule; unmarked lines must not be flagged.
// A kit widget shows before any view adds its rules: only the kit's own sheet counts for it.
void formCard(Gtk::Box& card) {
    card.add_css_class("demo-card");
    card.add_css_class("demo-own");  // expect: unstyled-class
}
