#include "screen/microphone/microphone_capture.h"

#include <cmath>

#include "base/main_loop.h"
#include "platform/capture/login_session.h"

namespace vexa::screen {

using namespace std::chrono_literals;

namespace {
// Main thread only.
std::weak_ptr<ScreenMicrophoneCapture> runningCapture;
constexpr Duration maxAge = 300ms;
}  // namespace

std::shared_ptr<ScreenMicrophoneCapture> ScreenMicrophoneCapture::create(std::shared_ptr<ScreenMicrophoneInput> input,
                                                                         std::shared_ptr<Clock> clock,
                                                                         WatchSleep watchSleep) {
    if (!clock) clock = Clock::system();
    if (!watchSleep)
        watchSleep = [](std::function<void()> willSleep) -> std::function<void()> {
            auto session = platform::capture::LoginSession::connect();
            if (!session) return [] {};
            auto unwatch = session->watch(std::move(willSleep), [] {});
            return [session, unwatch] { unwatch(); };
        };
    auto capture = std::shared_ptr<ScreenMicrophoneCapture>(
        new ScreenMicrophoneCapture(std::move(input), clock, std::move(watchSleep)));
    capture->lastPacket_ = capture->clock_->continuousNow();
    return capture;
}

ScreenMicrophoneCapture::~ScreenMicrophoneCapture() {
    if (sleepObserver_) sleepObserver_();
    if (sending_) sending_->cancel();
    if (monitor_) monitor_->cancel();
    if (tap_) {
        tap_->chunks()->finish();
        input_->stop();
    }
}

Task<void> ScreenMicrophoneCapture::start(Sender sender, FailureHandler failure) {
    return begin(weak_from_this(), std::move(sender), std::move(failure));
}

Task<void> ScreenMicrophoneCapture::begin(std::weak_ptr<ScreenMicrophoneCapture> weak, Sender sender,
                                          FailureHandler failure) {
    auto self = weak.lock();
    if (!self) throw CancellationError();
    if (runningCapture.lock()) throw MicrophoneCaptureError(MicrophoneFailure::busy);
    runningCapture = self;
    auto tap = std::make_shared<ScreenMicrophoneTap>();
    self->tap_ = tap;
    self->failure_ = std::move(failure);
    self->sleepObserver_ = self->watchSleep_([weak, tap] {
        auto capture = weak.lock();
        if (capture && capture->tap_ == tap) capture->systemWillSleep();
    });
    auto input = self->input_;
    self.reset();

    std::exception_ptr error;
    try {
        const bool allowed = co_await input->requestAccess();
        self = weak.lock();
        const bool cancelled = co_await isCancelled();
        if (cancelled || !self || self->tap_ != tap) throw CancellationError();
        if (!allowed) throw MicrophoneCaptureError(MicrophoneFailure::permissionDenied);
        self.reset();
        co_await input->start(tap);
        self = weak.lock();
        const bool cancelledAgain = co_await isCancelled();
        if (cancelledAgain || !self || self->tap_ != tap) throw CancellationError();
        input->verify();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        self = weak.lock();
        if (self && self->tap_ == tap) self->stop();
        std::rethrow_exception(error);
    }
    self->lastPacket_ = self->clock_->continuousNow();
    self->monitor_ = spawn(watch(weak, tap));
    self->sending_ = spawn(send(weak, tap, std::move(sender)));
}

void ScreenMicrophoneCapture::stop() {
    if (!tap_) return;
    auto tap = std::move(tap_);
    tap_.reset();
    failure_ = nullptr;
    if (runningCapture.lock().get() == this) runningCapture.reset();
    if (auto unwatch = std::move(sleepObserver_)) unwatch();
    sleepObserver_ = nullptr;
    if (monitor_) monitor_->cancel();
    if (sending_) sending_->cancel();
    monitor_.reset();
    sending_.reset();
    tap->chunks()->finish();
    input_->stop();
}

void ScreenMicrophoneCapture::failWith(const std::shared_ptr<ScreenMicrophoneTap>& tap, std::exception_ptr error) {
    if (tap_ != tap) return;
    auto handler = std::move(failure_);
    stop();
    if (handler) handler(error);
}

void ScreenMicrophoneCapture::systemWillSleep() {
    failWith(tap_, std::make_exception_ptr(MicrophoneCaptureError(MicrophoneFailure::routeChanged)));
}

Task<void> ScreenMicrophoneCapture::watch(std::weak_ptr<ScreenMicrophoneCapture> weak,
                                          std::shared_ptr<ScreenMicrophoneTap> tap) {
    std::shared_ptr<Clock> clock;
    {
        auto self = weak.lock();
        if (!self) co_return;
        clock = self->clock_;
    }
    for (;;) {
        try {
            co_await sleepFor(*clock, 200ms);
        } catch (const CancellationError&) {
            co_return;
        }
        auto self = weak.lock();
        if (!self || self->tap_ != tap) co_return;
        try {
            self->input_->verify();
        } catch (...) {
            self->failWith(tap, std::current_exception());
            co_return;
        }
        if (clock->continuousNow() - self->lastPacket_ >= 5s) {
            self->failWith(tap, std::make_exception_ptr(MicrophoneCaptureError(MicrophoneFailure::unavailable)));
            co_return;
        }
    }
}

Task<void> ScreenMicrophoneCapture::send(std::weak_ptr<ScreenMicrophoneCapture> weak,
                                         std::shared_ptr<ScreenMicrophoneTap> tap, Sender sender) {
    std::shared_ptr<Clock> clock;
    {
        auto self = weak.lock();
        if (!self) co_return;
        clock = self->clock_;
    }
    std::int64_t next = 0;
    double expected = 0;
    std::unique_ptr<ScreenMicrophonePacketizer> packetizer;
    std::exception_ptr error;
    try {
        for (;;) {
            auto chunk = co_await tap->chunks()->next();
            if (!chunk) break;
            co_await checkCancellation();
            if (clock->continuousNow() - chunk->capturedAt > maxAge) continue;
            std::int64_t base = next;
            if (!(chunk->start == expected && packetizer && packetizer->format() == chunk->buffer.format)) {
                packetizer = std::make_unique<ScreenMicrophonePacketizer>(chunk->buffer.format);
                base = std::max<std::int64_t>(next, static_cast<std::int64_t>(std::llround(chunk->start)));
            }
            auto packets = packetizer->packets(chunk->buffer);
            for (std::size_t i = 0; i < packets.size(); ++i) {
                co_await checkCancellation();
                auto self = weak.lock();
                if (!self || self->tap_ != tap) throw CancellationError();
                self->input_->verify();
                if (clock->continuousNow() - chunk->capturedAt > maxAge) continue;
                self->lastPacket_ = clock->continuousNow();
                self.reset();
                const auto number = static_cast<std::uint32_t>(base + static_cast<std::int64_t>(i) + 1);
                co_await sender(number, std::move(packets[i]));
            }
            next = base + static_cast<std::int64_t>(packets.size());
            expected = chunk->end;
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return;
    const bool cancelled = co_await isCancelled();
    auto self = weak.lock();
    if (cancelled || !self) co_return;
    self->failWith(tap, error);
}

}  // namespace vexa::screen
