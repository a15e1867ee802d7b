#pragma once
// src/lan holds the same-network route's rules that transport and routes both need: the allowed
// networks, the monitor that applies them (lan_connection_monitor.h), and hotspot ICE address scoping.
//
// The user's allow-list for the same-network route, stored as JSON data under "connection.allowedLANs".
// Its `isEnabled` is the on/off switch of that route.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/setting_key.h"
#include "base/signal.h"
#include "base/user_defaults.h"

namespace vexa::lan {

inline const SettingKey<Bytes> kAllowedLANsKey{"connection.allowedLANs", {}};

struct LANGateway {
    std::string ip;   // address literal, never with a zone
    std::string mac;  // aa:bb:cc:dd:ee:ff
    bool operator==(const LANGateway&) const = default;

    // Trims both texts; accepts "-" or ":" between six two-digit groups; refuses group, all-zero and
    // 02:00:00:00:00:00 hardware addresses and addresses with a zone.
    static std::optional<LANGateway> normalized(const std::string& ip, const std::string& mac);
};

// Wi-Fi network names compare by their UTF-8 bytes: no normalisation, no case folding.
bool utf8Equal(std::string_view a, std::string_view b);
bool containsMatching(std::string_view name, const std::vector<std::string>& list);
enum class CharacterSet { controlCharacters };  // general categories Cc and Cf
bool characterSetContains(char32_t scalar, CharacterSet set);

struct LANConnectionRules {
    bool isEnabled = false;
    std::vector<std::string> ssids;
    bool gatewayAccessGranted = false;
    std::vector<LANGateway> gateways;
    std::vector<std::string> legacyGatewayIPs;
    bool operator==(const LANConnectionRules&) const;  // names compare byte for byte

    // 1 to 32 UTF-8 bytes without control or format characters; never trimmed.
    static bool isAcceptableNetworkName(std::string_view name);
    // Appends an acceptable name that is not listed yet; whether it did.
    bool addNetworkName(const std::string& name);
    void removeNetworkName(std::string_view name);
    void removeLegacyGatewayIP(std::string_view ip);
    void removeMatchingGateways(std::string_view ip, std::string_view mac);

    // Absent or unreadable rules give the defaults (everything off and empty).
    static LANConnectionRules load(const UserDefaults& defaults);
    // Writes the rules; posts "VEXA.connectionRoutesChanged" with `defaults` when the switch changed.
    void save(UserDefaults& defaults) const;
};

}  // namespace vexa::lan
