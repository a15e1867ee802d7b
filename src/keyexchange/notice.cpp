/*
 * Reads and checks the signed messages that arrive by push during a key exchange, and makes and
 * verifies the grant that lets an answer come back. A payload first becomes a KeyExchangeNotice,
 * which vouches only for shape, sizes, digest and the combination of role, operation and mode.
 * Answers then go through deliver to the channel registered for their attempt, while acceptsNotice
 * holds a phone's notice against an invite and checks the signature. Signatures cover the body
 * text as received, so that text is kept beside the parsed fields.
 */
#include "keyexchange/notice.h"

#include <map>

#include "keyexchange/fields.h"
#include "pairing/errors.h"
#include "pairing/text.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/keys.h"
#include "signaling/grants.h"

namespace vexa::keyexchange {

using pairing::APNSGatewayError;
using signaling::SigningPurpose;
using Case = APNSGatewayError::Case;
namespace Gateway = signaling::APNSGateway;

Json ExchangeProof::toJson() const {
    Json j{{"id", id}, {"attempt", attempt}, {"ticket", ticket}, {"mode", mode}, {"role", role}, {"op", op}};
    fields::put(j, "digest", digest);
    fields::put(j, "reply", reply);
    return j;
}

// The values fill the struct by position, so their order must match the declaration. Swapping
// digest and reply would still compile, since both are optional strings.
ExchangeProof ExchangeProof::fromJson(const Json& j) {
    fields::requireObject(j);
    return {fields::text(j, "id"),
            fields::text(j, "attempt"),
            fields::text(j, "ticket"),
            fields::text(j, "mode"),
            fields::text(j, "role"),
            fields::text(j, "op"),
            fields::optionalText(j, "digest"),
            fields::optionalText(j, "reply")};
}

std::string frameDigest(std::string_view frame) { return Gateway::base64URL(platform::crypto::sha256(frame)); }

namespace {

// Ties each operation to the one side that may send it. Enrolment exists only in registration
// mode, an offer fits any mode, and only an answer carries a reply, of which just the length is
// checked. A new operation needs a line here, or the final return refuses it.
bool allowedCombination(const ExchangeProof& proof, KeyExchangeMode mode) {
    if (proof.role == rolePhone && proof.op == opEnroll) return mode == KeyExchangeMode::registration && !proof.reply;
    if (proof.role == rolePhone && proof.op == opChannelOffer) return !proof.reply;
    if (proof.role == roleMac && proof.op == opChannelAnswer)
        return proof.reply && proof.reply->size() == signatureTextLength;
    return false;
}

std::map<Uuid, std::weak_ptr<PendingKeyExchangeChannel>>& pendingChannels() {
    static std::map<Uuid, std::weak_ptr<PendingKeyExchangeChannel>> table;
    return table;
}

}  // namespace

std::optional<KeyExchangeNotice> KeyExchangeNotice::fromPushPayload(const Json& payload) {
    if (!payload.is_object()) return std::nullopt;
    const auto x = payload.find("x");
    if (x == payload.end() || !x->is_object()) return std::nullopt;
    const auto body = x->find("body");
    const auto signature = x->find("signature");
    if (body == x->end() || signature == x->end() || !body->is_string() || !signature->is_string()) return std::nullopt;
    const auto& bodyText = body->get_ref<const std::string&>();
    const auto& signatureText = signature->get_ref<const std::string&>();
    // Both limits come before decoding, so an oversized body is not parsed: 1536 bytes pass, 1537
    // do not.
    if (bodyText.size() > maximumProofBodyBytes || signatureText.size() != signatureTextLength) return std::nullopt;

    ExchangeProof proof;
    try {
        proof = ExchangeProof::fromJson(fields::decodeJSONText(bodyText));
    } catch (const APNSGatewayError&) {
        return std::nullopt;
    } catch (const signaling::DecodingError&) {
        return std::nullopt;
    }
    const auto id = Uuid::parse(proof.id);
    const auto attempt = Uuid::parse(proof.attempt);
    if (!id || !attempt) return std::nullopt;

    const auto frame = payload.find("frame");
    if (frame == payload.end() || !frame->is_string()) return std::nullopt;
    const auto& frameText = frame->get_ref<const std::string&>();
    if (frameText.empty() || frameText.size() > maximumNoticeFrameBytes) return std::nullopt;
    // The frame travels outside the signed body, and the digest ties the two together. It is
    // optional; without one there is no comparison.
    if (proof.digest && *proof.digest != frameDigest(frameText)) return std::nullopt;

    const auto mode = modeFromText(proof.mode);
    if (!mode || !allowedCombination(proof, *mode)) return std::nullopt;

    // The body, signature and frame texts refer into the payload. The notice gets copies of them,
    // so it may outlive the payload.
    return KeyExchangeNotice{*id, *attempt, *mode, frameText, Envelope{bodyText, signatureText}, std::move(proof)};
}

bool KeyExchangeNotice::deliver(const Json& payload) {
    const auto notice = fromPushPayload(payload);
    if (!notice || notice->proof.op != opChannelAnswer) return false;
    auto& table = pendingChannels();
    const auto entry = table.find(notice->attempt);
    if (entry == table.end()) return false;
    const auto channel = entry->second.lock();
    if (!channel) {
        table.erase(entry);
        return false;
    }
    // The entry stays after a delivery, so a repeated answer reaches the channel again. The
    // iterator is not used past this point, which lets deliverAnswer remove its own attempt.
    return channel->deliverAnswer(*notice);
}

void addPendingKeyExchangeChannel(const Uuid& attempt, std::weak_ptr<PendingKeyExchangeChannel> channel) {
    pendingChannels()[attempt] = std::move(channel);
}

void removePendingKeyExchangeChannel(const Uuid& attempt) { pendingChannels().erase(attempt); }

// Looks only for the entry: it stays true after the channel is gone, until deliver meets the dead
// entry or someone removes it.
bool hasPendingKeyExchangeChannel(const Uuid& attempt) { return pendingChannels().contains(attempt); }

bool KeyExchangeInvite::acceptsNotice(const KeyExchangeNotice& notice, Date now) const {
    if (!(now < expires)) return false;
    if (notice.id != id || notice.mode != mode) return false;
    if (notice.proof.ticket != ticket.signature || notice.proof.role != rolePhone) return false;
    if (!(notice.proof.op == opEnroll ? supportsBilateralPush : supportsDirectChannel)) return false;
    try {
        // The phone signs with the key that the invite's seed yields, so a valid signature shows
        // knowledge of the seed. The purpose is part of the signed message, which keeps signatures
        // made for other purposes from fitting.
        const auto key = platform::crypto::Ed25519PrivateKey(seed).publicKey();
        const Bytes signature = Gateway::decodeBase64URL(notice.envelope.signature);
        return key.isValidSignature(signature,
                                    Gateway::signingMessage(notice.envelope.body, SigningPurpose::exchangePhone));
    } catch (const APNSGatewayError&) {
        return false;
    } catch (const platform::crypto::CryptoError&) {
        return false;
    }
}

// The NUL bytes keep the parts apart and are pushed singly, because appending a literal stops at
// its first NUL. With an 86-character ticket signature the label has 25 + 1 + 86 + 1 + 36 + 1 + 5
// = 155 bytes; only the last word tells the two directions apart.
Bytes KeyExchangeInvite::registrationPushLabel(const Uuid& attempt, bool reply) const {
    std::string label = "VEXA/registration-push/v1";
    label.push_back('\0');
    label += ticket.signature;
    label.push_back('\0');
    label += pairing::lowercaseUuid(attempt);
    label.push_back('\0');
    label += reply ? "reply" : "hello";
    return bytesOf(label);
}

namespace KeyExchangeBridge {

Json ReturnGrant::toJson() const {
    Json j{{"owner", owner},     {"sender", sender},           {"ticket", ticket},
           {"attempt", attempt}, {"purpose", purpose},         {"topic", topic},
           {"token", token},     {"environment", environment}, {"expires", expires}};
    fields::put(j, "macAlerts", macAlerts);
    fields::put(j, "deliveryTopic", deliveryTopic);
    return j;
}

ReturnGrant ReturnGrant::fromJson(const Json& j) {
    fields::requireObject(j);
    ReturnGrant g;
    g.owner = fields::text(j, "owner");
    g.sender = fields::text(j, "sender");
    g.ticket = fields::text(j, "ticket");
    g.attempt = fields::text(j, "attempt");
    g.purpose = fields::text(j, "purpose");
    g.topic = fields::text(j, "topic");
    g.token = fields::text(j, "token");
    g.environment = fields::text(j, "environment");
    g.expires = fields::integer(j, "expires");
    g.macAlerts = fields::optionalBool(j, "macAlerts");
    g.deliveryTopic = fields::optionalText(j, "deliveryTopic");
    return g;
}

namespace {

std::string ownerVerificationKeyText(const KeyExchangeInvite& invite) {
    const Bytes keys = pairing::parsePublicKeyText(invite.ownerCode);
    return Gateway::base64URL(Bytes(keys.begin(), keys.begin() + platform::crypto::Ed25519PublicKey::size));
}

}  // namespace

Envelope makeReturnGrant(const KeyExchangeInvite& invite, const Uuid& attempt, const PushRegistration& registration) {
    Gateway::validateRegistration(registration.token, registration.environment);
    const auto target = Gateway::grantTarget(registration.topic, registration.environment, std::nullopt);
    if (!target) throw APNSGatewayError(Case::invalidToken);
    // The private half lives only in this call and signs this one body; the public half goes into
    // the grant as owner.
    const auto grantKey = platform::crypto::Ed25519PrivateKey::generate();

    ReturnGrant grant;
    grant.sender = ownerVerificationKeyText(invite);
    grant.owner = Gateway::base64URL(grantKey.publicKey().raw());
    grant.ticket = invite.ticket.signature;
    grant.attempt = pairing::lowercaseUuid(attempt);
    grant.purpose = std::string(returnGrantPurpose);
    // The grant's topic is the base name, and a development topic goes into deliveryTopic. So
    // X.dev gives topic X and deliveryTopic X.dev, while plain X leaves deliveryTopic empty.
    const std::string baseTopic(*target == signaling::Role::mac ? "dev.quenmor.vexa-mac" : "dev.quenmor.vexa-ios");
    grant.topic = baseTopic;
    grant.token = registration.token;
    grant.environment = registration.environment;
    // verifyReturnGrant demands exactly this second, so a grant cannot have a lifetime of its own.
    grant.expires = invite.expirySeconds();
    if (*target == signaling::Role::mac) grant.macAlerts = true;
    if (registration.topic == baseTopic + ".dev") grant.deliveryTopic = registration.topic;

    const std::string body = fields::encodeJSONText(grant.toJson());
    const Bytes signature = grantKey.sign(Gateway::signingMessage(body, SigningPurpose::pushGrant));
    return {body, Gateway::base64URL(signature)};
}

ReturnGrant verifyReturnGrant(std::string_view body, std::string_view signature, const KeyExchangeInvite& invite,
                              const Uuid& attempt) {
    const ReturnGrant grant = ReturnGrant::fromJson(fields::decodeJSONText(body));
    // The key comes out of the grant itself, so the signature shows that the holder of this key
    // signed the body. The comparisons with invite and attempt are what tie the grant to this
    // exchange.
    const platform::crypto::Ed25519PublicKey owner(Gateway::decodeBase64URL(grant.owner));
    const std::string sender = ownerVerificationKeyText(invite);
    if (grant.ticket != invite.ticket.signature || grant.sender != sender ||
        grant.attempt != pairing::lowercaseUuid(attempt) || grant.purpose != returnGrantPurpose ||
        grant.expires != invite.expirySeconds() ||
        !Gateway::grantTarget(grant.topic, grant.environment, grant.deliveryTopic))
        throw APNSGatewayError(Case::invalidResponse);
    const Bytes raw = Gateway::decodeBase64URL(signature);
    if (!owner.isValidSignature(raw, Gateway::signingMessage(body, SigningPurpose::pushGrant)))
        throw APNSGatewayError(Case::invalidResponse);
    // Checked last, so invalidToken from here means that bindings and signature were already
    // right.
    Gateway::validateRegistration(grant.token, grant.environment);
    return grant;
}

}  // namespace KeyExchangeBridge

}  // namespace vexa::keyexchange
