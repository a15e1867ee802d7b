#pragma once
// Every operation on the private cloud database runs through `withCloudKitRetry`: transient failures
// are run again (at most four runs) after 0.5, 1 and 2 seconds or the longer time the server asks for,
// a server asking for more than 15 seconds ends the call at once, and every cloud failure leaves as a
// CloudSignalStoreError. Errors that are not cloud errors pass unchanged and are never retried.
#include <memory>
#include <string>
#include <type_traits>

#include "base/clock.h"
#include "base/task.h"
#include "platform/cloud/cloud_database.h"
#include "signaling/cloud_signal_store_error.h"

namespace vexa {

namespace cloudretry {
inline constexpr int kLastRetriedAttempt = 2;
inline constexpr double kLongestWait = 15.0;
inline constexpr double kLeastNetworkRetryAfter = 15.0;
inline constexpr double kLeastBusyRetryAfter = 30.0;
inline constexpr double kUndeterminedAccountRetryAfter = 30.0;

// For a cloud `failure` of run `attempt` (from 0): the wait before the next run, or throws the final
// error (a CloudSignalStoreError case, or CancellationError for the platform's cancelled code).
Duration nextWait(const std::exception_ptr& failure, int attempt);

template <typename T>
struct TaskValue;
template <typename T>
struct TaskValue<Task<T>> {
    using type = T;
};
}  // namespace cloudretry

// `operation` is called once per run and gives a fresh Task each time. The waits are on `clock`'s
// continuous time; cancelling the calling task ends the call with CancellationError.
template <typename F>
auto withCloudKitRetry(std::shared_ptr<Clock> clock, F operation)
    -> Task<typename cloudretry::TaskValue<std::invoke_result_t<F&>>::type> {
    using T = typename cloudretry::TaskValue<std::invoke_result_t<F&>>::type;
    co_await checkCancellation();
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await operation();
                co_return;
            } else {
                co_return co_await operation();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!platform::cloud::asCloudError(failure)) std::rethrow_exception(failure);
        co_await checkCancellation();
        const Duration wait = cloudretry::nextWait(failure, attempt);
        co_await sleepFor(*clock, wait);
        co_await checkCancellation();
    }
}

// Fails unless the container's account is available: `restricted`, `account` for no account, `network`
// (retry after 30 s) when it cannot be determined. A failure of the status request passes unchanged.
Task<void> requireAvailableAccount(std::shared_ptr<platform::cloud::CloudDatabase> container);

// The container that every cloud database of this program is opened with: "iCloud.dev.quenmor.vexa",
// or $VEXA_CLOUD_CONTAINER_IDENTIFIER of a deployment; read once. A value that does not begin with
// "iCloud." is a fatal installation error.
const std::string& cloudContainerIdentifier();

}  // namespace vexa
