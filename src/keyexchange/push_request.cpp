#include "keyexchange/push_request.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/debug_log.h"
#include "keyexchange/fields.h"
#include "pairing/errors.h"
#include "pairing/pairing_identity.h"
#include "pairing/text.h"
#include "platform/crypto/keys.h"
#include "signaling/client.h"
#include "signaling/grants.h"

namespace vexa::keyexchange::KeyExchangeBridge {

using pairing::APNSGatewayError;
using signaling::SigningPurpose;
using Case = APNSGatewayError::Case;
namespace Gateway = signaling::APNSGateway;

namespace {

struct Delivery {
    std::string role;
    std::string environment;
    std::string topic;
    std::optional<std::string> destination;
};

Delivery deliveryFor(const KeyExchangeInvite& invite, const Uuid& attempt, std::string_view operation,
                     const pairing::PairingIdentity* identity, const std::optional<Envelope>& reply) {
    const bool joining = !identity && !reply;
    if (operation == opEnroll && joining && invite.supportsBilateralPush)
        return {std::string(rolePhone), invite.environment, invite.topic, invite.destinationID};
    if (operation == opChannelOffer && joining && invite.supportsDirectChannel)
        return {std::string(rolePhone), invite.environment, invite.topic, invite.destinationID};
    if (operation == opChannelAnswer && identity && reply && invite.supportsDirectChannel) {
        const ReturnGrant grant = verifyReturnGrant(reply->body, reply->signature, invite, attempt);
        return {std::string(roleMac), grant.environment, grant.deliveryTopicOrTopic(),
                Gateway::destinationID(grant.token, grant.environment)};
    }
    throw APNSGatewayError(Case::invalidResponse);
}

std::string withNotifyPath(const std::string& base) {
    const auto scheme = base.find("://");
    if (scheme == std::string::npos) throw APNSGatewayError(Case::invalidURL);
    const auto pathStart = base.find('/', scheme + 3);
    const std::string authority = base.substr(0, pathStart);
    if (authority.size() <= scheme + 3) throw APNSGatewayError(Case::invalidURL);
    return authority + "/exchange/notify";
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

}  // namespace

signaling::PreparedRequest registrationPushRequest(const signaling::GatewaySettings& gateway,
                                                   const KeyExchangeInvite& invite, const Uuid& attempt,
                                                   std::string_view operation, const pairing::PairingIdentity* identity,
                                                   const std::optional<std::string>& frame,
                                                   const std::optional<Envelope>& reply, Date now) {
    if (!(now < invite.expires)) throw APNSGatewayError(Case::expired);
    if (!frame || frame->empty()) throw APNSGatewayError(Case::invalidResponse);
    const Delivery delivery = deliveryFor(invite, attempt, operation, identity, reply);

    ExchangeProof proof;
    proof.id = pairing::lowercaseUuid(invite.id);
    proof.attempt = pairing::lowercaseUuid(attempt);
    proof.ticket = invite.ticket.signature;
    proof.mode = std::string(modeText(invite.mode));
    proof.role = delivery.role;
    proof.op = std::string(operation);
    proof.digest = frameDigest(*frame);
    if (reply) proof.reply = reply->signature;
    const std::string body = fields::encodeJSONText(proof.toJson());

    Bytes signature;
    if (delivery.role == roleMac) {
        if (invite.ownerCode != identity->publicKeyText()) throw APNSGatewayError(Case::wrongDevice);
        signature = identity->signing().sign(Gateway::signingMessage(body, SigningPurpose::exchangeMac));
    } else {
        const platform::crypto::Ed25519PrivateKey inviteKey(invite.seed);
        signature = inviteKey.sign(Gateway::signingMessage(body, SigningPurpose::exchangePhone));
    }
    const Envelope proofEnvelope{body, Gateway::base64URL(signature)};

    const Json notification{{"aps", {{"content-available", 1}}}, {"frame", *frame}, {"x", proofEnvelope.toJson()}};
    if (notification.dump().size() > maximumSilentNotificationBytes) throw APNSGatewayError(Case::tooLarge);

    const std::string resolved = Gateway::resolvedGatewayURL(gateway, invite.gatewayURL, invite.environment);
    const std::string base = resolved == Gateway::environmentGatewayURL(gateway, invite.environment)
                                 ? Gateway::environmentGatewayURL(gateway, delivery.environment)
                                 : resolved;
    const std::string url = withNotifyPath(base);

    Json wire{{"ticket", invite.ticket.toJson()},
              {"proof", proofEnvelope.toJson()},
              {"role", delivery.role},
              {"frame", *frame}};
    if (reply) wire["reply"] = reply->toJson();

    signaling::PreparedRequest request;
    request.url = url;
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = bytesOf(wire.dump());
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(invite.expires - now);
    request.timeout = std::min<std::chrono::milliseconds>(std::chrono::seconds(20), remaining);

    if (delivery.destination && Gateway::grantTarget(delivery.topic, delivery.environment, std::nullopt))
        DebugLogStore::log("push.gateway.prepared operation=" + std::string(operation) +
                           " requestID=" + Gateway::requestID(request) +
                           " destination=" + upper(*delivery.destination) + " topic=" + delivery.topic +
                           " environment=" + delivery.environment + " session=" + attempt.string());
    return request;
}

}  // namespace vexa::keyexchange::KeyExchangeBridge
