/*
 * Turns push and enrollment records into signed JSON envelopes and reads them back with strict
 * type checks. On the way out, a record's JSON becomes base64url text, and that text is signed
 * behind a prefix for its purpose. On the way in, openEnvelope only decodes, so verifySignature
 * must run on the envelope's body text, with the signer's key and the same purpose, before the
 * record is relied on. Record readers report bad fields with DecodingError, while envelope,
 * registration and expiry checks throw APNSGatewayError. No state is kept between calls.
 */
#include "signaling/gateway.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "pairing/pairing_identity.h"
#include "pairing/text.h"
#include "platform/crypto/crypto.h"

namespace vexa::signaling {

using pairing::APNSGatewayError;
using Case = APNSGatewayError::Case;

namespace {

std::string requireString(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) throw DecodingError(std::string("missing text ") + key);
    return it->get<std::string>();
}

// A missing key and an explicit null both read as absent, but a value of another type is an error,
// so a malformed field isn't mistaken for one left out.
std::optional<std::string> optionalString(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw DecodingError(std::string("not text ") + key);
    return it->get<std::string>();
}

Uuid requireUuid(const Json& j, const char* key) {
    auto id = Uuid::parse(requireString(j, key));
    if (!id) throw DecodingError(std::string("not a UUID ") + key);
    return *id;
}

Envelope requireEnvelope(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) throw DecodingError(std::string("missing envelope ") + key);
    auto envelope = Envelope::fromJson(*it);
    if (!envelope) throw DecodingError(std::string("not an envelope ") + key);
    return *envelope;
}

// Leaves the key out when there is no value instead of writing null, so an unset field adds
// nothing to the bytes that get signed.
template <typename T>
void put(Json& j, const char* key, const std::optional<T>& value) {
    if (value) j[key] = *value;
}

}  // namespace

// Requires both members to be strings and ignores extra ones. Neither the base64url form nor the
// signature is checked here.
std::optional<Envelope> Envelope::fromJson(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    auto body = json.find("body");
    auto signature = json.find("signature");
    if (body == json.end() || signature == json.end() || !body->is_string() || !signature->is_string())
        return std::nullopt;
    return Envelope{body->get<std::string>(), signature->get<std::string>()};
}

Json PushRequest::toJson() const {
    Json j{{"grant", grant}, {"signal", signal}, {"expires", expires}};
    put(j, "presentation", presentation);
    put(j, "senderName", senderName);
    put(j, "kind", kind);
    put(j, "session", session);
    put(j, "preview", preview);
    return j;
}

PushRequest PushRequest::fromJson(const Json& j) {
    if (!j.is_object()) throw DecodingError("not an object");
    auto expires = j.find("expires");
    // Accepts JSON integers only: 1700000000 passes, while 1700000000.0 is parsed as a
    // floating-point number and refused.
    if (expires == j.end() || !expires->is_number_integer()) throw DecodingError("missing expires");
    // The values fill PushRequest by position, so this order must follow the field order in the
    // struct. Several neighbours share a type, and a swap would still compile.
    return {requireString(j, "grant"),         requireString(j, "signal"),      expires->get<std::int64_t>(),
            optionalString(j, "presentation"), optionalString(j, "senderName"), optionalString(j, "kind"),
            optionalString(j, "session"),      optionalString(j, "preview")};
}

Json EnrollmentHello::toJson() const {
    Json j{{"invitation", invitation.string()}, {"attempt", attempt.string()}, {"owner", owner}, {"phone", phone}};
    if (returnGrant) j["returnGrant"] = returnGrant->toJson();
    put(j, "name", name);
    put(j, "supportedProtocolVersions", supportedProtocolVersions);
    return j;
}

EnrollmentHello EnrollmentHello::fromJson(const Json& j) {
    if (!j.is_object()) throw DecodingError("not an object");
    // Also filled by position. The two nullopt entries hold the places of returnGrant and
    // supportedProtocolVersions, which are read below only if their keys exist.
    EnrollmentHello hello{requireUuid(j, "invitation"),
                          requireUuid(j, "attempt"),
                          requireString(j, "owner"),
                          requireString(j, "phone"),
                          std::nullopt,
                          optionalString(j, "name"),
                          std::nullopt};
    // Unlike the optional text fields, a returnGrant that is present but null is an error, because
    // null is not an envelope.
    if (j.contains("returnGrant")) hello.returnGrant = requireEnvelope(j, "returnGrant");
    // An absent list stays nullopt, whereas an empty array becomes an empty list, so callers can
    // tell the two apart. One non-integer element rejects the whole record.
    if (auto it = j.find("supportedProtocolVersions"); it != j.end()) {
        if (!it->is_array()) throw DecodingError("not a version list");
        std::vector<std::int64_t> versions;
        for (const auto& v : *it) {
            if (!v.is_number_integer()) throw DecodingError("not a version");
            versions.push_back(v.get<std::int64_t>());
        }
        hello.supportedProtocolVersions = std::move(versions);
    }
    return hello;
}

