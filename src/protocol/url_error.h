#pragma once
// A URL error with the case that names its cause: what the browser tunnel and the loopback gateway fail
// with, and what a browser frame too large for the channel fails with in the transport. Web views never
// see these; they see the gateway's fixed answers or SOCKS replies.
#include <exception>

namespace vexa::protocol {

enum class URLErrorCode {
    badURL,
    unsupportedURL,
    cannotConnectToHost,
    networkConnectionLost,
    userAuthenticationRequired,
    dataLengthExceedsMaximum,
    cannotWriteToFile,
    cannotDecodeContentData,
    cannotCreateFile,
    badServerResponse,
    secureConnectionFailed,
    timedOut,
};

const char* caseName(URLErrorCode code);

class URLError : public std::exception {
public:
    explicit URLError(URLErrorCode code) : code_(code) {}
    URLErrorCode code() const noexcept { return code_; }
    const char* what() const noexcept override { return caseName(code_); }

private:
    URLErrorCode code_;
};

}  // namespace vexa::protocol
