/*
 * Wraps OpenSSL for random bytes, comparison, wiping, SHA-256, HMAC, HKDF and ChaCha20-Poly1305.
 * HKDF is built on the HMAC helper, and the combined box functions add a leading nonce to what
 * seal and open handle. Sha256 is the one type here that carries state from call to call; the AEAD
 * functions make a new cipher context for each message. Wrong key or nonce sizes, overlong input
 * and failed authentication are thrown as CryptoError.
 */
#include "crypto.h"
#include "sha1.h"

#include <algorithm>
#include <limits>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "openssl_util.h"

namespace vexa::platform::crypto {

using namespace detail;

Bytes secureRandomBytes(std::size_t size) {
    Bytes out(size);
    fillSecureRandom(out);
    return out;
}

void fillSecureRandom(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int; draw large requests in pieces.
    while (!out.empty()) {
        // At most 1 GiB per draw, so the cast to int cannot overflow: a request for 2.5 GiB takes
        // three draws, of 1, 1 and 0.5 GiB.
        const std::size_t n = std::min<std::size_t>(out.size(), 1u << 30);
        check(RAND_bytes(out.data(), static_cast<int>(n)), "random bytes");
        out = out.subspan(n);
    }
}

// The time taken depends on the lengths, not on where the contents first differ, as it would with
// memcmp.
bool constantTimeEqual(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// OPENSSL_cleanse is used because a plain memset just before the memory is released may be
// optimised away.
void wipe(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

Bytes sha256(ByteView data) {
    Bytes out(sha256Size);
    unsigned int length = 0;
    check(EVP_Digest(dataOrEmpty(data), data.size(), out.data(), &length, EVP_sha256(), nullptr), "sha256");
    return out;
}

Sha256::Sha256() : ctx_(checkPtr(EVP_MD_CTX_new(), "sha256 context")) {
    if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) <= 0) {
        // The destructor does not run when a constructor throws, so the context has to be freed
        // here first.
        EVP_MD_CTX_free(ctx_);
        fail(CryptoError::Code::library, "sha256 init");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256& Sha256::update(ByteView data) {
    if (!data.empty()) check(EVP_DigestUpdate(ctx_, data.data(), data.size()), "sha256 update");
    return *this;
}

// Returns the digest of everything passed to update since the last finish, then starts a new hash,
// so the same object can take the next message.
Bytes Sha256::finish() {
    Bytes out(sha256Size);
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(ctx_, out.data(), &length), "sha256 final");
    check(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr), "sha256 init");
    return out;
}

namespace {

Bytes hmac(const EVP_MD* digest, std::size_t size, ByteView key, ByteView data, const char* name) {
    Bytes out(size);
    unsigned int length = 0;
    if (HMAC(digest, dataOrEmpty(key), static_cast<int>(key.size()), dataOrEmpty(data), data.size(), out.data(),
             &length) == nullptr)
        fail(CryptoError::Code::library, name);
    return out;
}

}  // namespace

Bytes hmacSha256(ByteView key, ByteView data) { return hmac(EVP_sha256(), sha256Size, key, data, "hmac-sha256"); }

Bytes hmacSha1(ByteView key, ByteView data) { return hmac(EVP_sha1(), sha1Size, key, data, "hmac-sha1"); }

// HKDF written on HMAC (RFC 5869 section 2): OpenSSL's KDF refuses an empty input key, which the RFC allows.
Bytes hkdfExtractSha256(ByteView salt, ByteView inputKeyMaterial) {
    // An empty salt is replaced by a hash-sized block of zeros. The view does not own its bytes,
    // so the block must outlive the HMAC call.
    const Bytes zeros(sha256Size, 0);
    return hmacSha256(salt.empty() ? ByteView(zeros) : salt, inputKeyMaterial);
}

// Each block is the HMAC of the previous block, info and a counter byte starting at 1. For 42
// bytes the loop runs twice: it takes 32 bytes of the first block and 10 of the second. A length
// of 0 gives an empty result.
Bytes hkdfExpandSha256(ByteView pseudoRandomKey, ByteView info, std::size_t length) {
    // The counter is a single byte, so 255 blocks of 32 bytes, 8160 in all, is the limit. At that
    // length the loop ends just as the counter wraps to 0.
    if (length > 255 * sha256Size)
        throw CryptoError(CryptoError::Code::invalidInput, "hkdf: output longer than 255 blocks");
    if (pseudoRandomKey.size() < sha256Size)
        throw CryptoError(CryptoError::Code::invalidInput, "hkdf: pseudo-random key shorter than the hash");
    Bytes out;
    out.reserve(length);
    Bytes block;
    Bytes input;
    for (std::uint8_t counter = 1; out.size() < length; ++counter) {
        input.assign(block.begin(), block.end());
        input.insert(input.end(), info.begin(), info.end());
        input.push_back(counter);
        // Must come after the block is copied into input and before the assignment below drops its
        // old buffer.
        wipe(block);
        block = hmacSha256(pseudoRandomKey, input);
        const std::size_t take = std::min(block.size(), length - out.size());
        out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
    }
    wipe(block);
    // The input still holds the block before last, which is part of the output key material.
    wipe(input);
    return out;
}

Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length) {
    // Extract takes the salt first, this function the input key. Both are ByteViews, so swapped
    // arguments would compile and silently derive another key.
    Bytes prk = hkdfExtractSha256(salt, inputKeyMaterial);
    Bytes out = hkdfExpandSha256(prk, info, length);
    wipe(prk);
    return out;
}

