#pragma once
// The server identity of a secure loopback listener: a fresh P-256 key and a self-signed certificate
// for localhost, 127.0.0.1 and ::1 (server authentication only, valid from a day before creation to
// seven days after), made in memory for each secure binding. The key never leaves memory: the
// listener gets it as a GIO TLS certificate built from in-memory PEM.
#include <memory>

#include "base/bytes.h"
#include "base/clock.h"

typedef struct _GTlsCertificate GTlsCertificate;

namespace vexa::browser {

class BrowserLoopbackTLS {
public:
    // URLError secureConnectionFailed when the key, the signature or the identity cannot be made.
    static std::shared_ptr<BrowserLoopbackTLS> create(Date creation = std::chrono::system_clock::now());
    ~BrowserLoopbackTLS();
    BrowserLoopbackTLS(const BrowserLoopbackTLS&) = delete;
    BrowserLoopbackTLS& operator=(const BrowserLoopbackTLS&) = delete;

    const Bytes& certificate() const { return certificate_; }  // DER
    GTlsCertificate* identity() const { return identity_; }    // certificate with its key

private:
    BrowserLoopbackTLS(Bytes certificate, GTlsCertificate* identity);
    Bytes certificate_;
    GTlsCertificate* identity_;
};

}  // namespace vexa::browser
