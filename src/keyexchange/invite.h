#pragma once
// The invite of a pairing key exchange: the payload text an inviting computer shows as a QR code or
// types out as a code, the ticket inside it signed by the inviting device, and the checked invite a
// joining device reads from it. The payload carries the invite key's seed: whoever holds the text can
// join the exchange until it expires, so it is never logged or stored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "protocol/protocol_version.h"
#include "signaling/client.h"
#include "signaling/gateway.h"

namespace vexa::keyexchange {

using protocol::ProtocolVersion;
using protocol::ProtocolVersionList;
using signaling::Envelope;
using signaling::Json;

enum class KeyExchangeMode { registration, guest };
std::string_view modeText(KeyExchangeMode mode);
std::optional<KeyExchangeMode> modeFromText(std::string_view text);

// How the payload travels; never written to JSON.
enum class KeyRegistrationMethod { qr, code };

// Seconds a ticket is written to live, and the most a reader accepts (clocks drift).
constexpr std::int64_t ticketLifetime = 300;
constexpr std::int64_t ticketLifetimeLimit = 330;
constexpr std::size_t maximumPayloadBytes = 8192;

constexpr std::string_view transportPushV1 = "push-v1";
constexpr std::string_view transportChannelV1 = "channel-v1";

namespace KeyExchangeBridge {

std::string_view payloadPrefix(KeyExchangeMode mode, KeyRegistrationMethod method);

// The record inside the payload text.
struct QR {
    std::string ownerCode;  // "GTK1." public-key text of the inviting device
    std::string gateway;    // push gateway URL text
    std::optional<std::string> guestCode;
    std::string seed;  // base64url of the invite key's 32-byte Ed25519 seed
    Envelope ticket;   // an ExchangeTicket signed by the inviting device

    Json toJson() const;
    static QR fromJson(const Json& json);  // signaling::DecodingError
};

// The payload text of a record: prefix + base64url of its JSON.
std::string payloadText(const QR& record, KeyExchangeMode mode, KeyRegistrationMethod method);

}  // namespace KeyExchangeBridge

struct ExchangeTicket {
    std::optional<std::string> owner;  // base64url of the inviting device's Ed25519 verification key
    std::string id;                    // lower-case UUID text
    std::string mode;
    std::string topic;
    std::string token;
    std::string environment;
    std::int64_t expires = 0;  // whole seconds since 1970
    std::string inviter;       // base64url of the invite key's public key
    std::string context;       // the exchange identifier
    std::optional<std::string> transport;
    std::optional<bool> macAlerts;
    std::optional<ProtocolVersionList> supportedProtocolVersions;
    std::optional<std::string> deliveryTopic;

    Json toJson() const;
    static ExchangeTicket fromJson(const Json& json);  // signaling::DecodingError
};

// Names one exchange: SHA-256 over a label, the gateway, the owner code and the guest code, as base64url.
std::string exchangeIdentifier(std::string_view gatewayURL, std::string_view ownerCode,
                               const std::optional<std::string>& guestCode, KeyExchangeMode mode,
                               KeyRegistrationMethod method);

struct KeyExchangeNotice;

struct KeyExchangeInvite {
    Uuid id;
    KeyExchangeMode mode = KeyExchangeMode::registration;
    KeyRegistrationMethod method = KeyRegistrationMethod::qr;
    std::string qr;  // the whole payload text
    std::string ownerCode;
    std::optional<std::string> guestCode;
    Date expires;
    std::string gatewayURL;  // normalised
    bool supportsBilateralPush = false;
    bool supportsDirectChannel = false;
    ProtocolVersion negotiatedProtocolVersion = 1;
    std::string environment;
    std::string topic;  // where the inviting device receives pushes
    std::optional<std::string> destinationID;
    Bytes seed;  // the invite key, 32 bytes
    Envelope ticket;

    // Checks everything that can be checked offline; the invite's gateway must be one of `gateway`'s.
    // APNSGatewayError (invalidQR, invalidURL, invalidToken, expired), PairingError::invalidCode,
    // VEXAProtocolVersion::Failure.
    static KeyExchangeInvite parse(std::string_view text, KeyExchangeMode mode, KeyRegistrationMethod method, Date now,
                                   const signaling::GatewaySettings& gateway,
                                   const ProtocolVersionList& localVersions = {1});

    // On the inviting device: whether a joining device's notice belongs to this invite and was signed
    // with its invite key.
    bool acceptsNotice(const KeyExchangeNotice& notice, Date now) const;

    // The label an enrolment hello ("hello") or reply ("reply") is sealed under for one attempt.
    Bytes registrationPushLabel(const Uuid& attempt, bool reply) const;

    // The expiry in whole seconds since 1970, as tickets and grants write it.
    std::int64_t expirySeconds() const;
};

}  // namespace vexa::keyexchange
