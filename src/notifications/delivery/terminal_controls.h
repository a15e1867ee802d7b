#pragma once
// What the tab bell and a device's notification switch show, computed from this Mac's paired devices.
#include <string>

namespace vexa::session {
class DeviceTrust;
class OwnDevice;
}

namespace vexa::notifications {

// The bell's tooltip line: while the tab is not hovered a hint; else every listed device with notifications
// on and a route, then this Mac itself, as a localized "and" list.
std::string bellRecipientsText(const session::DeviceTrust& trust, bool hovered);

struct DeviceToggleState {
    bool enabled = false;    // the stored value (an alert grant counts while never switched)
    bool routed = false;     // notifications reach the device by push or live
    bool sensitive = false;  // the device is known and listed
    std::string titleKey;    // "terminal.recipient.waiting" while on but not routed, else "terminal.recipient.title"
    std::string hintKey;     // "terminal.recipient.phone" for a phone, else "terminal.recipient.hint"
    bool operator==(const DeviceToggleState&) const = default;
};

DeviceToggleState deviceToggleState(const session::OwnDevice& own, const std::string& peer);

// Saves the switch and returns what is stored afterwards: after a failed save the switch shows the stored
// value, never the one asked for.
DeviceToggleState writeDeviceToggle(session::OwnDevice& own, const std::string& peer, bool enabled);

}  // namespace vexa::notifications
