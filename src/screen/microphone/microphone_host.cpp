/*
 * Takes the viewer's numbered packets and feeds them to an output that is started only when the
 * first one arrives. Until the output is ready, packets wait in a short preroll; the fresh ones
 * are then replayed through receive(), and the first to get through calls the ready handler. A
 * host acts only while it is the slot's current one, which is checked again after each wait and
 * handler call that could have ended it. A watchdog reports missing packets.
 */
#include "screen/microphone/microphone_host.h"

#include <system_error>

#include "base/debug_log.h"
#include "base/main_loop.h"

namespace vexa::screen {

using namespace std::chrono_literals;

std::shared_ptr<ScreenMicrophoneHost> ScreenMicrophoneHost::create(std::shared_ptr<ScreenMicrophoneHostSlot> slot,
                                                                   ReadyHandler onReady, FailureHandler onFailure,
                                                                   std::shared_ptr<ScreenMicrophoneOutput> output,
                                                                   std::shared_ptr<Clock> clock,
                                                                   std::shared_ptr<UserDefaults> defaults) {
    MainLoop::expectMainThread("ScreenMicrophoneHost::create");
    if (slot->current()) return nullptr;
    if (!clock) clock = Clock::system();
    if (!output) {
        ScreenMicrophoneDevice::Options options;
        options.clock = clock;
        options.defaults = std::move(defaults);
        output = ScreenMicrophoneDevice::create(std::move(options));
    }
    auto host = std::shared_ptr<ScreenMicrophoneHost>(
        new ScreenMicrophoneHost(slot, std::move(onReady), std::move(onFailure), std::move(output), std::move(clock)));
    // The slot refers to the host weakly, so the caller must keep the returned pointer. The
    // watchdog is armed here and not in the constructor because weak_from_this() needs an owning
    // pointer to exist.
    slot->current_ = host;
    host->armWatchdog(90s);
    return host;
}

ScreenMicrophoneHost::ScreenMicrophoneHost(std::shared_ptr<ScreenMicrophoneHostSlot> slot, ReadyHandler onReady,
                                           FailureHandler onFailure, std::shared_ptr<ScreenMicrophoneOutput> output,
                                           std::shared_ptr<Clock> clock)
    : slot_(std::move(slot)),
      device_(std::move(output)), onReady_(std::move(onReady)), onFailure_(std::move(onFailure)), clock_(std::move(clock)) {
    deadline_ = clock_->continuousNow();
}

bool ScreenMicrophoneHost::isCurrent() const { return slot_->current_.lock().get() == this; }

void ScreenMicrophoneHost::receive(std::uint32_t sequence, std::span<const std::uint8_t> packet) {
    if (!isCurrent() || packet.size() != kMicrophonePacketBytes) return;
    if (ready_) {
        // Moving the deadline later needs no new watchdog task: one armed at 0 s for 5 s wakes at
        // 5 s, finds that a packet at 3 s moved the deadline to 8 s, and sleeps 3 s more.
        deadline_ = clock_->continuousNow() + 5s;
        if (!receiving_) {
            receiving_ = true;
            if (onReady_) onReady_();
            // The ready handler may have stopped this host.
            if (!isCurrent() || !ready_) return;
        }
        device_->receive(sequence, packet);
        return;
    }
    if (preroll_.size() >= prerollLimit) preroll_.pop_front();
    preroll_.push_back({sequence, std::vector<std::uint8_t>(packet.begin(), packet.end()), clock_->continuousNow()});
    if (startup_) return;
    // Replaces the task sleeping towards the 90 s limit, which would wake too late for a nearer
    // deadline. Packets do not extend this one until the output is ready.
    armWatchdog(5s);
    std::weak_ptr<ScreenMicrophoneHost> weak = weak_from_this();
    // Weak, because the host owns the device and a strong capture would form a cycle.
    device_->setOnFailure([weak] {
        auto self = weak.lock();
        if (self && self->isCurrent() && self->onFailure_) self->onFailure_("device");
    });
    startup_ = spawn(startOutput(weak, device_));
}

void ScreenMicrophoneHost::armWatchdog(Duration limit) {
    if (watchdog_) watchdog_->cancel();
    deadline_ = clock_->continuousNow() + limit;
    watchdog_ = spawn(watch(weak_from_this(), clock_));
}

Task<void> ScreenMicrophoneHost::watch(std::weak_ptr<ScreenMicrophoneHost> weak, std::shared_ptr<Clock> clock) {
    Duration wait;
    {
        auto self = weak.lock();
        if (!self) co_return;
        wait = self->deadline_ - clock->continuousNow();
    }
    for (;;) {
        try {
            co_await sleepFor(*clock, std::max(wait, Duration::zero()));
        } catch (const CancellationError&) {
            co_return;
        }
        auto self = weak.lock();
        if (!self || !self->isCurrent()) co_return;
        const auto now = clock->continuousNow();
        // Reporting does not stop the host: it stays current until stop() is called or it is
        // destroyed.
        if (self->deadline_ <= now) {
            if (self->onFailure_) self->onFailure_("timeout");
            co_return;
        }
        wait = self->deadline_ - now;
    }
}

std::string ScreenMicrophoneHost::reasonFor(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ScreenMicrophoneFailure& failure) {
        switch (failure.error()) {
            case ScreenMicrophoneError::busy: return "busy";
            case ScreenMicrophoneError::timeout: return "timeout";
            case ScreenMicrophoneError::permission: return "permission";
            default: return "device";
        }
    } catch (...) {
        return "device";
    }
}

