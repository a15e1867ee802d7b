/*
 * Writes the records of a key-exchange payload as JSON and turns a scanned or typed payload back
 * into a checked invite. A payload nests two records: after the prefix comes an encoded QR record,
 * whose ticket envelope carries an encoded ExchangeTicket as its body. parse unwraps both layers,
 * then ties their values to one another, to the expected mode and method, and to the owner's
 * signature before it fills an invite. The first failing check decides the error, so the order of
 * the checks is part of the behaviour. Writer and reader must derive the same exchangeIdentifier,
 * because parse recomputes it and compares.
 */
#include "keyexchange/invite.h"

#include <chrono>
#include <cmath>

#include "keyexchange/fields.h"
#include "pairing/errors.h"
#include "pairing/text.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/keys.h"
#include "signaling/client.h"
#include "signaling/grants.h"

namespace vexa::keyexchange {

using pairing::APNSGatewayError;
using signaling::SigningPurpose;
using Case = APNSGatewayError::Case;
namespace Gateway = signaling::APNSGateway;

std::string_view modeText(KeyExchangeMode mode) { return mode == KeyExchangeMode::guest ? "guest" : "registration"; }

// Matches the whole text, case included. It is the inverse of modeText, so the two must change
// together.
std::optional<KeyExchangeMode> modeFromText(std::string_view text) {
    if (text == "registration") return KeyExchangeMode::registration;
    if (text == "guest") return KeyExchangeMode::guest;
    return std::nullopt;
}

namespace KeyExchangeBridge {

// None of the four prefixes begins another, so parse can refuse a text made for a different mode
// or method with starts_with alone, before decoding anything.
std::string_view payloadPrefix(KeyExchangeMode mode, KeyRegistrationMethod method) {
    if (method == KeyRegistrationMethod::qr) return mode == KeyExchangeMode::guest ? "VXXG1." : "VXXR1.";
    return mode == KeyExchangeMode::guest ? "VEXA-GUEST1." : "VEXAC1.";
}

Json QR::toJson() const {
    Json j{{"ownerCode", ownerCode}, {"gateway", gateway}, {"seed", seed}, {"ticket", ticket.toJson()}};
    fields::put(j, "guestCode", guestCode);
    return j;
}

QR QR::fromJson(const Json& j) {
    fields::requireObject(j);
    // The values are positional and follow the declaration order of QR, where guestCode sits
    // between gateway and seed; two swapped texts would still compile.
    return {fields::text(j, "ownerCode"), fields::text(j, "gateway"), fields::optionalText(j, "guestCode"),
            fields::text(j, "seed"), fields::envelope(j, "ticket")};
}

std::string payloadText(const QR& record, KeyExchangeMode mode, KeyRegistrationMethod method) {
    return std::string(payloadPrefix(mode, method)) + fields::encodeJSONText(record.toJson());
}

}  // namespace KeyExchangeBridge

Json ExchangeTicket::toJson() const {
    Json j{
        {"id", id},           {"mode", mode},       {"topic", topic},    {"token", token}, {"environment", environment},
        {"expires", expires}, {"inviter", inviter}, {"context", context}};
    // An unset optional leaves its key out instead of writing null.
    fields::put(j, "owner", owner);
    fields::put(j, "transport", transport);
    fields::put(j, "macAlerts", macAlerts);
    fields::put(j, "supportedProtocolVersions", supportedProtocolVersions);
    fields::put(j, "deliveryTopic", deliveryTopic);
    return j;
}

ExchangeTicket ExchangeTicket::fromJson(const Json& j) {
    fields::requireObject(j);
    ExchangeTicket t;
    t.owner = fields::optionalText(j, "owner");
    t.id = fields::text(j, "id");
    t.mode = fields::text(j, "mode");
    t.topic = fields::text(j, "topic");
    t.token = fields::text(j, "token");
    t.environment = fields::text(j, "environment");
    t.expires = fields::integer(j, "expires");
    t.inviter = fields::text(j, "inviter");
    t.context = fields::text(j, "context");
    t.transport = fields::optionalText(j, "transport");
    t.macAlerts = fields::optionalBool(j, "macAlerts");
    // An absent list gives nullopt and [] gives an empty vector; negotiate in parse receives that
    // difference.
    t.supportedProtocolVersions = fields::optionalIntegers(j, "supportedProtocolVersions");
    t.deliveryTopic = fields::optionalText(j, "deliveryTopic");
    return t;
}

std::string exchangeIdentifier(std::string_view gatewayURL, std::string_view ownerCode,
                               const std::optional<std::string>& guestCode, KeyExchangeMode mode,
                               KeyRegistrationMethod method) {
    // Both modes share the QR label; only typed codes have a label for each mode. An absent guest
    // code hashes like an empty one, since both leave nothing after the last NUL.
    std::string_view label = "VEXA/exchange/QR/v1";
    if (method == KeyRegistrationMethod::code)
        label = mode == KeyExchangeMode::guest ? "VEXA/exchange/guest-code/v1" : "VEXA/exchange/code/v1";
    std::string joined(label);
    // The NULs keep the field borders in the digest: without them gateway "ab" with owner "c"
    // would hash like "a" with "bc".
    joined.push_back('\0');
    joined.append(gatewayURL);
    joined.push_back('\0');
    joined.append(ownerCode);
    joined.push_back('\0');
    if (guestCode) joined.append(*guestCode);
    return Gateway::base64URL(platform::crypto::sha256(joined));
}

namespace {

double secondsOf(Date date) { return std::chrono::duration<double>(date.time_since_epoch()).count(); }

// Decodes with every failure reported as an unreadable code.
template <typename F>
auto readOrInvalidQR(F&& read) {
    // Exception types that are not listed here pass through unchanged.
    try {
        return read();
    } catch (const APNSGatewayError&) {
        throw APNSGatewayError(Case::invalidQR);
    } catch (const signaling::DecodingError&) {
        throw APNSGatewayError(Case::invalidQR);
    } catch (const platform::crypto::CryptoError&) {
        throw APNSGatewayError(Case::invalidQR);
    } catch (const Json::exception&) {
        throw APNSGatewayError(Case::invalidQR);
    }
}

}  // namespace

KeyExchangeInvite KeyExchangeInvite::parse(std::string_view text, KeyExchangeMode mode, KeyRegistrationMethod method,
                                           Date now, const signaling::GatewaySettings& gatewaySettings,
                                           const ProtocolVersionList& localVersions) {
    // Bounds the decoding work below; a text of exactly 8192 bytes still passes.
    if (text.size() > maximumPayloadBytes) throw APNSGatewayError(Case::invalidQR);
    const std::string_view prefix = KeyExchangeBridge::payloadPrefix(mode, method);
    if (!text.starts_with(prefix)) throw APNSGatewayError(Case::invalidQR);

    const auto record = readOrInvalidQR(
        [&] { return KeyExchangeBridge::QR::fromJson(fields::decodeJSONText(text.substr(prefix.size()))); });
    const auto ticket =
        readOrInvalidQR([&] { return ExchangeTicket::fromJson(fields::decodeJSONText(record.ticket.body)); });
    const Bytes seed = readOrInvalidQR([&] { return Gateway::decodeBase64URL(record.seed); });
    // Valid base64url can still hold 31 or 33 bytes, so the length is checked before a key is
    // built from the seed.
    if (seed.size() != platform::crypto::Ed25519PrivateKey::size) throw APNSGatewayError(Case::invalidQR);
    const auto inviteKey = readOrInvalidQR([&] { return platform::crypto::Ed25519PrivateKey(seed); });

    if (ticket.mode != modeText(mode)) throw APNSGatewayError(Case::invalidQR);
    if (signaling::APNSGateway::grantTarget(ticket.topic, ticket.environment, ticket.deliveryTopic) !=
        signaling::Role::mac)
        throw APNSGatewayError(Case::invalidQR);
    // The ticket names the public half of the seed, so a different seed placed beside a signed
    // ticket is refused.
    if (Gateway::base64URL(inviteKey.publicKey().raw()) != ticket.inviter) throw APNSGatewayError(Case::invalidQR);
    const auto id = Uuid::parse(ticket.id);
    if (!id) throw APNSGatewayError(Case::invalidQR);
    // A guest code must be there in guest mode and absent in registration. Presence counts, not
    // content: an empty text is present.
    if (record.guestCode.has_value() != (mode == KeyExchangeMode::guest)) throw APNSGatewayError(Case::invalidQR);

    // Called outside readOrInvalidQR, so an unreadable owner code reaches the caller as
    // invalidCode. The verification key is the leading part of the decoded bytes.
    const Bytes ownerKeys = pairing::parsePublicKeyText(record.ownerCode);
    const Bytes ownerVerificationKey(ownerKeys.begin(), ownerKeys.begin() + platform::crypto::Ed25519PublicKey::size);
    const Bytes signature = Gateway::decodeBase64URL(record.ticket.signature);

    // The normalised form serves the lookup, the context check and the invite, so a gateway
    // written without its path can still match.
    const std::string gateway = Gateway::normalizedGatewayURL(record.gateway);
    if (!Gateway::isKnownGatewayURL(gatewaySettings, gateway) && gateway != gatewaySettings.hostedFallback)
        throw APNSGatewayError(Case::invalidURL);

    // A transport needs an owner, and the owner must be the key inside the owner code. push-v1 is
    // accepted for a registration by QR only, channel-v1 for each mode and method. A ticket with
    // neither field passes.
    if (ticket.owner) {
        if (*ticket.owner != Gateway::base64URL(ownerVerificationKey)) throw APNSGatewayError(Case::invalidQR);
        if (ticket.transport) {
            const bool push = *ticket.transport == transportPushV1 && mode == KeyExchangeMode::registration &&
                              method == KeyRegistrationMethod::qr;
            if (!push && *ticket.transport != transportChannelV1) throw APNSGatewayError(Case::invalidQR);
        }
    } else if (ticket.transport) {
        throw APNSGatewayError(Case::invalidQR);
    }

    // Hashes the owner code as carried, surrounding white space included, although the key parser
    // accepts such space.
    if (ticket.context != exchangeIdentifier(gateway, record.ownerCode, record.guestCode, mode, method))
        throw APNSGatewayError(Case::invalidQR);
    // The signature covers the body text as received, not re-encoded JSON, so the same fields laid
    // out differently do not verify.
    if (!platform::crypto::Ed25519PublicKey(ownerVerificationKey)
             .isValidSignature(signature, Gateway::signingMessage(record.ticket.body, SigningPurpose::exchangeTicket)))
        throw APNSGatewayError(Case::invalidQR);

    Gateway::validateRegistration(ticket.token, ticket.environment);

    // Compared in seconds so that an absurd expiry cannot overflow the clock's type.
    const double remaining = double(ticket.expires) - secondsOf(now);
    // The negated comparison also refuses NaN. An expiry equal to now leaves 0 and is expired; 330
    // seconds ahead passes and 331 does not.
    if (!(remaining > 0) || remaining > double(ticketLifetimeLimit)) throw APNSGatewayError(Case::expired);

    // Runs last, so a version failure is reported only for an invite that passed the other checks.
    const ProtocolVersion version =
        protocol::VEXAProtocolVersion::negotiate(ticket.supportedProtocolVersions, localVersions);

    KeyExchangeInvite invite;
    invite.id = *id;
    invite.mode = mode;
    invite.method = method;
    invite.qr = std::string(text);
    invite.ownerCode = record.ownerCode;
    invite.guestCode = record.guestCode;
    // The lifetime check above has already bounded this value, so the conversion to the clock's
    // type cannot overflow.
    invite.expires = Date(std::chrono::seconds(ticket.expires));
    invite.gatewayURL = gateway;
    // An empty optional equals neither constant, so a ticket without transport leaves both flags
    // false.
    invite.supportsBilateralPush = ticket.transport == transportPushV1;
    invite.supportsDirectChannel = ticket.transport == transportChannelV1;
    invite.negotiatedProtocolVersion = version;
    invite.environment = ticket.environment;
    invite.topic = ticket.deliveryTopic ? *ticket.deliveryTopic : ticket.topic;
    invite.destinationID = Gateway::destinationID(ticket.token, ticket.environment);
    invite.seed = seed;
    invite.ticket = record.ticket;
    return invite;
}

// Floor rounds down for times before 1970 too, where a plain cast would round towards zero.
std::int64_t KeyExchangeInvite::expirySeconds() const {
    return std::chrono::floor<std::chrono::seconds>(expires.time_since_epoch()).count();
}

}  // namespace vexa::keyexchange
