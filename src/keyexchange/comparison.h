#pragma once
// The comparison of a registration by typed code: both devices derive the same transcript and short
// code from the invite, the attempt and the requesting device's key text, the user compares the two
// screens, and each device signs the transcript with its identity key for the other to check.
#include <string>
#include <string_view>

#include "keyexchange/invite.h"
#include "platform/crypto/keys.h"

namespace vexa::keyexchange {

struct RegistrationFingerprintCheck {
    Uuid id;
    std::string ownerFingerprint;
    std::string requesterFingerprint;
    std::string comparisonCode;  // "XXXX XXXX XXXX XXXX XXXX XXXX"
    bool approved = false;
    std::string transcript;  // base64url of the transcript's SHA-256
    // The other side's device name, when the exchange carried one before the comparison (the joining
    // device's hello does; the owner's name comes only with its reply). Not part of the transcript.
    std::optional<std::string> peerName;

    // APNSGatewayError::invalidQR for an invite that is not a registration by code or a requester that
    // is the owner itself; PairingError::invalidCode for a key text that does not read.
    static RegistrationFingerprintCheck create(const KeyExchangeInvite& invite, const Uuid& attempt,
                                               std::string_view requesterKeyText);

    // Returns when `signature` is the signer's confirmation of this transcript.
    // PairingError::invalidCode, APNSGatewayError::invalidResponse.
    void verify(std::string_view signature, std::string_view signerKeyText) const;

    // This device's confirmation of the transcript: base64url of the 64-byte signature.
    std::string confirmationSignature(const platform::crypto::Ed25519PrivateKey& signingKey) const;
};

}  // namespace vexa::keyexchange
