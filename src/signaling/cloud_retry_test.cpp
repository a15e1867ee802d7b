/*
 * Checks the retry policy, the account check and the container identifier against scripted
 * failures and a test clock, so waits of many seconds pass without real time. A Script holds the
 * failures to throw and collects the start time of each run; the fixture's run drives a call to
 * its end and sorts the result into value, store error or cancellation. The tests then compare
 * both the result and the run times, which show how often and when the operation was called.
 * StatusOnly replaces the cloud database where an account status is needed.
 */
#include "signaling/cloud_retry.h"

#include <gtest/gtest.h>

#include <deque>

#include "platform/cloud/testing/test_support.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using platform::cloud::CloudError;
using platform::cloud::CloudErrorCode;
using Case = CloudSignalStoreError::Case;

// Shared by the test and the operation, so the test can read the run times after the call has
// ended.
struct Script {
    std::deque<std::exception_ptr> failures;  // one per run; a run past the end succeeds
    std::vector<double> runTimes;             // seconds of test-clock time since the start
};

Task<int> scriptedRun(std::shared_ptr<Script> script, std::shared_ptr<TestClock> clock, Duration start) {
    // Noted before the failure is thrown, so that failed runs are counted too.
    script->runTimes.push_back(std::chrono::duration<double>(clock->continuousNow() - start).count());
    if (!script->failures.empty()) {
        // The failure is copied out first, because pop_front destroys the element it refers to.
        auto failure = script->failures.front();
        script->failures.pop_front();
        std::rethrow_exception(failure);
    }
    co_return 42;
}

std::exception_ptr cloudError(CloudErrorCode code, std::optional<double> retryAfter = std::nullopt) {
    // The number in the text lets a row check that the description reaches the service error: the
    // unknownItem row expects "cloud error 11".
    return std::make_exception_ptr(CloudError(code, "cloud error " + std::to_string(int(code)), retryAfter));
}

std::exception_ptr partial(std::vector<std::exception_ptr> items) {
    std::map<std::string, std::exception_ptr> table;
    // Each item gets its own key, so two failures stay two entries; the policy looks inside a
    // partial failure only when there is exactly one.
    for (std::size_t i = 0; i < items.size(); ++i) table["record-" + std::to_string(i)] = items[i];
    return std::make_exception_ptr(CloudError(CloudErrorCode::partialFailure, "partial failure", std::nullopt, table));
}

// The three ways a call can end. A call that throws any other type leaves run as that exception
// and fails the test.
struct Outcome {
    std::optional<int> value;
    std::optional<CloudSignalStoreError> error;
    bool cancelled = false;
};

struct RetryTest : ::testing::Test {
    void SetUp() override { MainLoop::adoptCurrentThread(); }
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();

    // Runs the policy over the script, moving the test clock on while the call waits.
    Outcome run(const std::shared_ptr<Script>& script, std::function<void(TaskHandle&)> during = nullptr) {
        // The clock belongs to the fixture and keeps its time from one row to the next, so run
        // times are measured from here and not from zero.
        const Duration start = clock->continuousNow();
        auto clk = clock;
        auto operation = [script, clk, start] { return scriptedRun(script, clk, start); };
        auto running = startTask(withCloudKitRetry(clock, operation));
        // At most 1000 steps of 100 ms, which is 100 seconds of test time, far above the longest
        // expected wait of 15. The bound makes a call that never ends fail the expectation below
        // instead of hanging the test.
        for (int step = 0; step < 1000 && !running->done; ++step) {
            // Called before the clock moves, so a cancellation can hit a wait that is still
            // pending.
            if (during) during(running->handle);
            clock->advance(100ms);
        }
        EXPECT_TRUE(running->done);
        Outcome outcome;
        outcome.value = running->value;
        if (running->error) {
            try {
                std::rethrow_exception(running->error);
            } catch (const CloudSignalStoreError& e) {
                outcome.error = e;
            } catch (const CancellationError&) {
                outcome.cancelled = true;
            }
        }
        return outcome;
    }
};

