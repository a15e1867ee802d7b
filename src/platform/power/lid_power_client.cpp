/*
 * Keeps the wanted hold and sends it to the daemon over a channel opened when needed, until a
 * reply confirms it. Each send draws a new request id and each opened channel a new connection id;
 * a reply, time-out or end that carries an older id is dropped. A lost channel leads to the
 * registration, whose status picks a timed re-send or the approval watch, and both come back to
 * the same send. Timers and callbacks hold the client weakly, so none of them keeps it alive while
 * it waits.
 */
#include "platform/power/lid_power_client.h"

namespace vexa::platform::power {

MacLidPowerClient::MacLidPowerClient(std::shared_ptr<MacLidPowerRegistration> registration, Open open, Report report,
                                     std::shared_ptr<Clock> clock, SystemLog log)
    : registration_(std::move(registration)),
      open_(std::move(open)),
      report_(std::move(report)),
      clock_(std::move(clock)),
      log_(std::move(log)) {}

MacLidPowerClient::~MacLidPowerClient() = default;

std::shared_ptr<MacLidPowerClient> MacLidPowerClient::make(std::shared_ptr<MacLidPowerRegistration> registration,
                                                           Open open, Report report, NotificationCenter& application,
                                                           std::shared_ptr<Clock> clock, SystemLog log) {
    std::shared_ptr<MacLidPowerClient> client(new MacLidPowerClient(
        std::move(registration), std::move(open), std::move(report), std::move(clock), std::move(log)));
    std::weak_ptr<MacLidPowerClient> weak = client;
    // Subscribed here and not in the constructor, because the callback needs a weak pointer and
    // the shared pointer must exist first.
    client->foreground_ = application.observe(applicationDidBecomeActive, nullptr, [weak](const Notification&) {
        if (auto self = weak.lock()) self->becameActive();
    });
    return client;
}

std::shared_ptr<MacLidPowerClient> MacLidPowerClient::makeDefault(std::shared_ptr<MacLidPowerRegistration> registration,
                                                                  Report report, NotificationCenter& application) {
    Open open = [](std::function<void()> onEnd) -> std::shared_ptr<MacLidPowerChannel> {
        return MacLidXPCChannel::open(std::move(onEnd));
    };
    return make(std::move(registration), std::move(open), std::move(report), application);
}

void MacLidPowerClient::setStatus(MacLidPowerStatus status) {
    if (status == status_) return;
    status_ = status;
    log_(LogLevel::normal,
         "Lid request state=" + rawValue(status) + " requested=" + (desired_.value_or(false) ? "true" : "false"));
    if (report_) report_(status);
}

void MacLidPowerClient::request(bool hold) {
    // `desired_` starts empty, so a first request(false) differs from it and is sent too.
    if (stopped_ || desired_ == hold) return;
    desired_ = hold;
    setStatus(MacLidPowerStatus::pending);
    send();
}

void MacLidPowerClient::send() {
    if (stopped_ || !desired_) return;
    // A send replaces a waiting retry or approval watch. When one of those made the call, it has
    // no wait left after this.
    retry_.cancel();
    if (!channel_) {
        const Uuid connection = Uuid::random();
        connectionID_ = connection;
        std::weak_ptr<MacLidPowerClient> weak = weak_from_this();
        channel_ = open_([weak, connection] {
            if (auto self = weak.lock()) self->connectionEnded(connection);
        });
    }
    const Uuid request = Uuid::random();
    requestID_ = request;
    replyTimeout_ = spawn(replyWatchdog(weak_from_this(), clock_, request));
    const bool hold = *desired_;
    std::weak_ptr<MacLidPowerClient> weak = weak_from_this();
    // The channel may have ended inside `open` or the watchdog; it is then gone already.
    if (auto channel = channel_) {
        channel->setHeld(hold, [weak, request, hold](bool done) {
            if (auto self = weak.lock()) self->handleReply(done, request, hold);
        });
    }
}

void MacLidPowerClient::handleReply(bool done, Uuid request, bool sentHold) {
    if (stopped_ || requestID_ != request) return;
    replyTimeout_.cancel();
    clearLastXPCError();
    if (done) {
        approvalStarted_.reset();
        setStatus(sentHold ? MacLidPowerStatus::held : MacLidPowerStatus::idle);
    } else {
        // The channel stays open after a refusal, so the re-send in 30 s goes over the same
        // connection.
        setStatus(MacLidPowerStatus::failed);
        scheduleRetry(retryAfterFailure);
    }
}

void MacLidPowerClient::connectionEnded(Uuid connection) {
    if (stopped_ || connectionID_ != connection) return;
    // Both ids go before the channel is invalidated: the end callback that this may trigger then
    // no longer matches, and one loss is handled once.
    connectionID_.reset();
    requestID_.reset();
    replyTimeout_.cancel();
    if (auto channel = std::exchange(channel_, nullptr)) channel->invalidate();
    const long before = registration_->currentStatus();
    const long after = registration_->registerIfNeeded();
    setStatus(after == 2 ? MacLidPowerStatus::requiresApproval : MacLidPowerStatus::failed);
    if (after == 2) {
        beginApprovalWatch();
    } else {
        // With status 0 before and 1 after, this attempt enabled the daemon and the re-send
        // follows in 0.25 s; with 1 before and after, registering changed nothing and the wait is
        // 30 s.
        scheduleRetry(before != 1 && after == 1 ? quickRetry : retryAfterFailure);
    }
}

void MacLidPowerClient::scheduleRetry(Duration delay) { retry_ = spawn(retryTimer(weak_from_this(), clock_, delay)); }

void MacLidPowerClient::beginApprovalWatch() {
    // Kept across successive watches, so the minute of polling counts from the first one and not
    // from each re-send.
    if (!approvalStarted_) approvalStarted_ = clock_->continuousNow();
    retry_ = spawn(approvalWatch(weak_from_this(), clock_));
}

void MacLidPowerClient::becameActive() {
    if (stopped_ || !waiting()) return;
    send();
}

void MacLidPowerClient::retry() {
    if (stopped_ || status_ != MacLidPowerStatus::failed) return;
    // Lets the next lost channel try to register the daemon again.
    registration_->attempted = false;
    approvalStarted_.reset();
    if (waiting()) send();
}

void MacLidPowerClient::stop() {
    if (stopped_) return;
    stopped_ = true;
    retry_.cancel();
    replyTimeout_.cancel();
    foreground_.cancel();
    if (auto channel = std::exchange(channel_, nullptr)) {
        std::weak_ptr<MacLidPowerChannel> weakChannel = channel;
        // Goes straight to the channel, as send() refuses once `stopped_` is set. The weak pointer
        // avoids a channel that owns itself through its reply.
        channel->setHeld(false, [weakChannel](bool) {
            if (auto c = weakChannel.lock()) c->invalidate();
        });
        spawn(closeAfterGrace(channel, clock_));
    }
}

Task<void> MacLidPowerClient::replyWatchdog(std::weak_ptr<MacLidPowerClient> weak, std::shared_ptr<Clock> clock,
                                            Uuid request) {
    try {
        co_await sleepFor(*clock, replyTimeout);
    } catch (const CancellationError&) {
        co_return;
    }
    auto self = weak.lock();
    if (!self || self->stopped_ || self->requestID_ != request || !self->connectionID_) co_return;
    self->connectionEnded(*self->connectionID_);
}

Task<void> MacLidPowerClient::retryTimer(std::weak_ptr<MacLidPowerClient> weak, std::shared_ptr<Clock> clock,
                                         Duration delay) {
    try {
        co_await sleepFor(*clock, delay);
    } catch (const CancellationError&) {
        co_return;
    }
    auto self = weak.lock();
    if (self && self->waiting()) self->send();
}

// Example with approval needed since 0 s: the watches from 0 and 30 s poll every 2 s and re-send
// at 30 and 60 s; the one from 60 s is past the minute, so it sleeps until 90 s and re-sends.
Task<void> MacLidPowerClient::approvalWatch(std::weak_ptr<MacLidPowerClient> weak, std::shared_ptr<Clock> clock) {
    const Duration deadline = clock->continuousNow() + approvalWatchDeadline;
    for (;;) {
        {
            // The strong pointer lives in this block and is released before the sleep, so the
            // client can be destroyed while the watch waits.
            auto self = weak.lock();
            const Duration now = clock->continuousNow();
            if (!self || !self->approvalStarted_ || now - *self->approvalStarted_ >= approvalFastWindow ||
                now >= deadline)
                break;
        }
        try {
            co_await sleepFor(*clock, approvalPoll);
        } catch (const CancellationError&) {
            co_return;
        }
        auto self = weak.lock();
        if (!self) co_return;
        if (self->registration_->currentStatus() == 1) break;
    }
    {
        auto self = weak.lock();
        if (self && self->registration_->currentStatus() == 1) {
            if (self->waiting()) self->send();
            co_return;
        }
    }
    const Duration remaining = deadline - clock->continuousNow();
    try {
        // The last poll can end at or after the deadline, which would leave a negative wait; zero
        // is used then.
        co_await sleepFor(*clock, remaining > Duration::zero() ? remaining : Duration::zero());
    } catch (const CancellationError&) {
        co_return;
    }
    auto self = weak.lock();
    if (self && self->waiting()) self->send();
}

Task<void> MacLidPowerClient::closeAfterGrace(std::shared_ptr<MacLidPowerChannel> channel,
                                              std::shared_ptr<Clock> clock) {
    try {
        co_await sleepFor(*clock, stopGrace);
    } catch (const CancellationError&) {}
    // A cancelled wait ends here too, so the channel is closed either way; after an answered
    // release this is a second invalidate().
    channel->invalidate();
}

}  // namespace vexa::platform::power
