/*
 * Maps each failure case to a string-catalogue key and builds the text shown for it. The
 * constructors choose the key once, through the helpers in the unnamed namespace, and pass it to
 * CaseError. The errorDescription methods look that key up later and fill in a status or gateway
 * reason where the text takes one. For gateway failures the HTTP status and the reason also decide
 * the key, so one case can lead to several texts.
 */
#include "pairing/errors.h"

#include "base/strings.h"

namespace vexa::pairing {

namespace {

const char* pairingKey(PairingFailure c) {
    using Case = PairingFailure;
    // There is no default label, so a compiler that checks enum switches can point out a case
    // added without a key. The return after the switch serves values that match no enumerator.
    switch (c) {
        case Case::keychain:
            return "pairing.keychain.error";
        case Case::invalidCode:
            return "pairing.device.public.key.unreadable";
        case Case::ownCode:
            return "pairing.self.invalid";
        case Case::peerLimit:
            return "pairing.device.limit";
        case Case::missingPeer:
            return "pairing.peer.required";
        case Case::withdrawnPairing:
            return "pairing.device.unpaired";
        case Case::invalidToken:
            return "connection.code.unverified";
        case Case::expired:
            return "connection.code.expired";
        case Case::replay:
            return "exchange.offer.already.used";
        case Case::offerLimit:
            return "connection.code.limit";
        case Case::wrongSession:
            return "exchange.answer.offer.mismatch";
    }
    return "pairing.keychain.error";
}

// Every reason other than capacity reads as a duplicate, so a new reason needs its own branch
// here.
const char* rejectionKey(ConnectionRejectionReason reason) {
    return reason == ConnectionRejectionReason::capacity ? "connection.mac.limit" : "connection.mac.duplicate";
}

// A gateway failure's key follows its HTTP status and the gateway's reason.
const char* gatewayKey(APNSGatewayFailure c, int httpStatus, const std::optional<std::string>& reason) {
    using Case = APNSGatewayFailure;
    switch (c) {
        case Case::gateway:
            // The status is tested before the reason: 429 with "Unregistered" still gives the rate
            // limit key, while 410 with "Unregistered" gives the invalid token key.
            if (httpStatus == 429) return "connection.requests.rate.limit";
            if (reason &&
                (*reason == "Unregistered" || *reason == "BadDeviceToken" || *reason == "DeviceTokenNotForTopic"))
                return "push.destination.token.invalid";
            return "gateway.request.failed";
        case Case::keychain:
            return "push.pairing.keychain.error";
        case Case::invalidQR:
            return "pairing.scan.peer.push.qr";
        case Case::wrongDevice:
            return "pairing.request.wrong.device";
        case Case::invalidToken:
            return "push.registration.incomplete";
        case Case::invalidURL:
            return "push.endpoint.invalid";
        case Case::invalidSignal:
            return "connection.details.unreadable";
        case Case::unpaired:
            return "pairing.peer.push.qr.hint";
        case Case::expired:
            return "connection.request.expired";
        case Case::tooLarge:
            return "connection.push.payload.limit";
        case Case::invalidResponse:
            return "gateway.response.invalid";
        case Case::requiresReregistration:
            return "pairing.protocol.update.required";
    }
    return "gateway.response.invalid";
}

// The detail is kept apart from the catalogue text: 500 with "Boom" gives "500 Boom", and 500
// without a reason gives "500". Cases other than gateway and keychain have none.
std::string gatewayDetail(APNSGatewayFailure c, int httpStatus, const std::optional<std::string>& reason,
                          std::int32_t keychainStatus) {
    if (c == APNSGatewayFailure::gateway) return std::to_string(httpStatus) + (reason ? " " + *reason : "");
    if (c == APNSGatewayFailure::keychain) return std::to_string(keychainStatus);
    return {};
}

}  // namespace

PairingError::PairingError(Case c) : CaseError(c, pairingKey(c)) {}

PairingError::PairingError(Case c, std::int32_t status)
    : CaseError(c, pairingKey(c), std::to_string(status)), status_(status) {}

// A keychain error built without a status shows 0 in its text.
std::string PairingError::errorDescription() const {
    if (which() == Case::keychain) return localizedFormat(key(), {std::to_string(status_.value_or(0))});
    return localized(key());
}

ConnectionRejection::ConnectionRejection(ConnectionRejectionReason reason) : CaseError(reason, rejectionKey(reason)) {}

// The base class is initialised before the members, so both helpers read the reason before it is
// moved into reason_.
APNSGatewayError::APNSGatewayError(Case c, int httpStatus, std::optional<std::string> reason,
                                   std::int32_t keychainStatus)
    : CaseError(c, gatewayKey(c, httpStatus, reason), gatewayDetail(c, httpStatus, reason, keychainStatus)),
      httpStatus_(httpStatus),
      reason_(std::move(reason)),
      keychainStatus_(keychainStatus) {}

APNSGatewayError APNSGatewayError::gateway(int httpStatus, std::optional<std::string> reason) {
    return APNSGatewayError(Case::gateway, httpStatus, std::move(reason), 0);
}

APNSGatewayError APNSGatewayError::keychain(std::int32_t status) {
    return APNSGatewayError(Case::keychain, 0, std::nullopt, status);
}

std::vector<std::string> APNSGatewayError::arguments() const {
    if (which() == Case::keychain) return {std::to_string(keychainStatus_)};
    // This tests the key and not the case, because the rate limit and invalid token keys share the
    // gateway case but take no arguments. It returns two entries even without a reason, the second
    // then being empty; 500 with "Boom" gives "500" and " / Boom".
    if (key() == "gateway.request.failed")
        return {std::to_string(httpStatus_), reason_ ? " / " + *reason_ : std::string()};
    return {};
}

std::string APNSGatewayError::errorDescription() const {
    const std::string k = key();
    const auto args = arguments();
    // Without a catalogue text the arguments alone make the message.
    if (localized(k) == k) {
        // Both entries exist for this key, so the indexing holds; the message becomes "500 /
        // Boom".
        if (k == "gateway.request.failed") return args[0] + args[1];
        if (which() == Case::keychain) return args[0];
    }
    return args.empty() ? localized(k) : localizedFormat(k, args);
}

}  // namespace vexa::pairing
