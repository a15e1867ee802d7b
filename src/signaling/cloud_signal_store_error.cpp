#include "signaling/cloud_signal_store_error.h"

#include "base/strings.h"

namespace vexa {

const char* CloudSignalStoreError::messageKey(Case kind) {
    switch (kind) {
        case Case::network: return "cloud.connection.failed";
        case Case::busy: return "cloud.busy";
        case Case::service: return "cloud.exchange.error";
        case Case::account: return "cloud.account.sign.in.required";
        case Case::restricted: return "cloud.access.restricted";
        case Case::invalidRecord: return "cloud.connection.code.unreadable";
        case Case::expired: return "cloud.connection.code.expired";
        case Case::replaced: return "cloud.connection.ended";
        case Case::configuration: return "cloud.container.unavailable";
        case Case::storage: return "cloud.storage.insufficient";
        case Case::accountChanged: return "cloud.account.changed";
    }
    return "cloud.exchange.error";
}

CloudSignalStoreError::CloudSignalStoreError(Case kind, std::optional<double> retryAfter, std::string message)
    : KeyedError(messageKey(kind)), kind_(kind), retryAfter_(retryAfter), message_(std::move(message)) {
    what_ = messageKey(kind);
    if (retryAfter_) what_ += " (retry after " + std::to_string(*retryAfter_) + " s)";
    if (!message_.empty()) what_ += ": " + message_;
}

CloudSignalStoreError::CloudSignalStoreError(Case kind) : CloudSignalStoreError(kind, std::nullopt, {}) {}

CloudSignalStoreError CloudSignalStoreError::network(double retryAfter) {
    return CloudSignalStoreError(Case::network, retryAfter, {});
}
CloudSignalStoreError CloudSignalStoreError::busy(double retryAfter) {
    return CloudSignalStoreError(Case::busy, retryAfter, {});
}
CloudSignalStoreError CloudSignalStoreError::service(std::string message) {
    return CloudSignalStoreError(Case::service, std::nullopt, std::move(message));
}

std::string CloudSignalStoreError::errorDescription() const {
    const std::string key = messageKey(kind_);
    if (kind_ != Case::service) return localized(key);
    const std::string text = localized(key);
    if (text == key) return message_;  // no catalogue entry
    return formatText(text, {message_});
}

}  // namespace vexa
