/*
 * Implements HPKE base mode as a chain: an X25519 agreement gives a shared secret, the key
 * schedule turns it into an AEAD key, a base nonce and an exporter secret, and a context then
 * seals or opens messages with them. Each derivation goes through the two labelled HKDF helpers,
 * whose labels and suite identifiers keep outputs for different purposes apart. Sender and
 * recipient must feed identical bytes at every step and process messages in the same order,
 * because the nonce comes from a counter that is not transmitted.
 */
#include "hpke.h"

#include <limits>
#include <string_view>

namespace vexa::platform::crypto::hpke {

namespace {

constexpr std::size_t nk = 32;       // AEAD key
constexpr std::size_t nn = 12;       // AEAD nonce
constexpr std::size_t nh = 32;       // KDF output
constexpr std::size_t nsecret = 32;  // KEM shared secret
constexpr std::uint8_t modeBase = 0x00;

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void append(Bytes& out, std::string_view text) { append(out, viewOf(text)); }
// Big-endian: 0x0020 is appended as 00 20. The byte order is part of what gets hashed, so it must
// match on both sides.
void appendU16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

// Suite identifier for the KEM's own derivations: "KEM" and 00 20, five bytes. It is built once on
// first use, and the initialisation of a function-local static is thread-safe.
const Bytes& kemSuite() {
    static const Bytes suite = [] {
        Bytes s;
        append(s, "KEM");
        appendU16(s, kemID);
        return s;
    }();
    return suite;
}

// Identifier for the key schedule and exports, naming all three algorithms: "HPKE" 00 20 00 01 00
// 03, ten bytes. Using this where kemSuite belongs, or the reverse, gives keys the other side
// cannot reproduce.
const Bytes& hpkeSuite() {
    static const Bytes suite = [] {
        Bytes s;
        append(s, "HPKE");
        appendU16(s, kemID);
        appendU16(s, kdfID);
        appendU16(s, aeadID);
        return s;
    }();
    return suite;
}

// Extracts from "HPKE-v1", suite, label and input key material joined in that order. The joined
// buffer is wiped because the material may be a Diffie-Hellman result.
Bytes labeledExtract(const Bytes& suite, ByteView salt, std::string_view label, ByteView ikm) {
    Bytes labeled;
    append(labeled, "HPKE-v1");
    append(labeled, suite);
    append(labeled, label);
    append(labeled, ikm);
    Bytes out = hkdfExtractSha256(salt, labeled);
    wipe(labeled);
    return out;
}

// The requested length is itself part of the hashed info, as two leading bytes, so asking for 12
// bytes does not give a prefix of what asking for 32 gives.
Bytes labeledExpand(const Bytes& suite, ByteView prk, std::string_view label, ByteView info, std::size_t length) {
    // Must come before the cast below, which would otherwise truncate: 65537 would be encoded as
    // 1.
    if (length > std::numeric_limits<std::uint16_t>::max())
        throw CryptoError(CryptoError::Code::invalidInput, "hpke: requested length too long");
    Bytes labeled;
    appendU16(labeled, static_cast<std::uint16_t>(length));
    append(labeled, "HPKE-v1");
    append(labeled, suite);
    append(labeled, label);
    append(labeled, info);
    return hkdfExpandSha256(prk, labeled, length);
}

Bytes extractAndExpand(ByteView dh, ByteView kemContext) {
    Bytes prk = labeledExtract(kemSuite(), {}, "eae_prk", dh);
    Bytes secret = labeledExpand(kemSuite(), prk, "shared_secret", kemContext, nsecret);
    wipe(prk);
    return secret;
}

}  // namespace

// The context is the mode byte and two 32-byte hashes, 65 bytes. Base mode has no pre-shared key,
// so its ID is hashed as empty and the input key material of the "secret" step is empty too; the
// shared secret enters as the salt of that step.
KeySchedule keyScheduleBase(ByteView sharedSecret, ByteView info) {
    const Bytes pskIDHash = labeledExtract(hpkeSuite(), {}, "psk_id_hash", {});
    const Bytes infoHash = labeledExtract(hpkeSuite(), {}, "info_hash", info);
    Bytes context{modeBase};
    append(context, pskIDHash);
    append(context, infoHash);
    Bytes secret = labeledExtract(hpkeSuite(), sharedSecret, "secret", {});
    KeySchedule schedule{
        labeledExpand(hpkeSuite(), secret, "key", context, nk),
        labeledExpand(hpkeSuite(), secret, "base_nonce", context, nn),
        labeledExpand(hpkeSuite(), secret, "exp", context, nh),
    };
    wipe(secret);
    return schedule;
}

Encapsulation encapsulate(const X25519PublicKey& recipient, const X25519PrivateKey& ephemeral) {
    Bytes dh = ephemeral.sharedSecret(recipient);
    Bytes enc = ephemeral.publicKey().raw();
    // The KEM context is the encapsulated key followed by the recipient's public key, 64 bytes. It
    // is a copy, so enc can still be moved into the result. decapsulate must join them in the same
    // order.
    Bytes kemContext = enc;
    append(kemContext, recipient.raw());
    Encapsulation result{extractAndExpand(dh, kemContext), std::move(enc)};
    wipe(dh);
    return result;
}

Bytes decapsulate(ByteView encapsulatedKey, const X25519PrivateKey& recipient) {
    if (encapsulatedKey.size() != encapsulatedKeySize)
        throw CryptoError(CryptoError::Code::invalidInput, "hpke: encapsulated key must be 32 bytes");
    const X25519PublicKey ephemeral(encapsulatedKey);
    Bytes dh = recipient.sharedSecret(ephemeral);
    // Uses the received bytes as they came and the public key computed from the recipient's own
    // private key, mirroring the context built in encapsulate.
    Bytes kemContext(encapsulatedKey.begin(), encapsulatedKey.end());
    append(kemContext, recipient.publicKey().raw());
    Bytes secret = extractAndExpand(dh, kemContext);
    wipe(dh);
    return secret;
}

// Deterministic: equal input gives the same key pair, so the input must be as secret and as
// unpredictable as the private key itself.
X25519PrivateKey deriveKeyPair(ByteView inputKeyMaterial) {
    Bytes prk = labeledExtract(kemSuite(), {}, "dkp_prk", inputKeyMaterial);
    Bytes sk = labeledExpand(kemSuite(), prk, "sk", {}, X25519PrivateKey::size);
    X25519PrivateKey key(sk);
    wipe(prk);
    wipe(sk);
    return key;
}

// A moved-from context holds empty vectors, so its destructor has nothing to wipe and the keys are
// cleared by the context that now owns them.
Context::~Context() {
    wipe(schedule_.key);
    wipe(schedule_.exporterSecret);
}

Bytes Context::exportSecret(ByteView exporterContext, std::size_t length) const {
    // One HKDF expansion yields at most 255 blocks of 32 bytes, 8160 in total.
    if (length > 255 * nh) throw CryptoError(CryptoError::Code::invalidInput, "hpke: export length too long");
    return labeledExpand(hpkeSuite(), schedule_.exporterSecret, "sec", exporterContext, length);
}

Bytes Context::nextNonce() {
    // The sequence number lives in 64 bits, far below the 96-bit limit; the last value is never used.
    if (sequence_ == std::numeric_limits<std::uint64_t>::max())
        throw CryptoError(CryptoError::Code::messageLimit, "hpke: message limit reached");
    Bytes nonce = schedule_.baseNonce;
    // XORs the counter big-endian into the last eight nonce bytes. Sequence 0 gives the base
    // nonce; sequence 0x0102 changes byte 11 by 02 and byte 10 by 01. sequence_ is left alone
    // here, and the caller increments it.
    for (std::size_t i = 0; i < 8; ++i) nonce[nn - 1 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
    return nonce;
}

Bytes SenderContext::seal(ByteView plaintext, ByteView aad) {
    const Bytes nonce = nextNonce();
    Bytes out = ChaChaPoly::seal(schedule_.key, nonce, plaintext, aad);
    // Reached only when sealing did not throw. Each successful message must move the counter on,
    // since a repeated nonce under one key breaks ChaCha20-Poly1305.
    ++sequence_;
    return out;
}

Bytes RecipientContext::open(ByteView ciphertext, ByteView aad) {
    const Bytes nonce = nextNonce();
    Bytes out = ChaChaPoly::open(schedule_.key, nonce, ciphertext, aad);
    // A ciphertext that fails to verify throws above and leaves the counter in place, so the
    // genuine message for this position can still be opened.
    ++sequence_;
    return out;
}

SenderContext setupBaseS(const X25519PublicKey& recipient, ByteView info, const X25519PrivateKey& ephemeral) {
    Encapsulation encapsulation = encapsulate(recipient, ephemeral);
    SenderContext context(keyScheduleBase(encapsulation.sharedSecret, info), std::move(encapsulation.encapsulatedKey));
    wipe(encapsulation.sharedSecret);
    return context;
}

SenderContext setupBaseS(const X25519PublicKey& recipient, ByteView info) {
    // The temporary ephemeral key lives until the inner call returns, which is long enough because
    // the context keeps only its encapsulated public half.
    return setupBaseS(recipient, info, X25519PrivateKey::generate());
}

RecipientContext setupBaseR(ByteView encapsulatedKey, const X25519PrivateKey& recipient, ByteView info) {
    Bytes secret = decapsulate(encapsulatedKey, recipient);
    RecipientContext context(keyScheduleBase(secret, info));
    wipe(secret);
    return context;
}

Sealed seal(const X25519PublicKey& recipient, ByteView info, ByteView aad, ByteView plaintext) {
    // A new context, and so a new ephemeral key, for each call; the message always uses sequence
    // 0, as open below expects.
    SenderContext context = setupBaseS(recipient, info);
    Bytes ciphertext = context.seal(plaintext, aad);
    return {context.encapsulatedKey(), std::move(ciphertext)};
}

Bytes open(ByteView encapsulatedKey, const X25519PrivateKey& recipient, ByteView info, ByteView aad,
           ByteView ciphertext) {
    RecipientContext context = setupBaseR(encapsulatedKey, recipient, info);
    return context.open(ciphertext, aad);
}

}  // namespace vexa::platform::crypto::hpke
