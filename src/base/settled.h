#pragma once
// A task's end as a value: what it returned, or the error it ended with (cancellation included).
//
//   auto sent = co_await settled(send(frame));       // never throws
//   if (!sent) co_return;                             // failed or cancelled: `sent.error` says which
//
// It replaces `try { co_await step(); } catch (...) {}` where a failure only changes the path taken.
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include "base/task.h"

namespace vexa {

// Whether `error` is an exception of type `E` (or derived from it); false for none.
template <typename E>
bool holds(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {}
    return false;
}

template <typename T>
struct Settled {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::optional<Value> value;
    std::exception_ptr error;

    bool succeeded() const { return value.has_value(); }
    explicit operator bool() const { return succeeded(); }
    Value& operator*() { return *value; }
    const Value& operator*() const { return *value; }
    Value* operator->() { return &*value; }
    // `if (outcome.failedWith<CancellationError>()) ...`
    template <typename E>
    bool failedWith() const {
        return holds<E>(error);
    }
};

// Runs `task` as a step of the awaiting task (sharing its cancellation) and hands back how it ended.
template <typename T>
Task<Settled<T>> settled(Task<T> task) {
    Settled<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome.value.emplace();
        } else {
            outcome.value.emplace(co_await std::move(task));
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return std::move(outcome);
}

}  // namespace vexa
