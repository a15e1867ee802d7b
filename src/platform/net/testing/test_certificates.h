#pragma once
// Test support shared by every test that runs a TLS server of its own.
#include <string>

#include <gio/gio.h>

namespace vexa::platform::net::testing {

// A fresh certificate authority and a server certificate for localhost, 127.0.0.1 and ::1, written as
// PEM files (the key readable by its owner only) into a private folder that is removed again.
class TestCertificates {
public:
    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;
    const std::string& authorityFile() const { return authorityFile_; }
    GTlsCertificate* serverCertificate() const { return serverCertificate_; }
    const std::string& certificateFile() const { return certificateFile_; }
    const std::string& keyFile() const { return keyFile_; }

private:
    std::string folder_;
    std::string authorityFile_;
    std::string certificateFile_;
    std::string keyFile_;
    GTlsCertificate* serverCertificate_ = nullptr;
};

}  // namespace vexa::platform::net::testing
