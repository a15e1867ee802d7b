#pragma once
// Private helpers of the crypto layer: owning pointers for OpenSSL objects and error reporting.
#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "crypto.h"

namespace vexa::platform::crypto::detail {

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, Deleter<EVP_CIPHER_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;
using BigNumPtr = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;

// The message of the oldest queued OpenSSL error (the queue is cleared), or "unknown error".
inline std::string takeOpenSSLError() {
    unsigned long code = ERR_get_error();
    std::string text = "unknown error";
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    }
    ERR_clear_error();
    return text;
}

[[noreturn]] inline void fail(CryptoError::Code code, const std::string& what) {
    throw CryptoError(code, what + ": " + takeOpenSSLError());
}

inline void check(int result, const char* what) {
    if (result <= 0) fail(CryptoError::Code::library, what);
}

template <typename T>
T* checkPtr(T* p, const char* what) {
    if (p == nullptr) fail(CryptoError::Code::library, what);
    return p;
}

// OpenSSL wants non-null pointers even for empty inputs.
inline const unsigned char* dataOrEmpty(ByteView v) {
    static const unsigned char empty = 0;
    return v.empty() ? &empty : v.data();
}

}  // namespace vexa::platform::crypto::detail
