#pragma once
// For the identity and signal code tests: which case of identity::Failure a step threw.
#include <functional>
#include <optional>

#include "guest/guest_signal_codes.h"

namespace vexa::guest::identity::testing {

// The case the step failed with; none when it threw no identity::Failure.
inline std::optional<FailureCase> failureOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const Failure& f) {
        return f.which();
    }
    return std::nullopt;
}

}  // namespace vexa::guest::identity::testing
