/*
 * Generates a throwaway two-level chain with OpenSSL, a self-signed authority and a server
 * certificate signed by it, then hands it over both as PEM files and as a GTlsCertificate. The
 * constructor does all the work in a fixed order: folder, authority, server certificate, files,
 * GLib object. The authority comes first because its key signs the server certificate and its name
 * and key identifier are copied into it. OpenSSL objects live only inside the constructor; the
 * folder and the GLib object last until the destructor.
 */
#include "platform/net/testing/test_certificates.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vexa::platform::net::testing {

namespace {

std::string pemOf(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The data pointer belongs to the BIO, so the bytes are copied before it is freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string pemOf(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // Without a cipher or passphrase the key is written unencrypted, so it can be loaded without a
    // prompt.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // The context supplies what the value strings refer to: "hash" is computed from the subject's
    // public key, "keyid" is taken from the issuer's key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("certificate extension");
    // X509_add_ext stores a copy, appended at the end, so the local extension is still freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed authority; otherwise the result is a server certificate signed
// with issuerKey. The caller frees the returned certificate.
X509* makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial) {
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Validity starts an hour back, which tolerates a clock slightly behind, and ends seven days
    // ahead (7 * 86400 = 604800 seconds).
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 86400);
    X509_set_pubkey(cert, key);
    // This is the certificate's own name object, edited in place. The entry must be added before
    // the issuer name is set, since a self-signed certificate copies it from here.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert;
    if (!issuer) {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert, signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
        // Clients match the host they connect to against these names, so a test server has to be
        // reached by one of them.
        addExtension(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
        addExtension(cert, signer, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers the fields and extensions set above; a later
    // change would invalidate it.
    X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
    return cert;
}

}  // namespace

TestCertificates::TestCertificates() {
    std::string base = g_get_user_runtime_dir();
    std::string pattern = base + "/vexa-gateway-test.XXXXXX";
    // g_mkdtemp replaces the X characters in the string's own buffer and creates the folder with
    // access for its owner only.
    if (!g_mkdtemp(pattern.data())) throw std::runtime_error("no folder for test certificates");
    folder_ = pattern;

    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    X509* ca = makeCertificate(caKey, "VEXA Test Authority", nullptr, nullptr, 1);
    EVP_PKEY* serverKey = EVP_EC_gen("P-256");
    X509* server = makeCertificate(serverKey, "localhost", ca, caKey, 2);

    authorityFile_ = folder_ + "/authority.pem";
    certificateFile_ = folder_ + "/server.pem";
    keyFile_ = folder_ + "/server-key.pem";
    std::ofstream(authorityFile_) << pemOf(ca);
    std::ofstream(certificateFile_) << pemOf(server);
    {
        // The inner block closes the stream, so the key is flushed to disk before the file is
        // used.
        std::ofstream key(keyFile_);
        key << pemOf(serverKey);
    }
    std::filesystem::permissions(keyFile_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Certificate and key go into one PEM text so that the GLib object carries the private key,
    // which a TLS server needs.
    const std::string serverPEM = pemOf(server) + pemOf(serverKey);
    GError* error = nullptr;
    serverCertificate_ = g_tls_certificate_new_from_pem(serverPEM.c_str(), -1, &error);
    // Freed before the result is checked, so the failing path releases them as well.
    X509_free(server);
    X509_free(ca);
    EVP_PKEY_free(serverKey);
    EVP_PKEY_free(caKey);
    if (!serverCertificate_) {
        const std::string message = error ? error->message : "?";
        g_clear_error(&error);
        throw std::runtime_error("server certificate: " + message);
    }
}

TestCertificates::~TestCertificates() {
    if (serverCertificate_) g_object_unref(serverCertificate_);
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

}  // namespace vexa::platform::net::testing
