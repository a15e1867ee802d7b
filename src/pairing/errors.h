#pragma once
// Errors of the pairing identity and of the push gateway work built on it. Each case carries its
// string-catalogue key; keychain failures carry the keychain status.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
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

enum class PairingFailure {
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

class PairingError : public CaseError<PairingFailure> {
public:
    explicit PairingError(Case c);
    static PairingError keychain(std::int32_t status) { return PairingError(Case::keychain, status); }

    // The keychain status of a `keychain` failure.
    std::optional<std::int32_t> status() const noexcept { return status_; }
    std::string errorDescription() const;
    std::string localizedDescription() const override { return errorDescription(); }
    bool operator==(const PairingError& other) const noexcept {
        return which() == other.which() && status_ == other.status_;
    }

private:
    PairingError(Case c, std::int32_t status);
    std::optional<std::int32_t> status_;
};

// Why an answering device refuses a connection; thrown by the offering side's answer verification.
using ConnectionRejectionReason = protocol::ConnectionRejectionReason;

class ConnectionRejection : public CaseError<ConnectionRejectionReason> {
public:
    explicit ConnectionRejection(ConnectionRejectionReason reason);
    ConnectionRejectionReason reason() const noexcept { return which(); }
    std::string errorDescription() const { return localizedDescription(); }
};

enum class APNSGatewayFailure {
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

// The push gateway client's error, also raised by sealing and opening texts for the gateway.
class APNSGatewayError : public CaseError<APNSGatewayFailure> {
public:
    explicit APNSGatewayError(Case c) : APNSGatewayError(c, 0, std::nullopt, 0) {}
    static APNSGatewayError gateway(int httpStatus, std::optional<std::string> reason);
    static APNSGatewayError keychain(std::int32_t status);

    int httpStatus() const noexcept { return httpStatus_; }
    const std::optional<std::string>& reason() const noexcept { return reason_; }
    std::int32_t keychainStatus() const noexcept { return keychainStatus_; }

    // The catalogue key's arguments, as the error's text uses them.
    std::vector<std::string> arguments() const;
    std::string errorDescription() const;
    std::string localizedDescription() const override { return errorDescription(); }
    bool operator==(const APNSGatewayError& other) const noexcept {
        return which() == other.which() && httpStatus_ == other.httpStatus_ && reason_ == other.reason_ &&
               keychainStatus_ == other.keychainStatus_;
    }

private:
    APNSGatewayError(Case c, int httpStatus, std::optional<std::string> reason, std::int32_t keychainStatus);
    int httpStatus_;
    std::optional<std::string> reason_;
    std::int32_t keychainStatus_;
};

}  // namespace vexa::pairing
