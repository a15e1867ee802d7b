#pragma once
// A URL error with the case that names its cause: what the browser tunnel and the loopback gateway fail
// with, what a browser frame too large for the channel fails with in the transport, and what the direct
// route's exchanges fail with. Web views never see these; they see the gateway's fixed answers or SOCKS
// replies. Logs write the case's number.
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
    notConnectedToInternet,
    userCancelledAuthentication,
};

const char* caseName(URLErrorCode code);
// The number logs write for the case ("url:-1001" for timedOut).
int codeNumber(URLErrorCode code);

class URLError : public std::exception {
public:
    explicit URLError(URLErrorCode code) : code_(code) {}
    URLErrorCode code() const noexcept { return code_; }
    int number() const noexcept { return codeNumber(code_); }
    const char* what() const noexcept override { return caseName(code_); }

private:
    URLErrorCode code_;
};

}  // namespace vexa::protocol
