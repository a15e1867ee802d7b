#include "settings/connection_routes.h"

#include "base/notification_center.h"
#include "lan/lan_connection_monitor.h"
#include "lan/lan_connection_rules.h"
#include "platform/cloud/cloud_database.h"

namespace vexa::settings {

std::string_view rawValue(ConnectionRoute route) {
    switch (route) {
        case ConnectionRoute::icloud:
            return "icloud";
        case ConnectionRoute::apns:
            return "apns";
        case ConnectionRoute::guest:
            return "guest";
        case ConnectionRoute::hotspot:
            return "hotspot";
        case ConnectionRoute::lan:
            return "lan";
    }
    return "";
}

std::optional<std::string_view> storageKey(ConnectionRoute route) {
    switch (route) {
        case ConnectionRoute::icloud:
            return "connection.iCloud";
        case ConnectionRoute::apns:
            return "connection.apns";
        case ConnectionRoute::guest:
            return "connection.guest";
        case ConnectionRoute::hotspot:
            return "connection.hotspotDirect";
        case ConnectionRoute::lan:
            return std::nullopt;
    }
    return std::nullopt;
}

bool isEnabled(ConnectionRoute route, const UserDefaults& defaults) {
    auto key = storageKey(route);
    if (!key) return lan::LANConnectionRules::load(defaults).isEnabled;
    return defaults.boolean(std::string(*key)).value_or(true);
}

void setEnabled(ConnectionRoute route, bool enabled, UserDefaults& defaults, lan::LANConnectionMonitor* monitor) {
    if (isEnabled(route, defaults) == enabled) return;
    if (auto key = storageKey(route)) {
        defaults.set(std::string(*key), enabled);
        defaults.notifications().post(kConnectionRoutesChanged, &defaults);
        return;
    }
    if (monitor) {
        auto changed = monitor->rules.get();
        changed.isEnabled = enabled;
        monitor->setRules(std::move(changed));
        return;
    }
    auto rules = lan::LANConnectionRules::load(defaults);
    rules.isEnabled = enabled;
    rules.save(defaults);
}

void settleCloudDefaults(UserDefaults& defaults) {
    if (platform::cloud::isCloudDatabaseConfigured(defaults)) return;
    const std::string cloud(*storageKey(ConnectionRoute::icloud));
    if (!defaults.has(cloud)) defaults.set(cloud, false);
    if (!defaults.has("connection.preferPush")) defaults.set("connection.preferPush", true);
}

}  // namespace vexa::settings
