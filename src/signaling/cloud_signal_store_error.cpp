/*
 * Maps each failure case to a catalogue key and builds the text a user sees. The factories for
 * network and busy put the wait into both retryAfter_ and the detail, while the service factory
 * puts the platform's message there. As one detail string serves both uses, message() and
 * errorDescription() look at the case before they show it.
 */
#include "signaling/cloud_signal_store_error.h"

#include <cstdio>

#include "base/strings.h"

namespace vexa {

const char* CloudSignalStoreError::messageKey(Case kind) {
    switch (kind) {
        case Case::network:
            return "cloud.connection.failed";
        case Case::busy:
            return "cloud.busy";
        case Case::service:
            return "cloud.exchange.error";
        case Case::account:
            return "cloud.account.sign.in.required";
        case Case::restricted:
            return "cloud.access.restricted";
        case Case::invalidRecord:
            return "cloud.connection.code.unreadable";
        case Case::expired:
            return "cloud.connection.code.expired";
        case Case::replaced:
            return "cloud.connection.ended";
        case Case::configuration:
            return "cloud.container.unavailable";
        case Case::storage:
            return "cloud.storage.insufficient";
        case Case::accountChanged:
            return "cloud.account.changed";
    }
    // Reached only by a value outside the enumerators; it falls back to the key of the service
    // case.
    return "cloud.exchange.error";
}

namespace {
// %g drops trailing zeros: 2.5 gives "retry after 2.5 s" and 30 gives "retry after 30 s".
std::string retryDetail(double seconds) {
    char text[48];
    std::snprintf(text, sizeof text, "retry after %g s", seconds);
    return text;
}
}  // namespace

CloudSignalStoreError::CloudSignalStoreError(Case kind, std::optional<double> retryAfter, std::string detail)
    : CaseError(kind, messageKey(kind), std::move(detail)), retryAfter_(retryAfter) {}

CloudSignalStoreError::CloudSignalStoreError(Case kind) : CloudSignalStoreError(kind, std::nullopt, {}) {}

CloudSignalStoreError CloudSignalStoreError::network(double retryAfter) {
    return CloudSignalStoreError(Case::network, retryAfter, retryDetail(retryAfter));
}
CloudSignalStoreError CloudSignalStoreError::busy(double retryAfter) {
    return CloudSignalStoreError(Case::busy, retryAfter, retryDetail(retryAfter));
}
CloudSignalStoreError CloudSignalStoreError::service(std::string message) {
    return CloudSignalStoreError(Case::service, std::nullopt, std::move(message));
}

// The static empty string keeps the returned reference valid for the other cases, whose detail may
// be a retry text.
const std::string& CloudSignalStoreError::message() const {
    static const std::string none;
    return which() == Case::service ? detail() : none;
}

std::string CloudSignalStoreError::errorDescription() const {
    const std::string text = localized(key());
    if (which() != Case::service) return text;
    if (text == key()) return message();  // no catalogue entry
    return formatText(text, {message()});
}

}  // namespace vexa
