/*
 * Converts keys, codes and UUIDs to and from the text forms the pairing code exchanges, refusing
 * text that does not decode cleanly.
 */
#include "pairing/text.h"

#include <algorithm>
#include <cctype>

#include "base/unicode.h"
#include "pairing/errors.h"
#include "platform/crypto/crypto.h"
#include "protocol/text_rules.h"

namespace vexa::pairing {

bool isValidUTF8(std::string_view text) { return isValidUtf8(text); }

std::string base64URL(const Bytes& bytes) { return base64Encode(bytes, Base64Alphabet::url, Base64Padding::unpadded); }

Bytes decodeBase64URL(std::string_view text) {
    auto bytes = base64Decode(text, Base64Alphabet::url, Base64Padding::unpadded);
    // Encoding again catches spare bits: "AB" and "AA" both carry the single byte 0, but that byte
    // encodes as "AA", so "AB" is refused.
    if (!bytes || base64URL(*bytes) != text) throw APNSGatewayError(APNSGatewayError::Case::invalidQR);
    return *bytes;
}

std::string publicKeyText(const Bytes& publicKeyData) {
    return std::string(publicKeyTextPrefix) + base64Encode(publicKeyData);
}

Bytes parsePublicKeyText(std::string_view text) {
    const std::string trimmed = protocol::trimWhitespaceAndNewlines(text);
    // 64 bytes take at most 88 characters, 93 with the prefix, so the limit leaves room and stops
    // long input before decoding.
    if (!trimmed.starts_with(publicKeyTextPrefix) || trimmed.size() >= 128)
        throw PairingError(PairingError::Case::invalidCode);
    auto bytes = base64Decode(trimmed.substr(publicKeyTextPrefix.size()));
    if (!bytes || bytes->size() != 64) throw PairingError(PairingError::Case::invalidCode);
    return *bytes;
}

std::string lowercaseUuid(const Uuid& id) {
    std::string text = id.string();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace vexa::pairing
