/*
 * Wraps OpenSSL key objects for Ed25519 and X25519, which use raw 32-byte keys, and for P-256,
 * which also has point, DER and PEM encodings. Imports check sizes or encodings first and then let
 * the library build the key, reporting refused bytes as invalidKey; the P-256 constructors from
 * points and scalars meet in one function that validates the result. OpenSSL handles go to owning
 * pointers soon after creation, so a later throw releases them. Signature checks answer false for
 * a signature that does not verify and throw only if the verification cannot be set up.
 */
#include "keys.h"

#include <algorithm>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "openssl_util.h"

namespace vexa::platform::crypto {

using namespace detail;

namespace {

// Takes over the caller's reference: the key is freed when the last copy of the pointer goes away,
// so the raw pointer must not be freed elsewhere or shared a second time.
SharedPKey share(EVP_PKEY* key) { return SharedPKey(key, EVP_PKEY_free); }

SharedPKey generateKey(const char* type) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
    if (key == nullptr) fail(CryptoError::Code::library, std::string("generate ") + type);
    return share(key);
}

// The size is tested up front so that a wrong length gets its own message. The name only labels
// errors; the type selects the algorithm.
SharedPKey rawPrivateKey(int type, ByteView raw, const char* name) {
    if (raw.size() != 32)
        throw CryptoError(CryptoError::Code::invalidKey, std::string(name) + ": private key must be 32 bytes");
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size());
    if (key == nullptr) fail(CryptoError::Code::invalidKey, name);
    return share(key);
}

SharedPKey rawPublicKey(int type, ByteView raw, const char* name) {
    if (raw.size() != 32)
        throw CryptoError(CryptoError::Code::invalidKey, std::string(name) + ": public key must be 32 bytes");
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(type, nullptr, raw.data(), raw.size());
    if (key == nullptr) fail(CryptoError::Code::invalidKey, name);
    return share(key);
}

// The length is passed in as the buffer's capacity and comes back as the number of bytes written,
// hence the resize. 32 bytes are enough for both Ed25519 and X25519.
Bytes rawPrivateBytes(EVP_PKEY* key) {
    Bytes out(32);
    std::size_t length = out.size();
    check(EVP_PKEY_get_raw_private_key(key, out.data(), &length), "raw private key");
    out.resize(length);
    return out;
}

Bytes rawPublicBytes(EVP_PKEY* key) {
    Bytes out(32);
    std::size_t length = out.size();
    check(EVP_PKEY_get_raw_public_key(key, out.data(), &length), "raw public key");
    out.resize(length);
    return out;
}

// Public half of a private key, as its own key object.
SharedPKey publicHalf(EVP_PKEY* key, int type) {
    const Bytes raw = rawPublicBytes(key);
    return rawPublicKey(type, raw, "public key");
}

}  // namespace

// Ed25519

Ed25519PublicKey::Ed25519PublicKey(ByteView raw) : key_(rawPublicKey(EVP_PKEY_ED25519, raw, "ed25519")) {}

Bytes Ed25519PublicKey::raw() const { return rawPublicBytes(key_.get()); }

bool Ed25519PublicKey::isValidSignature(ByteView signature, ByteView message) const {
    // A signature of the wrong length cannot be valid, so it is answered with false before OpenSSL
    // is involved.
    if (signature.size() != signatureSize) return false;
    MdCtxPtr ctx(checkPtr(EVP_MD_CTX_new(), "digest context"));
    // The digest argument stays null because Ed25519 does its own hashing and OpenSSL refuses a
    // separate digest for it. The message is therefore passed whole to the one-shot call.
    check(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()), "ed25519 verify init");
    const int result =
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), dataOrEmpty(message), message.size());
    // A rejected signature can leave entries in the thread's OpenSSL error queue. Clearing them
    // keeps an ordinary false from being mistaken for the cause of a later failure. Only a result
    // of 1 means valid; 0 and negative values both count as not valid.
    ERR_clear_error();
    return result == 1;
}

Ed25519PrivateKey Ed25519PrivateKey::generate() { return Ed25519PrivateKey(generateKey("ED25519")); }

Ed25519PrivateKey::Ed25519PrivateKey(ByteView raw) : key_(rawPrivateKey(EVP_PKEY_ED25519, raw, "ed25519")) {}

Bytes Ed25519PrivateKey::raw() const { return rawPrivateBytes(key_.get()); }

Ed25519PublicKey Ed25519PrivateKey::publicKey() const {
    return Ed25519PublicKey(publicHalf(key_.get(), EVP_PKEY_ED25519));
}

