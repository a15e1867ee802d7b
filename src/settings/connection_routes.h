#pragma once
// The signalling routes the user may switch off, and where each switch is kept.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/user_defaults.h"

namespace vexa::lan {
class LANConnectionMonitor;
}

namespace vexa::settings {

// Posted with the changed user-defaults object when a route switch changes.
inline constexpr const char* kConnectionRoutesChanged = "VEXA.connectionRoutesChanged";

enum class ConnectionRoute { icloud, apns, guest, hotspot, lan };

inline constexpr std::array<ConnectionRoute, 5> kAllConnectionRoutes = {ConnectionRoute::icloud, ConnectionRoute::apns,
                                                                        ConnectionRoute::guest,
                                                                        ConnectionRoute::hotspot, ConnectionRoute::lan};

std::string_view rawValue(ConnectionRoute route);
// The Boolean key of a switch; none for `lan`, whose switch is the allowed-network rules.
std::optional<std::string_view> storageKey(ConnectionRoute route);

// Boolean routes are on unless a stored false turns them off; `lan` follows the allowed-LAN rules.
bool isEnabled(ConnectionRoute route, const UserDefaults& defaults);
// Writes only a change. Boolean routes post "VEXA.connectionRoutesChanged" with `defaults`. `lan` goes
// through `monitor` when one samples with the rules of `defaults` (it saves them), and through the rules
// stored in `defaults` otherwise; saving the rules announces the switch change.
void setEnabled(ConnectionRoute route, bool enabled, UserDefaults& defaults,
                lan::LANConnectionMonitor* monitor = nullptr);

// At launch, while no cloud database is configured: the cloud route off and push the preferred signalling,
// each stored only where nothing is stored yet (a stored choice is kept, and stays once a database is set).
void settleCloudDefaults(UserDefaults& defaults);

}  // namespace vexa::settings
