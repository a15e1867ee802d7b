#pragma once
// The screen page of the settings window:
//   "device.this.mac"         block a viewer's control of this application; share system audio; accept a
//                             viewer's microphone
//   "screen.keyboard.section" send keyboard shortcuts to the computer being viewed
//   "screen.trackpad.swipes"  three-finger swipes and, while they are on, how they reach a viewed computer
//   "screen.shortcut.section" the shortcuts of the desktop actions a viewer may ask for
// Every control shows its setting and writes it straight back. The audio and microphone rows post their
// notification after each change the user makes; switching the block on releases, at once, what this
// computer holds down for a controlling viewer. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>

#include "base/signal.h"
#include "base/user_defaults.h"
#include "settings/views/form_rows.h"

namespace vexa::settings::views {

enum class ScreenSwipeMode { shortcut, direct };
// `direct` only for exactly "direct"; `shortcut` otherwise, also when nothing is stored.
ScreenSwipeMode storedSwipeMode(const UserDefaults& defaults);
const char* rawValue(ScreenSwipeMode mode);

class ScreenSettingsPage : public Gtk::Box {
public:
    // `releaseHeldInput` lets go of every key, button, modifier and contact held for the controlling viewer.
    ScreenSettingsPage(std::shared_ptr<UserDefaults> defaults, std::function<void()> releaseHeldInput);
    ~ScreenSettingsPage() override;

    Gtk::Switch& blockSwitch() { return block_->toggle(); }
    Gtk::Switch& audioSwitch() { return audio_->toggle(); }
    Gtk::Switch& microphoneSwitch() { return microphone_->toggle(); }
    Gtk::Switch& shortcutsSwitch() { return shortcuts_->toggle(); }
    Gtk::Switch& swipesSwitch() { return swipes_->toggle(); }
    Gtk::DropDown& swipeModePicker() { return swipeMode_; }
    // The picker and its hint, shown only while swipes are on.
    Gtk::Box& swipeModeGroup() { return swipeModeGroup_; }
    Gtk::Label& swipeModeHint() { return *swipeModeHint_; }
    Gtk::Label* swipesHint() { return swipes_->hint(); }

private:
    void refresh();

    std::shared_ptr<UserDefaults> defaults_;
    std::function<void()> releaseHeldInput_;
    std::unique_ptr<BoundSwitch> block_, audio_, microphone_, shortcuts_, swipes_;
    Gtk::DropDown swipeMode_;
    Gtk::Box swipeModeGroup_{Gtk::Orientation::VERTICAL, 4};
    Gtk::Label* swipeModeHint_ = nullptr;
    bool refreshing_ = false;
    Subscription storeChanges_;
};

}  // namespace vexa::settings::views