Bytes Ed25519PrivateKey::sign(ByteView message) const {
    MdCtxPtr ctx(checkPtr(EVP_MD_CTX_new(), "digest context"));
    check(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()), "ed25519 sign init");
    Bytes signature(Ed25519PublicKey::signatureSize);
    std::size_t length = signature.size();
    // One-shot signing, as Ed25519 has no incremental update. The length goes in as the buffer
    // size and comes out as the bytes written.
    check(EVP_DigestSign(ctx.get(), signature.data(), &length, dataOrEmpty(message), message.size()), "ed25519 sign");
    signature.resize(length);
    return signature;
}

// X25519

X25519PublicKey::X25519PublicKey(ByteView raw) : key_(rawPublicKey(EVP_PKEY_X25519, raw, "x25519")) {}

Bytes X25519PublicKey::raw() const { return rawPublicBytes(key_.get()); }

X25519PrivateKey X25519PrivateKey::generate() { return X25519PrivateKey(generateKey("X25519")); }

X25519PrivateKey::X25519PrivateKey(ByteView raw) : key_(rawPrivateKey(EVP_PKEY_X25519, raw, "x25519")) {}

Bytes X25519PrivateKey::raw() const { return rawPrivateBytes(key_.get()); }

X25519PublicKey X25519PrivateKey::publicKey() const { return X25519PublicKey(publicHalf(key_.get(), EVP_PKEY_X25519)); }

// Returns the raw X25519 output. It is not uniformly distributed key material, so it should go
// through a KDF before use, as the HPKE code does, and the caller is responsible for wiping it.
Bytes X25519PrivateKey::sharedSecret(const X25519PublicKey& peer) const {
    PKeyCtxPtr ctx(checkPtr(EVP_PKEY_CTX_new(key_.get(), nullptr), "x25519 context"));
    check(EVP_PKEY_derive_init(ctx.get()), "x25519 derive init");
    // Peer problems are reported as invalidKey here and at the derivation below, since both depend
    // on the other side's key; failures while creating the context are handled separately above.
    if (EVP_PKEY_derive_set_peer(ctx.get(), peer.key_.get()) <= 0)
        fail(CryptoError::Code::invalidKey, "x25519 peer key");
    Bytes secret(32);
    std::size_t length = secret.size();
    // OpenSSL refuses an all-zero result, which a small-order peer point gives.
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) <= 0)
        fail(CryptoError::Code::invalidKey, "x25519 agreement");
    secret.resize(length);
    return secret;
}

// P-256

namespace {

// OpenSSL's own name for P-256. isP256 compares against this exact spelling, so the two uses must
// stay in step with what the library reports.
constexpr const char* p256Group = "prime256v1";
// Uncompressed point: the marker byte 04, then 32 bytes each for x and y.
constexpr std::size_t p256PointSize = 65;

using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

// The key type alone is not enough, since keys on P-384 and other curves are "EC" too; the group
// name decides. A key whose group has no name to read counts as not P-256.
bool isP256(EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "EC") != 1) return false;
    char name[64];
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) != 1) return false;
    return std::string(name, length) == p256Group;
}

// Builds a P-256 key from an encoded point and, if d is not null, the private scalar. The
// selection must match: EVP_PKEY_KEYPAIR with a scalar, EVP_PKEY_PUBLIC_KEY without.
SharedPKey p256FromData(const BIGNUM* d, ByteView point, int selection) {
    ParamBldPtr builder(checkPtr(OSSL_PARAM_BLD_new(), "param builder"));
    check(OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, p256Group, 0), "group");
    // The builder refers to the point and the scalar without copying them until
    // OSSL_PARAM_BLD_to_param runs, so both must stay alive and unchanged up to that call.
    check(OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
          "point");
    if (d != nullptr) check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d), "scalar");
    ParamPtr params(checkPtr(OSSL_PARAM_BLD_to_param(builder.get()), "params"));
    PKeyCtxPtr ctx(checkPtr(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), "ec context"));
    check(EVP_PKEY_fromdata_init(ctx.get()), "fromdata init");
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) <= 0 || key == nullptr)
        fail(CryptoError::Code::invalidKey, "p256 key");
    // Ownership is taken before the check below, so the key is released if the check fails and
    // throws.
    SharedPKey shared = share(key);
    PKeyCtxPtr checkCtx(checkPtr(EVP_PKEY_CTX_new(key, nullptr), "check context"));
    // With a scalar, the check confirms that the private and public halves belong together;
    // without one, it confirms that the point is a valid public key on the curve.
    const int valid = d != nullptr ? EVP_PKEY_pairwise_check(checkCtx.get()) : EVP_PKEY_public_check(checkCtx.get());
    if (valid != 1) fail(CryptoError::Code::invalidKey, "p256 key check");
    return shared;
}

