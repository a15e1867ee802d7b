#pragma once
// The open connection of a direct route as the session model uses it: one exchange of the offer for
// the answer, then closed. The direct routes provide it.
#include <exception>
#include <functional>
#include <string>

#include "base/task.h"

namespace vexa::session {

class DirectConnection {
public:
    virtual ~DirectConnection() = default;
    // Sends the offer, calls `sent` right after it went out, and returns the peer's answer; closes the
    // connection whatever the outcome.
    virtual Task<std::string> exchange(std::string offer, std::function<void()> sent) = 0;
    virtual void close() = 0;
    // The numeric code of a failure of `exchange`, for the log.
    virtual int errorCode(std::exception_ptr error) const = 0;
};

}  // namespace vexa::session
