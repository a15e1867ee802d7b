/*
 * Maps a signalling route to its stored switch, reads and writes that switch, and builds the texts
 * for the encryption suite and for key fingerprints. Four routes own a Boolean key; `lan` has
 * none, and that missing key is what sends isEnabled and setEnabled to the LAN rules instead. The
 * suite texts are built on first use and kept for the life of the process.
 */
#include "transport/connection_route.h"

#include <cctype>

#include "base/notification_center.h"
#include "base/strings.h"
#include "platform/crypto/crypto.h"
#include "routes/lan_connection_rules.h"

namespace vexa::transport {

std::string_view rawValue(ConnectionRoute route) {
    switch (route) {
        case ConnectionRoute::icloud: return "icloud";
        case ConnectionRoute::apns: return "apns";
        case ConnectionRoute::guest: return "guest";
        case ConnectionRoute::hotspot: return "hotspot";
        case ConnectionRoute::lan: return "lan";
    }
    // Reached just for a value cast from outside the enum. Without a default label the compiler
    // can warn when a new route has no case.
    return "";
}

std::optional<std::string_view> storageKey(ConnectionRoute route) {
    switch (route) {
        case ConnectionRoute::icloud: return "connection.iCloud";
        case ConnectionRoute::apns: return "connection.apns";
        case ConnectionRoute::guest: return "connection.guest";
        case ConnectionRoute::hotspot: return "connection.hotspotDirect";
        case ConnectionRoute::lan: return std::nullopt;
    }
    return std::nullopt;
}

bool isEnabled(ConnectionRoute route, const UserDefaults& defaults) {
    auto key = storageKey(route);
    if (!key) return routes::LANConnectionRules::load(defaults).isEnabled;
    return defaults.boolean(std::string(*key)).value_or(true);
}

void setEnabled(ConnectionRoute route, bool enabled, UserDefaults& defaults) {
    // Compares the effective state, not the stored one: turning on a route that has no entry
    // writes nothing and posts nothing.
    if (isEnabled(route, defaults) == enabled) return;
    if (auto key = storageKey(route)) {
        defaults.set(std::string(*key), enabled);
        NotificationCenter::defaultCenter().post(kConnectionRoutesChanged, &defaults);
        return;
    }
    // The object's identity decides here. The monitor keeps its own copy of the rules, so a change
    // to the standard defaults has to pass through it or that copy would go stale.
    if (&defaults == UserDefaults::standard().get()) {
        auto& monitor = routes::LANConnectionMonitor::shared();
        // Copied before set replaces the rules, because updateRules is given the old state.
        const auto previous = monitor.rules.get();
        auto changed = previous;
        changed.isEnabled = enabled;
        monitor.rules.set(changed);
        monitor.updateRules(previous);
        return;
    }
    // Loading, changing one field and saving keeps the other rules, such as the listed networks.
    auto rules = routes::LANConnectionRules::load(defaults);
    rules.isEnabled = enabled;
    rules.save(defaults);
}

const HPKESuite& ConnectionSignaling::hpkeSuite() {
    static const HPKESuite suite{0x0020, 0x0001, 0x0003};
    return suite;
}

const std::string& ConnectionSignaling::suiteName() {
    static const std::string name = localized("connection.encryption.suite");
    return name;
}

const std::string& ConnectionSignaling::encryptedOfferDescription() {
    static const std::string text = localizedFormat("exchange.security.encrypted.offer", {suiteName()});
    return text;
}

const std::string& ConnectionSignaling::plaintextOfferDescription() {
    static const std::string text = localizedFormat("exchange.security.plaintext.offer", {suiteName()});
    return text;
}

std::string keyFingerprint(const std::uint8_t* data, std::size_t size) {
    const Bytes digest = crypto::sha256(crypto::ByteView(data, size));
    return hexEncode(digest.data(), 16, true);
}

std::string keyFingerprint(const Bytes& bytes) { return keyFingerprint(bytes.data(), bytes.size()); }

std::string groupedFingerprint(std::string_view text) {
    // One character that is not a hex digit returns the text untouched, so "ABCD EF01", already
    // grouped, is not split again. The cast matters because isxdigit is undefined for negative
    // char values.
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::string(text);
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        if (i > 0) out += ' ';
        // substr stops at the end of the text, so a short tail forms its own group: "12345"
        // becomes "1234 5".
        out += text.substr(i, 4);
    }
    return out;
}

}  // namespace vexa::transport