Task<void> ScreenMicrophoneHost::startOutput(std::weak_ptr<ScreenMicrophoneHost> weak,
                                             std::shared_ptr<ScreenMicrophoneOutput> output) {
    {
        auto self = weak.lock();
        const bool cancelled = co_await isCancelled();
        if (cancelled || !self || !self->isCurrent()) co_return;
    }
    // C++ allows no co_await inside a catch block, so the error is carried out and handled after
    // the cancellation check.
    std::exception_ptr error;
    try {
        co_await output->start();
    } catch (...) {
        error = std::current_exception();
    }
    const bool cancelled = co_await isCancelled();
    auto self = weak.lock();
    if (cancelled || !self || !self->isCurrent()) co_return;
    if (error) {
        int code = 0;
        try {
            std::rethrow_exception(error);
        } catch (const ScreenMicrophoneFailure& failure) {
            code = failure.code();
        } catch (const std::system_error& failure) {
            code = failure.code().value();
        } catch (...) {
            code = static_cast<int>(ScreenMicrophoneError::unavailable);
        }
        DebugLogStore::log("host.microphone.start.failed code=" + std::to_string(code));
        if (self->onFailure_) self->onFailure_(reasonFor(error));
        co_return;
    }
    DebugLogStore::log("host.microphone.device.ready");
    // Must come before the replay, or receive() would put the packets back into the preroll.
    self->ready_ = true;
    auto early = std::move(self->preroll_);
    self->preroll_.clear();
    // A packet that came 250 ms ago is skipped, one from 150 ms ago is played. If all are too old,
    // the ready handler waits for the next live packet.
    const auto oldest = self->clock_->continuousNow() - 200ms;
    for (auto& packet : early) {
        if (packet.arrival < oldest) continue;
        self->receive(packet.sequence, packet.packet);
        if (!self->isCurrent()) co_return;
    }
}

void ScreenMicrophoneHost::stop() {
    if (!isCurrent()) return;
    // Cleared first, so that whatever resumes later finds the host no longer current. A stopped
    // host cannot be used again, and a second stop() cannot clear a successor's slot.
    slot_->current_.reset();
    if (watchdog_) watchdog_->cancel();
    watchdog_.reset();
    preroll_.clear();
    // Without a first packet the output was never started, so there is nothing to stop.
    if (!startup_) return;
    startup_->cancel();
    startup_.reset();
    device_->setOnFailure(nullptr);
    device_->stop();
    ready_ = false;
    receiving_ = false;
}

}  // namespace vexa::screen
