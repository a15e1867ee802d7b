#pragma once
// Supervises the host's one forwarded-microphone output for a microphone session. The output starts only
// when the first packet arrives; until it is ready the newest 11 packets wait in a preroll, and those no
// older than 200 ms are replayed in order once it is. Every failure becomes one reason word for the
// session: "busy", "permission", "timeout" (the output's own time-out, no first packet within 90 s of
// creation, no readiness within 5 s of the first packet, 5 s without a packet once ready) or "device"
// (every other start error, and the output lost after readiness). Reporting does not stop the
// supervisor; the session stops it.
//
// States: waiting (created; 90 s) -> starting (first packet; 5 s) -> ready (each packet pushes the
// deadline 5 s on) -> stopped. At most one supervisor is current in its slot; one that is not current
// does nothing.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "screen/microphone/microphone_device.h"

namespace vexa::screen {

class ScreenMicrophoneHost;

// Where the current supervisor is kept. There is one virtual microphone, so the application's services
// hold one slot for the run and every hosted screen's session asks it. Main thread only.
class ScreenMicrophoneHostSlot {
public:
    std::shared_ptr<ScreenMicrophoneHost> current() const { return current_.lock(); }

private:
    friend class ScreenMicrophoneHost;
    std::weak_ptr<ScreenMicrophoneHost> current_;
};

class ScreenMicrophoneHost : public std::enable_shared_from_this<ScreenMicrophoneHost> {
public:
    static constexpr std::size_t prerollLimit = 11;
    using ReadyHandler = std::function<void()>;
    using FailureHandler = std::function<void(const std::string& reason)>;

    // None while another supervisor is current in `slot`. Without an output a ScreenMicrophoneDevice is made.
    static std::shared_ptr<ScreenMicrophoneHost> create(std::shared_ptr<ScreenMicrophoneHostSlot> slot,
                                                        ReadyHandler onReady, FailureHandler onFailure,
                                                        std::shared_ptr<ScreenMicrophoneOutput> output = nullptr,
                                                        std::shared_ptr<Clock> clock = nullptr,
                                                        std::shared_ptr<UserDefaults> defaults = nullptr);

    void receive(std::uint32_t sequence, std::span<const std::uint8_t> packet);
    void stop();

    bool ready() const { return ready_; }
    std::size_t prerollSize() const { return preroll_.size(); }

    // The reason word for an error of the output's start.
    static std::string reasonFor(std::exception_ptr error);

private:
    struct Early {
        std::uint32_t sequence;
        std::vector<std::uint8_t> packet;
        Duration arrival;
    };
    ScreenMicrophoneHost(std::shared_ptr<ScreenMicrophoneHostSlot> slot, ReadyHandler onReady,
                         FailureHandler onFailure, std::shared_ptr<ScreenMicrophoneOutput> output,
                         std::shared_ptr<Clock> clock);
    bool isCurrent() const;
    void armWatchdog(Duration limit);
    static Task<void> watch(std::weak_ptr<ScreenMicrophoneHost> weak, std::shared_ptr<Clock> clock);
    static Task<void> startOutput(std::weak_ptr<ScreenMicrophoneHost> weak, std::shared_ptr<ScreenMicrophoneOutput> output);

    std::shared_ptr<ScreenMicrophoneHostSlot> slot_;
    std::shared_ptr<ScreenMicrophoneOutput> device_;
    ReadyHandler onReady_;
    FailureHandler onFailure_;
    std::shared_ptr<Clock> clock_;
    std::optional<TaskHandle> startup_;
    std::optional<TaskHandle> watchdog_;
    Duration deadline_{};
    bool ready_ = false;
    bool receiving_ = false;
    std::deque<Early> preroll_;
};

}  // namespace vexa::screen
