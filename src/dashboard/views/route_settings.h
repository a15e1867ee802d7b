#pragma once
// The connection routes of the settings: a switch for each signalling route (the four plain ones, then
// the same-network route with its allowed networks), the preferred signalling while both the cloud and
// the push route are on, and the NAT diagnosis. Every switch reads its value from the session model's
// preferences whenever the page refreshes and writes through at once; a write of the value already held
// writes and announces nothing. Widget names are the accessibility identifiers. Main thread only.
#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/task.h"
#include "dashboard/views/lan_settings.h"
#include "session/own_device.h"
#include "settings/connection_routes.h"

namespace vexa::dashboard::views {

class ConnectionRouteSettings : public Gtk::Box {
public:
    // `natButton` opens the NAT diagnosis; the composer makes it (it is another folder's view).
    ConnectionRouteSettings(std::shared_ptr<session::OwnDevice> model,
                            std::shared_ptr<lan::LANConnectionMonitor> monitor, std::unique_ptr<Gtk::Widget> natButton);
    ~ConnectionRouteSettings() override;

    Gtk::Switch& routeSwitch(settings::ConnectionRoute route);
    LANConnectionSettings& lanSettings() { return *lan_; }
    Gtk::Widget& preferredSection() { return preferred_; }
    Gtk::DropDown& preferredPicker() { return preferredPicker_; }
    Gtk::Widget& natButton() { return *nat_; }
    void refresh();

private:
    struct RouteSwitch {
        settings::ConnectionRoute route;
        Gtk::Switch* toggle;
    };

    std::shared_ptr<session::OwnDevice> model_;
    std::shared_ptr<UserDefaults> defaults_;
    bool refreshing_ = false;
    Gtk::Box routes_{Gtk::Orientation::VERTICAL, 10};
    std::vector<RouteSwitch> switches_;
    std::unique_ptr<LANConnectionSettings> lan_;
    Gtk::Box preferred_{Gtk::Orientation::VERTICAL, 6};
    Gtk::DropDown preferredPicker_;
    std::unique_ptr<Gtk::Widget> nat_;
    std::vector<Subscription> observations_;
};

}  // namespace vexa::dashboard::views
