#pragma once
// Running a task from outside any task — tests, benchmarks, small tools — and keeping its result.
// Never use these from inside a task: they turn the main loop themselves.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "base/main_loop.h"
#include "base/settled.h"
#include "base/task.h"

namespace vexa {

// `value` or `error` once `done`; `outcome->failedWith<CancellationError>()`.
template <typename T>
struct TaskOutcome : Settled<T> {
    bool done = false;
    TaskHandle handle;

    bool waitFor(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return MainLoop::runUntil([this] { return done; }, limit);
    }
};

// Starts the task now; the outcome fills in when it ends.
template <typename T>
std::shared_ptr<TaskOutcome<T>> startTask(Task<T> task) {
    auto outcome = std::make_shared<TaskOutcome<T>>();
    auto body = [](Task<T> t, std::shared_ptr<TaskOutcome<T>> o) -> Task<void> {
        auto ended = settled(std::move(t));
        static_cast<Settled<T>&>(*o) = co_await std::move(ended);
        o->done = true;
    };
    auto started = body(std::move(task), outcome);
    outcome->handle = spawn(std::move(started));
    return outcome;
}

// Runs the task to its end and returns its value or rethrows its error. A task still running after
// `timeout` is cancelled and reported with std::runtime_error.
template <typename T>
T runToCompletion(Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto outcome = startTask(std::move(task));
    if (!outcome->waitFor(timeout)) {
        outcome->handle.cancel();
        outcome->waitFor(std::chrono::seconds(5));
        throw std::runtime_error("task did not finish in time");
    }
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

}  // namespace vexa
