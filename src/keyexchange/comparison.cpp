/*
 * Derives the transcript of a registration by typed code and signs or checks confirmations of it.
 * create vets the invite and the requester, hashes the joined fields once, and keeps that digest
 * both as the short code for the screens and as the base64url transcript. confirmationSignature
 * and verify build the same message from the transcript and a purpose, so one device's signature
 * passes on the other only when both derived the same digest.
 */
#include "keyexchange/comparison.h"

#include <cstdio>

#include "keyexchange/notice.h"
#include "pairing/errors.h"
#include "pairing/text.h"
#include "platform/crypto/crypto.h"

namespace vexa::keyexchange {

using pairing::APNSGatewayError;
using signaling::SigningPurpose;
using Case = APNSGatewayError::Case;
namespace Gateway = signaling::APNSGateway;

namespace {

// Shows the first 12 bytes of the digest, two to a group: 0x42 and 0x07 become "4207". The digest
// must hold at least 12 bytes; SHA-256 gives 32.
std::string formatCode(const Bytes& digest) {
    std::string code;
    for (std::size_t i = 0; i < 12; i += 2) {
        // Four hex digits and the terminating NUL.
        char group[5];
        std::snprintf(group, sizeof group, "%02X%02X", digest[i], digest[i + 1]);
        if (!code.empty()) code.push_back(' ');
        code += group;
    }
    return code;
}

}  // namespace

RegistrationFingerprintCheck RegistrationFingerprintCheck::create(const KeyExchangeInvite& invite, const Uuid& attempt,
                                                                  std::string_view requesterKeyText) {
    // Runs before the keys are parsed, so an unsuitable invite reports invalidQR even when a key
    // text is unreadable too.
    if (invite.mode != KeyExchangeMode::registration || invite.method != KeyRegistrationMethod::code ||
        requesterKeyText == invite.ownerCode)
        throw APNSGatewayError(Case::invalidQR);
    const std::string ownerFingerprint = pairing::keyFingerprint(pairing::parsePublicKeyText(invite.ownerCode));
    const std::string requesterFingerprint = pairing::keyFingerprint(pairing::parsePublicKeyText(requesterKeyText));
    // The same key written another way (surrounding white space) is still the owner itself.
    if (ownerFingerprint == requesterFingerprint) throw APNSGatewayError(Case::invalidQR);

    const std::string inviteID = pairing::lowercaseUuid(invite.id);
    const std::string attemptID = pairing::lowercaseUuid(attempt);
    // Order and spelling are part of the format. The key texts go in as carried, not normalised,
    // so both devices must use the same text and not merely the same key.
    const std::string_view transcriptFields[] = {
        "VEXA/register/compare/v1", invite.ticket.signature, inviteID, attemptID, invite.ownerCode, requesterKeyText};
    std::string text;
    for (const auto field : transcriptFields) {
        // The NUL marks where a field ends, so "ab" then "c" differs from "a" then "bc". The first
        // field is never empty, so an empty later field still gets its separator.
        if (!text.empty()) text.push_back('\0');
        text.append(field);
    }
    const Bytes digest = platform::crypto::sha256(text);

    RegistrationFingerprintCheck check;
    // Random and local: the two devices hold different ids for the same comparison.
    check.id = Uuid::random();
    check.ownerFingerprint = ownerFingerprint;
    check.requesterFingerprint = requesterFingerprint;
    check.comparisonCode = formatCode(digest);
    check.approved = false;
    check.transcript = Gateway::base64URL(digest);
    return check;
}

void RegistrationFingerprintCheck::verify(std::string_view signature, std::string_view signerKeyText) const {
    // Parsed ahead of the signature checks, so an unreadable key reports invalidCode whatever the
    // signature is. The signing key is the leading part of the parsed bytes.
    const Bytes keys = pairing::parsePublicKeyText(signerKeyText);
    const platform::crypto::Ed25519PublicKey signer(
        platform::crypto::ByteView(keys).first(platform::crypto::Ed25519PublicKey::size));
    if (signature.size() != signatureTextLength) throw APNSGatewayError(Case::invalidResponse);
    Bytes raw;
    try {
        raw = Gateway::decodeBase64URL(signature);
    } catch (const APNSGatewayError&) {
        // The decoder reports invalidQR for bad text; here it becomes invalidResponse, like the
        // other signature failures.
        throw APNSGatewayError(Case::invalidResponse);
    }
    if (!signer.isValidSignature(raw, Gateway::signingMessage(transcript, SigningPurpose::registerConfirmation)))
        throw APNSGatewayError(Case::invalidResponse);
}

std::string RegistrationFingerprintCheck::confirmationSignature(
    const platform::crypto::Ed25519PrivateKey& signingKey) const {
    // Must stay in step with the message in verify; a different purpose or transcript would make
    // the peer refuse it.
    return Gateway::base64URL(
        signingKey.sign(Gateway::signingMessage(transcript, SigningPurpose::registerConfirmation)));
}

}  // namespace vexa::keyexchange
