#pragma once
// Whether one agent session may act: asked once, on its first permitted call, and then kept until the
// session ends, the user revokes it or the service is turned off. Calls that arrive while the question is
// open wait for the same answer. Main thread only.
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "base/task.h"

namespace vexa::agent {

class MCPAuthorization : public std::enable_shared_from_this<MCPAuthorization> {
public:
    enum class State { unapproved, pending, allowed, denied, revoked };
    // Asks the person at the computer; true for yes.
    using Approve = std::function<Task<bool>()>;

    State state() const { return state_; }

    // Returns when the call may go on. Throws MCPFailure (denied, revoked) or CancellationError; the
    // approval step's own error reaches every call that waited for it. The wait ends only when the
    // approval ends, never because the waiting call is cancelled.
    static Task<void> authorize(std::weak_ptr<MCPAuthorization> weak, Approve approve,
                                std::function<void()> onAllowed);
    // The service was turned off: allowed and pending become unapproved.
    void reset();
    // Revoked by the user, or the session closed.
    void revoke();
    // Nobody waits for the pending question any more.
    void withdraw();

private:
    struct Approval {
        TaskHandle task;
        bool done = false;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
    };
    struct Wait;
    static Task<void> runApproval(std::weak_ptr<MCPAuthorization> weak, std::shared_ptr<Approval> approval,
                                  Approve approve, std::function<void()> onAllowed);
    static void finish(const std::shared_ptr<Approval>& approval, std::exception_ptr error);
    void cancelPending(State next);

    State state_ = State::unapproved;
    std::shared_ptr<Approval> pending_;
};

}  // namespace vexa::agent
