/*
 * Builds settings groups and rows from managed GTK widgets and ties each row's control to its
 * title for accessibility. formSection returns the card that rows go in, and labelledRow returns a
 * row that is not yet in any container, so the caller has to append it.
 */
#include "ui/form_layout.h"

#include "ui/widgets.h"

namespace vexa::ui {

Gtk::Box& formSection(Gtk::Box& page, const std::string& header, const std::string& footer) {
    // Managed widgets belong to the container they are appended to, so the returned card lives
    // only as long as something holds this group.
    auto* group = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    if (!header.empty()) {
        auto* title = Gtk::make_managed<Gtk::Label>(header);
        title->set_xalign(0);
        title->add_css_class("heading");
        title->set_margin_start(4);
        gtk_accessible_update_property(GTK_ACCESSIBLE(title->gobj()), GTK_ACCESSIBLE_PROPERTY_LEVEL, 2, -1);
        group->append(*title);
    }
    auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
    card->add_css_class("vexa-settings-card");
    group->append(*card);
    if (!footer.empty()) {
        auto& hint = note(footer);
        hint.set_margin_start(4);
        group->append(hint);
    }
    page.append(*group);
    return *card;
}

Gtk::Label& note(const std::string& text) {
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    label->add_css_class("vexa-caption");
    label->add_css_class("dim-label");
    label->set_xalign(0);
    label->set_wrap(true);
    // A word longer than the line is broken inside, so it cannot force the page wider.
    label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    return *label;
}

void labelledBy(Gtk::Widget& control, Gtk::Widget& label) {
    // The nullptr ends the list of labels and the -1 ends the list of relations; both terminators
    // are needed.
    gtk_accessible_update_relation(GTK_ACCESSIBLE(control.gobj()), GTK_ACCESSIBLE_RELATION_LABELLED_BY,
                                   label.gobj(), nullptr, -1);
    // Buttons inside a composite control get the same label, because the relation set on the outer
    // widget is not theirs.
    for (GtkWidget* inner : focusedInnerButtons(control))
        gtk_accessible_update_relation(GTK_ACCESSIBLE(inner), GTK_ACCESSIBLE_RELATION_LABELLED_BY, label.gobj(),
                                       nullptr, -1);
}

Row labelledRow(const std::string& title, const std::string& hint, Gtk::Widget& control) {
    Row row;
    row.row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    auto* text = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 3);
    // The text column takes the spare width, which pushes the control to the trailing edge.
    text->set_hexpand(true);
    text->set_valign(Gtk::Align::CENTER);
    row.title = Gtk::make_managed<Gtk::Label>(title);
    row.title->set_xalign(0);
    row.title->set_wrap(true);
    text->append(*row.title);
    if (!hint.empty()) {
        row.hint = &note(hint);
        text->append(*row.hint);
    }
    row.row->append(*text);
    control.set_valign(Gtk::Align::CENTER);
    row.row->append(control);
    labelledBy(control, *row.title);
    return row;
}

}  // namespace vexa::ui
