// Anonymous public-key sealing of short texts to one device: HPKE base mode, one message per context,
// written as unpadded base64url of encapsulated key ‖ ciphertext.
#include "pairing/pairing_identity.h"
#include "pairing/text.h"
#include "platform/crypto/hpke.h"

namespace vexa::pairing {

namespace {
// Counts base64url characters: 4096 of them decode to 3072 bytes, which leaves 3024 for the text
// after 48 bytes of key and tag.
constexpr std::size_t maximumSealedTextBytes = 4096;
}

std::string PairingIdentity::sealText(std::string_view text, const platform::crypto::X25519PublicKey& recipient,
                                      const Bytes& context) const {
    // The context is bound into the encryption and the associated data stays empty; openSealed
    // must be given the same context or decryption throws.
    auto sealed = platform::crypto::hpke::seal(recipient, context, {}, platform::crypto::viewOf(text));
    Bytes out = std::move(sealed.encapsulatedKey);
    out.insert(out.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
    return base64URL(out);
}

// The fingerprint must match a valid peer exactly, letter case included; otherwise the result is
// unpaired.
std::string PairingIdentity::seal(std::string_view text, const std::string& fingerprint) const {
    for (const auto& peer : validPeers(registrySnapshot().registrations))
        if (peer.fingerprint == fingerprint) return sealText(text, peer.encryptionKey, bytesOf(alertSealLabel));
    throw APNSGatewayError(APNSGatewayError::Case::unpaired);
}

std::string PairingIdentity::sealForKey(std::string_view text, std::string_view keyText, const Bytes& context) const {
    const Bytes keys = parsePublicKeyText(keyText);
    // Needs no registration, unlike seal: the recipient's encryption key is read from byte 32
    // onwards of the parsed key text.
    const platform::crypto::X25519PublicKey recipient(platform::crypto::ByteView(keys).subspan(32));
    return sealText(text, recipient, context);
}

std::string PairingIdentity::openSealed(std::string_view sealed, const Bytes& context) const {
    if (sealed.size() > maximumSealedTextBytes) throw APNSGatewayError(APNSGatewayError::Case::tooLarge);
    const Bytes bytes = decodeBase64URL(sealed);
    // Equality is refused too, so a sealed empty text, exactly 48 bytes, does not open.
    if (bytes.size() <= platform::crypto::hpke::encapsulatedKeySize + platform::crypto::hpke::tagSize)
        throw APNSGatewayError(APNSGatewayError::Case::invalidResponse);
    const platform::crypto::ByteView view(bytes);
    Bytes plaintext =
        platform::crypto::hpke::open(view.first(platform::crypto::hpke::encapsulatedKeySize), decryption_, context, {},
                                     view.subspan(platform::crypto::hpke::encapsulatedKeySize));
    std::string text(plaintext.begin(), plaintext.end());
    // Wiped before the UTF-8 check, so that this buffer is cleared even when the check throws.
    platform::crypto::wipe(plaintext);
    if (!isValidUTF8(text)) throw APNSGatewayError(APNSGatewayError::Case::invalidResponse);
    return text;
}

}  // namespace vexa::pairing
