#pragma once
// Holds back every terminal alert briefly so a burst of status changes of one tab collapses into the last,
// keeps at most one queued alert per target, and paces the alerts that go out through the push gateway.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/task.h"
#include "protocol/terminal_frame.h"

namespace vexa::notifications {

class TerminalAlertSender : public std::enable_shared_from_this<TerminalAlertSender> {
public:
    static constexpr Duration holdBack = std::chrono::milliseconds(650);

    struct Target {
        std::optional<Uuid> tab;
        std::optional<std::string> phone;  // the receiving device when the alert goes by push
        auto operator<=>(const Target&) const = default;
    };
    using Operation = std::function<Task<void>()>;
    // The posting of one prepared push request; it may fail.
    using Post = std::function<Task<void>()>;
    // Builds a push alert's request at delivery time; none when the device is no longer reached that way.
    using RequestBuilder = std::function<std::optional<Post>()>;

    static std::shared_ptr<TerminalAlertSender> create(std::shared_ptr<Clock> clock = Clock::system());
    ~TerminalAlertSender();

    // Queues one alert; a newer alert for the same target replaces a pending one. The operation runs at
    // most once, after the hold-back and, for a push target, the rate limit.
    void send(const Target& target, protocol::TerminalProgramStatus status, Operation operation);
    // Drops every queued alert of that tab; an operation already running goes on.
    void cancelPending(const Uuid& tab);
    bool isPending(const Target& target) const { return pending_.contains(target); }

    // How long an alert must still wait: 4 s after the last of the same target and status, fewer than 3
    // alerts in 10 s, fewer than 7 to one device in 60 s. Forgets alerts older than a minute.
    Duration rateLimitDelay(const Target& target, protocol::TerminalProgramStatus status);
    // The delivery of a push alert: builds its request, records it as sent and waits for the posting,
    // whose failure propagates. A builder that yields none records and sends nothing.
    static Task<void> deliverRequest(std::weak_ptr<TerminalAlertSender> weak, RequestBuilder build, Target target,
                                     protocol::TerminalProgramStatus status);
    // Records an alert handed to the push gateway now.
    void recordSent(const Target& target, protocol::TerminalProgramStatus status);
    // An explicit notification: recorded and allowed when it may go at once, else refused.
    bool admitNow(const Target& target);

private:
    explicit TerminalAlertSender(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
    static Task<void> run(std::weak_ptr<TerminalAlertSender> weak, std::shared_ptr<Clock> clock, Target target,
                          protocol::TerminalProgramStatus status, Operation operation, std::uint64_t serial);

    struct Sent {
        Target target;
        protocol::TerminalProgramStatus status;
        Duration date;
    };
    struct Pending {
        TaskHandle task;
        std::uint64_t serial = 0;
    };
    std::shared_ptr<Clock> clock_;
    std::map<Target, Pending> pending_;
    std::vector<Sent> recent_;
    std::uint64_t nextSerial_ = 0;
};

}  // namespace vexa::notifications
