#pragma once
// One page of the settings window: its section, its title, how its controls are built, and the setting
// keys they are bound to (so the window knows which changes a page shows).
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/settings_section.h"

namespace vexa::ui {

struct SettingsPage {
    SettingsSection section = SettingsSection::general;
    // Localized.
    std::string title;
    // A fresh page of controls; the caller owns it.
    std::function<std::unique_ptr<Gtk::Widget>()> build;
    std::vector<std::string> settingKeys;
};

}  // namespace vexa::ui
