/*
 * Turns a failed cloud run into a wait before the next run or into the final error the caller
 * sees, and answers whether the account can be used and which container to open. A failure is
 * first sorted into an Outcome: network and busy may be waited out, the other five end the call.
 * The run number comes in from the retry loop, so nothing is remembered between failures. The
 * container identifier is the one value kept, fixed at its first use.
 */
#include "signaling/cloud_retry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vexa {

namespace cloudretry {

namespace {
enum class Outcome { network, busy, configuration, account, cancelled, storage, service };

Outcome classify(int code) {
    using C = platform::cloud::CloudErrorCode;
    switch (static_cast<C>(code)) {
        case C::networkUnavailable:
        case C::networkFailure:
            return Outcome::network;
        case C::serviceUnavailable:
        case C::requestRateLimited:
        // A lost save race helps to repeat only if the operation fetches the record anew in each
        // run, as the store's update does.
        case C::serverRecordChanged:
        case C::zoneBusy:
        case C::accountTemporarilyUnavailable:
            return Outcome::busy;
        case C::badContainer:
        case C::missingEntitlement:
        case C::permissionFailure:
        case C::badDatabase:
            return Outcome::configuration;
        case C::notAuthenticated:
            return Outcome::account;
        case C::operationCancelled:
            return Outcome::cancelled;
        case C::quotaExceeded:
            return Outcome::storage;
        // A code without a case above, even a number with no enumerator, is final.
        default:
            return Outcome::service;
    }
}
}  // namespace

Duration nextWait(const std::exception_ptr& failure, int attempt) {
    const platform::cloud::CloudError* error = platform::cloud::asCloudError(failure);
    if (!error) std::rethrow_exception(failure);
    // A partial failure of one record stands for that record's error.
    if (error->errorCode() == platform::cloud::CloudErrorCode::partialFailure && error->partialErrors().size() == 1) {
        // From here the record's own error supplies the code, the retry time and the description.
        if (const auto* inner = platform::cloud::asCloudError(error->partialErrors().begin()->second)) error = inner;
    }
    const Outcome outcome = classify(error->code());
    switch (outcome) {
        case Outcome::configuration:
            throw CloudSignalStoreError(CloudSignalStoreError::Case::configuration);
        case Outcome::account:
            throw CloudSignalStoreError(CloudSignalStoreError::Case::account);
        case Outcome::cancelled:
            throw CancellationError();
        case Outcome::storage:
            throw CloudSignalStoreError(CloudSignalStoreError::Case::storage);
        case Outcome::service:
            throw CloudSignalStoreError::service(error->localizedDescription());
        case Outcome::network:
        case Outcome::busy:
            break;
    }
    // Attempts 0, 1 and 2 give 0.5, 1 and 2 seconds; a server asking for 10 at attempt 0 makes it
    // 10.
    const double delay = std::max(error->retryAfter().value_or(0.0), 0.5 * std::pow(2.0, attempt));
    // The limit is inclusive: 15 seconds is waited, 15.5 is not.
    if (attempt <= kLastRetriedAttempt && delay <= kLongestWait)
        return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(delay));
    // The reported time has a floor: a fourth network failure has a delay of 4 but reports 15.
    if (outcome == Outcome::network) throw CloudSignalStoreError::network(std::max(delay, kLeastNetworkRetryAfter));
    throw CloudSignalStoreError::busy(std::max(delay, kLeastBusyRetryAfter));
}

}  // namespace cloudretry

Task<void> requireAvailableAccount(std::shared_ptr<platform::cloud::CloudDatabase> container) {
    const auto status = co_await container->accountStatus();
    switch (status) {
        case platform::cloud::AccountStatus::available:
            co_return;
        case platform::cloud::AccountStatus::restricted:
            throw CloudSignalStoreError(CloudSignalStoreError::Case::restricted);
        case platform::cloud::AccountStatus::noAccount:
            throw CloudSignalStoreError(CloudSignalStoreError::Case::account);
        default:
            throw CloudSignalStoreError::network(cloudretry::kUndeterminedAccountRetryAfter);
    }
}

const std::string& cloudContainerIdentifier() {
    static std::string identifier;
    static std::once_flag once;
    std::call_once(once, [] {
        const char* configured = std::getenv("VEXA_CLOUD_CONTAINER_IDENTIFIER");
        // A variable that is set but empty counts as unset.
        identifier = configured && *configured ? configured : "iCloud.dev.quenmor.vexa";
        if (!identifier.starts_with("iCloud.")) {
            std::fprintf(stderr, "vexa: the cloud container identifier \"%s\" does not begin with \"iCloud.\"\n",
                         identifier.c_str());
            std::abort();
        }
    });
    return identifier;
}

}  // namespace vexa
