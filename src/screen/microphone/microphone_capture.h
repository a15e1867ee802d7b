#pragma once
// The viewer's side of microphone forwarding from the device to the packet sender. One capture runs in the
// process at a time (a second start fails with `busy`). A start asks for access, starts the input into a
// fresh tap, then runs a watchdog (every 0.2 s: the input must still verify, and a packet must have gone
// out within 5 s) and the packet loop (chunks into numbered 640-byte packets, each handed to the sender
// and awaited). Audio older than 300 ms when it would be sent is dropped, and the numbers skip it: after
// any gap, drop or format change the count jumps to the chunk's slot on the tap's time line. The first
// packet is number 1.
//
// Whatever goes wrong once running (the system going to sleep, a failed verify, 5 s without a packet, a
// conversion or send failure) stops the capture first and then calls the failure handler once. `stop`
// calls no handler. The tap is the start-up's generation: work of an older start-up finds another tap
// and does nothing. The loop converts on the main thread: a 20 ms chunk costs microseconds.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "screen/microphone/microphone_tap.h"

namespace vexa::screen {

// The device input as the capture drives it. Main thread.
class ScreenMicrophoneInput {
public:
    virtual ~ScreenMicrophoneInput() = default;
    // Whether this app may record; never fails.
    virtual Task<bool> requestAccess() = 0;
    // Starts recording the default input into `tap`; throws MicrophoneCaptureError.
    virtual Task<void> start(std::shared_ptr<ScreenMicrophoneTap> tap) = 0;
    // Throws MicrophoneCaptureError(permissionDenied or routeChanged) once recording from the same input
    // is no longer possible.
    virtual void verify() = 0;
    virtual void stop() = 0;
};

class ScreenMicrophoneCapture : public std::enable_shared_from_this<ScreenMicrophoneCapture> {
public:
    using Sender = std::function<Task<void>(std::uint32_t sequence, std::vector<std::uint8_t> packet)>;
    using FailureHandler = std::function<void(std::exception_ptr)>;
    // Calls the handler on the main thread when the system is about to sleep; the result stops watching.
    using WatchSleep = std::function<std::function<void()>(std::function<void()> willSleep)>;

    // Without `watchSleep`, logind's PrepareForSleep on the system bus is watched.
    static std::shared_ptr<ScreenMicrophoneCapture> create(std::shared_ptr<ScreenMicrophoneInput> input,
                                                           std::shared_ptr<Clock> clock = nullptr,
                                                           WatchSleep watchSleep = nullptr);
    ~ScreenMicrophoneCapture();

    // Throws MicrophoneCaptureError (busy, permissionDenied, the input's), or CancellationError when
    // stopped meanwhile; nothing of the start-up is left running then.
    Task<void> start(Sender sender, FailureHandler failure);
    void stop();
    // The system is about to sleep: stops and reports routeChanged.
    void systemWillSleep();
    bool running() const { return tap_ != nullptr; }

private:
    ScreenMicrophoneCapture(std::shared_ptr<ScreenMicrophoneInput> input, std::shared_ptr<Clock> clock,
                            WatchSleep watchSleep)
        : input_(std::move(input)), clock_(std::move(clock)), watchSleep_(std::move(watchSleep)) {}
    static Task<void> begin(std::weak_ptr<ScreenMicrophoneCapture> weak, Sender sender, FailureHandler failure);
    static Task<void> watch(std::weak_ptr<ScreenMicrophoneCapture> weak, std::shared_ptr<ScreenMicrophoneTap> tap);
    static Task<void> send(std::weak_ptr<ScreenMicrophoneCapture> weak, std::shared_ptr<ScreenMicrophoneTap> tap,
                           Sender sender);
    void failWith(const std::shared_ptr<ScreenMicrophoneTap>& tap, std::exception_ptr error);

    std::shared_ptr<ScreenMicrophoneInput> input_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<ScreenMicrophoneTap> tap_;
    std::optional<TaskHandle> sending_;
    std::optional<TaskHandle> monitor_;
    Duration lastPacket_{};
    FailureHandler failure_;
    WatchSleep watchSleep_;
    std::function<void()> sleepObserver_;
};

}  // namespace vexa::screen
