#include "pairing/errors.h"

#include "base/strings.h"

namespace vexa::pairing {

PairingError::PairingError(Case c, std::int32_t status) : case_(c), status_(status) {
    what_ = key() + " " + std::to_string(status);
}

std::string PairingError::key() const {
    switch (case_) {
        case Case::keychain: return "pairing.keychain.error";
        case Case::invalidCode: return "pairing.device.public.key.unreadable";
        case Case::ownCode: return "pairing.self.invalid";
        case Case::peerLimit: return "pairing.device.limit";
        case Case::missingPeer: return "pairing.peer.required";
        case Case::withdrawnPairing: return "pairing.device.unpaired";
        case Case::invalidToken: return "connection.code.unverified";
        case Case::expired: return "connection.code.expired";
        case Case::replay: return "exchange.offer.already.used";
        case Case::offerLimit: return "connection.code.limit";
        case Case::wrongSession: return "exchange.answer.offer.mismatch";
    }
    return "pairing.keychain.error";
}

std::string PairingError::errorDescription() const {
    if (case_ == Case::keychain) return localizedFormat(key(), {std::to_string(status_.value_or(0))});
    return localized(key());
}

std::string ConnectionRejection::key() const {
    return reason_ == ConnectionRejectionReason::capacity ? "connection.mac.limit" : "connection.mac.duplicate";
}

std::string ConnectionRejection::errorDescription() const { return localized(key()); }

const char* ConnectionRejection::what() const noexcept {
    return reason_ == ConnectionRejectionReason::capacity ? "connection.mac.limit" : "connection.mac.duplicate";
}

APNSGatewayError::APNSGatewayError(Case c) : case_(c), what_(key()) {}

APNSGatewayError APNSGatewayError::gateway(int httpStatus, std::optional<std::string> reason) {
    APNSGatewayError e(Case::gateway);
    e.httpStatus_ = httpStatus;
    e.reason_ = std::move(reason);
    e.what_ = "gateway " + std::to_string(httpStatus) + (e.reason_ ? " " + *e.reason_ : "");
    return e;
}

APNSGatewayError APNSGatewayError::keychain(std::int32_t status) {
    APNSGatewayError e(Case::keychain);
    e.keychainStatus_ = status;
    e.what_ = e.key() + " " + std::to_string(status);
    return e;
}

std::string APNSGatewayError::key() const {
    switch (case_) {
        case Case::gateway:
            if (httpStatus_ == 429) return "connection.requests.rate.limit";
            if (reason_ && (*reason_ == "Unregistered" || *reason_ == "BadDeviceToken" ||
                            *reason_ == "DeviceTokenNotForTopic"))
                return "push.destination.token.invalid";
            return "gateway.request.failed";
        case Case::keychain: return "push.pairing.keychain.error";
        case Case::invalidQR: return "pairing.scan.peer.push.qr";
        case Case::wrongDevice: return "pairing.request.wrong.device";
        case Case::invalidToken: return "push.registration.incomplete";
        case Case::invalidURL: return "push.endpoint.invalid";
        case Case::invalidSignal: return "connection.details.unreadable";
        case Case::unpaired: return "pairing.peer.push.qr.hint";
        case Case::expired: return "connection.request.expired";
        case Case::tooLarge: return "connection.push.payload.limit";
        case Case::invalidResponse: return "gateway.response.invalid";
        case Case::requiresReregistration: return "pairing.protocol.update.required";
    }
    return "gateway.response.invalid";
}

std::vector<std::string> APNSGatewayError::arguments() const {
    if (case_ == Case::keychain) return {std::to_string(keychainStatus_)};
    if (key() == "gateway.request.failed")
        return {std::to_string(httpStatus_), reason_ ? " / " + *reason_ : std::string()};
    return {};
}

std::string APNSGatewayError::errorDescription() const {
    const std::string k = key();
    const auto args = arguments();
    // Without a catalogue text the arguments alone make the message.
    if (localized(k) == k) {
        if (k == "gateway.request.failed") return args[0] + args[1];
        if (case_ == Case::keychain) return args[0];
    }
    return args.empty() ? localized(k) : localizedFormat(k, args);
}

}  // namespace vexa::pairing
