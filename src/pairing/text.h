#pragma once
// Text forms shared by the pairing identity and the push gateway: strict base64url,
// key fingerprints and the "GTK1." public-key text.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "protocol/connection_keys.h"

namespace vexa::pairing {

bool isValidUTF8(std::string_view text);

// Unpadded base64url ("-" and "_", no "=").
std::string base64URL(const Bytes& bytes);
// Strict unpadded base64url: the text must be exactly what base64URL gives for its bytes.
// Throws APNSGatewayError::invalidQR.
Bytes decodeBase64URL(std::string_view text);

using protocol::keyFingerprint;

// The code a device shows to be paired with: "GTK1." + standard base64 of the Ed25519 then X25519 public keys.
constexpr std::string_view publicKeyTextPrefix = "GTK1.";
std::string publicKeyText(const Bytes& publicKeyData);
// The 64 key bytes of a public-key text; throws PairingError::invalidCode.
Bytes parsePublicKeyText(std::string_view text);

// Lower-case canonical UUID text, as signed and hashed material writes UUIDs.
std::string lowercaseUuid(const Uuid& id);

}  // namespace vexa::pairing
