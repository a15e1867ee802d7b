/*
 * Turns text into base64url frames and back with ChaCha20-Poly1305, under a key that HKDF-SHA256
 * derives from the seed, salt, attempt and role. seal and open bind the current sequence number as
 * additional data and step it only on success. They share that one counter, so an object serves a
 * single direction, and the peer needs an object built from the same four inputs. The description
 * record's JSON form is also handled here, separately from the cipher.
 */
#include "keyexchange/cipher.h"

#include <limits>

#include "keyexchange/fields.h"
#include "pairing/errors.h"
#include "pairing/text.h"
#include "platform/crypto/crypto.h"

namespace vexa::keyexchange {

using pairing::APNSGatewayError;
using Case = APNSGatewayError::Case;
namespace Gateway = signaling::APNSGateway;

// These strings go into the key derivation, so both sides need the same spelling; changing one
// changes the keys of that role.
std::string_view roleText(CipherRole role) {
    switch (role) {
        case CipherRole::phone:
            return "phone";
        case CipherRole::mac:
            return "mac";
        case CipherRole::bootstrapInitiator:
            return "bootstrap-initiator";
        case CipherRole::bootstrapHost:
            return "bootstrap-host";
    }
    return "";
}

KeyExchangeCipher::KeyExchangeCipher(const Bytes& seed, std::string_view salt, const Uuid& attempt, CipherRole role) {
    // The UUID is lowercased so that both sides derive from identical bytes. The tail looks like
    // "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0/phone".
    const std::string info =
        "VEXA/exchange/frame/v1/" + pairing::lowercaseUuid(attempt) + "/" + std::string(roleText(role));
    key_ = platform::crypto::hkdfSha256(seed, platform::crypto::viewOf(salt), platform::crypto::viewOf(info),
                                        platform::crypto::ChaChaPoly::keySize);
}

KeyExchangeCipher::~KeyExchangeCipher() { platform::crypto::wipe(key_); }

std::string KeyExchangeCipher::seal(std::string_view text) {
    // Refusing the highest number keeps the increment below from wrapping to 0 and using sequence
    // numbers a second time under one key.
    if (text.size() > maximumPlaintextBytes || sequence_ == std::numeric_limits<std::uint64_t>::max())
        throw APNSGatewayError(Case::invalidSignal);
    const std::string aad = std::to_string(sequence_);
    const Bytes box =
        platform::crypto::ChaChaPoly::sealCombined(key_, platform::crypto::viewOf(text), platform::crypto::viewOf(aad));
    ++sequence_;
    return Gateway::base64URL(box);
}

std::string KeyExchangeCipher::open(std::string_view frame) {
    // Checked before decoding, to bound the work. The largest text, 196,608 bytes, makes a box of
    // 196,636 bytes and a frame of 262,182 characters, which fits.
    if (frame.size() > maximumFrameBytes) throw APNSGatewayError(Case::invalidResponse);
    const Bytes box = Gateway::decodeBase64URL(frame);
    // A box needs at least a 12-byte nonce and a 16-byte tag, 28 bytes in all.
    if (box.size() < platform::crypto::ChaChaPoly::nonceSize + platform::crypto::ChaChaPoly::tagSize)
        throw platform::crypto::CryptoError(platform::crypto::CryptoError::Code::invalidInput,
                                            "key exchange frame too short");
    if (sequence_ == std::numeric_limits<std::uint64_t>::max()) throw APNSGatewayError(Case::invalidResponse);
    // The number is not read from the frame: it is the one this side expects next, so a frame
    // sealed as 1 fails authentication while the counter is at 0.
    const std::string aad = std::to_string(sequence_);
    Bytes plain = platform::crypto::ChaChaPoly::openCombined(key_, box, platform::crypto::viewOf(aad));
    std::string text(plain.begin(), plain.end());
    // Wiped ahead of the checks below, so that it also happens when they throw.
    platform::crypto::wipe(plain);
    if (text.empty() || text.size() > maximumPlaintextBytes || !pairing::isValidUTF8(text))
        throw APNSGatewayError(Case::invalidResponse);
    ++sequence_;
    return text;
}

Json KeyExchangeDescription::toJson() const {
    Json j{{"sdp", sdp}};
    if (reply) j["reply"] = reply->toJson();
    fields::put(j, "supportedProtocolVersions", supportedProtocolVersions);
    fields::put(j, "protocolVersion", protocolVersion);
    return j;
}

KeyExchangeDescription KeyExchangeDescription::fromJson(const Json& j) {
    fields::requireObject(j);
    return {fields::text(j, "sdp"), fields::optionalEnvelope(j, "reply"),
            fields::optionalIntegers(j, "supportedProtocolVersions"), fields::optionalInteger(j, "protocolVersion")};
}

}  // namespace vexa::keyexchange
