/*
 * Connects GTK controls to settings without mistaking a program's update for a choice by the user.
 * A `refreshing` flag is raised around each update, and the controls' change handlers return early
 * while it is set.
 */
#include "settings/views/form_rows.h"

namespace vexa::settings::views {

// The handler keeps references to `picker` and `refreshing`, so the flag must live as long as the
// picker can signal.
void setUpPicker(Gtk::DropDown& picker, const std::vector<Glib::ustring>& titles, const std::string& identifier,
                 const bool& refreshing, std::function<void(guint row)> picked) {
    picker.set_model(Gtk::StringList::create(titles));
    picker.set_name(identifier);
    const auto rows = static_cast<guint>(titles.size());
    picker.property_selected().signal_changed().connect([&picker, &refreshing, rows, picked = std::move(picked)] {
        // With nothing selected GTK reports the largest `guint`, which the row check filters out.
        if (!refreshing && picker.get_selected() < rows) picked(picker.get_selected());
    });
}

void whileRefreshing(bool& refreshing, const std::function<void()>& refresh) {
    // Restores the earlier value instead of false, so a refresh nested in another does not lower
    // the flag too soon.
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
        // A switch that already agrees with the store neither writes nor calls `changed_`.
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
