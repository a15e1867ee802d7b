#pragma once
// The closed-lid lease on the lid power daemon: keeps the wanted hold, sends it on a lazily opened
// channel, follows the reply and drives the status through installation, time-outs and retries.
//
//   any                          request with a new hold          -> pending, sent
//   any                          reply true to the current one    -> held (hold) / idle (release)
//   any                          reply false                      -> failed, re-sent after 30 s
//   any                          channel ends or no reply in 8 s  -> requiresApproval (status 2 after the
//                                                                    registration attempt), approval watch;
//                                                                    else failed, re-sent after 0.25 s when
//                                                                    this attempt enabled the daemon, else 30 s
//   requiresApproval, failed     retry timer, approval watch,     -> unchanged, the wanted hold re-sent
//                                becoming active, retry (failed)
//   any                          stop                             -> unchanged; one release, closed in 2 s
// The approval watch polls the registration every 2 s during the first minute after approval became
// necessary and re-sends when the daemon appears; each watch lasts 30 s and ends with a re-send.
// Replies, time-outs and ends of replaced requests and channels, and anything after `stop`, are ignored.
// Every status change is logged and reported. Main thread only.
#include <functional>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/notification_center.h"
#include "base/signal.h"
#include "base/task.h"
#include "platform/power/lid_power_channel.h"
#include "platform/power/lid_power_log.h"
#include "platform/power/lid_power_registration.h"
#include "platform/power/lid_power_status.h"

namespace vexa::platform::power {

// Posted (any object) on the application's centre when it comes to the front; a waiting lease re-sends at once.
inline constexpr const char* applicationDidBecomeActive = "vexa.applicationDidBecomeActive";

class MacLidPowerClient : public MacClosedLidLease, public std::enable_shared_from_this<MacLidPowerClient> {
public:
    using Open = std::function<std::shared_ptr<MacLidPowerChannel>(std::function<void()> onEnd)>;
    using Report = std::function<void(MacLidPowerStatus)>;

    static constexpr Duration replyTimeout = std::chrono::seconds(8);
    static constexpr Duration retryAfterFailure = std::chrono::seconds(30);
    static constexpr Duration quickRetry = std::chrono::milliseconds(250);
    static constexpr Duration approvalPoll = std::chrono::seconds(2);
    static constexpr Duration approvalFastWindow = std::chrono::seconds(60);
    static constexpr Duration approvalWatchDeadline = std::chrono::seconds(30);
    static constexpr Duration stopGrace = std::chrono::seconds(2);

    // `application`: the centre its application comes to the front on; the client may outlive it.
    static std::shared_ptr<MacLidPowerClient> make(std::shared_ptr<MacLidPowerRegistration> registration, Open open,
                                                   Report report, NotificationCenter& application,
                                                   std::shared_ptr<Clock> clock = Clock::system(),
                                                   SystemLog log = journalLog());
    // The daemon on the system bus, registered through `registration`.
    static std::shared_ptr<MacLidPowerClient> makeDefault(std::shared_ptr<MacLidPowerRegistration> registration,
                                                          Report report, NotificationCenter& application);
    ~MacLidPowerClient() override;

    void request(bool hold) override;
    void retry() override;
    void stop() override;

    // The application came to the front.
    void becameActive();

    MacLidPowerStatus status() const { return status_; }
    std::optional<bool> desired() const { return desired_; }

private:
    MacLidPowerClient(std::shared_ptr<MacLidPowerRegistration> registration, Open open, Report report,
                      std::shared_ptr<Clock> clock, SystemLog log);

    void setStatus(MacLidPowerStatus status);
    void send();
    void handleReply(bool done, Uuid request, bool sentHold);
    void connectionEnded(Uuid connection);
    void scheduleRetry(Duration delay);
    void beginApprovalWatch();
    bool waiting() const {
        return status_ == MacLidPowerStatus::requiresApproval || status_ == MacLidPowerStatus::failed;
    }

    static Task<void> replyWatchdog(std::weak_ptr<MacLidPowerClient> weak, std::shared_ptr<Clock> clock, Uuid request);
    static Task<void> retryTimer(std::weak_ptr<MacLidPowerClient> weak, std::shared_ptr<Clock> clock, Duration delay);
    static Task<void> approvalWatch(std::weak_ptr<MacLidPowerClient> weak, std::shared_ptr<Clock> clock);
    static Task<void> closeAfterGrace(std::shared_ptr<MacLidPowerChannel> channel, std::shared_ptr<Clock> clock);

    std::shared_ptr<MacLidPowerRegistration> registration_;
    Open open_;
    Report report_;
    std::shared_ptr<Clock> clock_;
    SystemLog log_;
    std::optional<bool> desired_;
    std::shared_ptr<MacLidPowerChannel> channel_;
    std::optional<Uuid> connectionID_;
    std::optional<Uuid> requestID_;
    MacLidPowerStatus status_ = MacLidPowerStatus::idle;
    std::optional<Duration> approvalStarted_;
    ScopedTask retry_;
    ScopedTask replyTimeout_;
    Subscription foreground_;
    bool stopped_ = false;
};

}  // namespace vexa::platform::power
