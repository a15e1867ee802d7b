#pragma once
// The guest signal codes byte for byte: their text form (a prefix and unpadded base64url of the code
// bytes), the blocks several codes share (public-key block, 5-byte timestamp, packed description, sealed
// part, exchange contexts), and the bounded readers that refuse anything else. Pure functions on the
// caller's thread; every refusal is a `Failure`, except protocol-version problems, which pass on as
// VEXAProtocolVersion::Failure.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "platform/crypto/keys.h"
#include "protocol/connection_keys.h"
#include "protocol/protocol_version.h"

namespace vexa::guest::identity {

enum class FailureCase { invalidInvitation, expired, invalidMessage, wrongPhase };

class Failure : public CaseError<FailureCase> {
public:
    explicit Failure(FailureCase which) : CaseError(which, keyOf(which)) {}
    static std::string keyOf(FailureCase which);
};

namespace prefix {
constexpr std::string_view invitation = "VQI2.";
constexpr std::string_view offer = "VQO2.";
constexpr std::string_view answer = "VQA2.";
constexpr std::string_view manualOffer = "VMO1.";
constexpr std::string_view manualAnswer = "VMA1.";
}  // namespace prefix

namespace label {
constexpr std::string_view invitation = "VEXA/guest/v2/invitation";
constexpr std::string_view offer = "VEXA/guest/v2/offer";
constexpr std::string_view answer = "VEXA/guest/v2/answer";
constexpr std::string_view comparison = "VEXA/guest/v2/comparison";
constexpr std::string_view manualOffer = "VEXA/manual-guest/v1/offer";
constexpr std::string_view manualAnswer = "VEXA/manual-guest/v1/answer";
constexpr std::string_view manualComparison = "VEXA/manual-guest/v1/comparison";
}  // namespace label

// Byte limits of the readers.
constexpr std::size_t invitationBytes = 149;
constexpr std::size_t invitationBodyBytes = 85;
constexpr std::size_t offerByteLimit = 65873;
constexpr std::size_t answerByteLimit = 65809;
constexpr std::size_t manualOfferByteLimit = 65830;
constexpr std::size_t manualAnswerByteLimit = 65873;
constexpr std::size_t publicKeyBlockBytes = 64;
constexpr std::size_t timestampSize = 5;
constexpr std::size_t signatureBytes = 64;
constexpr std::size_t maximumDescriptionBytes = 65696;
constexpr std::size_t minimumSealedBytes = 113;
constexpr std::size_t maximumSealedBytes = 65809;
constexpr std::size_t minimumManualOfferBytes = 135;

// Codes live 300 s from their issuing time and may come from a clock up to 30 s ahead.
constexpr std::chrono::seconds lifetime{300};
constexpr std::chrono::seconds clockTolerance{30};

// One party's public keys; the wire form is the 64-byte public-key block.
struct PublicKeys {
    platform::crypto::Ed25519PublicKey signing;
    platform::crypto::X25519PublicKey agreement;

    Bytes block() const;
    // Exactly 64 bytes, the agreement key not of small order (its shared secret would be all zero).
    static std::optional<PublicKeys> parse(const std::uint8_t* data, std::size_t size);
    static std::optional<PublicKeys> parse(const Bytes& bytes) { return parse(bytes.data(), bytes.size()); }
};

// This side's private keys for one exchange: made at random, never written anywhere. The key objects
// clear their private bytes when the last copy goes.
struct LocalKeys {
    platform::crypto::Ed25519PrivateKey signing;
    platform::crypto::X25519PrivateKey agreement;

    static LocalKeys generate();
    PublicKeys publicKeys() const;
};

// The signalling keys of a finished exchange: `local` this side's, `peer` the other's.
protocol::ConnectionPublicKeys connectionKeys(const PublicKeys& keys);
protocol::ConnectionSignaling connectionSignaling(const PublicKeys& local, const PublicKeys& peer);

// The largest text a reader looks at for a byte limit: the prefix, the padded base64 length and 16.
std::size_t textLimit(std::string_view codePrefix, std::size_t byteLimit);
std::string encodeSignalCode(std::string_view codePrefix, const Bytes& bytes);
// The canonical text only, white space and line breaks at either end aside; fails with invalidMessage.
Bytes decodeSignalCode(std::string_view text, std::string_view codePrefix, std::size_t byteLimit);

// Whole seconds since 1970, 0 to 2^40 - 1, big-endian; fails with invalidInvitation outside.
std::array<std::uint8_t, timestampSize> timestampBytes(double secondsSince1970);
std::array<std::uint8_t, timestampSize> timestampBytes(Date time);
std::uint64_t readTimestamp(const std::uint8_t* bytes);
// The whole second at or before `time`.
Date wholeSecond(Date time);
// None for a count of seconds beyond what a Date holds.
std::optional<Date> dateOfSeconds(std::uint64_t secondsSince1970);
// From `issuedAt - 30 s` (inclusive) to `expiresAt` (exclusive).
bool withinWindow(Date issuedAt, Date expiresAt, Date now);

struct Unpacked {
    std::string description;
    bool comparison = false;
};
// One flag byte (bit 0 the writer's comparison flag, bit 1 compressed), then the description or its
// compressed form. Fails with invalidMessage.
Bytes packDescription(std::string_view description, bool comparison);
Unpacked unpackDescription(const std::uint8_t* data, std::size_t size);

// Signature over the context and the rest, the HPKE encapsulated key, the ciphertext of `packed`.
Bytes sealDescription(const LocalKeys& writer, const platform::crypto::X25519PublicKey& reader, const Bytes& context,
                      const Bytes& packed);
Unpacked openSealedDescription(const std::uint8_t* data, std::size_t size, const PublicKeys& writer,
                               const LocalKeys& reader, const Bytes& context);

// The exchange contexts: each a label, the digests of the earlier codes and both public-key blocks.
Bytes offerContext(const Bytes& invitationDigest, const PublicKeys& viewer, const PublicKeys& host);
Bytes answerContext(const Bytes& invitationDigest, const Bytes& offerDigest, const PublicKeys& host,
                    const PublicKeys& viewer);
Bytes manualAnswerContext(const Bytes& offerDigest, const PublicKeys& host, const PublicKeys& viewer);

// An offer's description without its supported-versions line, and the version its answer will claim.
struct NegotiatedOffer {
    std::string description;
    protocol::ProtocolVersion version = 1;
};
NegotiatedOffer negotiateOffer(std::string_view description);
// The answer's description without its version line, once the version it claims matches the offer.
std::string verifyAnswerVersion(std::string_view description, const protocol::ProtocolVersionList& offered);

}  // namespace vexa::guest::identity