// Each row gives the failures in order, the expected start times and the final error. Start times
// are running sums of the waits: 0, then 0.5, then 0.5 + 1 = 1.5, then 1.5 + 2 = 3.5. Four
// failures use up the runs; three leave the fourth run to succeed. Expected waits are multiples of
// the 100 ms step, and new rows should keep to that because the times are compared exactly.
TEST_F(RetryTest, WaitsGrowAndTheServersRetryAfterDecides) {
    struct Row {
        const char* name;
        std::vector<std::exception_ptr> failures;
        std::vector<double> runs;
        std::optional<CloudSignalStoreError> error;  // none: the value
    };
    const std::vector<Row> rows = {
        {"network failure four times",
         std::vector(4, cloudError(CloudErrorCode::networkFailure)),
         {0, 0.5, 1.5, 3.5},
         CloudSignalStoreError::network(15)},
        {"zone busy four times",
         std::vector(4, cloudError(CloudErrorCode::zoneBusy)),
         {0, 0.5, 1.5, 3.5},
         CloudSignalStoreError::busy(30)},
        {"fails three times then works",
         std::vector(3, cloudError(CloudErrorCode::serviceUnavailable)),
         {0, 0.5, 1.5, 3.5},
         std::nullopt},
        {"rate limited, retry after 10 s", {cloudError(CloudErrorCode::requestRateLimited, 10)}, {0, 10}, std::nullopt},
        {"rate limited, retry after 20 s",
         {cloudError(CloudErrorCode::requestRateLimited, 20)},
         {0},
         CloudSignalStoreError::busy(30)},
        {"rate limited, retry after 45 s",
         {cloudError(CloudErrorCode::requestRateLimited, 45)},
         {0},
         CloudSignalStoreError::busy(45)},
        {"network unavailable, retry after 15 s",
         {cloudError(CloudErrorCode::networkUnavailable, 15)},
         {0, 15},
         std::nullopt},
        {"network unavailable, retry after 15.5 s",
         {cloudError(CloudErrorCode::networkUnavailable, 15.5)},
         {0},
         CloudSignalStoreError::network(15.5)},
        {"a lost save race", {cloudError(CloudErrorCode::serverRecordChanged)}, {0, 0.5}, std::nullopt},
        {"account temporarily unavailable",
         {cloudError(CloudErrorCode::accountTemporarilyUnavailable)},
         {0, 0.5},
         std::nullopt},
        {"partial failure of one conflicting record",
         {partial({cloudError(CloudErrorCode::serverRecordChanged)})},
         {0, 0.5},
         std::nullopt},
        {"partial failure of one record with its retry after",
         {partial({cloudError(CloudErrorCode::zoneBusy, 40)})},
         {0},
         CloudSignalStoreError::busy(40)},
        {"partial failure of two records",
         {partial({cloudError(CloudErrorCode::serverRecordChanged), cloudError(CloudErrorCode::serverRecordChanged)})},
         {0},
         CloudSignalStoreError::service("partial failure")},
        {"not authenticated",
         {cloudError(CloudErrorCode::notAuthenticated)},
         {0},
         CloudSignalStoreError(Case::account)},
        {"quota exceeded", {cloudError(CloudErrorCode::quotaExceeded)}, {0}, CloudSignalStoreError(Case::storage)},
        {"missing entitlement",
         {cloudError(CloudErrorCode::missingEntitlement)},
         {0},
         CloudSignalStoreError(Case::configuration)},
        {"permission failure",
         {cloudError(CloudErrorCode::permissionFailure)},
         {0},
         CloudSignalStoreError(Case::configuration)},
        {"unknown item",
         {cloudError(CloudErrorCode::unknownItem)},
         {0},
         CloudSignalStoreError::service("cloud error 11")},
        {"a code without a name",
         {std::make_exception_ptr(CloudError::withCode(99, "odd"))},
         {0},
         CloudSignalStoreError::service("odd")},
        {"the operation's own error",
         {std::make_exception_ptr(CloudSignalStoreError(Case::accountChanged))},
         {0},
         CloudSignalStoreError(Case::accountChanged)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto script = std::make_shared<Script>();
        // The script gets its own copy, since scriptedRun removes each failure it throws.
        script->failures.assign(row.failures.begin(), row.failures.end());
        auto outcome = run(script);
        // This checks the number of runs as well as their times: a final error must leave the
        // single entry 0.
        EXPECT_EQ(script->runTimes, row.runs);
        EXPECT_EQ(outcome.error, row.error);
        // Reaching 42 needs a run after the last scripted failure.
        if (!row.error) {
            EXPECT_EQ(outcome.value, 42);
        }
        // A timer left over would mean that a sleep outlived its call, and would also disturb the
        // next row on the same clock.
        EXPECT_EQ(clock->pendingTimers(), 0u);
    }
}

TEST_F(RetryTest, CancellationEndsTheCallAndNothingRunsAgain) {
    // The platform's own cancelled code is a cancellation, not a store error.
    auto cancelledByPlatform = std::make_shared<Script>();
    cancelledByPlatform->failures.push_back(cloudError(CloudErrorCode::operationCancelled));
    EXPECT_TRUE(run(cancelledByPlatform).cancelled);

    // Cancelled during the wait after the first failure.
    auto script = std::make_shared<Script>();
    // Three network failures would normally lead to a fourth run, so the single run time expected
    // below shows that the cancellation stopped the retries.
    script->failures.assign(3, cloudError(CloudErrorCode::networkFailure));
    auto outcome = run(script, [&](TaskHandle& handle) {
        // A pending timer means the first run has failed and the call is in its wait.
        if (clock->pendingTimers() > 0) handle.cancel();
    });
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_EQ(script->runTimes, (std::vector<double>{0}));
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

// A container whose account status the test sets: the statuses cannot all be produced by a real one here.
class StatusOnly final : public platform::cloud::CloudDatabase {
public:
    // The status comes from a function and not a plain value, so that a test can also make the
    // request throw.
    explicit StatusOnly(std::function<platform::cloud::AccountStatus()> status) : status_(std::move(status)) {}
    const std::string& containerIdentifier() const override { return id_; }
    Task<platform::cloud::AccountStatus> accountStatus() override { return answer(status_); }
    Task<std::string> userRecordID() override { return account(); }
    Task<platform::cloud::CloudRecord> fetchRecord(platform::cloud::RecordID) override { return missing(); }
    Task<platform::cloud::SaveResults> saveRecords(std::vector<platform::cloud::CloudRecord>) override {
        return nothing();
    }

private:
    // The function is taken by value, so the coroutine owns its copy and does not depend on the
    // StatusOnly object. Calling it inside the coroutine makes a throw surface through the awaited
    // task, like a failed request.
    static Task<platform::cloud::AccountStatus> answer(std::function<platform::cloud::AccountStatus()> status) {
        co_return status();
    }
    static Task<std::string> account() { co_return std::string("someone"); }
    static Task<platform::cloud::CloudRecord> missing() {
        // With no co_return here, this co_await is what makes the function a coroutine. Without it
        // the error would be thrown by the plain call to fetchRecord and not by awaiting its task.
        co_await checkCancellation();
        throw CloudError(CloudErrorCode::unknownItem, "none");
    }
    static Task<platform::cloud::SaveResults> nothing() { co_return platform::cloud::SaveResults{}; }
    std::string id_ = "iCloud.test";
    std::function<platform::cloud::AccountStatus()> status_;
};

TEST_F(RetryTest, TheAccountMustBeAvailable) {
    using platform::cloud::AccountStatus;
    // Statuses are kept as int so that the table can hold 17, a number that stands for an unlisted
    // status and must end in the default branch.
    const std::vector<std::pair<int, std::optional<CloudSignalStoreError>>> rows = {
        {int(AccountStatus::available), std::nullopt},
        {int(AccountStatus::restricted), CloudSignalStoreError(Case::restricted)},
        {int(AccountStatus::noAccount), CloudSignalStoreError(Case::account)},
        {int(AccountStatus::couldNotDetermine), CloudSignalStoreError::network(30)},
        {int(AccountStatus::temporarilyUnavailable), CloudSignalStoreError::network(30)},
        {17, CloudSignalStoreError::network(30)},
    };
    for (const auto& [status, expected] : rows) {
        SCOPED_TRACE(status);
        // The init capture copies the number out of the structured binding, so the lambda stays
        // valid apart from the row.
        auto container = std::make_shared<StatusOnly>([s = status] { return AccountStatus(s); });
        std::optional<CloudSignalStoreError> error;
        try {
            testing::await(requireAvailableAccount(container));
        } catch (const CloudSignalStoreError& e) {
            error = e;
        }
        EXPECT_EQ(error, expected);
    }
    // A failing status request passes unchanged; inside the policy it is classified like any cloud error.
    auto failing = std::make_shared<StatusOnly>(
        []() -> AccountStatus { throw CloudError(CloudErrorCode::notAuthenticated, "who are you"); });
    // The type matters: only a CloudError is classified by withCloudKitRetry, so wrapping it here
    // would take that decision away from the policy.
    EXPECT_THROW(testing::await(requireAvailableAccount(failing)), CloudError);
}

TEST_F(RetryTest, TheContainerIdentifierIsTheInstallationsOwn) {
    // Holds only when VEXA_CLOUD_CONTAINER_IDENTIFIER is unset or empty in the test's environment;
    // setting it after the first call in the process has no effect.
    EXPECT_EQ(cloudContainerIdentifier(), "iCloud.dev.quenmor.vexa");
    // Equal addresses show that callers share one string and may keep the reference.
    EXPECT_EQ(&cloudContainerIdentifier(), &cloudContainerIdentifier());
}

}  // namespace
}  // namespace vexa