Json EnrollmentReply::toJson() const {
    Json j{{"invitation", invitation.string()},
           {"attempt", attempt.string()},
           {"owner", owner},
           {"phone", phone},
           {"grant", grant.toJson()}};
    put(j, "bilateral", bilateral);
    put(j, "name", name);
    put(j, "protocolVersion", protocolVersion);
    return j;
}

EnrollmentReply EnrollmentReply::fromJson(const Json& j) {
    if (!j.is_object()) throw DecodingError("not an object");
    EnrollmentReply reply{requireUuid(j, "invitation"), requireUuid(j, "attempt"),
                          requireString(j, "owner"),    requireString(j, "phone"),
                          requireEnvelope(j, "grant"),  std::nullopt,
                          optionalString(j, "name"),    std::nullopt};
    // Here and for protocolVersion, only a missing key means unset; null fails the type check and
    // throws.
    if (auto it = j.find("bilateral"); it != j.end()) {
        if (!it->is_boolean()) throw DecodingError("not a Boolean bilateral");
        reply.bilateral = it->get<bool>();
    }
    if (auto it = j.find("protocolVersion"); it != j.end()) {
        if (!it->is_number_integer()) throw DecodingError("not a protocol version");
        reply.protocolVersion = it->get<std::int64_t>();
    }
    return reply;
}

// Returns nullopt for text that isn't a JSON object or has a field of the wrong type. An object
// with neither field still gives a response, with both members unset, so {} differs from
// unreadable text.
std::optional<GatewayResponse> GatewayResponse::decode(std::string_view text) {
    // The final false turns off parse exceptions; bad input yields a discarded value, tested on
    // the next line.
    auto json = Json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    GatewayResponse response;
    if (auto it = json.find("accepted"); it != json.end() && !it->is_null()) {
        if (!it->is_boolean()) return std::nullopt;
        response.accepted = it->get<bool>();
    }
    if (auto it = json.find("error"); it != json.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        response.error = it->get<std::string>();
    }
    return response;
}

// Names match without regard to ASCII case, and the first match wins if a header is repeated. The
// sizes are compared first because std::equal reads as many characters from name as key has.
std::optional<std::string> PreparedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(),
                                                    [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return value;
    return std::nullopt;
}

namespace APNSGateway {

// Each purpose has its own prefix, so a signature made for one does not verify for another, even
// over identical text. Signer and verifier must agree on these strings exactly; editing one
// invalidates signatures already made with it.
std::string_view signaturePrefix(SigningPurpose purpose) {
    switch (purpose) {
        case SigningPurpose::terminalAlert:
            return "vexa.terminal.alert.signature.v1.";
        case SigningPurpose::terminalPreview:
            return "vexa.terminal.preview.signature.v1.";
        case SigningPurpose::exchangeTicket:
            return "vexa.push.exchange-ticket.v1.";
        case SigningPurpose::exchangeMac:
            return "vexa.push.exchange-mac.v1.";
        case SigningPurpose::exchangePhone:
            return "vexa.push.exchange-phone.v1.";
        case SigningPurpose::pushGrant:
            return "vexa.push.grant.v1.";
        case SigningPurpose::pushRequest:
            return "vexa.push.request.v1.";
        case SigningPurpose::registerPhone:
            return "vexa.register.phone.v1.";
        case SigningPurpose::registerMac:
            return "vexa.register.mac.v1.";
        case SigningPurpose::registerConfirmation:
            return "vexa.register.confirmation.v1.";
    }
    return "";
}

Bytes signingMessage(std::string_view text, SigningPurpose purpose) {
    Bytes message = bytesOf(signaturePrefix(purpose));
    message.insert(message.end(), text.begin(), text.end());
    return message;
}

// The dump is compact, with no added whitespace. It throws if a string in the record is not valid
// UTF-8.
std::string canonicalJSON(const Json& record) {
    // nlohmann keeps object keys sorted and never escapes "/".
    return record.dump();
}

// The signature covers the base64url text, not the JSON inside it. A verifier can therefore check
// the body exactly as received, without having to reproduce the same JSON bytes.
Envelope signedEnvelope(const Json& record, SigningPurpose purpose, const PairingIdentity& identity) {
    const std::string body = base64URL(bytesOf(canonicalJSON(record)));
    const Bytes signature = identity.signing().sign(signingMessage(body, purpose));
    return {body, base64URL(signature)};
}

std::pair<Json, Envelope> openEnvelope(std::string_view text) {
    // The size limit comes before any parsing, so oversized text costs no decoding work.
    if (text.size() > 6144) throw APNSGatewayError(Case::invalidQR);
    auto json = Json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded()) throw APNSGatewayError(Case::invalidQR);
    auto envelope = Envelope::fromJson(json);
    if (!envelope) throw APNSGatewayError(Case::invalidQR);
    const Bytes body = decodeBase64URL(envelope->body);
    // This second parse reads the record inside the body. Any valid JSON value is accepted at this
    // point; the fromJson readers are what insist on an object.
    auto record = Json::parse(body.begin(), body.end(), nullptr, false);
    if (record.is_discarded()) throw APNSGatewayError(Case::invalidQR);
    return {std::move(record), std::move(*envelope)};
}

