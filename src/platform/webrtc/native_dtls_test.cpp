// The native engine's DTLS session against plain OpenSSL in the other role, datagrams passed by hand.
#include "platform/webrtc/native_dtls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace vexa::platform::webrtc::native {
namespace {

using Datagram = std::vector<std::uint8_t>;

struct Certificate {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key;
    std::unique_ptr<X509, decltype(&X509_free)> x509{X509_new(), X509_free};
    explicit Certificate(bool rsa = false) : key(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"), EVP_PKEY_free) {
        X509_set_version(x509.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 7);
        X509_gmtime_adj(X509_getm_notBefore(x509.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x509.get()), 3600);
        X509_NAME* name = X509_get_subject_name(x509.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("peer"), -1, -1, 0);
        X509_set_issuer_name(x509.get(), name);
        X509_set_pubkey(x509.get(), key.get());
        X509_sign(x509.get(), key.get(), EVP_sha256());
    }
    std::string fingerprint(const char* hash, const EVP_MD* md) const {
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int size = 0;
        X509_digest(x509.get(), md, digest.data(), &size);
        std::string text = std::string(hash) + " ";
        static constexpr char hex[] = "0123456789ABCDEF";
        for (unsigned int i = 0; i < size; ++i) {
            if (i) text += ':';
            text += hex[digest[i] >> 4];
            text += hex[digest[i] & 15];
        }
        return text;
    }
};

// A plain OpenSSL DTLS endpoint on memory BIOs, which renegotiates when asked.
struct PlainPeer {
    Certificate certificate;
    SSL_CTX* context = SSL_CTX_new(DTLS_method());
    SSL* ssl = nullptr;
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    std::vector<int> alertsRead;  // descriptions of the alerts it received

    explicit PlainPeer(bool client, bool rsa = false) : certificate(rsa) {
        SSL_CTX_use_certificate(context, certificate.x509.get());
        SSL_CTX_use_PrivateKey(context, certificate.key.get());
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        SSL_CTX_set_tlsext_use_srtp(context, "SRTP_AES128_CM_SHA1_80");
        ssl = SSL_new(context);
        BIO_set_mem_eof_return(in, -1);
        SSL_set_bio(ssl, in, out);
        SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
        SSL_set_mtu(ssl, 1200);
        SSL_set_app_data(ssl, this);
        SSL_set_info_callback(ssl, [](const SSL* s, int where, int value) {
            if (where & SSL_CB_READ_ALERT)
                static_cast<PlainPeer*>(SSL_get_app_data(s))->alertsRead.push_back(value & 0xff);
        });
        if (client) SSL_set_connect_state(ssl);
        else SSL_set_accept_state(ssl);
    }
    ~PlainPeer() {
        SSL_free(ssl);
        SSL_CTX_free(context);
    }
    // Everything it wrote since the last call, as one datagram (DTLS reads several records in one).
    Datagram written() {
        Datagram d(static_cast<std::size_t>(BIO_ctrl_pending(out)));
        if (!d.empty()) BIO_read(out, d.data(), static_cast<int>(d.size()));
        return d;
    }
    void take(const Datagram& d) {
        BIO_write(in, d.data(), static_cast<int>(d.size()));
        step();
    }
    // Handshakes while one is under way, reads application data otherwise.
    void step() {
        if (!SSL_is_init_finished(ssl) || SSL_renegotiate_pending(ssl)) SSL_do_handshake(ssl);
        std::array<std::uint8_t, 2048> buffer{};
        while (SSL_read(ssl, buffer.data(), int(buffer.size())) > 0) {}
        ERR_clear_error();
    }
};

struct Pair {
    PlainPeer peer;
    std::deque<Datagram> toPeer;
    DtlsSession ours;

    // `ours` expects the peer's certificate under `hash`, computed with `md`.
    Pair(bool oursIsClient, const char* hash = "sha-256", const EVP_MD* md = EVP_sha256(), bool rsaPeer = false)
        : peer(!oursIsClient, rsaPeer),
          ours(DtlsIdentity::generate(), oursIsClient, peer.certificate.fingerprint(hash, md),
               [this](const std::uint8_t* data, std::size_t size) { toPeer.emplace_back(data, data + size); }) {}

