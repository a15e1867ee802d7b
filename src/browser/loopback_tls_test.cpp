/*
 * Checks the handmade certificate with independent readers: the openssl command prints it, and
 * OpenSSL's X.509 functions parse it, verify its signature and match its names. The other tests
 * pin the validity to the second for chosen creation times, and show that two identities share
 * neither key nor serial.
 */
#include "browser/loopback_tls.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>

#include "browser/testing/run_tool.h"

namespace vexa::browser {
namespace {

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// d2i_X509 moves p past what it has read, so a p short of the end means extra bytes after the
// certificate, which also gives null.
X509Ptr parse(const Bytes& der) {
    const unsigned char* p = der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (x && p != der.data() + der.size()) return nullptr;
    return x;
}

std::string asn1Time(const ASN1_TIME* t) { return std::string(reinterpret_cast<const char*>(t->data), t->length); }

// timegm reads the fields as UTC, so the expected texts don't depend on the machine's time zone.
Date at(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

TEST(BrowserLoopbackTLS, CertificateAsOpenSSLReadsIt) {
    auto tls = BrowserLoopbackTLS::create();
    ASSERT_TRUE(tls->identity());
    char* dir = g_dir_make_tmp("loopback-tls-XXXXXX", nullptr);
    const std::string file = std::string(dir) + "/cert.der";
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the tool opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(tls->certificate().data()),
               static_cast<std::streamsize>(tls->certificate().size()));
    auto run = testing::runTool({"openssl", "x509", "-inform", "DER", "-in", file, "-noout", "-text"});
    // Removal comes before the assertions, because a failing ASSERT leaves the test at once. The
    // file goes first, as only an empty directory can be removed.
    std::remove(file.c_str());
    g_rmdir(dir);
    g_free(dir);
    ASSERT_EQ(run.status, 0) << run.output;
    for (const char* expected :
         {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256", "Issuer: CN = localhost",
          "Subject: CN = localhost", "ASN1 OID: prime256v1",
          "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1", "TLS Web Server Authentication"})
        EXPECT_NE(run.output.find(expected), std::string::npos) << expected << "\n" << run.output;
    // The "X509v3" prefix matters: the extended key usage that the certificate does carry prints
    // as "X509v3 Extended Key Usage" and must not match.
    for (const char* absent : {"critical", "Basic Constraints", "X509v3 Key Usage", "Key Identifier"})
        EXPECT_EQ(run.output.find(absent), std::string::npos) << absent << "\n" << run.output;

    auto x = parse(tls->certificate());
    ASSERT_TRUE(x);
    // Borrowed from x, so it is not freed here.
    EVP_PKEY* key = X509_get0_pubkey(x.get());
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_verify(x.get(), key), 1) << "signed with its own key";
    EXPECT_EQ(X509_check_host(x.get(), "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(x.get(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(x.get(), "::1", 0), 1);
    // These checks return 0 for no match and a negative value for an error, hence the comparison
    // with 1.
    EXPECT_NE(X509_check_host(x.get(), "example.com", 0, 0, nullptr), 1);
    EXPECT_NE(X509_check_ip_asc(x.get(), "127.0.0.2", 0), 1);
}

TEST(BrowserLoopbackTLS, ValidityFromADayBeforeToSevenDaysAfter) {
    struct Case {
        Date creation;
        const char* notBefore;
        const char* notAfter;
    };
    // The cases cross a month, a year and a leap day: seven days after 28 February 2028 is 6
    // March, because that February has 29 days.
    const Case cases[] = {
        {at(2026, 1, 31, 23, 30, 0), "260130233000Z", "260207233000Z"},
        {at(2026, 12, 31, 0, 0, 5), "261230000005Z", "270107000005Z"},
        {at(2028, 2, 28, 12, 0, 0), "280227120000Z", "280306120000Z"},
    };
    for (const auto& c : cases) {
        auto x = parse(BrowserLoopbackTLS::create(c.creation)->certificate());
        ASSERT_TRUE(x);
        EXPECT_EQ(asn1Time(X509_get0_notBefore(x.get())), c.notBefore);
        EXPECT_EQ(asn1Time(X509_get0_notAfter(x.get())), c.notAfter);
    }
}

TEST(BrowserLoopbackTLS, EveryIdentityIsNew) {
    auto a = parse(BrowserLoopbackTLS::create()->certificate());
    auto b = parse(BrowserLoopbackTLS::create()->certificate());
    ASSERT_TRUE(a && b);
    // Only 1 means equal keys; different keys give 0 and other failures a negative value.
    EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(a.get()), X509_get0_pubkey(b.get())), 1) << "different keys";
    const ASN1_INTEGER* sa = X509_get0_serialNumber(a.get());
    const ASN1_INTEGER* sb = X509_get0_serialNumber(b.get());
    EXPECT_NE(ASN1_INTEGER_cmp(sa, sb), 0);
    for (const ASN1_INTEGER* s : {sa, sb}) {
        // An odd first byte can't be zero, so no leading byte drops out and the length stays 16.
        ASSERT_EQ(s->length, 16);
        EXPECT_EQ(s->data[0] % 2, 1) << "odd first byte";
        EXPECT_LT(s->data[0], 0x80) << "positive without a leading zero";
    }
}

}  // namespace
}  // namespace vexa::browser