std::string envelopeText(const Envelope& envelope) { return envelope.toJson().dump(); }

std::string hexString(const Bytes& bytes) { return hexEncode(bytes); }

// Hashes the fixed prefix, the environment, a dot and the token, so the same token gives different
// digests in sandbox and production. For token ab12 in sandbox the text is
// vexa.push.registration.v1.sandbox.ab12. The input is not validated here.
Bytes registrationDigest(std::string_view token, std::string_view environment) {
    std::string text = "vexa.push.registration.v1.";
    text.append(environment).append(".").append(token);
    return platform::crypto::sha256(text);
}

// A short identifier made from the first 8 of the digest's 32 bytes, in hex. A malformed
// registration gives nullopt instead of an exception.
std::optional<std::string> destinationID(std::string_view token, std::string_view environment) {
    try {
        validateRegistration(token, environment);
    } catch (const APNSGatewayError&) {
        return std::nullopt;
    }
    const Bytes digest = registrationDigest(token, environment);
    return hexString(Bytes(digest.begin(), digest.begin() + 8));
}

// Depends on the body alone: the same body gives the same identifier whatever the URL or headers,
// and requests without a body all share the hash of empty input.
std::string requestID(const PreparedRequest& request) {
    const Bytes digest = platform::crypto::sha256(request.body ? platform::crypto::ByteView(*request.body)
                                                               : platform::crypto::ByteView());
    return hexString(Bytes(digest.begin(), digest.begin() + 8));
}

Bytes decodeBase64URL(std::string_view text) { return pairing::decodeBase64URL(text); }

std::string base64URL(const Bytes& bytes) { return pairing::base64URL(bytes); }

void validateRegistration(std::string_view token, std::string_view environment) {
    // Two hex digits per byte, so the length must be even, which allows 1 to 256 bytes. Upper-case
    // digits are refused; registrationDigest hashes the text itself, and a second spelling of the
    // same token would give another digest.
    bool ok = token.size() >= 2 && token.size() <= 512 && token.size() % 2 == 0;
    for (char c : token) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok || (environment != "sandbox" && environment != "production")) throw APNSGatewayError(Case::invalidToken);
}

// Takes the body as its base64url text, as signedEnvelope signed it; passing the decoded JSON
// would fail. A wrong length, key or purpose ends in the same invalidQR error.
void verifySignature(std::string_view body, std::string_view signature, SigningPurpose purpose,
                     const platform::crypto::Ed25519PublicKey& key) {
    const Bytes raw = decodeBase64URL(signature);
    if (raw.size() != 64) throw APNSGatewayError(Case::invalidQR);
    if (!key.isValidSignature(raw, signingMessage(body, purpose))) throw APNSGatewayError(Case::invalidQR);
}

// Rounds the expiry down to whole seconds, so the result never lies later than the expiry given.
std::int64_t requestExpiry(Date expiry, Date now) {
    const double expirySeconds = std::chrono::duration<double>(expiry.time_since_epoch()).count();
    const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    const double whole = std::floor(expirySeconds);
    // The 330-second limit applies to the unrounded expiry, but the rounded one must still lie
    // ahead of now. With now at 1000.5, an expiry of 1000.9 rounds to 1000 and is refused, 1001.2
    // gives 1001, and 1331.0 is refused as 330.5 seconds away.
    if (!(expirySeconds - nowSeconds <= 330) || !(nowSeconds < whole)) throw APNSGatewayError(Case::expired);
    return static_cast<std::int64_t>(whole);
}

}  // namespace APNSGateway

}  // namespace vexa::signaling