    // Passes datagrams both ways until neither side has more.
    void exchange() {
        for (int round = 0; round < 50; ++round) {
            bool moved = false;
            while (!toPeer.empty()) {
                peer.take(toPeer.front());
                toPeer.pop_front();
                moved = true;
            }
            if (auto d = peer.written(); !d.empty()) {
                ours.receive(d.data(), d.size(), [](const std::uint8_t*, std::size_t) {});
                moved = true;
            }
            if (!moved) return;
        }
    }
    void connect() {
        ours.start();
        peer.step();
        exchange();
    }
};

// The peer's certificate is checked against its description once, when the first handshake ends: a
// renegotiation, which could bring another certificate, is refused in either role with the alert
// no_renegotiation, and the peer's renegotiation never completes.
TEST(NativeDtls, RefusesARenegotiationInEitherRole) {
    constexpr int noRenegotiation = 100;
    for (const bool oursIsClient : {true, false}) {
        SCOPED_TRACE(oursIsClient ? "ours the client" : "ours the server");
        Pair pair(oursIsClient);
        pair.connect();
        ASSERT_EQ(pair.ours.state(), DtlsSession::State::connected);
        ASSERT_TRUE(SSL_is_init_finished(pair.peer.ssl));
        // Another certificate for the second handshake.
        Certificate other;
        SSL_use_certificate(pair.peer.ssl, other.x509.get());
        SSL_use_PrivateKey(pair.peer.ssl, other.key.get());
        ASSERT_EQ(SSL_renegotiate(pair.peer.ssl), 1);
        pair.peer.step();
        pair.exchange();
        EXPECT_NE(std::find(pair.peer.alertsRead.begin(), pair.peer.alertsRead.end(), noRenegotiation),
                  pair.peer.alertsRead.end());
        EXPECT_EQ(SSL_renegotiate_pending(pair.peer.ssl), 1) << "the renegotiation completed";
    }
}

// The fingerprint is compared with the hash the description named.
TEST(NativeDtls, ChecksThePeerWithTheFingerprintsOwnHash) {
    struct Case {
        const char* hash;
        const EVP_MD* md;
        bool matches;
    };
    for (const auto& c : {Case{"sha-1", EVP_sha1(), true}, Case{"sha-256", EVP_sha256(), true},
                          Case{"sha-384", EVP_sha384(), true}, Case{"sha-512", EVP_sha512(), true},
                          Case{"sha-384", EVP_sha512(), false}, Case{"sha-256", EVP_sha1(), false}}) {
        for (const bool oursIsClient : {true, false}) {
            SCOPED_TRACE(std::string(c.hash) + (oursIsClient ? " client" : " server"));
            Pair pair(oursIsClient, c.hash, c.md);
            pair.connect();
            EXPECT_EQ(pair.ours.state(), c.matches ? DtlsSession::State::connected : DtlsSession::State::failed);
        }
    }
}

// Our offer puts AES-GCM first where the processor has AES instructions (ChaCha20 where it has not) and
// still carries the default list's other suites, so a peer with an RSA certificate (as webrtcbin's) is
// met too; when the peer offers, its own first choice (OpenSSL's default list: AES-256-GCM) holds.
TEST(NativeDtls, OffersAESGCMFirstAndTakesThePeersChoice) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool aes = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#else
    const bool aes = true;
#endif
    for (const bool rsa : {false, true})
        for (const bool oursIsClient : {true, false}) {
            SCOPED_TRACE(std::string(rsa ? "RSA peer, " : "ECDSA peer, ") +
                         (oursIsClient ? "ours the client" : "ours the server"));
            Pair pair(oursIsClient, "sha-256", EVP_sha256(), rsa);
            pair.connect();
            ASSERT_EQ(pair.ours.state(), DtlsSession::State::connected);
            EXPECT_EQ(pair.ours.cipher(), SSL_CIPHER_get_name(SSL_get_current_cipher(pair.peer.ssl)));
            // The server's certificate names the suite's signature: ours is ECDSA.
            const std::string kind = rsa && oursIsClient ? "RSA" : "ECDSA";
            const std::string expected = !oursIsClient ? "ECDHE-" + kind + "-AES256-GCM-SHA384"
                                         : aes         ? "ECDHE-" + kind + "-AES128-GCM-SHA256"
                                                       : "ECDHE-" + kind + "-CHACHA20-POLY1305";
            EXPECT_EQ(pair.ours.cipher(), expected);
        }
}

// Datagrams the kernel joined (UDP_GRO) arrive as one buffer of many records, larger than OpenSSL reads at
// once from its memory BIO: every record still comes out whole, in order.
TEST(NativeDtls, ReadsEveryRecordOfJoinedDatagrams) {
    Pair pair(true);
    pair.connect();
    ASSERT_EQ(pair.ours.state(), DtlsSession::State::connected);
    std::vector<std::uint8_t> joined;
    for (int i = 0; i < 54; ++i) {
        const std::string text = std::to_string(i) + std::string(1150, static_cast<char>('a' + i % 26));
        ASSERT_EQ(SSL_write(pair.peer.ssl, text.data(), static_cast<int>(text.size())), int(text.size()));
        const auto datagram = pair.peer.written();
        joined.insert(joined.end(), datagram.begin(), datagram.end());
    }
    std::vector<std::string> delivered;
    pair.ours.receive(joined.data(), joined.size(), [&](const std::uint8_t* data, std::size_t size) {
        delivered.emplace_back(reinterpret_cast<const char*>(data), size);
    });
    ASSERT_EQ(delivered.size(), 54u);
    for (int i = 0; i < 54; ++i)
        EXPECT_EQ(delivered[i], std::to_string(i) + std::string(1150, static_cast<char>('a' + i % 26)));
}

}  // namespace
}  // namespace vexa::platform::webrtc::native
