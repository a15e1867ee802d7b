#pragma once
// The one error of every operation on the private cloud database: the signal store, the retry policy
// around it and the other users of the database.
#include <optional>
#include <string>

#include "base/error.h"

namespace vexa {

enum class CloudSignalStoreFailure {
    network,  // retryAfter
    busy,     // retryAfter
    service,  // message: the platform error's description
    account,
    restricted,
    invalidRecord,
    expired,
    replaced,
    configuration,
    storage,
    accountChanged,
};

class CloudSignalStoreError : public CaseError<CloudSignalStoreFailure> {
public:
    explicit CloudSignalStoreError(Case kind);
    static CloudSignalStoreError network(double retryAfter);
    static CloudSignalStoreError busy(double retryAfter);
    static CloudSignalStoreError service(std::string message);

    Case kind() const { return which(); }
    // Seconds after which trying again makes sense (network and busy only).
    std::optional<double> retryAfter() const { return retryAfter_; }
    // The platform error's description of a `service` failure; empty for the others.
    const std::string& message() const;

    static const char* messageKey(Case kind);
    // The catalogue's text of the case; `service` passes its message as the text's one argument, and
    // shows the message itself when the catalogue has no text for its key.
    std::string errorDescription() const;
    std::string localizedDescription() const override { return errorDescription(); }

    bool operator==(const CloudSignalStoreError& other) const {
        return which() == other.which() && retryAfter_ == other.retryAfter_ && message() == other.message();
    }

private:
    // The detail is the service message, or when to retry.
    CloudSignalStoreError(Case kind, std::optional<double> retryAfter, std::string detail);
    std::optional<double> retryAfter_;
};

}  // namespace vexa
