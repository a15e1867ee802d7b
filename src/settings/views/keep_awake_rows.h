#pragma once
// The keep-awake rows of the "device.this.mac" settings section, with its footer:
//   keep-awake switch                       always
//   period picker                           always, also while keep-awake is off
//   closed-lid switch with hint and caution keep-awake on and this computer has a lid; its status line
//                                           (approval, failed, checking) only while closed-lid is on
//   action row                              closed-lid shown and on, lease needs approval or failed:
//                                           "settings.system.open" (shows the install command with a copy
//                                           button); "action.try.again" only when failed
//   footer                                  the period's hint while keep-awake is on
// The rows keep no copy of the settings: they show the store and follow its changes and the lease's
// status, and write every choice through the settings setters, which post only on a real change.
// Widget names are the accessibility identifiers ("mac.settings.screen...."). Main thread only.
#include <gtkmm.h>

#include <memory>
#include <string>

#include "base/signal.h"
#include "base/user_defaults.h"
#include "platform/power/display_awake_control.h"

namespace vexa::settings::views {

// What the administrator runs to install the lid power daemon.
inline constexpr const char* lidDaemonInstallCommand = "sudo make install-lid-daemon";

class KeepAwakeRows : public Gtk::Box {
public:
    // `controller` may be null: no lid, no lease.
    KeepAwakeRows(std::shared_ptr<UserDefaults> defaults,
                  std::shared_ptr<platform::power::DisplayAwakeControl> controller);
    ~KeepAwakeRows() override;

    // Brings every row in line with the store and the lease's status.
    void refresh();

    Gtk::Switch& keepAwakeSwitch() { return keepAwakeSwitch_; }
    Gtk::DropDown& periodPicker() { return periodPicker_; }
    Gtk::Switch& closedLidSwitch() { return closedLidSwitch_; }
    Gtk::Widget& closedLidRow() { return closedLidRow_; }
    Gtk::Label& statusLine() { return statusLine_; }
    Gtk::Widget& actionRow() { return actionRow_; }
    Gtk::Button& openSettingsButton() { return openSettingsButton_; }
    Gtk::Button& retryButton() { return retryButton_; }
    Gtk::Widget& installPanel() { return installPanel_; }
    Gtk::Button& copyButton() { return copyButton_; }
    Gtk::Label& footer() { return footer_; }

private:
    void build();
    void keepAwakeToggled();
    void periodChosen();
    void closedLidToggled();

    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<platform::power::DisplayAwakeControl> controller_;
    bool hasLid_ = false;  // read once: a lid does not come and go
    bool refreshing_ = false;

    Gtk::Box keepAwakeRow_{Gtk::Orientation::HORIZONTAL, 12};
    Gtk::Label keepAwakeTitle_;
    Gtk::Switch keepAwakeSwitch_;
    Gtk::Box periodRow_{Gtk::Orientation::HORIZONTAL, 12};
    Gtk::Label periodTitle_;
    Gtk::DropDown periodPicker_;
    Gtk::Box closedLidRow_{Gtk::Orientation::HORIZONTAL, 12};
    Gtk::Box closedLidLabel_{Gtk::Orientation::VERTICAL, 3};
    Gtk::Label closedLidTitle_;
    Gtk::Label closedLidHint_;
    Gtk::Label closedLidCaution_;
    Gtk::Label statusLine_;
    Gtk::Switch closedLidSwitch_;
    Gtk::Box actionRow_{Gtk::Orientation::HORIZONTAL, 8};
    Gtk::Button openSettingsButton_;
    Gtk::Button retryButton_;
    Gtk::Box installPanel_{Gtk::Orientation::VERTICAL, 6};
    Gtk::Label installHint_;
    Gtk::Box installCommandRow_{Gtk::Orientation::HORIZONTAL, 8};
    Gtk::Label installCommand_;
    Gtk::Button copyButton_;
    Gtk::Label footer_;

    Subscription storeChanges_;
    Subscription lidStatusChanges_;
};

}  // namespace vexa::settings::views
