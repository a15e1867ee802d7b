#pragma once
// The shared vocabulary of a connection: the signalling routes the user may switch off, the public
// keys of both ends, and the text forms of a key fingerprint.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/user_defaults.h"

namespace vexa::transport {

// Posted with the changed user-defaults object when a route switch changes.
inline constexpr const char* kConnectionRoutesChanged = "VEXA.connectionRoutesChanged";

enum class ConnectionRoute { icloud, apns, guest, hotspot, lan };

inline constexpr std::array<ConnectionRoute, 5> kAllConnectionRoutes = {
    ConnectionRoute::icloud, ConnectionRoute::apns, ConnectionRoute::guest, ConnectionRoute::hotspot,
    ConnectionRoute::lan};

std::string_view rawValue(ConnectionRoute route);
// The Boolean key of a switch; none for `lan`, whose switch is the allowed-network rules.
std::optional<std::string_view> storageKey(ConnectionRoute route);

// Boolean routes are on unless a stored false turns them off; `lan` follows the allowed-LAN rules.
bool isEnabled(ConnectionRoute route, const UserDefaults& defaults);
// Writes only a change. Boolean routes post "VEXA.connectionRoutesChanged" with `defaults`; `lan` goes
// through the app-wide rules monitor for the standard defaults and through the rules of `defaults`
// otherwise (saving the rules announces the switch change).
void setEnabled(ConnectionRoute route, bool enabled, UserDefaults& defaults);

struct ConnectionPublicKeys {
    std::string fingerprint;   // keyFingerprint(signing key || agreement key)
    std::string signingKey;    // standard base64 of the raw Ed25519 key
    std::string agreementKey;  // standard base64 of the raw X25519 key
    bool operator==(const ConnectionPublicKeys&) const = default;
};

struct HPKESuite {
    std::uint16_t kem = 0;
    std::uint16_t kdf = 0;
    std::uint16_t aead = 0;
    bool operator==(const HPKESuite&) const = default;
};

struct ConnectionSignaling {
    ConnectionPublicKeys local;
    ConnectionPublicKeys peer;
    bool operator==(const ConnectionSignaling&) const = default;

    // DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20-Poly1305 (RFC 9180 identifiers).
    static const HPKESuite& hpkeSuite();
    static const std::string& suiteName();
    static const std::string& encryptedOfferDescription();
    static const std::string& plaintextOfferDescription();
};

// The first 16 bytes of SHA-256 as 32 upper-case hex digits.
std::string keyFingerprint(const Bytes& bytes);
std::string keyFingerprint(const std::uint8_t* data, std::size_t size);
// Groups of four separated by blanks when every character is a hex digit; the text unchanged otherwise.
std::string groupedFingerprint(std::string_view text);

}  // namespace vexa::transport
