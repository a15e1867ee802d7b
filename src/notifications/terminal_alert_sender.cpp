// Hold-back, replacement and pacing of terminal alerts.
#include "notifications/terminal_alert_sender.h"

#include "base/debug_log.h"

namespace vexa::notifications {

using protocol::TerminalProgramStatus;

std::shared_ptr<TerminalAlertSender> TerminalAlertSender::create(std::shared_ptr<Clock> clock) {
    return std::shared_ptr<TerminalAlertSender>(new TerminalAlertSender(std::move(clock)));
}

TerminalAlertSender::~TerminalAlertSender() {
    for (auto& [_, entry] : pending_) entry.task.cancel();
}

void TerminalAlertSender::send(const Target& target, TerminalProgramStatus status, Operation operation) {
    if (auto it = pending_.find(target); it != pending_.end()) it->second.task.cancel();
    const std::uint64_t serial = ++nextSerial_;
    pending_[target] = Pending{TaskHandle(), serial};
    auto handle = spawn(run(weak_from_this(), clock_, target, status, std::move(operation), serial));
    if (auto it = pending_.find(target); it != pending_.end() && it->second.serial == serial) it->second.task = handle;
}

void TerminalAlertSender::cancelPending(const Uuid& tab) {
    std::erase_if(pending_, [&](const auto& entry) {
        if (entry.first.tab != tab) return false;
        entry.second.task.cancel();
        return true;
    });
}

Task<void> TerminalAlertSender::run(std::weak_ptr<TerminalAlertSender> weak, std::shared_ptr<Clock> clock,
                                    Target target, TerminalProgramStatus status, Operation operation,
                                    std::uint64_t serial) {
    try {
        co_await sleepFor(*clock, holdBack);
        if (target.phone) {
            for (;;) {
                Duration delay{};
                if (auto self = weak.lock()) delay = self->rateLimitDelay(target, status);
                if (delay <= Duration::zero()) break;
                co_await sleepFor(*clock, delay);
            }
        }
    } catch (const CancellationError&) {
        co_return;
    }
    if (const bool cancelled = co_await isCancelled(); cancelled) co_return;
    {
        auto self = weak.lock();
        if (!self) co_return;
        if (auto it = self->pending_.find(target); it != self->pending_.end() && it->second.serial == serial) {
            self->pending_.erase(it);
        }
    }
    try {
        Task<void> delivery = operation();
        co_await std::move(delivery);
    } catch (const CancellationError&) {
    } catch (...) {
        DebugLogStore::log("host.terminal.notification.failed");
    }
}

Duration TerminalAlertSender::rateLimitDelay(const Target& target, TerminalProgramStatus status) {
    const Duration now = clock_->continuousNow();
    std::erase_if(recent_, [&](const Sent& s) { return now - s.date >= std::chrono::seconds(60); });
    Duration earliest = now;
    for (auto it = recent_.rbegin(); it != recent_.rend(); ++it)
        if (it->target == target && it->status == status) {
            earliest = std::max(earliest, it->date + std::chrono::seconds(4));
            break;
        }
    if (recent_.size() >= 3) earliest = std::max(earliest, recent_[recent_.size() - 3].date + std::chrono::seconds(10));
    std::vector<Duration> sameDevice;
    for (const auto& s : recent_)
        if (s.target.phone == target.phone) sameDevice.push_back(s.date);
    if (sameDevice.size() >= 7)
        earliest = std::max(earliest, sameDevice[sameDevice.size() - 7] + std::chrono::seconds(60));
    return earliest - now;
}

Task<void> TerminalAlertSender::deliverRequest(std::weak_ptr<TerminalAlertSender> weak, RequestBuilder build,
                                               Target target, TerminalProgramStatus status) {
    std::optional<Post> post;
    {
        auto self = weak.lock();
        if (!self) co_return;
        post = build();
        if (!post) co_return;
        self->recordSent(target, status);
    }
    Task<void> posting = (*post)();
    co_await std::move(posting);
}

void TerminalAlertSender::recordSent(const Target& target, TerminalProgramStatus status) {
    recent_.push_back({target, status, clock_->continuousNow()});
}

bool TerminalAlertSender::admitNow(const Target& target) {
    if (rateLimitDelay(target, TerminalProgramStatus::done) != Duration::zero()) return false;
    recordSent(target, TerminalProgramStatus::done);
    return true;
}

}  // namespace vexa::notifications
