#pragma once
// The public keys of both ends of a connection, the sealing suite of the signals between them, and the
// text forms of a key fingerprint.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace vexa::protocol {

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

}  // namespace vexa::protocol
