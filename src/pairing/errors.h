#pragma once
// Errors of the pairing identity and of the push gateway work built on it. Each case carries its
// string-catalogue key; keychain failures carry the keychain status.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "protocol/registered_signal_description.h"

namespace vexa::pairing {

// Keychain statuses named by the identity and registry code.
namespace keychainStatus {
constexpr std::int32_t param = -50;
constexpr std::int32_t itemNotFound = -25300;
constexpr std::int32_t duplicateItem = -25299;
constexpr std::int32_t notAvailable = -25291;  // also: too many lost compare-and-swap attempts
constexpr std::int32_t decode = -26275;
constexpr std::int32_t invalidRecord = -67671;
}  // namespace keychainStatus

class PairingError : public std::exception {
public:
    enum class Case {
        keychain,
        invalidCode,
        ownCode,
        peerLimit,
        missingPeer,
        withdrawnPairing,
        invalidToken,
        expired,
        replay,
        offerLimit,
        wrongSession,
    };

    explicit PairingError(Case c) : case_(c), what_(key()) {}
    static PairingError keychain(std::int32_t status) { return PairingError(Case::keychain, status); }

    Case which() const noexcept { return case_; }
    // The keychain status of a `keychain` failure.
    std::optional<std::int32_t> status() const noexcept { return status_; }
    std::string key() const;
    std::string errorDescription() const;
    const char* what() const noexcept override { return what_.c_str(); }
    bool operator==(const PairingError& other) const noexcept {
        return case_ == other.case_ && status_ == other.status_;
    }

private:
    PairingError(Case c, std::int32_t status);
    Case case_;
    std::optional<std::int32_t> status_;
    std::string what_;
};

// Why an answering device refuses a connection; thrown by the offering side's answer verification.
using ConnectionRejectionReason = protocol::ConnectionRejectionReason;

class ConnectionRejection : public std::exception {
public:
    explicit ConnectionRejection(ConnectionRejectionReason reason) : reason_(reason) {}
    ConnectionRejectionReason reason() const noexcept { return reason_; }
    std::string key() const;
    std::string errorDescription() const;
    const char* what() const noexcept override;

private:
    ConnectionRejectionReason reason_;
};

// The push gateway client's error, also raised by sealing and opening texts for the gateway.
class APNSGatewayError : public std::exception {
public:
    enum class Case {
        gateway,
        keychain,
        invalidQR,
        wrongDevice,
        invalidToken,
        invalidURL,
        invalidSignal,
        unpaired,
        expired,
        tooLarge,
        invalidResponse,
        requiresReregistration,
    };

    explicit APNSGatewayError(Case c);
    static APNSGatewayError gateway(int httpStatus, std::optional<std::string> reason);
    static APNSGatewayError keychain(std::int32_t status);

    Case which() const noexcept { return case_; }
    int httpStatus() const noexcept { return httpStatus_; }
    const std::optional<std::string>& reason() const noexcept { return reason_; }
    std::int32_t keychainStatus() const noexcept { return keychainStatus_; }

    // The catalogue key and its arguments, as the error's text uses them.
    std::string key() const;
    std::vector<std::string> arguments() const;
    std::string errorDescription() const;
    const char* what() const noexcept override { return what_.c_str(); }
    bool operator==(const APNSGatewayError& other) const noexcept {
        return case_ == other.case_ && httpStatus_ == other.httpStatus_ && reason_ == other.reason_ &&
               keychainStatus_ == other.keychainStatus_;
    }

private:
    Case case_;
    int httpStatus_ = 0;
    std::optional<std::string> reason_;
    std::int32_t keychainStatus_ = 0;
    std::string what_;
};

}  // namespace vexa::pairing
