#pragma once
// Records that travel to the push gateway, or through it to a paired device, each a JSON record
// wrapped in a signed envelope; the signing purposes; identifiers derived from registrations and
// requests; and the strict text forms every gateway record uses.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/clock.h"
#include "pairing/errors.h"
#include "platform/crypto/keys.h"

namespace vexa::pairing {
class PairingIdentity;
}

namespace vexa::signaling {

using Json = nlohmann::json;
using pairing::APNSGatewayError;
using pairing::PairingIdentity;

// A record that is not the JSON its reader expects.
class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Envelope {
    std::string body;       // base64url of the record's JSON
    std::string signature;  // base64url of the 64-byte Ed25519 signature
    bool operator==(const Envelope&) const = default;
    Json toJson() const { return Json{{"body", body}, {"signature", signature}}; }
    static std::optional<Envelope> fromJson(const Json& json);
};

enum class SigningPurpose {
    terminalAlert,
    terminalPreview,
    exchangeTicket,
    exchangeMac,
    exchangePhone,
    pushGrant,
    pushRequest,
    registerPhone,
    registerMac,
    registerConfirmation,
};

// The push request that the sender signs.
struct PushRequest {
    std::string grant;  // signature text of the grant envelope it is sent under
    std::string signal;
    std::int64_t expires = 0;  // whole seconds since 1970
    std::optional<std::string> presentation;
    std::optional<std::string> senderName;
    std::optional<std::string> kind;
    std::optional<std::string> session;  // lower-case UUID text
    std::optional<std::string> preview;
    Json toJson() const;
    static PushRequest fromJson(const Json& json);  // DecodingError
};

struct EnrollmentHello {
    Uuid invitation;
    Uuid attempt;
    std::string owner;
    std::string phone;
    std::optional<Envelope> returnGrant;
    std::optional<std::string> name;
    std::optional<std::vector<std::int64_t>> supportedProtocolVersions;
    Json toJson() const;
    static EnrollmentHello fromJson(const Json& json);  // DecodingError
};

struct EnrollmentReply {
    Uuid invitation;
    Uuid attempt;
    std::string owner;
    std::string phone;
    Envelope grant;
    std::optional<bool> bilateral;
    std::optional<std::string> name;
    std::optional<std::int64_t> protocolVersion;
    Json toJson() const;
    static EnrollmentReply fromJson(const Json& json);  // DecodingError
};

// The gateway's short answer to a post.
struct GatewayResponse {
    std::optional<bool> accepted;
    std::optional<std::string> error;
    static std::optional<GatewayResponse> decode(std::string_view text);
};

// An HTTP request prepared for the gateway, sent later by `post`.
struct PreparedRequest {
    std::string url;
    std::string method = "POST";
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<Bytes> body;
    std::chrono::milliseconds timeout{30'000};

    std::optional<std::string> header(std::string_view name) const;
};

namespace APNSGateway {

std::string_view signaturePrefix(SigningPurpose purpose);
Bytes signingMessage(std::string_view text, SigningPurpose purpose);

// JSON with sorted keys and unescaped slashes: the bytes a body is made of.
std::string canonicalJSON(const Json& record);
Envelope signedEnvelope(const Json& record, SigningPurpose purpose, const PairingIdentity& identity);
// The decoded record and its envelope; no signature check (the caller verifies with the right key).
// Every failure is invalidQR.
std::pair<Json, Envelope> openEnvelope(std::string_view text);
std::string envelopeText(const Envelope& envelope);

std::string hexString(const Bytes& bytes);
Bytes registrationDigest(std::string_view token, std::string_view environment);
std::optional<std::string> destinationID(std::string_view token, std::string_view environment);
std::string requestID(const PreparedRequest& request);

Bytes decodeBase64URL(std::string_view text);  // invalidQR
std::string base64URL(const Bytes& bytes);
void validateRegistration(std::string_view token, std::string_view environment);  // invalidToken
void verifySignature(std::string_view body, std::string_view signature, SigningPurpose purpose,
                     const platform::crypto::Ed25519PublicKey& key);  // invalidQR
std::int64_t requestExpiry(Date expiry, Date now);                    // expired

}  // namespace APNSGateway

}  // namespace vexa::signaling
