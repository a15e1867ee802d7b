#pragma once
// The pieces every settings page is laid out with: a titled group of rows on a card, a row with a title
// (and a hint under it) beside its control, notes, and switches bound to a Boolean setting. A control is
// labelled for accessibility by its row's title; its widget name is its accessibility identifier.
// Texts are already localized. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/setting_key.h"
#include "base/signal.h"
#include "base/user_defaults.h"
#include "ui/form_layout.h"

namespace vexa::settings::views {

using ui::formSection;
using ui::labelledBy;
using ui::labelledRow;
using ui::note;
using ui::Row;

// A switch row on one Boolean setting. It shows the stored value, follows changes made elsewhere, and on
// a change by the user writes the setting, then calls `changed` with the new value. A change the store
// made (another page, the status menu) calls nothing.
class BoundSwitch {
public:
    BoundSwitch(std::shared_ptr<UserDefaults> defaults, const SettingKey<bool>& key, const std::string& title,
                const std::string& hint, const std::string& identifier, std::function<void(bool)> changed = {});
    Gtk::Box& row() { return *row_.row; }
    Gtk::Switch& toggle() { return *switch_; }
    Gtk::Label* hint() { return row_.hint; }  // none without a hint

private:
    void refresh();
    std::shared_ptr<UserDefaults> defaults_;
    SettingKey<bool> key_;
    std::function<void(bool)> changed_;
    Gtk::Switch* switch_ = nullptr;
    Row row_;
    bool refreshing_ = false;
    Subscription storeChanges_;
};

// Fills the picker with its rows and names it; calls `picked` with the row the user chooses. Changes made
// while `refreshing` is set call nothing.
void setUpPicker(Gtk::DropDown& picker, const std::vector<Glib::ustring>& titles, const std::string& identifier,
                 const bool& refreshing, std::function<void(guint row)> picked);

// Runs `refresh` while `refreshing` is set, so that the controls' own change signals can tell a refresh
// from the user.
void whileRefreshing(bool& refreshing, const std::function<void()>& refresh);

}  // namespace vexa::settings::views