namespace {

// Set up in two steps: the cipher is chosen first, because the nonce length can be set only once
// it is known, and the key and nonce are loaded last. The encrypt flag is 1 to seal and 0 to open.
CipherCtxPtr chachaContext(ByteView key, ByteView nonce, int encrypt) {
    if (key.size() != ChaChaPoly::keySize)
        throw CryptoError(CryptoError::Code::invalidKey, "chacha20-poly1305: key must be 32 bytes");
    if (nonce.size() != ChaChaPoly::nonceSize)
        throw CryptoError(CryptoError::Code::invalidInput, "chacha20-poly1305: nonce must be 12 bytes");
    CipherCtxPtr ctx(checkPtr(EVP_CIPHER_CTX_new(), "cipher context"));
    check(EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt),
          "chacha20-poly1305 init");
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, ChaChaPoly::nonceSize, nullptr),
          "chacha20-poly1305 nonce length");
    check(EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt), "chacha20-poly1305 key");
    return ctx;
}

// A null output pointer tells OpenSSL that the bytes are authenticated but not encrypted. Must run
// after the key is set and before any text.
void addAad(EVP_CIPHER_CTX* ctx, ByteView aad) {
    int length = 0;
    if (!aad.empty()) check(EVP_CipherUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())), "aad");
}

// Keeps the later casts of text and aad sizes to int in range.
void checkSize(std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()) - 64)
        throw CryptoError(CryptoError::Code::invalidInput, "chacha20-poly1305: message too long");
}

}  // namespace

// Returns the ciphertext, as long as the plaintext, followed by the tag: 100 bytes become 116. The
// caller must never use a nonce twice with the same key.
Bytes ChaChaPoly::seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
    checkSize(plaintext.size());
    checkSize(aad.size());
    auto ctx = chachaContext(key, nonce, 1);
    addAad(ctx.get(), aad);
    Bytes out(plaintext.size() + tagSize);
    int length = 0;
    if (!plaintext.empty())
        check(EVP_EncryptUpdate(ctx.get(), out.data(), &length, plaintext.data(), static_cast<int>(plaintext.size())),
              "chacha20-poly1305 encrypt");
    int finalLength = 0;
    check(EVP_EncryptFinal_ex(ctx.get(), out.data() + length, &finalLength), "chacha20-poly1305 final");
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, tagSize, out.data() + plaintext.size()),
          "chacha20-poly1305 tag");
    return out;
}

Bytes ChaChaPoly::open(ByteView key, ByteView nonce, ByteView ciphertextAndTag, ByteView aad) {
    if (ciphertextAndTag.size() < tagSize)
        throw CryptoError(CryptoError::Code::authenticationFailure, "chacha20-poly1305: shorter than the tag");
    checkSize(ciphertextAndTag.size());
    checkSize(aad.size());
    auto ctx = chachaContext(key, nonce, 0);
    addAad(ctx.get(), aad);
    const std::size_t textSize = ciphertextAndTag.size() - tagSize;
    Bytes out(textSize);
    int length = 0;
    if (textSize > 0)
        check(EVP_DecryptUpdate(ctx.get(), out.data(), &length, ciphertextAndTag.data(), static_cast<int>(textSize)),
              "chacha20-poly1305 decrypt");
    // Copied because the ctrl call takes a non-const pointer. The tag must be set before the final
    // step, which compares it.
    Bytes tag(ciphertextAndTag.end() - tagSize, ciphertextAndTag.end());
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, tagSize, tag.data()), "chacha20-poly1305 tag");
    int finalLength = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &finalLength) <= 0) {
        ERR_clear_error();
        // The text was decrypted before the tag was checked, so unauthenticated output is erased
        // and never returned.
        wipe(out);
        throw CryptoError(CryptoError::Code::authenticationFailure, "chacha20-poly1305: authentication failed");
    }
    return out;
}

// Draws a new random nonce for each box, so callers need not keep track of used ones.
Bytes ChaChaPoly::sealCombined(ByteView key, ByteView plaintext, ByteView aad) {
    const Bytes nonce = secureRandomBytes(nonceSize);
    return sealCombined(key, nonce, plaintext, aad);
}

Bytes ChaChaPoly::sealCombined(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
    Bytes sealed = seal(key, nonce, plaintext, aad);
    Bytes out(nonce.begin(), nonce.end());
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

// Splits the box into nonce, then ciphertext and tag. The shortest valid box, for an empty
// plaintext, is 12 + 16 = 28 bytes; a shorter one gets the same error code as a wrong tag.
Bytes ChaChaPoly::openCombined(ByteView key, ByteView combined, ByteView aad) {
    if (combined.size() < nonceSize + tagSize)
        throw CryptoError(CryptoError::Code::authenticationFailure, "chacha20-poly1305: combined box too short");
    return open(key, combined.first(nonceSize), combined.subspan(nonceSize), aad);
}

}  // namespace vexa::platform::crypto
