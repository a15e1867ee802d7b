#pragma once
// A paired device's switch for terminal notifications: on or off as stored, a green bell once they reach
// the device, and a waiting text while they are on but have no route yet. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>

#include "base/signal.h"
#include "notifications/delivery/terminal_controls.h"

namespace vexa::session {
class LinkStatus;
class OwnDevice;
}

namespace vexa::app::views {

class MacTerminalDeviceToggle : public Gtk::Box {
public:
    // Answers what is stored after a write, so a failed save never looks saved.
    using Write = std::function<notifications::DeviceToggleState(bool enabled)>;
    // Reads the device from `model`, which holds the setting, and draws again whenever `model` or
    // `session` changes.
    MacTerminalDeviceToggle(std::shared_ptr<session::OwnDevice> model, std::shared_ptr<session::LinkStatus> session,
                            std::string peer);
    // A state read already, with what saves it.
    MacTerminalDeviceToggle(notifications::DeviceToggleState state, Write write);

    Gtk::Switch& toggle() { return switch_; }
    const notifications::DeviceToggleState& state() const { return state_; }

private:
    void build();
    void show(const notifications::DeviceToggleState& state);
    void refreshLater();

    Write write_;
    std::function<notifications::DeviceToggleState()> read_;
    notifications::DeviceToggleState state_;
    Gtk::Switch switch_;
    Gtk::Image bell_;
    Gtk::Label title_;
    std::vector<Subscription> observations_;
    bool pending_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexa::app::views
