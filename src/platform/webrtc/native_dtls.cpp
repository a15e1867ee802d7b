#include "platform/webrtc/native_dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::platform::webrtc::native {

namespace {

// Datagrams stay below what any path carries without fragments, as the peers' SCTP assumes too.
constexpr long linkMTU = 1200;

SSL_CTX* ctx(void* p) { return static_cast<SSL_CTX*>(p); }

// The network thread outlives main(): OpenSSL must not tear itself down at exit under a handshake.
void initialiseOpenSSL() {
    static const bool done = [] {
        OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
        return true;
    }();
    (void)done;
}
// At start-up too, before another library's first use registers OpenSSL's own clean-up at exit.
[[maybe_unused]] const bool openSSLReady = (initialiseOpenSSL(), true);
SSL* sslOf(void* p) { return static_cast<SSL*>(p); }

// The digest of a fingerprint's hash name; nothing for a name we do not take.
const EVP_MD* digestNamed(std::string_view name) {
    if (name == "sha-1") return EVP_sha1();
    if (name == "sha-224") return EVP_sha224();
    if (name == "sha-256") return EVP_sha256();
    if (name == "sha-384") return EVP_sha384();
    if (name == "sha-512") return EVP_sha512();
    return nullptr;
}

// "<hash> AB:CD:…" of the certificate, with the hash a description names.
std::string fingerprintOf(X509* certificate, std::string_view hash = "sha-256") {
    const EVP_MD* md = digestNamed(hash);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (!md || !X509_digest(certificate, md, digest.data(), &size)) return "";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text = std::string(hash) + " ";
    for (unsigned int i = 0; i < size; ++i) {
        if (i) text += ':';
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

// AES-GCM first where the processor has AES and carry-less multiply instructions (several times faster
// than ChaCha20 there), ChaCha20 first where it has not; then the rest of OpenSSL's default list, in its
// order, for peers whose certificates or suites differ. The side that answers picks from the offer's
// order, so a peer's own preference still holds when it offers.
std::string cipherList(SSL_CTX* context) {
    bool aesInstructions = false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    aesInstructions = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__)
    aesInstructions = (getauxval(AT_HWCAP) & HWCAP_AES) && (getauxval(AT_HWCAP) & HWCAP_PMULL);
#endif
    const std::vector<std::string> gcm = {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256",
                                          "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"};
    const std::vector<std::string> chacha = {"ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"};
    std::vector<std::string> names = aesInstructions ? gcm : chacha;
    names.insert(names.end(), aesInstructions ? chacha.begin() : gcm.begin(),
                 aesInstructions ? chacha.end() : gcm.end());
    // The context's list is still the default one here; TLS 1.3 suites are not named in this list.
    const auto* defaults = SSL_CTX_get_ciphers(context);
    for (int i = 0; i < sk_SSL_CIPHER_num(defaults); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(defaults, i);
        const std::string name = SSL_CIPHER_get_name(cipher);
        if (!name.starts_with("TLS_") && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    std::string list;
    for (const auto& name : names) list += (list.empty() ? "" : ":") + name;
    return list;
}

// The outgoing side: every write is one datagram for the session's `send`.
BIO_METHOD* datagramMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vexa datagram");
        BIO_meth_set_write(m, [](BIO* bio, const char* data, int size) -> int {
            auto* send = static_cast<DtlsSession::Send*>(BIO_get_data(bio));
            if (send && *send && size > 0) (*send)(reinterpret_cast<const std::uint8_t*>(data), size);
            return size;
        });
        BIO_meth_set_ctrl(m, [](BIO*, int command, long, void*) -> long {
            switch (command) {
                case BIO_CTRL_FLUSH:
                    return 1;
                case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
                    return linkMTU;
                default:
                    return 0;
            }
        });
        BIO_meth_set_create(m, [](BIO* bio) -> int {
            BIO_set_init(bio, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

}  // namespace

std::shared_ptr<DtlsIdentity> DtlsIdentity::generate() {
    initialiseOpenSSL();
    std::shared_ptr<DtlsIdentity> identity(new DtlsIdentity());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    if (!key || !certificate) return nullptr;
    std::array<unsigned char, 8> serial{};
    RAND_bytes(serial.data(), static_cast<int>(serial.size()));
    serial[0] &= 0x7f;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_bin2bn(serial.data(), serial.size(), nullptr), BN_free);
    X509_set_version(certificate.get(), 2);
    BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get()));
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 30L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vexa"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    if (!X509_sign(certificate.get(), key.get(), EVP_sha256())) return nullptr;

    SSL_CTX* context = SSL_CTX_new(DTLS_method());
    if (!context) return nullptr;
    identity->context_ = context;
    SSL_CTX_set_min_proto_version(context, DTLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(context, cipherList(context).c_str()) != 1) ERR_clear_error();
    if (SSL_CTX_use_certificate(context, certificate.get()) != 1 || SSL_CTX_use_PrivateKey(context, key.get()) != 1)
        return nullptr;
    // Any certificate passes the handshake; the session then compares it with the description.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       [](int, X509_STORE_CTX*) -> int { return 1; });
    SSL_CTX_set_read_ahead(context, 1);
    // No media keys are used, yet webrtcbin ends a handshake that negotiated no SRTP profile.
    SSL_CTX_set_tlsext_use_srtp(context, "SRTP_AES128_CM_SHA1_80:SRTP_AES128_CM_SHA1_32");
    identity->fingerprint_ = fingerprintOf(certificate.get());
    if (identity->fingerprint_.empty()) return nullptr;
    return identity;
}

DtlsIdentity::~DtlsIdentity() {
    if (context_) SSL_CTX_free(ctx(context_));
}

bool sameFingerprint(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

DtlsSession::DtlsSession(std::shared_ptr<DtlsIdentity> identity, bool client, std::string peerFingerprint, Send send)
    : identity_(std::move(identity)),
      client_(client),
      peerFingerprint_(std::move(peerFingerprint)),
      send_(std::move(send)) {
    SSL* ssl = SSL_new(ctx(identity_->context()));
    ssl_ = ssl;
    BIO* in = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);
    BIO* out = BIO_new(datagramMethod());
    BIO_set_data(out, &send_);
    incoming_ = in;
    SSL_set_bio(ssl, in, out);
    // The peer's certificate is checked against its description once, when the first handshake ends:
    // a renegotiation could bring in another one unchecked.
    SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION);
    SSL_set_mtu(ssl, linkMTU);
    DTLS_set_link_mtu(ssl, linkMTU);
    if (client_) SSL_set_connect_state(ssl);
    else SSL_set_accept_state(ssl);
}

DtlsSession::~DtlsSession() {
    if (ssl_) SSL_free(sslOf(ssl_));
}

void DtlsSession::start() {
    if (started_) return;
    started_ = true;
    if (client_) handshake();
}

void DtlsSession::handshake() {
    if (state_ != State::connecting) return;
    SSL* ssl = sslOf(ssl_);
    const int result = SSL_do_handshake(ssl);
    if (result == 1) {
        X509* peer = SSL_get1_peer_certificate(ssl);
        const auto hash = peerFingerprint_.substr(0, peerFingerprint_.find(' '));
        const bool matches = peer && sameFingerprint(fingerprintOf(peer, hash), peerFingerprint_);
        if (peer) X509_free(peer);
        state_ = matches ? State::connected : State::failed;
        return;
    }
    const int error = SSL_get_error(ssl, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        state_ = State::failed;
    }
}

void DtlsSession::receive(const std::uint8_t* data, std::size_t size, const Deliver& deliver) {
    // The memory BIO is a stream, which OpenSSL reads in pieces of its own buffer's size as if each were a
    // datagram: a buffer of many records (datagrams the kernel coalesced) would be cut inside a record.
    // So each record goes in on its own; a datagram's bytes past its last whole record go with it.
    constexpr std::size_t header = 13;
    for (std::size_t at = 0; at < size;) {
        std::size_t record = size - at;
        if (record > header) record = std::min(record, header + ((std::size_t(data[at + 11]) << 8) | data[at + 12]));
        receiveRecords(data + at, record, deliver);
        at += record;
    }
}

void DtlsSession::receiveRecords(const std::uint8_t* data, std::size_t size, const Deliver& deliver) {
    if (state_ == State::failed || state_ == State::closed) return;
    started_ = true;
    BIO_write(static_cast<BIO*>(incoming_), data, static_cast<int>(size));
    if (state_ == State::connecting) handshake();
    if (state_ != State::connected) return;
    static thread_local std::vector<std::uint8_t> record(1 << 16);
    SSL* ssl = sslOf(ssl_);
    for (;;) {
        const int n = SSL_read(ssl, record.data(), static_cast<int>(record.size()));
        if (n > 0) {
            deliver(record.data(), static_cast<std::size_t>(n));
            continue;
        }
        const int error = SSL_get_error(ssl, n);
        if (error == SSL_ERROR_ZERO_RETURN) state_ = State::closed;
        else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) state_ = State::failed;
        ERR_clear_error();
        break;
    }
}

std::string DtlsSession::cipher() const {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(sslOf(ssl_));
    return cipher ? SSL_CIPHER_get_name(cipher) : "";
}

std::size_t DtlsSession::plaintextWithin(std::size_t datagram) const {
    if (state_ != State::connected) return 0;
    SSL* ssl = sslOf(ssl_);
    // The record layer's own sum for the negotiated suite; the handshake, over, no longer reads the MTU.
    SSL_set_mtu(ssl, static_cast<long>(datagram));
    const std::size_t plaintext = DTLS_get_data_mtu(ssl);
    SSL_set_mtu(ssl, linkMTU);
    ERR_clear_error();
    return std::min<std::size_t>(plaintext, SSL3_RT_MAX_PLAIN_LENGTH);
}

bool DtlsSession::send(const std::uint8_t* data, std::size_t size) {
    if (state_ != State::connected) return false;
    const int n = SSL_write(sslOf(ssl_), data, static_cast<int>(size));
    if (n <= 0) ERR_clear_error();
    return n > 0;
}

std::optional<std::chrono::microseconds> DtlsSession::timeout() const {
    if (state_ != State::connecting || !started_) return std::nullopt;
    timeval tv{};
    if (DTLSv1_get_timeout(sslOf(ssl_), &tv) != 1) return std::nullopt;
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

void DtlsSession::handleTimeout() {
    if (state_ != State::connecting) return;
    if (DTLSv1_handle_timeout(sslOf(ssl_)) < 0) {
        ERR_clear_error();
        state_ = State::failed;
    }
}

void DtlsSession::close() {
    if (state_ == State::connected) SSL_shutdown(sslOf(ssl_));
    ERR_clear_error();
    state_ = State::closed;
}

}  // namespace vexa::platform::webrtc::native