Bytes p256Point(EVP_PKEY* key) {
    Bytes out(p256PointSize);
    std::size_t length = 0;
    check(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &length),
          "p256 point");
    // Callers rely on this layout: raw() drops the first byte and x963() appends the scalar at
    // offset 65. A compressed point would break both, so it is refused here.
    if (length != p256PointSize || out[0] != 0x04)
        throw CryptoError(CryptoError::Code::library, "p256: point not uncompressed");
    return out;
}

}  // namespace

P256PublicKey P256PublicKey::fromX963(ByteView point) {
    // Only the uncompressed form is accepted. A compressed point, 33 bytes starting with 02 or 03,
    // is refused before it reaches OpenSSL, which could decode it.
    if (point.size() != p256PointSize || point[0] != 0x04)
        throw CryptoError(CryptoError::Code::invalidKey, "p256: public key must be 65 bytes starting with 04");
    return P256PublicKey(p256FromData(nullptr, point, EVP_PKEY_PUBLIC_KEY));
}

P256PublicKey P256PublicKey::fromRaw(ByteView xy) {
    if (xy.size() != 64) throw CryptoError(CryptoError::Code::invalidKey, "p256: raw public key must be 64 bytes");
    // The raw form is x and y without the marker, so 1 + 64 bytes restore the 65-byte point and
    // fromX963 does the validation.
    Bytes point{0x04};
    point.insert(point.end(), xy.begin(), xy.end());
    return fromX963(point);
}

P256PublicKey P256PublicKey::fromDER(ByteView der) {
    // d2i_PUBKEY advances this pointer past what it parsed, so a copy is used and the start stays
    // available for the check on trailing bytes.
    const unsigned char* p = der.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    if (key == nullptr) fail(CryptoError::Code::invalidKey, "p256 public key DER");
    SharedPKey shared = share(key);
    // The parser stops at the end of the structure and accepts other key types, RSA for example.
    // Requiring that it consumed the whole input and that the key is on P-256 rules out both
    // appended data and foreign keys.
    if (p != der.data() + der.size() || !isP256(key))
        throw CryptoError(CryptoError::Code::invalidKey, "p256: not a P-256 SubjectPublicKeyInfo");
    return P256PublicKey(std::move(shared));
}

Bytes P256PublicKey::x963() const { return p256Point(key_.get()); }

Bytes P256PublicKey::raw() const {
    Bytes point = x963();
    // Skips the 04 marker and leaves the 64 bytes that fromRaw takes.
    return Bytes(point.begin() + 1, point.end());
}

Bytes P256PublicKey::der() const {
    // A null pointer asks i2d_PUBKEY to allocate the buffer, which is then copied and has to be
    // released with OPENSSL_free.
    unsigned char* out = nullptr;
    const int length = i2d_PUBKEY(key_.get(), &out);
    if (length <= 0) fail(CryptoError::Code::library, "p256 public key DER");
    Bytes bytes(out, out + length);
    OPENSSL_free(out);
    return bytes;
}

bool P256PublicKey::isValidSignature(ByteView derSignature, ByteView message) const {
    // DER signatures vary in length, so there is no fixed size to compare with as for Ed25519;
    // only the empty one is sorted out here and the parser judges the rest.
    if (derSignature.empty()) return false;
    MdCtxPtr ctx(checkPtr(EVP_MD_CTX_new(), "digest context"));
    // Unlike Ed25519, ECDSA signs a digest, so SHA-256 is named here and must match the one in
    // sign. Callers pass the message itself and not its hash.
    check(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()), "ecdsa verify init");
    const int result =
        EVP_DigestVerify(ctx.get(), derSignature.data(), derSignature.size(), dataOrEmpty(message), message.size());
    ERR_clear_error();
    return result == 1;
}

P256PrivateKey P256PrivateKey::generate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (key == nullptr) fail(CryptoError::Code::library, "generate P-256");
    return P256PrivateKey(share(key));
}

// Builds the key pair from a big-endian scalar. The public point is computed here because
// p256FromData needs it alongside the scalar.
P256PrivateKey P256PrivateKey::fromRaw(ByteView scalar) {
    if (scalar.size() != 32) throw CryptoError(CryptoError::Code::invalidKey, "p256: private key must be 32 bytes");
    GroupPtr group(checkPtr(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), "p256 group"));
    BigNumPtr d(checkPtr(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr), "scalar"));
    // A private scalar must lie between 1 and the group order minus 1. Zero would give the point
    // at infinity, and a value from the order upwards would be equivalent to a smaller scalar.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
        throw CryptoError(CryptoError::Code::invalidKey, "p256: private key out of range");
    BnCtxPtr bnCtx(checkPtr(BN_CTX_new(), "bn context"));
    PointPtr point(checkPtr(EC_POINT_new(group.get()), "point"));
    // Multiplies the group's generator by d; the two null arguments leave out the optional second
    // point and its factor.
    check(EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, bnCtx.get()), "p256 public point");
    Bytes encoded(p256PointSize);
    if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(),
                           bnCtx.get()) != p256PointSize)
        fail(CryptoError::Code::library, "p256 point encoding");
    return P256PrivateKey(p256FromData(d.get(), encoded, EVP_PKEY_KEYPAIR));
}

