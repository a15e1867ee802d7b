/*
 * Bridges coroutine tasks and plain synchronous test code. A wrapper task stores the outcome
 * through pointers into the waiting function's locals and sets a flag last, while the waiting
 * function runs the main loop until it sees that flag.
 */
#pragma once
// For tests: runs a task to its end on the main loop and hands back its value or rethrows its error.
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include "base/main_loop.h"
#include "base/task.h"

namespace vexa::testing {

namespace detail {
template <typename T>
Task<void> captureTask(Task<T> task, std::optional<T>* out, std::exception_ptr* error, bool* done) {
    try {
        out->emplace(co_await std::move(task));
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}
// Task<void> has no value to store, so it needs a wrapper of its own; an empty error pointer means
// success.
inline Task<void> captureVoid(Task<void> task, std::exception_ptr* error, bool* done) {
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}
}  // namespace detail

template <typename T>
T await(Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::optional<T> out;
    std::exception_ptr error;
    bool done = false;
    auto handle = spawn(detail::captureTask(std::move(task), &out, &error, &done));
    if (!MainLoop::runUntil([&] { return done; }, timeout)) {
        // The wrapper still points at the locals here, so after the cancel the loop runs up to
        // five more seconds for it to finish. The timeout is reported even if the task completes
        // in that time.
        handle.cancel();
        MainLoop::runUntil([&] { return done; }, std::chrono::seconds(5));
        throw std::runtime_error("task did not finish in time");
    }
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

inline void await(Task<void> task, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::exception_ptr error;
    bool done = false;
    auto handle = spawn(detail::captureVoid(std::move(task), &error, &done));
    if (!MainLoop::runUntil([&] { return done; }, timeout)) {
        handle.cancel();
        MainLoop::runUntil([&] { return done; }, std::chrono::seconds(5));
        throw std::runtime_error("task did not finish in time");
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace vexa::testing
