#include "agent/command_approval.h"

#include "agent/mcp_failure.h"
#include "base/strings.h"

namespace vexa::agent {

CommandApprovalPanel::CommandApprovalPanel(std::shared_ptr<Clock> clock, Presenter presenter)
    : clock_(std::move(clock)), presenter_(std::move(presenter)) {}

long long CommandApprovalPanel::secondsLeft(Duration deadline, Duration now) {
    const auto left = deadline - now;
    if (left <= Duration::zero()) return 0;
    const auto whole = std::chrono::ceil<std::chrono::seconds>(left).count();
    return whole < 1 ? 0 : whole;
}

Task<bool> CommandApprovalPanel::requestApproval(std::weak_ptr<CommandApprovalPanel> weak,
                                                 CommandApprovalRequest request) {
    co_await checkCancellation();
    auto self = weak.lock();
    if (!self) co_return false;
    if (self->pending_) throw MCPFailure(localized("command.busy"));

    const Uuid id = Uuid::random();
    const Duration deadline = self->clock_->continuousNow() + timeLimit;
    auto stopTimer = self->clock_->schedule(timeLimit, [weak, id] {
        if (auto panel = weak.lock()) panel->finish(false, id, false);
    });
    self.reset();

    bool answer = false;
    try {
        std::function<void(Resolver<bool>)> show = [weak, id, deadline, &request](Resolver<bool> resolver) {
            auto panel = weak.lock();
            if (!panel) {
                resolver.resolve(false);
                return;
            }
            // Cancelling the caller takes the question away; the caller then gets a no, not an error.
            resolver.setOnCancel([weak, id] {
                MainLoop::post([weak, id] {
                    if (auto p = weak.lock()) p->finish(false, id, false);
                });
            });
            panel->active_ = id;
            panel->pending_ = resolver;
            if (!panel->presenter_) return;  // nobody to ask: the time limit answers
            const Shown shown{request, deadline,
                              [weak, id](bool yes) {
                                  if (auto p = weak.lock()) p->finish(yes, id, false);
                              },
                              [weak, id] {
                                  if (auto p = weak.lock()) p->finish(false, id, true);
                              }};
            panel->window_ = panel->presenter_(shown);
        };
        auto waiting = suspendWith<bool>(std::move(show));
        answer = co_await waiting;
    } catch (const CancellationError&) {
        answer = false;
    }
    stopTimer();
    co_return answer;
}

void CommandApprovalPanel::finish(bool answer, const Uuid& id, bool closing) {
    if (!active_ || *active_ != id || !pending_) return;
    active_.reset();
    auto resolver = std::move(*pending_);
    pending_.reset();
    auto window = std::move(window_);
    if (window && !closing) window->close();
    resolver.resolve(answer);
}

}  // namespace vexa::agent