P256PrivateKey P256PrivateKey::fromX963(ByteView x963) {
    // 65 bytes of public point followed by 32 of scalar, 97 in all.
    if (x963.size() != p256PointSize + 32)
        throw CryptoError(CryptoError::Code::invalidKey, "p256: x9.63 private key must be 97 bytes");
    P256PrivateKey key = fromRaw(x963.subspan(p256PointSize));
    // The key is built from the scalar alone, and the point that comes with it is then compared in
    // full, marker byte included. A file that joins one key's point to another key's scalar is
    // therefore refused.
    const Bytes point = key.publicKey().x963();
    if (!std::equal(point.begin(), point.end(), x963.begin()))
        throw CryptoError(CryptoError::Code::invalidKey, "p256: public point does not match the private key");
    return key;
}

Bytes P256PrivateKey::raw() const {
    BIGNUM* d = nullptr;
    check(EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), "p256 scalar");
    // OpenSSL allocated the number because d was null, so it belongs to this function and must be
    // freed here.
    BigNumPtr owned(d);
    Bytes out(32);
    // Pads on the left to exactly 32 bytes. A plain conversion would drop leading zeros: a scalar
    // of 1 has to come out as 31 zero bytes and 01, or fromRaw would reject its length.
    if (BN_bn2binpad(d, out.data(), static_cast<int>(out.size())) != 32)
        fail(CryptoError::Code::library, "p256 scalar");
    return out;
}

Bytes P256PrivateKey::x963() const {
    Bytes out = p256Point(key_.get());
    Bytes scalar = raw();
    // Gives the 97-byte layout that fromX963 reads. The separate copy of the scalar is wiped, but
    // the returned bytes still contain it, so the caller has to protect them.
    out.insert(out.end(), scalar.begin(), scalar.end());
    wipe(scalar);
    return out;
}

Bytes P256PrivateKey::pkcs8DER() const {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>> info(
        checkPtr(EVP_PKEY2PKCS8(key_.get()), "pkcs8"));
    unsigned char* out = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
    if (length <= 0) fail(CryptoError::Code::library, "pkcs8 DER");
    Bytes bytes(out, out + length);
    // The encoding contains the private key, so the OpenSSL buffer is cleared as it is freed,
    // where the public DER export needs only a plain free.
    OPENSSL_clear_free(out, static_cast<std::size_t>(length));
    return bytes;
}

std::string P256PrivateKey::pkcs8PEM() const {
    // A BIO on OpenSSL's secure memory, since the text written to it includes the private key.
    BioPtr bio(checkPtr(BIO_new(BIO_s_secmem()), "bio"));
    // No cipher and no passphrase are given, so the PEM is unencrypted.
    check(PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr), "pem");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The data pointer refers to memory owned by the BIO, so the text must be copied before bio
    // goes out of scope.
    return std::string(data, static_cast<std::size_t>(length));
}

P256PublicKey P256PrivateKey::publicKey() const {
    // Rebuilds a key from the point alone, so the returned object carries no private scalar.
    return P256PublicKey(p256FromData(nullptr, p256Point(key_.get()), EVP_PKEY_PUBLIC_KEY));
}

Bytes P256PrivateKey::sign(ByteView message) const {
    MdCtxPtr ctx(checkPtr(EVP_MD_CTX_new(), "digest context"));
    check(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()), "ecdsa sign init");
    std::size_t length = 0;
    // With a null buffer this call only reports the largest size a signature can have; nothing is
    // signed yet.
    check(EVP_DigestSign(ctx.get(), nullptr, &length, dataOrEmpty(message), message.size()), "ecdsa size");
    Bytes signature(length);
    check(EVP_DigestSign(ctx.get(), signature.data(), &length, dataOrEmpty(message), message.size()), "ecdsa sign");
    // The DER form holds two integers whose encoded length varies, at most 72 bytes in total for
    // P-256. The second call returns the actual length, and without the resize unused bytes would
    // trail the signature.
    signature.resize(length);
    return signature;
}

}  // namespace vexa::platform::crypto
