#pragma once
// Whether and how terminal notifications reach one paired device, read from this Mac's paired devices;
// the notification command, the agent's reports and the device switch show it.
#include <optional>
#include <string>
#include <string_view>

#include "notifications/terminal_person.h"

namespace vexa::session {
class DeviceTrust;
}

namespace vexa::notifications {

enum class Delivery { unavailable, off, blocked, waiting, push, live };

// "unavailable", "off", "blocked", "waiting", "push", "live".
std::string_view deliveryText(Delivery delivery);

struct DeliveryStatus {
    bool enabled = false;
    Delivery delivery = Delivery::unavailable;
    bool previewRegistered = false;      // the device registered a preview key; meaningful with `push`
    bool destinationsSupported = false;  // a notification with an open action reaches it
    bool operator==(const DeliveryStatus&) const = default;
};

// The device's record under the person holding it as it is paired now; none for an unknown device.
std::optional<TerminalPerson::Device> ownedTerminalDevice(const session::DeviceTrust& trust,
                                                          const std::string& device);
// Switched on, or never switched while the device holds an alert grant.
inline bool notificationsOn(const TerminalPerson::Device& device) {
    return device.terminalNotificationsEnabled.value_or(device.terminalAlertGrant.has_value());
}

// Unknown, ownerless or unlisted devices are `unavailable`; a device switched off is `off`; with
// notifications on and no route it is `waiting` when it may use the terminals, else `blocked`.
DeliveryStatus deliveryStatus(const session::DeviceTrust& trust, const std::string& device);

}  // namespace vexa::notifications
