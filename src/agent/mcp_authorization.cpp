/*
 * Keeps one session's permission and lets calls that arrive together share a single question. The
 * first call to authorize() starts runApproval() as a task of its own; later ones wait on the same
 * Approval, and finish() wakes them all with its outcome. state_ and pending_ change together, and
 * cancelPending() detaches the approval before cancelling it, so a late answer can't overwrite the
 * newer state.
 */
#include "agent/mcp_authorization.h"

#include "agent/mcp_failure.h"
#include "base/strings.h"

namespace vexa::agent {

namespace {
MCPFailure deniedFailure() { return MCPFailure(localized("mcp.session.denied")); }
MCPFailure revokedFailure() { return MCPFailure(localized("mcp.session.revoked")); }
}  // namespace

// Waits for an approval to end, whatever happens to the waiting task's own cancellation.
struct MCPAuthorization::Wait {
    std::shared_ptr<Approval> approval;
    bool await_ready() const noexcept { return approval->done; }
    void await_suspend(std::coroutine_handle<> waiter) { approval->waiters.push_back(waiter); }
    void await_resume() const {
        if (approval->error) std::rethrow_exception(approval->error);
    }
};

void MCPAuthorization::finish(const std::shared_ptr<Approval>& approval, std::exception_ptr error) {
    // done is set before anyone is woken, so a later Wait doesn't suspend. Posting makes each
    // waiter resume in its own turn of the main loop, not inside this one.
    approval->done = true;
    approval->error = std::move(error);
    for (auto waiter : std::exchange(approval->waiters, {})) MainLoop::post([waiter] { waiter.resume(); });
}

Task<void> MCPAuthorization::runApproval(std::weak_ptr<MCPAuthorization> weak, std::shared_ptr<Approval> approval,
                                         Approve approve, std::function<void()> onAllowed) {
    std::exception_ptr error;
    try {
        const bool yes = co_await approve();
        // A yes that comes after cancellation must not count; cancelPending() has already chosen
        // the state.
        if (co_await isCancelled()) throw CancellationError();
        auto self = weak.lock();
        if (!self) throw CancellationError();
        self->pending_.reset();
        if (!yes) {
            self->state_ = State::denied;
            throw deniedFailure();
        }
        self->state_ = State::allowed;
        if (onAllowed) onAllowed();
    } catch (...) {
        error = std::current_exception();
    }
    if (error && !approval->task.isCancelled()) {
        // The step itself failed (the panel was busy, say): the next call asks again.
        if (auto self = weak.lock(); self && self->pending_ == approval) {
            self->pending_.reset();
            self->state_ = State::unapproved;
        }
    }
    finish(approval, error);
}

Task<void> MCPAuthorization::authorize(std::weak_ptr<MCPAuthorization> weak, Approve approve,
                                       std::function<void()> onAllowed) {
    co_await checkCancellation();
    std::shared_ptr<Approval> approval;
    {
        auto self = weak.lock();
        if (!self) throw revokedFailure();
        switch (self->state_) {
            case State::allowed: co_return;
            case State::denied: throw deniedFailure();
            case State::revoked: throw revokedFailure();
            case State::pending: approval = self->pending_; break;
            case State::unapproved:
                approval = std::make_shared<Approval>();
                // Both fields are set before the spawn, so the approval step finds them however
                // soon it runs.
                self->pending_ = approval;
                self->state_ = State::pending;
                approval->task = spawn(runApproval(weak, approval, std::move(approve), std::move(onAllowed)));
                break;
        }
    }
    Wait wait{approval};
    co_await wait;
    co_await checkCancellation();
    // The state is read again because a reset or revocation can come between the yes and this
    // waiter's turn.
    auto self = weak.lock();
    if (!self || self->state_ != State::allowed) throw revokedFailure();
}

void MCPAuthorization::cancelPending(State next) {
    if (auto approval = std::exchange(pending_, nullptr)) approval->task.cancel();
    state_ = next;
}

void MCPAuthorization::reset() {
    // Denied and revoked are left alone, so turning the service off and on doesn't reopen them.
    if (state_ == State::allowed || state_ == State::pending) cancelPending(State::unapproved);
}

void MCPAuthorization::revoke() { cancelPending(State::revoked); }

void MCPAuthorization::withdraw() {
    if (state_ == State::pending) cancelPending(State::unapproved);
}

}  // namespace vexa::agent
