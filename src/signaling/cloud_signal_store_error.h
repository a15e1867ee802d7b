#pragma once
// The one error of every operation on the private cloud database: the signal store, the retry policy
// around it and the other users of the database.
#include <optional>
#include <string>

#include "base/error.h"

namespace vexa {

class CloudSignalStoreError : public KeyedError {
public:
    enum class Case {
        network,         // retryAfter
        busy,            // retryAfter
        service,         // message: the platform error's description
        account,
        restricted,
        invalidRecord,
        expired,
        replaced,
        configuration,
        storage,
        accountChanged,
    };

    explicit CloudSignalStoreError(Case kind);
    static CloudSignalStoreError network(double retryAfter);
    static CloudSignalStoreError busy(double retryAfter);
    static CloudSignalStoreError service(std::string message);

    Case kind() const { return kind_; }
    // Seconds after which trying again makes sense (network and busy only).
    std::optional<double> retryAfter() const { return retryAfter_; }
    const std::string& message() const { return message_; }

    static const char* messageKey(Case kind);
    // The catalogue's text of the case; `service` passes its message as the text's one argument, and
    // shows the message itself when the catalogue has no text for its key.
    std::string errorDescription() const;
    const char* what() const noexcept override { return what_.c_str(); }

    bool operator==(const CloudSignalStoreError& other) const {
        return kind_ == other.kind_ && retryAfter_ == other.retryAfter_ && message_ == other.message_;
    }

private:
    CloudSignalStoreError(Case kind, std::optional<double> retryAfter, std::string message);
    Case kind_;
    std::optional<double> retryAfter_;
    std::string message_;
    std::string what_;
};

}  // namespace vexa
