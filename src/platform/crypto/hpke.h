#pragma once
// HPKE (RFC 9180), base mode, for the one suite the system uses:
// DHKEM(X25519, HKDF-SHA256) 0x0020, HKDF-SHA256 0x0001, ChaCha20-Poly1305 0x0003.
#include <cstdint>

#include "crypto.h"
#include "keys.h"

namespace vexa::platform::crypto::hpke {

constexpr std::uint16_t kemID = 0x0020;
constexpr std::uint16_t kdfID = 0x0001;
constexpr std::uint16_t aeadID = 0x0003;
constexpr std::size_t encapsulatedKeySize = 32;
constexpr std::size_t tagSize = ChaChaPoly::tagSize;

// The key schedule's output (RFC 9180 section 5.1), exposed so that it can be checked against the RFC's vectors.
struct KeySchedule {
    Bytes key;
    Bytes baseNonce;
    Bytes exporterSecret;
};
KeySchedule keyScheduleBase(ByteView sharedSecret, ByteView info);

// DHKEM(X25519, HKDF-SHA256).
struct Encapsulation {
    Bytes sharedSecret;
    Bytes encapsulatedKey;
};
Encapsulation encapsulate(const X25519PublicKey& recipient, const X25519PrivateKey& ephemeral);
Bytes decapsulate(ByteView encapsulatedKey, const X25519PrivateKey& recipient);
X25519PrivateKey deriveKeyPair(ByteView inputKeyMaterial);

class Context {
public:
    // Secret export (RFC 9180 section 5.3).
    Bytes exportSecret(ByteView exporterContext, std::size_t length) const;
    std::uint64_t sequence() const { return sequence_; }

protected:
    explicit Context(KeySchedule schedule) : schedule_(std::move(schedule)) {}
    ~Context();
    // A copy would reuse nonces: contexts only move.
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    Context(Context&&) = default;
    Context& operator=(Context&&) = default;
    Bytes nextNonce();  // nonce of the current sequence number; advances it

    KeySchedule schedule_;
    std::uint64_t sequence_ = 0;
};

class SenderContext : public Context {
public:
    const Bytes& encapsulatedKey() const { return encapsulatedKey_; }
    Bytes seal(ByteView plaintext, ByteView aad = {});  // ciphertext ‖ tag

private:
    friend SenderContext setupBaseS(const X25519PublicKey&, ByteView, const X25519PrivateKey&);
    SenderContext(KeySchedule schedule, Bytes encapsulatedKey)
        : Context(std::move(schedule)), encapsulatedKey_(std::move(encapsulatedKey)) {}
    Bytes encapsulatedKey_;
};

class RecipientContext : public Context {
public:
    // CryptoError::authenticationFailure when the ciphertext, AAD, key or info do not match;
    // a failed open does not advance the sequence number.
    Bytes open(ByteView ciphertext, ByteView aad = {});

private:
    friend RecipientContext setupBaseR(ByteView, const X25519PrivateKey&, ByteView);
    explicit RecipientContext(KeySchedule schedule) : Context(std::move(schedule)) {}
};

SenderContext setupBaseS(const X25519PublicKey& recipient, ByteView info);
// Deterministic form with a given ephemeral key, for known-answer tests.
SenderContext setupBaseS(const X25519PublicKey& recipient, ByteView info, const X25519PrivateKey& ephemeral);
RecipientContext setupBaseR(ByteView encapsulatedKey, const X25519PrivateKey& recipient, ByteView info);

// Single-shot API (RFC 9180 section 6.1).
struct Sealed {
    Bytes encapsulatedKey;
    Bytes ciphertext;
};
Sealed seal(const X25519PublicKey& recipient, ByteView info, ByteView aad, ByteView plaintext);
Bytes open(ByteView encapsulatedKey, const X25519PrivateKey& recipient, ByteView info, ByteView aad,
           ByteView ciphertext);

}  // namespace vexa::platform::crypto::hpke
