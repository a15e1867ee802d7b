#pragma once
// The connected-device badge of the workspace bar: nothing while nobody uses this Mac, else the name of
// the one connected device or how many there are. Clicking it opens a popover with each device, how long
// it has been connected, a disconnect button and the way to the permissions page. Rebuilt from the
// models on every `refresh`; the durations tick once a second while the popover shows. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "dashboard/device_lists.h"

namespace vexa::dashboard::views {

class MacConnectedDeviceBadge : public Gtk::Box {
public:
    MacConnectedDeviceBadge(std::shared_ptr<session::OwnDevice> model,
                            std::shared_ptr<guest::MacGuestReception> reception, std::function<void()> openPermissions,
                            std::shared_ptr<Clock> clock = Clock::system());
    ~MacConnectedDeviceBadge() override;
    static constexpr int maximumWidth = 150;

    void refresh();
    // What each device may use here, shown under its name (managed widgets); none shows nothing.
    void setServices(std::function<Gtk::Widget*(const BadgeDevice&)> services);
    const std::vector<BadgeDevice>& devices() const { return devices_; }
    std::string text() const { return label_.get_text(); }
    Gtk::MenuButton& button() { return button_; }
    Gtk::Popover& popover() { return popover_; }
    // The popover's rows, in list order ("mac.unified.device.<id>").
    std::vector<Gtk::Widget*> rows() const;
    // Updates the shown durations now (the popover's timer does it every second).
    void tick();

private:
    void rebuildRows();

    std::shared_ptr<session::OwnDevice> model_;
    std::shared_ptr<guest::MacGuestReception> reception_;
    std::function<void()> openPermissions_;
    std::function<Gtk::Widget*(const BadgeDevice&)> services_;
    std::shared_ptr<Clock> clock_;
    std::vector<BadgeDevice> devices_;
    Gtk::MenuButton button_;
    Gtk::Box face_{Gtk::Orientation::HORIZONTAL, 6};
    Gtk::Label dot_;
    Gtk::Image symbol_;
    Gtk::Label label_;
    Gtk::Popover popover_;
    Gtk::Box content_{Gtk::Orientation::VERTICAL, 12};
    Gtk::Box rowsBox_{Gtk::Orientation::VERTICAL, 14};
    Gtk::ScrolledWindow scroll_;
    std::vector<std::pair<Gtk::Label*, std::optional<Date>>> durations_;
    sigc::connection timer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexa::dashboard::views
