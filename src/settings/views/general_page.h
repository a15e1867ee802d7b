#pragma once
// The general page of the settings window:
//   "appearance.app.title"  the colour-scheme picker (automatic, light, dark), then the tab layout picker
//   "startup.title"         opening the application at login, with the last failure's description
//   "device.this.mac"       the keep-awake rows and their footer
// The login switch shows what the autostart entry says, read again when the page is built and whenever
// the application becomes active (an entry written or removed meanwhile is shown). Main thread only.
#include <gtkmm.h>

#include <memory>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/user_defaults.h"
#include "platform/power/display_awake_control.h"
#include "settings/login_item.h"
#include "settings/views/keep_awake_rows.h"

namespace vexa::settings::views {

// A row of linked buttons of which exactly one is down, on one text setting: the raw value of each
// choice, what it shows, and the raw value an absent or unknown stored text stands for (the first).
class SegmentedPicker : public Gtk::Box {
public:
    struct Choice {
        std::string raw;
        std::string title;
    };
    SegmentedPicker(std::shared_ptr<UserDefaults> defaults, std::string key, std::vector<Choice> choices,
                    const std::string& identifier);
    ~SegmentedPicker() override;
    // The raw value shown.
    std::string selected() const;
    Gtk::ToggleButton& button(std::size_t index) { return *buttons_.at(index); }

private:
    void refresh();
    std::shared_ptr<UserDefaults> defaults_;
    std::string key_;
    std::vector<Choice> choices_;
    std::vector<Gtk::ToggleButton*> buttons_;
    bool refreshing_ = false;
    Subscription storeChanges_;
};

class GeneralSettingsPage : public Gtk::Box {
public:
    // `tabLayoutKey` is the workspace's tab layout setting ("top" or "sidebar"); `controller` may be null.
    GeneralSettingsPage(std::shared_ptr<UserDefaults> defaults,
                        std::shared_ptr<platform::power::DisplayAwakeControl> controller, std::string tabLayoutKey,
                        LoginItem loginItem);

    // The picker shown: beside its label where the page is wide enough, else below it.
    SegmentedPicker& appearancePicker();
    Gtk::Widget& appearanceRow() { return *appearanceRow_; }
    // The arrangement shown now: the label beside the picker, or above it.
    SegmentedPicker& tabLayoutPicker();
    Gtk::Widget& tabLayoutRow() { return *tabLayoutRow_; }
    Gtk::Switch& loginSwitch() { return loginSwitch_; }
    Gtk::Label& loginError() { return loginError_; }
    KeepAwakeRows& keepAwakeRows() { return *keepAwake_; }

    void refreshLoginItem();

private:
    void loginToggled();

    std::shared_ptr<UserDefaults> defaults_;
    LoginItem loginItem_;
    Gtk::Widget* appearanceRow_ = nullptr;
    SegmentedPicker* appearanceWide_ = nullptr;
    SegmentedPicker* appearanceNarrow_ = nullptr;
    Gtk::Widget* tabLayoutRow_ = nullptr;
    SegmentedPicker* tabLayoutWide_ = nullptr;
    SegmentedPicker* tabLayoutNarrow_ = nullptr;
    Gtk::Switch loginSwitch_;
    Gtk::Label loginError_;
    KeepAwakeRows* keepAwake_ = nullptr;
    bool refreshing_ = false;
    Subscription becameActive_;
};

}  // namespace vexa::settings::views
