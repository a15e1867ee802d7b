#pragma once
// Symmetric primitives on OpenSSL 3: secure random, SHA-256, HKDF-SHA256, ChaCha20-Poly1305.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace vexa::platform::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView viewOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class CryptoError : public std::runtime_error {
public:
    enum class Code {
        invalidKey,             // key bytes the library refuses (wrong length, not on the curve, ...)
        invalidInput,           // malformed argument (wrong nonce length, short ciphertext, ...)
        authenticationFailure,  // an AEAD tag or signature that does not verify
        messageLimit,           // an HPKE context ran out of sequence numbers
        library,                // an unexpected failure inside OpenSSL
    };
    CryptoError(Code code, const std::string& message) : std::runtime_error(message), code_(code) {}
    Code code() const noexcept { return code_; }

private:
    Code code_;
};

// Random bytes from the operating system's generator (through OpenSSL's DRBG).
Bytes secureRandomBytes(std::size_t size);
void fillSecureRandom(std::span<std::uint8_t> out);

// Compares in time independent of where the inputs differ; inputs of different sizes are unequal.
bool constantTimeEqual(ByteView a, ByteView b);

// Overwrites the bytes so that secrets do not linger in freed memory.
void wipe(std::span<std::uint8_t> bytes);

constexpr std::size_t sha256Size = 32;
Bytes sha256(ByteView data);
inline Bytes sha256(std::string_view text) { return sha256(viewOf(text)); }

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256& update(ByteView data);
    Sha256& update(std::string_view text) { return update(viewOf(text)); }
    Bytes finish();  // the hasher can be reused afterwards, starting empty

private:
    ::evp_md_ctx_st* ctx_;
};

Bytes hmacSha256(ByteView key, ByteView data);

// HKDF with SHA-256 (RFC 5869). An empty salt means HashLen zero bytes, as the RFC says.
Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length);
Bytes hkdfExtractSha256(ByteView salt, ByteView inputKeyMaterial);
Bytes hkdfExpandSha256(ByteView pseudoRandomKey, ByteView info, std::size_t length);

// ChaCha20-Poly1305 (RFC 8439).
struct ChaChaPoly {
    static constexpr std::size_t keySize = 32;
    static constexpr std::size_t nonceSize = 12;
    static constexpr std::size_t tagSize = 16;

    // Detached nonce: returns ciphertext ‖ tag.
    static Bytes seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad = {});
    static Bytes open(ByteView key, ByteView nonce, ByteView ciphertextAndTag, ByteView aad = {});

    // Combined form nonce ‖ ciphertext ‖ tag; the first form draws a fresh random nonce.
    static Bytes sealCombined(ByteView key, ByteView plaintext, ByteView aad = {});
    static Bytes sealCombined(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
    static Bytes openCombined(ByteView key, ByteView combined, ByteView aad = {});
};

}  // namespace vexa::platform::crypto
