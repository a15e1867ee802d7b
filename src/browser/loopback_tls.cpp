/*
 * Builds a self-signed certificate by writing its DER bytes directly, and leaves the key and the
 * signature to OpenSSL. Small helpers nest tagged pieces into the to-be-signed part; create signs
 * exactly those bytes, wraps them with the signature, and hands certificate and key to GIO as one
 * PEM text. The resulting object keeps the DER and holds the GIO identity until it is destroyed.
 */
#include "browser/loopback_tls.h"

#include <gio/gio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <ctime>

#include "browser/url_error.h"

namespace vexa::browser {
namespace {

[[noreturn]] void failed() { throw URLError(URLErrorCode::secureConnectionFailed); }

// DER length: below 128 it is the single byte itself, so 127 gives 7F. From 128 on, a first byte
// of 0x80 plus the digit count precedes the big-endian digits, so 300 gives 82 01 2C.
Bytes lengthOf(std::size_t n) {
    if (n < 0x80) return {static_cast<std::uint8_t>(n)};
    Bytes digits;
    for (; n; n >>= 8) digits.insert(digits.begin(), static_cast<std::uint8_t>(n & 0xFF));
    digits.insert(digits.begin(), static_cast<std::uint8_t>(0x80 | digits.size()));
    return digits;
}

// The length covers the finished content, so nested values have to be built from the inside out.
Bytes tlv(std::uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    auto length = lengthOf(content.size());
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The year has two digits, which X.509 readers take as 1950 to 2049. The text needs 13 characters
// and a terminator, within the 16 bytes.
Bytes utcTime(Date date) {
    const std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%y%m%d%H%M%SZ", &tm);
    return tlv(0x17, bytesOf(text));
}

// Used both inside the signed part and beside the signature; X.509 requires the two to be
// identical.
const Bytes ecdsaWithSHA256 = tlv(0x30, tlv(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02}));

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct MdDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string pemOf(const Bytes& der) {
    std::string base64 = base64Encode(der);
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t i = 0; i < base64.size(); i += 64) pem += base64.substr(i, 64) + "\n";
    return pem + "-----END CERTIFICATE-----\n";
}

// The to-be-signed part: version 3, the serial, CN=localhost as issuer and subject, the validity,
// the P-256 key, and the names localhost, 127.0.0.1 and ::1 for server authentication only.
Bytes toBeSigned(const Bytes& publicPoint, const Bytes& serial, Date creation) {
    const Bytes name =
        tlv(0x30, tlv(0x31, tlv(0x30, join({tlv(0x06, {0x55, 0x04, 0x03}), tlv(0x0C, bytesOf("localhost"))}))));
    const Bytes validity =
        tlv(0x30,
            join({utcTime(creation - std::chrono::seconds(86400)), utcTime(creation + std::chrono::seconds(604800))}));
    // A bit string starts with its count of unused bits, 0 here because the point is whole bytes.
    Bytes bitString{0x00};
    bitString.insert(bitString.end(), publicPoint.begin(), publicPoint.end());
    const Bytes keyInfo =
        tlv(0x30, join({tlv(0x30, join({tlv(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01}),
                                        tlv(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07})})),
                        tlv(0x03, bitString)}));
    Bytes loopback6(16, 0);
    loopback6[15] = 1;
    // IP names are raw address bytes, 4 or 16 of them, not text. Each extension's value is DER
    // wrapped once more in an octet string (tag 0x04).
    const Bytes altNames =
        tlv(0x30, join({tlv(0x06, {0x55, 0x1D, 0x11}),
                        tlv(0x04, tlv(0x30, join({tlv(0x82, bytesOf("localhost")), tlv(0x87, {0x7F, 0x00, 0x00, 0x01}),
                                                  tlv(0x87, loopback6)})))}));
    const Bytes serverAuth =
        tlv(0x30, join({tlv(0x06, {0x55, 0x1D, 0x25}),
                        tlv(0x04, tlv(0x30, tlv(0x06, {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01})))}));
    // X.509 fixes this order. Versions count from zero, so the value 2 means version 3; name
    // stands on both sides of the validity because issuer and subject are the same.
    return tlv(0x30, join({tlv(0xA0, tlv(0x02, {0x02})), tlv(0x02, serial), ecdsaWithSHA256, name, validity, name,
                           keyInfo, tlv(0xA3, tlv(0x30, join({altNames, serverAuth})))}));
}

}  // namespace

std::shared_ptr<BrowserLoopbackTLS> BrowserLoopbackTLS::create(Date creation) {
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) failed();
    // An uncompressed P-256 point is 0x04, then 32 bytes of X and 32 of Y: 65 in all. Another form
    // is refused, since these bytes go into the certificate unchanged.
    Bytes point(65);
    std::size_t pointSize = 0;
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                        &pointSize) != 1 ||
        pointSize != 65 || point[0] != 0x04)
        failed();

    const auto uuid = Uuid::random().bytes();
    Bytes serial(uuid.begin(), uuid.end());
    // Makes the first byte odd and between 1 and 127: FF becomes 7F, 80 becomes 01. The DER
    // integer is then positive and keeps all 16 bytes without a padding zero.
    serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7E) + 1);
    const Bytes tbs = toBeSigned(point, serial, creation);

    std::unique_ptr<EVP_MD_CTX, MdDeleter> md(EVP_MD_CTX_new());
    std::size_t signatureSize = 0;
    // With no output buffer, EVP_DigestSign only reports the largest size the signature can have.
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &signatureSize, tbs.data(), tbs.size()) != 1)
        failed();
    Bytes signature(signatureSize + 1, 0);  // the bit string's leading 00, then the DER signature
    if (EVP_DigestSign(md.get(), signature.data() + 1, &signatureSize, tbs.data(), tbs.size()) != 1) failed();
    // ECDSA signatures in DER vary in length, and the second call stored the actual size, so the
    // unused tail is cut off.
    signature.resize(signatureSize + 1);
    Bytes certificate = tlv(0x30, join({tbs, ecdsaWithSHA256, tlv(0x03, signature)}));

    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) failed();
    // keyText points into the BIO's own buffer: it has no terminator, is not freed separately, and
    // is valid only while bio lives.
    char* keyText = nullptr;
    const long keyLength = BIO_get_mem_data(bio.get(), &keyText);
    std::string pem = pemOf(certificate) + std::string(keyText, static_cast<std::size_t>(keyLength));
    OPENSSL_cleanse(keyText, static_cast<std::size_t>(keyLength));
    GError* error = nullptr;
    GTlsCertificate* identity = g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), &error);
    // Comes before the result check, so pem is wiped on the failing path too.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!identity) {
        g_clear_error(&error);
        failed();
    }
    return std::shared_ptr<BrowserLoopbackTLS>(new BrowserLoopbackTLS(std::move(certificate), identity));
}

BrowserLoopbackTLS::BrowserLoopbackTLS(Bytes certificate, GTlsCertificate* identity)
    : certificate_(std::move(certificate)), identity_(identity) {}

// Drops the reference taken over from create; a pointer got from identity() needs this object, or
// a reference of its own, to stay valid.
BrowserLoopbackTLS::~BrowserLoopbackTLS() { g_object_unref(identity_); }

}  // namespace vexa::browser
