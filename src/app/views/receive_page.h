#pragma once
// The permissions page of the main window's home: every device that may use this computer, each with
// its terminal level, the image paste switch and the terminal notification switch. What it shows is worked out from plain facts, so a
// change of the people list rebuilds it only when something shown changed. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/mac_connections.h"
#include "notifications/delivery/terminal_controls.h"
#include "notifications/terminal_person.h"
#include "settings/views/service_level.h"

namespace vexa::app::views {

struct ReceiveDeviceFacts {
    std::string id, name, symbol;
    settings::views::MacServiceLevel terminal = settings::views::MacServiceLevel::off;
    bool imagePaste = false;
    notifications::DeviceToggleState notifications;  // the terminal notification switch
    bool operator==(const ReceiveDeviceFacts&) const = default;
};

struct ReceivePageFacts {
    std::vector<ReceiveDeviceFacts> devices;
    std::optional<std::string> focused;  // the device the page was opened for
    bool operator==(const ReceivePageFacts&) const = default;
};

// Off without the terminal permission, else interact with input allowed, else view.
settings::views::MacServiceLevel terminalLevel(const notifications::ReceiverPermissions& permissions);

ReceivePageFacts receivePageFacts(
    const std::vector<dashboard::PermissionDevice>& devices,
    const std::function<notifications::ReceiverPermissions(const std::string&)>& permissions,
    std::optional<std::string> focused,
    const std::function<notifications::DeviceToggleState(const std::string&)>& notificationSwitch = nullptr);

class ReceivePermissionsPage : public Gtk::Box {
public:
    struct Actions {
        std::function<void(const std::string& device, settings::views::MacServiceLevel level)> setTerminalLevel;
        std::function<void(const std::string& device, bool allowed)> setImagePaste;
        // Saves the device's notification switch and gives what is stored afterwards.
        std::function<notifications::DeviceToggleState(const std::string& device, bool enabled)> setNotifications;
    };
    ReceivePermissionsPage(const ReceivePageFacts& facts, Actions actions);

    // The terminal picker and the image paste switch of a listed device; none when it is not listed.
    Gtk::Widget* terminalPicker(const std::string& device) const;
    Gtk::Switch* imagePasteSwitch(const std::string& device) const;
    Gtk::Switch* notificationsSwitch(const std::string& device) const;

private:
    struct Row {
        std::string id;
        Gtk::Widget* picker = nullptr;
        Gtk::Switch* imagePaste = nullptr;
        Gtk::Switch* notifications = nullptr;
    };
    Gtk::Widget* makeRow(const ReceiveDeviceFacts& device, bool focused);
    Gtk::Widget* makeNotificationSwitch(const ReceiveDeviceFacts& device, Row& row);

    Actions actions_;
    std::vector<Row> rows_;
};

}  // namespace vexa::app::views
