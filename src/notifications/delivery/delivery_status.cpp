/*
 * Works out from a device's stored record and its notification route whether terminal
 * notifications reach it, and how. deliveryStatus gets the record through ownedTerminalDevice,
 * then lets listing, switch and route decide in that order, so a device that is unlisted or
 * switched off returns before a route is looked up. Nothing is kept between calls: each one reads
 * the trust object again.
 */
#include "notifications/delivery/delivery_status.h"

#include <algorithm>

#include "session/device_trust.h"
#include "session/session_state.h"
#include "session/terminal_sharing.h"

namespace vexa::notifications {

std::string_view deliveryText(Delivery delivery) {
    switch (delivery) {
        case Delivery::unavailable: return "unavailable";
        case Delivery::off: return "off";
        case Delivery::blocked: return "blocked";
        case Delivery::waiting: return "waiting";
        case Delivery::push: return "push";
        case Delivery::live: return "live";
    }
    return "unavailable";
}

std::optional<TerminalPerson::Device> ownedTerminalDevice(const session::DeviceTrust& trust, const std::string& device) {
    const auto identity = trust.peopleIdentity();
    if (!identity) return std::nullopt;
    // Stays empty for a device missing from the pairings, and the lookup goes on without it; a
    // throw while reading them ends in no record, so callers see an unavailable device, not an
    // exception.
    std::optional<Uuid> registration;
    try {
        const auto paired = identity->registrationIDsByFingerprint();
        if (auto it = paired.find(device); it != paired.end()) registration = it->second;
    } catch (...) {
        return std::nullopt;
    }
    const TerminalPerson* person = terminalPerson(trust.peopleState().terminalPeople.get(), device, registration);
    if (!person) return std::nullopt;
    const auto record = std::ranges::find_if(person->devices, [&](const auto& d) { return d.id == device; });
    if (record == person->devices.end()) return std::nullopt;
    return *record;
}

DeliveryStatus deliveryStatus(const session::DeviceTrust& trust, const std::string& device) {
    const auto record = ownedTerminalDevice(trust, device);
    if (!record || record->isListed != true) return {};
    if (!notificationsOn(*record)) return {false, Delivery::off, false, false};
    auto route = trust.notificationRoute(device, protocol::NotificationDestination{});
    // Remembers that the route for an open action was found, before the plain lookup can fill
    // `route`. A live channel without actions fails the first lookup, passes the second and gives
    // {true, live, false, false}.
    const bool destinations = route.has_value();
    if (!route) route = trust.notificationRoute(device, std::nullopt);
    if (!route)
        return {true, trust.receiverPermissions(device).terminal ? Delivery::waiting : Delivery::blocked, false, false};
    if (route->kind == session::TerminalNotificationRoute::Kind::mac) return {true, Delivery::live, false, destinations};
    return {true, Delivery::push, route->previewRegistered, destinations};
}

}  // namespace vexa::notifications
