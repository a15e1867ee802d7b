/*
 * Turns guest exchange data into bounded byte blocks and text codes, and reads them back strictly.
 * On the way out a description is packed behind a flag byte, encrypted to the reader, signed by
 * the writer and written as prefixed base64url; reading undoes these steps in reverse and checks
 * sizes before it touches the content. A sealed part opens only if both sides rebuild the same
 * context bytes, so the order of fields in the context builders is part of the wire format.
 * Nothing is shared between calls.
 */
#include "guest/guest_signal_codes.h"

#include <cmath>
#include <limits>

#include "pairing/text.h"
#include "platform/crypto/hpke.h"
#include "protocol/signal_compaction.h"
#include "protocol/text_rules.h"

namespace vexa::guest::identity {

namespace crypto = platform::crypto;
using protocol::VEXAProtocolVersion;

namespace {

[[noreturn]] void fail(FailureCase which) { throw Failure(which); }

void append(Bytes& to, std::string_view text) { to.insert(to.end(), text.begin(), text.end()); }
void append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// The first count of seconds that no longer fits in five bytes.
constexpr std::uint64_t timestampEnd = std::uint64_t(1) << 40;

}  // namespace

std::string Failure::keyOf(FailureCase which) {
    switch (which) {
        case FailureCase::invalidInvitation:
            return "guest.invitation.unreadable";
        case FailureCase::expired:
            return "guest.invitation.check.expiration";
        case FailureCase::invalidMessage:
            return "guest.connection.details.invalid";
        case FailureCase::wrongPhase:
            return "guest.exchange.ended";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so a compiler
    // can warn when a new case is left out.
    return "guest.connection.details.invalid";
}

// --- keys

Bytes PublicKeys::block() const {
    Bytes out = signing.raw();
    append(out, agreement.raw());
    return out;
}

// The signing key comes first, then the agreement key, as block() writes them. The size is checked
// before the fixed offsets are read, and a CryptoError from either key or from the trial agreement
// gives no keys.
std::optional<PublicKeys> PublicKeys::parse(const std::uint8_t* data, std::size_t size) {
    if (size != publicKeyBlockBytes) return std::nullopt;
    try {
        PublicKeys keys{crypto::Ed25519PublicKey({data, 32}), crypto::X25519PublicKey({data + 32, 32})};
        // Every scalar gives the same all-zero secret with a small-order point: any private key finds it.
        (void)crypto::X25519PrivateKey::generate().sharedSecret(keys.agreement);
        return keys;
    } catch (const crypto::CryptoError&) {
        return std::nullopt;
    }
}

LocalKeys LocalKeys::generate() { return {crypto::Ed25519PrivateKey::generate(), crypto::X25519PrivateKey::generate()}; }

PublicKeys LocalKeys::publicKeys() const { return {signing.publicKey(), agreement.publicKey()}; }

protocol::ConnectionPublicKeys connectionKeys(const PublicKeys& keys) {
    // The fingerprint covers the whole 64-byte block, so a change to either key changes it.
    return {protocol::keyFingerprint(keys.block()), base64Encode(keys.signing.raw()), base64Encode(keys.agreement.raw())};
}

protocol::ConnectionSignaling connectionSignaling(const PublicKeys& local, const PublicKeys& peer) {
    return {connectionKeys(local), connectionKeys(peer)};
}

// --- text form

std::size_t textLimit(std::string_view codePrefix, std::size_t byteLimit) {
    // For the invitation this is 5 + 4 * ((149 + 2) / 3) + 16 = 221, while its code takes 204
    // characters, which leaves 17 for surrounding white space.
    return codePrefix.size() + 4 * ((byteLimit + 2) / 3) + 16;
}

std::string encodeSignalCode(std::string_view codePrefix, const Bytes& bytes) {
    return std::string(codePrefix) + base64Encode(bytes, Base64Alphabet::url, Base64Padding::unpadded);
}

Bytes decodeSignalCode(std::string_view text, std::string_view codePrefix, std::size_t byteLimit) {
    // Bounded before any other work, white space included.
    if (text.size() > textLimit(codePrefix, byteLimit)) fail(FailureCase::invalidMessage);
    const auto trimmed = protocol::trimWhitespaceAndNewlines(text);
    if (!trimmed.starts_with(codePrefix)) fail(FailureCase::invalidMessage);
    // Only the canonical text decodes: no padding, no "+" or "/", unused bits zero.
    auto bytes = base64Decode(trimmed.substr(codePrefix.size()), Base64Alphabet::url, Base64Padding::unpadded);
    if (!bytes || bytes->size() > byteLimit) fail(FailureCase::invalidMessage);
    // Encoding again catches what a lenient decoder could let through. 149 bytes fill 1192 of the
    // 1194 bits in 199 characters, so without this check several texts could stand for the same
    // bytes.
    if (encodeSignalCode(codePrefix, *bytes) != trimmed) fail(FailureCase::invalidMessage);
    return std::move(*bytes);
}

// --- timestamps and windows

std::array<std::uint8_t, timestampSize> timestampBytes(double secondsSince1970) {
    // Rounding down comes before the range check, so -0.25 becomes -1 and is refused, where
    // truncation would make it 0. The check must precede the cast, which is undefined for NaN and
    // for values outside the integer's range.
    const double whole = std::floor(secondsSince1970);
    if (!std::isfinite(whole) || whole < 0 || whole >= double(timestampEnd)) fail(FailureCase::invalidInvitation);
    const auto value = static_cast<std::uint64_t>(whole);
    std::array<std::uint8_t, timestampSize> out{};
    // Highest byte first: 1,800,000,000 is 0x6b49d200 and gives 00 6b 49 d2 00.
    for (std::size_t i = 0; i < timestampSize; ++i) out[i] = std::uint8_t(value >> (8 * (timestampSize - 1 - i)));
    return out;
}

std::array<std::uint8_t, timestampSize> timestampBytes(Date time) {
    // Floors toward the past, so one millisecond before 1970 becomes -1 and is refused below.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    return timestampBytes(double(seconds));
}

// The caller must supply five readable bytes; the result is then always below 2^40.
std::uint64_t readTimestamp(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < timestampSize; ++i) value = value << 8 | bytes[i];
    return value;
}

// Rounds as timestampBytes does, so a date cut here equals the one read back from its written
// timestamp.
Date wholeSecond(Date time) { return Date(std::chrono::floor<std::chrono::seconds>(time.time_since_epoch())); }

std::optional<Date> dateOfSeconds(std::uint64_t secondsSince1970) {
    // Leaves room for the lifetime added to it.
    constexpr auto latest = std::chrono::duration_cast<std::chrono::seconds>(Date::duration::max()).count() - 3600;
    // Compared as a count, before the conversion to the clock's finer ticks could overflow.
    if (secondsSince1970 > std::uint64_t(latest)) return std::nullopt;
    return Date(std::chrono::seconds(secondsSince1970));
}

bool withinWindow(Date issuedAt, Date expiresAt, Date now) {
    return now - issuedAt >= -Duration(clockTolerance) && now < expiresAt;
}

// --- packed descriptions

Bytes packDescription(std::string_view description, bool comparison) {
    // The limit applies to the text before compression, the same size that unpackDescription
    // allows after inflating.
    if (description.empty() || description.size() > maximumDescriptionBytes ||
        description.find('\0') != std::string_view::npos)
        fail(FailureCase::invalidMessage);
    const Bytes raw(description.begin(), description.end());
    const auto compressed = protocol::compressSignal(raw);
    // The braces make a single byte holding both flags, for example 3 for a compressed description
    // with comparison. When compression yields nothing, bit 1 stays clear and the raw text
    // follows.
    Bytes out{std::uint8_t((comparison ? 1 : 0) + (compressed ? 2 : 0))};
    append(out, compressed ? *compressed : raw);
    return out;
}

Unpacked unpackDescription(const std::uint8_t* data, std::size_t size) {
    // The size test comes first because empty input has no flag byte to read. Values above 3 use
    // undefined bits and are refused, not ignored.
    if (size == 0 || data[0] > 3) fail(FailureCase::invalidMessage);
    Bytes payload(data + 1, data + size);
    if (data[0] & 2) {
        // The limit is handed to the decompressor because a small payload can inflate to a very
        // large one.
        auto inflated = protocol::decompressSignal(payload, maximumDescriptionBytes);
        if (!inflated) fail(FailureCase::invalidMessage);
        payload = std::move(*inflated);
    }
    std::string text(payload.begin(), payload.end());
    // Repeats the writer's rules and adds UTF-8, since the bytes come from the other party and a
    // raw payload has not met a size limit yet.
    if (text.empty() || text.size() > maximumDescriptionBytes || text.find('\0') != std::string::npos ||
        !pairing::isValidUTF8(text))
        fail(FailureCase::invalidMessage);
    return {std::move(text), (data[0] & 1) != 0};
}

// --- sealed parts

Bytes sealDescription(const LocalKeys& writer, const crypto::X25519PublicKey& reader, const Bytes& context,
                      const Bytes& packed) {
    try {
        auto sealed = crypto::hpke::seal(reader, context, {}, packed);
        // The signature covers the context, but the context is not sent: the reader has to build
        // the same bytes. The result is 64 bytes of signature, 32 of encapsulated key and a
        // ciphertext 16 bytes longer than `packed`.
        Bytes signedPart = context;
        append(signedPart, sealed.encapsulatedKey);
        append(signedPart, sealed.ciphertext);
        Bytes out = writer.signing.sign(signedPart);
        append(out, sealed.encapsulatedKey);
        append(out, sealed.ciphertext);
        return out;
    } catch (const crypto::CryptoError&) {
        fail(FailureCase::invalidMessage);
    }
}

Unpacked openSealedDescription(const std::uint8_t* data, std::size_t size, const PublicKeys& writer,
                               const LocalKeys& reader, const Bytes& context) {
    // The fixed offsets below depend on this check. The overhead is 64 + 32 + 16 = 112 bytes, so
    // 113 leaves one packed byte, and 65809 leaves 65697, the longest description and its flag
    // byte.
    if (size < minimumSealedBytes || size > maximumSealedBytes) fail(FailureCase::invalidMessage);
    Bytes signedPart = context;
    signedPart.insert(signedPart.end(), data + signatureBytes, data + size);
    // The signature is verified before decryption, so altered bytes or another writer's keys are
    // refused without using the private agreement key.
    if (!writer.signing.isValidSignature({data, signatureBytes}, signedPart)) fail(FailureCase::invalidMessage);
    constexpr std::size_t cipherAt = signatureBytes + crypto::hpke::encapsulatedKeySize;
    Bytes plain;
    try {
        plain = crypto::hpke::open({data + signatureBytes, crypto::hpke::encapsulatedKeySize}, reader.agreement,
                                   context, {}, {data + cipherAt, size - cipherAt});
    } catch (const crypto::CryptoError&) {
        fail(FailureCase::invalidMessage);
    }
    auto unpacked = unpackDescription(plain.data(), plain.size());
    crypto::wipe(plain);
    return unpacked;
}

// The viewer's block comes before the host's, the reverse of the answer contexts. Both sides must
// keep this order or neither the signature nor the decryption matches.
Bytes offerContext(const Bytes& invitationDigest, const PublicKeys& viewer, const PublicKeys& host) {
    Bytes out;
    append(out, label::offer);
    append(out, invitationDigest);
    append(out, viewer.block());
    append(out, host.block());
    return out;
}

// Including the offer's digest ties the answer to one offer; the same answer does not open against
// another.
Bytes answerContext(const Bytes& invitationDigest, const Bytes& offerDigest, const PublicKeys& host,
                    const PublicKeys& viewer) {
    Bytes out;
    append(out, label::answer);
    append(out, invitationDigest);
    append(out, offerDigest);
    append(out, host.block());
    append(out, viewer.block());
    return out;
}

// Has no invitation digest, and its own label keeps it distinct from answerContext.
Bytes manualAnswerContext(const Bytes& offerDigest, const PublicKeys& host, const PublicKeys& viewer) {
    Bytes out;
    append(out, label::manualAnswer);
    append(out, offerDigest);
    append(out, host.block());
    append(out, viewer.block());
    return out;
}

// --- protocol versions

NegotiatedOffer negotiateOffer(std::string_view description) {
    auto stripped = VEXAProtocolVersion::integerList(description, VEXAProtocolVersion::supportedVersionsName);
    // Throws VEXAProtocolVersion::Failure when the two sides share no version, so a returned offer
    // always has a usable one.
    const auto version = VEXAProtocolVersion::negotiate(stripped.versions, VEXAProtocolVersion::supported());
    return {std::move(stripped.description), version};
}

std::string verifyAnswerVersion(std::string_view description, const protocol::ProtocolVersionList& offered) {
    auto stripped = VEXAProtocolVersion::integerList(description, VEXAProtocolVersion::versionName);
    std::optional<protocol::ProtocolVersion> claimed;
    // Only the first listed number counts as the claim. A missing or empty list leaves `claimed`
    // unset, and verifyNegotiated decides whether that suits the offer.
    if (stripped.versions && !stripped.versions->empty()) claimed = stripped.versions->front();
    VEXAProtocolVersion::verifyNegotiated(claimed, offered, VEXAProtocolVersion::supported());
    return std::move(stripped.description);
}

}  // namespace vexa::guest::identity
