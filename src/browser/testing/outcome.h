/*
 * Wraps a task in a coroutine that stores its result or exception in a shared Outcome and then
 * raises `done`. start and startVoid spawn that wrapper and return the outcome with the task's
 * handle; test and coroutine share ownership, so the outcome outlives whichever lets go first.
 */
#pragma once
// Starts a task and keeps what it returned or threw, for tests that turn the main loop meanwhile.
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "base/task.h"
#include "browser/url_error.h"

namespace vexa::browser::testing {

template <class T>
struct Outcome {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;

    // Rethrows the stored exception to find its type. Nothing comes back both without an error and
    // for an error other than URLError; `error` tells the two apart.
    std::optional<URLErrorCode> code() const {
        if (!error) return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const URLError& e) {
            return e.code();
        } catch (...) {
            return std::nullopt;
        }
    }
    bool cancelled() const {
        if (!error) return false;
        try {
            std::rethrow_exception(error);
        } catch (const CancellationError&) {
            return true;
        } catch (...) {
            return false;
        }
    }
};

template <class T>
Task<void> capture(Task<T> task, std::shared_ptr<Outcome<T>> out) {
    try {
        out->value = co_await std::move(task);
    } catch (...) {
        out->error = std::current_exception();
    }
    // Set last and on both paths, so whoever waits for `done` finds the value or the error in
    // place.
    out->done = true;
}

inline Task<void> captureVoid(Task<void> task, std::shared_ptr<Outcome<bool>> out) {
    try {
        co_await std::move(task);
        // A void task has no result to keep, so true marks a normal return; after an exception the
        // value stays empty.
        out->value = true;
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}

template <class T>
std::pair<std::shared_ptr<Outcome<T>>, TaskHandle> start(Task<T> task) {
    auto out = std::make_shared<Outcome<T>>();
    auto handle = spawn(capture(std::move(task), out));
    return {out, handle};
}

inline std::pair<std::shared_ptr<Outcome<bool>>, TaskHandle> startVoid(Task<void> task) {
    auto out = std::make_shared<Outcome<bool>>();
    auto handle = spawn(captureVoid(std::move(task), out));
    return {out, handle};
}

}  // namespace vexa::browser::testing
