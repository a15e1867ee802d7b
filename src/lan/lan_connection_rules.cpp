/*
 * Holds the logic of the connection rules: reading them from JSON in the defaults, writing them
 * back, comparing and editing them. Decoding passes stored gateway identities through
 * `LANGateway::normalized`, so that one device has one spelling and plain string comparison is
 * enough later. Malformed data yields default rules, not a partial result. Saving posts a
 * notification only when the rules were switched on or off compared with what was stored.
 */
#include "lan/lan_connection_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/notification_center.h"
#include "base/unicode.h"
#include "platform/net/lan_interface_addresses.h"

namespace vexa::lan {

namespace {
using Json = nlohmann::json;

std::optional<std::string> normalizedAddress(const std::string& text) {
    auto parsed = platform::net::LANInterfaceAddresses::parseAddress(text);
    if (!parsed) return std::nullopt;
    return parsed->literal;
}

// The cast is needed because `isxdigit` is undefined for negative values, which a plain char above
// 0x7F can have.
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
}  // namespace

std::optional<LANGateway> LANGateway::normalized(const std::string& rawIP, const std::string& rawMAC) {
    const std::string ip = encodeUtf8(trimWhitespaceAndNewlines(decodeUtf8Lossy(rawIP)));
    std::string mac = encodeUtf8(trimWhitespaceAndNewlines(decodeUtf8Lossy(rawMAC)));
    // A percent sign introduces a zone, which ties an address to one local interface, so such an
    // address is refused.
    if (ip.find('%') != std::string::npos) return std::nullopt;
    auto address = normalizedAddress(ip);
    if (!address) return std::nullopt;
    std::replace(mac.begin(), mac.end(), '-', ':');
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Empty pieces are kept, so a doubled or trailing colon is not skipped over but fails the
    // checks on count or length below.
    while (true) {
        const auto colon = mac.find(':', start);
        pieces.push_back(mac.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (pieces.size() != 6) return std::nullopt;
    unsigned bytes[6];
    for (int i = 0; i < 6; ++i) {
        const auto& p = pieces[std::size_t(i)];
        // Exactly two hex digits are required, so "a" for "0a" is refused. The check also means
        // `stoul` cannot throw.
        if (p.size() != 2 || !isHexDigit(p[0]) || !isHexDigit(p[1])) return std::nullopt;
        bytes[i] = unsigned(std::stoul(p, nullptr, 16));
    }
    // The lowest bit of the first byte marks a group address, such as ff:ff:ff:ff:ff:ff, which
    // does not identify a single device.
    if (bytes[0] & 1) return std::nullopt;
    const bool allZero = std::all_of(bytes, bytes + 6, [](unsigned b) { return b == 0; });
    // Matches 02:00:00:00:00:00 only; other addresses that begin with 02 pass.
    const bool placeholder = bytes[0] == 2 && std::all_of(bytes + 1, bytes + 6, [](unsigned b) { return b == 0; });
    if (allZero || placeholder) return std::nullopt;
    char text[48];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                  bytes[5]);
    return LANGateway{*address, text};
}

namespace {
// One item that is not a string rejects the whole list instead of being skipped.
std::optional<std::vector<std::string>> stringList(const Json& json) {
    if (!json.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : json) {
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Only `isEnabled` and `ssids` are required; other keys may be missing and then keep their
// defaults. A key of the wrong type rejects the whole object.
std::optional<LANConnectionRules> decode(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    LANConnectionRules rules;
    auto enabled = json.find("isEnabled");
    if (enabled == json.end() || !enabled->is_boolean()) return std::nullopt;
    rules.isEnabled = enabled->get<bool>();
    auto ssids = json.find("ssids");
    if (ssids == json.end()) return std::nullopt;
    auto names = stringList(*ssids);
    if (!names) return std::nullopt;
    rules.ssids = *names;
    if (auto granted = json.find("gatewayAccessGranted"); granted != json.end()) {
        if (!granted->is_boolean()) return std::nullopt;
        rules.gatewayAccessGranted = granted->get<bool>();
    }
    // The JSON key "gateways" holds the bare legacy addresses, while the pairs with a MAC are
    // under "gatewayIdentities". `encode` must use the same keys.
    if (auto legacy = json.find("gateways"); legacy != json.end()) {
        auto list = stringList(*legacy);
        if (!list) return std::nullopt;
        rules.legacyGatewayIPs = *list;
    }
    std::vector<std::pair<std::string, std::string>> stored;
    if (auto identities = json.find("gatewayIdentities"); identities != json.end()) {
        if (!identities->is_array()) return std::nullopt;
        for (const auto& item : *identities) {
            if (!item.is_object()) return std::nullopt;
            auto ip = item.find("ip");
            auto mac = item.find("mac");
            if (ip == item.end() || mac == item.end() || !ip->is_string() || !mac->is_string()) return std::nullopt;
            stored.emplace_back(ip->get<std::string>(), mac->get<std::string>());
        }
    }
    for (const auto& [ip, mac] : stored) {
        auto gateway = LANGateway::normalized(ip, mac);
        // Unlike a wrong type above, a pair that cannot be normalised is just skipped, as is a
        // duplicate.
        if (!gateway) continue;
        if (std::find(rules.gateways.begin(), rules.gateways.end(), *gateway) != rules.gateways.end()) continue;
        rules.gateways.push_back(*gateway);
        // Once an identity is known for an address, the bare address is dropped from the legacy
        // list.
        std::erase(rules.legacyGatewayIPs, gateway->ip);
    }
    return rules;
}

Json encode(const LANConnectionRules& rules) {
    Json identities = Json::array();
    for (const auto& g : rules.gateways) identities.push_back(Json{{"ip", g.ip}, {"mac", g.mac}});
    return Json{{"isEnabled", rules.isEnabled},
                {"gatewayAccessGranted", rules.gatewayAccessGranted},
                {"ssids", rules.ssids},
                {"gateways", rules.legacyGatewayIPs},
                {"gatewayIdentities", identities}};
}
}  // namespace

LANConnectionRules LANConnectionRules::load(const UserDefaults& defaults) {
    const Bytes data = kAllowedLANsKey.get(defaults);
    // The last argument turns exceptions off: unparsable data gives a discarded value, which the
    // next line turns into default rules.
    auto json = Json::parse(data.begin(), data.end(), nullptr, false);
    if (json.is_discarded()) return {};
    return decode(json).value_or(LANConnectionRules{});
}

void LANConnectionRules::save(UserDefaults& defaults) const {
    // Read before the write, since afterwards the stored state would always equal the new one.
    const bool wasEnabled = load(defaults).isEnabled;
    std::string text;
    try {
        text = encode(*this).dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return;  // a name that is not UTF-8 cannot be stored; the stored rules stay
    }
    kAllowedLANsKey.set(defaults, bytesOf(text));
    // Posted after the store is updated, so a listener that loads the rules sees the new ones.
    if (wasEnabled != isEnabled) defaults.notifications().post("VEXA.connectionRoutesChanged", &defaults);
}

bool utf8Equal(std::string_view a, std::string_view b) { return a.size() == b.size() && a == b; }

bool containsMatching(std::string_view name, const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& entry) { return utf8Equal(entry, name); });
}

bool characterSetContains(char32_t scalar, CharacterSet set) {
    switch (set) {
        case CharacterSet::controlCharacters:
            return isControlOrFormat(scalar);
    }
    return false;
}

// The order of names and gateways counts: the same names in another order are unequal, so the
// monitor saves them and samples again.
bool LANConnectionRules::operator==(const LANConnectionRules& other) const {
    if (isEnabled != other.isEnabled || gatewayAccessGranted != other.gatewayAccessGranted ||
        gateways != other.gateways || legacyGatewayIPs != other.legacyGatewayIPs || ssids.size() != other.ssids.size())
        return false;
    for (std::size_t i = 0; i < ssids.size(); ++i)
        if (!utf8Equal(ssids[i], other.ssids[i])) return false;
    return true;
}

bool LANConnectionRules::isAcceptableNetworkName(std::string_view name) {
    // The limit counts bytes, not characters: 16 two-byte letters fit, 17 make 34 bytes and are
    // refused.
    if (name.empty() || name.size() > 32) return false;
    for (char32_t c : decodeUtf8Lossy(name))
        if (characterSetContains(c, CharacterSet::controlCharacters)) return false;
    return true;
}

bool LANConnectionRules::addNetworkName(const std::string& name) {
    // False means either that the name is unacceptable or that it is already listed. Nothing is
    // saved here; that is left to the caller.
    if (!isAcceptableNetworkName(name) || containsMatching(name, ssids)) return false;
    ssids.push_back(name);
    return true;
}

void LANConnectionRules::removeNetworkName(std::string_view name) {
    std::erase_if(ssids, [&](const std::string& entry) { return utf8Equal(entry, name); });
}

void LANConnectionRules::removeLegacyGatewayIP(std::string_view ip) {
    std::erase_if(legacyGatewayIPs, [&](const std::string& entry) { return entry == ip; });
}

// Both parts must match as text, so the arguments have to be in normalised form:
// "AA:BB:CC:DD:EE:01" does not remove "aa:bb:cc:dd:ee:01".
void LANConnectionRules::removeMatchingGateways(std::string_view ip, std::string_view mac) {
    std::erase_if(gateways, [&](const LANGateway& g) { return g.ip == ip && g.mac == mac; });
}

}  // namespace vexa::lan
