#pragma once
// What the two sides of a key exchange send each other through the push gateway before they have a
// connection: the signed exchange proof, the notice a device reads from a push payload, the return
// grant by which a joining device lets the inviting device push back, and the table of initiating
// channels that wait for an answer.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keyexchange/invite.h"

namespace vexa::keyexchange {

constexpr std::string_view rolePhone = "phone";
constexpr std::string_view roleMac = "mac";
constexpr std::string_view opEnroll = "enroll";
constexpr std::string_view opChannelOffer = "channel-offer";
constexpr std::string_view opChannelAnswer = "channel-answer";

// Length of the unpadded base64url text of a 64-byte signature.
constexpr std::size_t signatureTextLength = 86;
constexpr std::size_t maximumProofBodyBytes = 1536;
constexpr std::size_t maximumNoticeFrameBytes = 4096;

struct ExchangeProof {
    std::string id;       // invite id, lower-case UUID text
    std::string attempt;  // lower-case UUID text
    std::string ticket;   // signature text of the invite's ticket envelope
    std::string mode;
    std::string role;                   // "phone" (joining device) or "mac" (inviting device)
    std::string op;                     // "enroll", "channel-offer", "channel-answer"
    std::optional<std::string> digest;  // base64url SHA-256 of the frame text
    std::optional<std::string> reply;   // signature text of the return grant, in answers

    Json toJson() const;
    static ExchangeProof fromJson(const Json& json);  // signaling::DecodingError
};

// Base64url of SHA-256 of a frame's UTF-8 bytes, as proofs carry it.
std::string frameDigest(std::string_view frame);

struct KeyExchangeNotice {
    Uuid id;
    Uuid attempt;
    KeyExchangeMode mode = KeyExchangeMode::registration;
    std::optional<std::string> frame;
    Envelope envelope;  // the proof envelope as received
    ExchangeProof proof;

    // The notice of a remote-notification payload ("x": proof envelope, "frame": text); nothing for
    // anything else. The envelope's signature is not checked here.
    static std::optional<KeyExchangeNotice> fromPushPayload(const Json& payload);
    // True when the payload was an answer that a waiting channel took.
    static bool deliver(const Json& payload);
};

// An initiating channel waiting for the answer of its attempt.
class PendingKeyExchangeChannel {
public:
    virtual ~PendingKeyExchangeChannel() = default;
    virtual bool deliverAnswer(const KeyExchangeNotice& notice) = 0;
};

// The process-wide table of waiting channels; main thread only. Entries are held weakly: a channel that
// is gone takes no answer.
void addPendingKeyExchangeChannel(const Uuid& attempt, std::weak_ptr<PendingKeyExchangeChannel> channel);
void removePendingKeyExchangeChannel(const Uuid& attempt);
bool hasPendingKeyExchangeChannel(const Uuid& attempt);

namespace KeyExchangeBridge {

struct ReturnGrant {
    std::string owner;   // base64url of the grant key's Ed25519 public key
    std::string sender;  // base64url of the inviting device's verification key
    std::string ticket;
    std::string attempt;
    std::string purpose;  // "exchange-return"
    std::string topic;
    std::string token;
    std::string environment;
    std::int64_t expires = 0;
    std::optional<bool> macAlerts;
    std::optional<std::string> deliveryTopic;

    Json toJson() const;
    static ReturnGrant fromJson(const Json& json);  // signaling::DecodingError

    // Where an answer under this grant is delivered.
    std::string deliveryTopicOrTopic() const { return deliveryTopic ? *deliveryTopic : topic; }
};

constexpr std::string_view returnGrantPurpose = "exchange-return";

// This device's push registration, to which the inviting device may push the answer.
struct PushRegistration {
    std::string token;
    std::string environment;
    std::string topic;
};

// Signed with a key made for the grant alone. APNSGatewayError::invalidToken, PairingError::invalidCode.
Envelope makeReturnGrant(const KeyExchangeInvite& invite, const Uuid& attempt, const PushRegistration& registration);
// APNSGatewayError (invalidQR from the decoder, invalidResponse, invalidToken), PairingError::invalidCode,
// signaling::DecodingError, platform::crypto::CryptoError for an owner key that is not 32 bytes.
ReturnGrant verifyReturnGrant(std::string_view body, std::string_view signature, const KeyExchangeInvite& invite,
                              const Uuid& attempt);

}  // namespace KeyExchangeBridge

}  // namespace vexa::keyexchange
