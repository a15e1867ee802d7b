#include "keyexchange/cipher.h"

#include <limits>

#include "keyexchange/fields.h"
#include "pairing/errors.h"
#include "pairing/text.h"
#include "platform/crypto/crypto.h"
#include "protocol/signal_compaction.h"

namespace vexa::keyexchange {

using pairing::APNSGatewayError;
using Case = APNSGatewayError::Case;
namespace Gateway = signaling::APNSGateway;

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
    const std::string info =
        "VEXA/exchange/frame/v1/" + pairing::lowercaseUuid(attempt) + "/" + std::string(roleText(role));
    key_ = platform::crypto::hkdfSha256(seed, platform::crypto::viewOf(salt), platform::crypto::viewOf(info),
                                        platform::crypto::ChaChaPoly::keySize);
}

KeyExchangeCipher::~KeyExchangeCipher() { platform::crypto::wipe(key_); }

std::string KeyExchangeCipher::seal(std::string_view text) {
    if (text.size() > maximumPlaintextBytes || sequence_ == std::numeric_limits<std::uint64_t>::max())
        throw APNSGatewayError(Case::invalidSignal);
    const std::string aad = std::to_string(sequence_);
    const Bytes box =
        platform::crypto::ChaChaPoly::sealCombined(key_, platform::crypto::viewOf(text), platform::crypto::viewOf(aad));
    ++sequence_;
    return Gateway::base64URL(box);
}

std::string KeyExchangeCipher::open(std::string_view frame) {
    if (frame.size() > maximumFrameBytes) throw APNSGatewayError(Case::invalidResponse);
    const Bytes box = Gateway::decodeBase64URL(frame);
    if (box.size() < platform::crypto::ChaChaPoly::nonceSize + platform::crypto::ChaChaPoly::tagSize)
        throw platform::crypto::CryptoError(platform::crypto::CryptoError::Code::invalidInput,
                                            "key exchange frame too short");
    if (sequence_ == std::numeric_limits<std::uint64_t>::max()) throw APNSGatewayError(Case::invalidResponse);
    const std::string aad = std::to_string(sequence_);
    Bytes plain = platform::crypto::ChaChaPoly::openCombined(key_, box, platform::crypto::viewOf(aad));
    std::string text(plain.begin(), plain.end());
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

namespace {

KeyExchangeCipher bootstrapCipher(const ExchangeSide& side, bool sealedByHost) {
    return KeyExchangeCipher(side.invite.seed, side.invite.ticket.signature, side.attempt,
                             sealedByHost ? CipherRole::bootstrapHost : CipherRole::bootstrapInitiator);
}

}  // namespace

std::string sealDescription(const ExchangeSide& side, std::string_view sdp, const std::optional<Envelope>& reply,
                            std::optional<ProtocolVersion> protocolVersion) {
    KeyExchangeDescription description{std::string(sdp), reply, std::nullopt, protocolVersion};
    if (!side.host) description.supportedProtocolVersions = ProtocolVersionList{1};
    const std::string json = signaling::APNSGateway::canonicalJSON(description.toJson());
    const Bytes jsonBytes = bytesOf(json);
    Bytes payload;
    if (auto compressed = protocol::compressSignal(jsonBytes)) {
        payload.push_back(0x01);
        payload.insert(payload.end(), compressed->begin(), compressed->end());
    } else {
        payload.push_back(0x00);
        payload.insert(payload.end(), jsonBytes.begin(), jsonBytes.end());
    }
    auto cipher = bootstrapCipher(side, side.host);
    return cipher.seal(Gateway::base64URL(payload));
}

KeyExchangeDescription openDescription(const ExchangeSide& side, std::string_view frame) {
    auto cipher = bootstrapCipher(side, !side.host);
    const Bytes payload = Gateway::decodeBase64URL(cipher.open(frame));
    if (payload.empty()) throw APNSGatewayError(Case::invalidResponse);
    Bytes json;
    if (payload[0] == 0x01) {
        auto inflated = protocol::decompressSignal(payload.data() + 1, payload.size() - 1,
                                                   std::int64_t(maximumInflatedDescriptionBytes));
        if (!inflated) throw APNSGatewayError(Case::invalidResponse);
        json = std::move(*inflated);
    } else if (payload[0] == 0x00) {
        json.assign(payload.begin() + 1, payload.end());
    } else {
        throw APNSGatewayError(Case::invalidResponse);
    }
    return KeyExchangeDescription::fromJson(fields::parseJSONBytes(json));
}

}  // namespace vexa::keyexchange
