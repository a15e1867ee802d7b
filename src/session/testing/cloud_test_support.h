#pragma once
// A cloud signal store for the session tests: records in memory, every call noted with the time it came
// at, and failures, held writes and the recorded account as the test sets them.
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "signaling/cloud_signal_store.h"

namespace vexa::session::testing {

class RecordingSignalStore final : public CloudSignalStore {
public:
    explicit RecordingSignalStore(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

    Task<void> checkAvailability() override {
        checks.push_back(clock_->continuousNow());
        if (!checkFailures.empty()) {
            auto failure = checkFailures.front();
            checkFailures.pop_front();
            if (failure) std::rethrow_exception(failure);
        }
        co_return;
    }
    Task<void> verifyAccount() override {
        ++verifications;
        if (verificationFails) throw CloudSignalStoreError(CloudSignalStoreFailure::accountChanged);
        co_return;
    }
    Task<std::optional<CloudSignal>> signal(std::string pair) override {
        reads.push_back({pair, clock_->continuousNow()});
        if (auto failure = readFailures.find(reads.size()); failure != readFailures.end())
            std::rethrow_exception(failure->second);
        auto it = records.find(pair);
        co_return it == records.end() ? std::nullopt : std::optional<CloudSignal>(it->second);
    }
    // The record is written before a held write returns: a cancelled caller may leave it behind.
    Task<void> storeOffer(CloudSignal signal, std::string pair) override {
        offers.push_back(pair);
        if (writeFailure) std::rethrow_exception(writeFailure);
        records[pair] = signal;
        if (holdWrites) {
            auto hold = [this](Resolver<void> r) { heldWrites.push_back(r); };
            co_await suspendWith<void>(std::move(hold));
        }
    }
    Task<void> storeAnswer(std::string answer, Uuid id, std::string pair) override {
        answers.push_back({pair, answer});
        if (writeFailure) std::rethrow_exception(writeFailure);
        auto it = records.find(pair);
        if (it != records.end() && it->second.id == id) it->second.answer = answer;
        co_return;
    }
    Task<void> clearSignal(Uuid id, std::string pair) override {
        cleared.push_back({pair, id});
        if (clearFails) throw CloudSignalStoreError(CloudSignalStoreFailure::storage);
        auto it = records.find(pair);
        if (it != records.end() && it->second.id == id) records.erase(it);
        co_return;
    }
    std::optional<std::string> privateAccount() const override { return account; }

    // The times at which the passes began: the first read of each pass is of `pair`.
    std::vector<Duration> readsOf(const std::string& pair) const {
        std::vector<Duration> times;
        for (const auto& [read, at] : reads)
            if (read == pair) times.push_back(at);
        return times;
    }

    std::map<std::string, CloudSignal> records;
    std::deque<std::exception_ptr> checkFailures;            // one a check, none for a check that passes
    std::map<std::size_t, std::exception_ptr> readFailures;  // by the read's number, counted from 1
    std::exception_ptr writeFailure;
    bool holdWrites = false;
    bool clearFails = false;
    bool verificationFails = false;
    std::optional<std::string> account = "tester";

    std::vector<Duration> checks;
    std::vector<std::pair<std::string, Duration>> reads;
    std::vector<std::string> offers;
    std::vector<std::pair<std::string, std::string>> answers;
    std::vector<std::pair<std::string, Uuid>> cleared;
    std::vector<Resolver<void>> heldWrites;
    int verifications = 0;

private:
    std::shared_ptr<Clock> clock_;
};

}  // namespace vexa::session::testing
