#include "keyexchange/enrollment.h"

#include "base/display_name.h"
#include "pairing/errors.h"
#include "pairing/pairing_identity.h"
#include "pairing/text.h"
#include "platform/crypto/keys.h"
#include "protocol/connection_keys.h"
#include "protocol/protocol_version.h"
#include "signaling/client.h"

namespace vexa::keyexchange::APNSGateway {

using pairing::APNSGatewayError;
using protocol::VEXAProtocolVersion;
using signaling::SigningPurpose;
using Case = APNSGatewayError::Case;
namespace Gateway = signaling::APNSGateway;

namespace {

const ProtocolVersionList localVersions{1};

// The Ed25519 key at the front of a "GTK1." key text.
platform::crypto::Ed25519PublicKey signingKeyOf(const Bytes& keys) {
    return platform::crypto::Ed25519PublicKey(
        Bytes(keys.begin(), keys.begin() + platform::crypto::Ed25519PublicKey::size));
}

template <typename Record>
std::pair<Record, Envelope> openRecord(std::string_view text) {
    auto [json, envelope] = Gateway::openEnvelope(text);
    try {
        return {Record::fromJson(json), std::move(envelope)};
    } catch (const signaling::DecodingError&) {
        throw APNSGatewayError(Case::invalidQR);
    }
}

bool current(const KeyExchangeInvite& invite, const pairing::PairingIdentity& identity) {
    return invite.mode == KeyExchangeMode::registration && identity.now() < invite.expires;
}

std::string nameOrMac(const HostName& hostName) {
    const auto host = hostName ? hostName() : std::nullopt;
    const auto name = host ? sanitizedDisplayName(*host) : std::nullopt;
    return name ? *name : "Mac";
}

std::optional<std::string> cleanedName(const std::optional<std::string>& name) {
    return name ? sanitizedDisplayName(*name) : std::nullopt;
}

}  // namespace

VerifiedHello enrollmentHello(std::string_view text, const pairing::PairingIdentity& identity,
                              const KeyExchangeInvite& invite, const Uuid& attempt) {
    auto [hello, envelope] = openRecord<signaling::EnrollmentHello>(text);
    if (!current(invite, identity) || hello.invitation != invite.id || hello.attempt != attempt)
        throw APNSGatewayError(Case::wrongDevice);
    if (hello.owner != identity.publicKeyText() || invite.ownerCode != hello.owner || hello.phone == hello.owner)
        throw APNSGatewayError(Case::wrongDevice);
    const auto phoneKey = signingKeyOf(pairing::parsePublicKeyText(hello.phone));
    Gateway::verifySignature(envelope.body, envelope.signature, SigningPurpose::registerPhone, phoneKey);
    const auto version =
        VEXAProtocolVersion::negotiate(hello.supportedProtocolVersions.value_or(localVersions), localVersions);
    return {std::move(hello), version};
}

Enrollment enroll(std::string_view helloText, const pairing::PairingIdentity& identity, const KeyExchangeInvite& invite,
                  const Uuid& attempt, std::string_view token, std::string_view environment, const HostName& hostName) {
    const auto verified = enrollmentHello(helloText, identity, invite, attempt);
    const auto& hello = verified.hello;
    const Bytes phoneKeys = pairing::parsePublicKeyText(hello.phone);
    const auto phoneKey = signingKeyOf(phoneKeys);
    Gateway::validateRegistration(token, environment);
    if (invite.environment != environment) throw APNSGatewayError(Case::wrongDevice);

    signaling::Grant grant;
    grant.owner = Gateway::signingKeyText(identity);
    grant.sender = Gateway::base64URL(phoneKey.raw());
    grant.token = std::string(token);
    grant.environment = std::string(environment);
    grant.topic = std::string(Gateway::macBaseTopic);
    if (invite.topic == std::string(Gateway::macBaseTopic) + ".dev") grant.deliveryTopic = invite.topic;
    const Envelope grantEnvelope = Gateway::signedEnvelope(grant.toJson(), SigningPurpose::pushGrant, identity);

    signaling::EnrollmentReply reply{invite.id,     attempt, identity.publicKeyText(), hello.phone,
                                     grantEnvelope, true,    nameOrMac(hostName),      verified.negotiatedVersion};

    if (!(invite.supportsDirectChannel || invite.supportsBilateralPush) || !hello.returnGrant)
        throw APNSGatewayError(Case::invalidQR);
    Gateway::verifyBilateralGrant(hello.returnGrant->body, hello.returnGrant->signature,
                                  Gateway::signingKeyText(identity), phoneKey);

    signaling::APNSRoute route{protocol::keyFingerprint(phoneKeys), invite.gatewayURL, *hello.returnGrant,
                               Gateway::base64URL(Gateway::registrationDigest(token, environment)), true};
    const std::string replyText =
        Gateway::envelopeText(Gateway::signedEnvelope(reply.toJson(), SigningPurpose::registerMac, identity));
    return {std::move(route), hello.phone, replyText, cleanedName(hello.name)};
}

AcceptedReply acceptEnrollmentReply(std::string_view replyText, const pairing::PairingIdentity& identity,
                                    const KeyExchangeInvite& invite, const Uuid& attempt,
                                    const std::optional<KeyExchangeBridge::PushRegistration>& registration) {
    auto [reply, envelope] = openRecord<signaling::EnrollmentReply>(replyText);
    if (!current(invite, identity) || reply.invitation != invite.id || reply.attempt != attempt ||
        reply.owner != invite.ownerCode)
        throw APNSGatewayError(Case::wrongDevice);
    if (reply.phone != identity.publicKeyText() || reply.phone == reply.owner)
        throw APNSGatewayError(Case::wrongDevice);
    const bool bilateral = reply.bilateral == true;
    if (registration.has_value() != bilateral) throw APNSGatewayError(Case::wrongDevice);

    const Bytes macKeys = pairing::parsePublicKeyText(invite.ownerCode);
    const auto macKey = signingKeyOf(macKeys);
    Gateway::verifySignature(envelope.body, envelope.signature, SigningPurpose::registerMac, macKey);
    const auto version = VEXAProtocolVersion::verifyNegotiated(reply.protocolVersion, localVersions, localVersions);
    if (version != invite.negotiatedProtocolVersion)
        throw VEXAProtocolVersion::Failure(VEXAProtocolVersion::Failure::Case::invalidNegotiation);

    Gateway::verifySignature(reply.grant.body, reply.grant.signature, SigningPurpose::pushGrant, macKey);
    const signaling::Grant grant = signaling::Grant::fromToken(reply.grant.body);
    const bool grantFits =
        (!grant.owner || *grant.owner == Gateway::base64URL(macKey.raw())) &&
        Gateway::grantTarget(grant.topic, grant.environment, grant.deliveryTopic) == signaling::Role::mac &&
        grant.deliveryTopic.value_or(grant.topic) == invite.topic && grant.environment == invite.environment &&
        grant.sender == Gateway::signingKeyText(identity) && !grant.purpose && grant.token;
    if (!grantFits) throw APNSGatewayError(Case::invalidQR);
    Gateway::validateRegistration(*grant.token, grant.environment);
    if (registration) Gateway::validateRegistration(registration->token, registration->environment);

    std::optional<std::string> localRegistration;
    if (registration)
        localRegistration =
            Gateway::base64URL(Gateway::registrationDigest(registration->token, registration->environment));
    signaling::APNSRoute route{protocol::keyFingerprint(macKeys), invite.gatewayURL, reply.grant, localRegistration,
                               reply.bilateral};
    return {std::move(route), cleanedName(reply.name)};
}

std::string bilateralEnrollmentAnswer(const pairing::PairingIdentity& identity, const KeyExchangeInvite& invite,
                                      const Uuid& attempt, const std::optional<std::string>& token,
                                      std::string_view environment, std::string_view topic, const HostName& hostName) {
    if (!current(invite, identity)) throw APNSGatewayError(Case::invalidQR);
    const std::string keyText = identity.publicKeyText();
    if (keyText == invite.ownerCode) throw APNSGatewayError(Case::invalidQR);

    signaling::EnrollmentHello hello{
        invite.id, attempt, invite.ownerCode, keyText, std::nullopt, std::nullopt, std::vector<std::int64_t>{1}};
    if (token) {
        if (!(invite.supportsDirectChannel || invite.supportsBilateralPush)) throw APNSGatewayError(Case::invalidQR);
        const auto role = Gateway::grantTarget(topic, environment, std::nullopt);
        if (!role) throw APNSGatewayError(Case::invalidQR);
        Gateway::validateRegistration(*token, environment);
        const auto ownerKey = signingKeyOf(pairing::parsePublicKeyText(invite.ownerCode));

        const std::string baseTopic(*role == signaling::Role::mac ? Gateway::macBaseTopic : Gateway::phoneBaseTopic);
        signaling::Grant grant;
        grant.owner = Gateway::signingKeyText(identity);
        grant.sender = Gateway::base64URL(ownerKey.raw());
        grant.token = *token;
        grant.topic = baseTopic;
        grant.environment = std::string(environment);
        grant.purpose = "bilateral-answer";
        if (*role == signaling::Role::mac) grant.macAlerts = true;
        if (topic == baseTopic + ".dev") grant.deliveryTopic = std::string(topic);
        hello.returnGrant = Gateway::signedEnvelope(grant.toJson(), SigningPurpose::pushGrant, identity);
        hello.name = nameOrMac(hostName);
    }
    return Gateway::envelopeText(Gateway::signedEnvelope(hello.toJson(), SigningPurpose::registerPhone, identity));
}

}  // namespace vexa::keyexchange::APNSGateway
