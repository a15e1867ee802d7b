#pragma once
// Asymmetric keys on OpenSSL 3: Ed25519 signatures, X25519 agreement, P-256 ECDSA.
// Key objects are immutable and cheap to copy (copies share the OpenSSL key).
#include <memory>
#include <string>

#include "crypto.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace vexa::platform::crypto {

namespace detail {
using SharedPKey = std::shared_ptr<::evp_pkey_st>;
}

class Ed25519PublicKey {
public:
    static constexpr std::size_t size = 32;
    static constexpr std::size_t signatureSize = 64;
    explicit Ed25519PublicKey(ByteView raw);  // CryptoError::invalidKey unless 32 bytes
    Bytes raw() const;
    // False for a signature of the wrong length or one that does not verify; never throws for bad input.
    bool isValidSignature(ByteView signature, ByteView message) const;
    bool operator==(const Ed25519PublicKey& other) const { return raw() == other.raw(); }

private:
    friend class Ed25519PrivateKey;
    explicit Ed25519PublicKey(detail::SharedPKey key) : key_(std::move(key)) {}
    detail::SharedPKey key_;
};

class Ed25519PrivateKey {
public:
    static constexpr std::size_t size = 32;
    static Ed25519PrivateKey generate();
    explicit Ed25519PrivateKey(ByteView raw);  // the 32-byte seed
    Bytes raw() const;
    Ed25519PublicKey publicKey() const;
    Bytes sign(ByteView message) const;  // 64 bytes

private:
    explicit Ed25519PrivateKey(detail::SharedPKey key) : key_(std::move(key)) {}
    detail::SharedPKey key_;
};

class X25519PublicKey {
public:
    static constexpr std::size_t size = 32;
    explicit X25519PublicKey(ByteView raw);  // CryptoError::invalidKey unless 32 bytes
    Bytes raw() const;
    bool operator==(const X25519PublicKey& other) const { return raw() == other.raw(); }

private:
    friend class X25519PrivateKey;
    explicit X25519PublicKey(detail::SharedPKey key) : key_(std::move(key)) {}
    detail::SharedPKey key_;
};

class X25519PrivateKey {
public:
    static constexpr std::size_t size = 32;
    static X25519PrivateKey generate();
    explicit X25519PrivateKey(ByteView raw);
    Bytes raw() const;
    X25519PublicKey publicKey() const;
    // 32 bytes; a peer key of small order (all-zero result) is refused with CryptoError::invalidKey.
    Bytes sharedSecret(const X25519PublicKey& peer) const;

private:
    explicit X25519PrivateKey(detail::SharedPKey key) : key_(std::move(key)) {}
    detail::SharedPKey key_;
};

// NIST P-256 (secp256r1) with ECDSA over SHA-256. Signatures are in DER form (SEQUENCE of r and s).
class P256PublicKey {
public:
    static P256PublicKey fromX963(ByteView uncompressedPoint);  // 65 bytes: 04 ‖ X ‖ Y
    static P256PublicKey fromRaw(ByteView xy);                  // 64 bytes: X ‖ Y
    static P256PublicKey fromDER(ByteView subjectPublicKeyInfo);
    Bytes x963() const;
    Bytes raw() const;
    Bytes der() const;  // SubjectPublicKeyInfo
    bool isValidSignature(ByteView derSignature, ByteView message) const;
    bool operator==(const P256PublicKey& other) const { return x963() == other.x963(); }

private:
    friend class P256PrivateKey;
    explicit P256PublicKey(detail::SharedPKey key) : key_(std::move(key)) {}
    detail::SharedPKey key_;
};

class P256PrivateKey {
public:
    static P256PrivateKey generate();
    static P256PrivateKey fromRaw(ByteView scalar);  // 32 bytes, 1 ≤ d < n
    static P256PrivateKey fromX963(ByteView x963);   // 97 bytes: 04 ‖ X ‖ Y ‖ d, the point must match d
    Bytes raw() const;
    Bytes x963() const;
    Bytes pkcs8DER() const;
    std::string pkcs8PEM() const;
    P256PublicKey publicKey() const;
    Bytes sign(ByteView message) const;                   // DER ECDSA signature of SHA-256(message)
    ::evp_pkey_st* handle() const { return key_.get(); }  // for TLS set-up

private:
    explicit P256PrivateKey(detail::SharedPKey key) : key_(std::move(key)) {}
    detail::SharedPKey key_;
};

}  // namespace vexa::platform::crypto
