#include "settings/views/form_rows.h"

namespace vexa::settings::views {

Gtk::Box& formSection(Gtk::Box& page, const std::string& header) {
    auto* group = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    group->add_css_class("vexa-settings-group");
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
    page.append(*group);
    return *card;
}

Gtk::Label& note(const std::string& text) {
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    label->add_css_class("caption");
    label->add_css_class("dim-label");
    label->set_xalign(0);
    label->set_wrap(true);
    label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    return *label;
}

void labelledBy(Gtk::Widget& control, Gtk::Widget& label) {
    gtk_accessible_update_relation(GTK_ACCESSIBLE(control.gobj()), GTK_ACCESSIBLE_RELATION_LABELLED_BY,
                                   label.gobj(), nullptr, -1);
}

Row labelledRow(const std::string& title, const std::string& hint, Gtk::Widget& control) {
    Row row;
    row.row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    auto* text = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 3);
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

void setUpPicker(Gtk::DropDown& picker, const std::vector<Glib::ustring>& titles, const std::string& identifier,
                 const bool& refreshing, std::function<void(guint row)> picked) {
    picker.set_model(Gtk::StringList::create(titles));
    picker.set_name(identifier);
    const auto rows = static_cast<guint>(titles.size());
    picker.property_selected().signal_changed().connect([&picker, &refreshing, rows, picked = std::move(picked)] {
        if (!refreshing && picker.get_selected() < rows) picked(picker.get_selected());
    });
}

void whileRefreshing(bool& refreshing, const std::function<void()>& refresh) {
    const bool was = refreshing;
    refreshing = true;
    refresh();
    refreshing = was;
}

BoundSwitch::BoundSwitch(std::shared_ptr<UserDefaults> defaults, const SettingKey<bool>& key, const std::string& title,
                         const std::string& hint, const std::string& identifier, std::function<void(bool)> changed)
    : defaults_(std::move(defaults)), key_(key), changed_(std::move(changed)) {
    switch_ = Gtk::make_managed<Gtk::Switch>();
    switch_->set_name(identifier);
    row_ = labelledRow(title, hint, *switch_);
    refresh();
    switch_->property_active().signal_changed().connect([this] {
        if (refreshing_) return;
        const bool on = switch_->get_active();
        if (key_.get(*defaults_) == on) return;
        whileRefreshing(refreshing_, [&] { key_.set(*defaults_, on); });
        if (changed_) changed_(on);
    });
    storeChanges_ = defaults_->changed().connect([this](const std::string& changedKey) {
        if (changedKey == key_.key) refresh();
    });
}

void BoundSwitch::refresh() {
    whileRefreshing(refreshing_, [this] { switch_->set_active(key_.get(*defaults_)); });
}

}  // namespace vexa::settings::views
