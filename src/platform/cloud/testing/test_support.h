#pragma once
// For tests: runs a task to its end on the main loop and hands back its value or rethrows its error.
#include <chrono>

#include "base/task_outcome.h"

namespace vexa::testing {

template <typename T>
T await(Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return runToCompletion(std::move(task), timeout);
}

}  // namespace vexa::testing
