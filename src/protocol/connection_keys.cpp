/*
 * Turns key bytes into a short readable fingerprint and supplies the sealing suite with its
 * localized descriptions, which embed the suite name.
 */
#include "protocol/connection_keys.h"

#include <cctype>

#include "base/strings.h"
#include "platform/crypto/crypto.h"

namespace vexa::protocol {

const HPKESuite& ConnectionSignaling::hpkeSuite() {
    static const HPKESuite suite{0x0020, 0x0001, 0x0003};
    return suite;
}

const std::string& ConnectionSignaling::suiteName() {
    // Looked up on the first call and kept, so later calls return the same text.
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
    const Bytes digest = platform::crypto::sha256(platform::crypto::ByteView(data, size));
    // Only half of the 32-byte digest is used.
    return hexEncode(digest.data(), 16, true);
}

std::string keyFingerprint(const Bytes& bytes) { return keyFingerprint(bytes.data(), bytes.size()); }

std::string groupedFingerprint(std::string_view text) {
    // One character that is no hex digit returns the whole text as it came.
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::string(text);
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        if (i > 0) out += ' ';
        // substr stops at the end, so 12345 becomes 1234 5.
        out += text.substr(i, 4);
    }
    return out;
}

}  // namespace vexa::protocol
