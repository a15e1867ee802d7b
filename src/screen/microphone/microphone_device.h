#pragma once
// The host's end of the forwarded microphone: it starts a renderer process (this executable with the
// renderer argument), hands it the viewer's packets as frames on its standard input, and learns from
// its standard output whether the device "VEXA Microphone" is ready. Wire format: microphone_wire.h.
//
// States: idle (no renderer) -> starting (launched, handshake running) -> ready (packets accepted) ->
// idle. The handshake fails with ScreenMicrophoneFailure: `unavailable` for a renderer already attached,
// a pipe or launch fault, the renderer ending or answering anything but a known error; its own word
// (2..10) otherwise; `timeout` when the source is not seen within 5 s. A stop during the handshake ends
// the start with CancellationError. Once ready, a failing write or the renderer's end calls the failure
// handler once and stops. At most 110 frames (2.2 s) wait when the renderer falls behind; the oldest
// not yet started is dropped for each new one.
//
// The clean-up flag "screenMicrophone.halNeedsCleanup" is written by the app only: set before each
// launch, cleared once that renderer has ended and its leftover modules are unloaded under the lock.
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/setting_key.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "screen/microphone/microphone_wire.h"

namespace vexa::screen {

inline constexpr SettingKey<bool> kHalNeedsCleanupKey{"screenMicrophone.halNeedsCleanup", false};

// What the supervisor needs of an output.
class ScreenMicrophoneOutput {
public:
    virtual ~ScreenMicrophoneOutput() = default;
    virtual void setOnFailure(std::function<void()> handler) = 0;
    // Throws ScreenMicrophoneFailure, another launch error, or CancellationError.
    virtual Task<void> start() = 0;
    virtual void receive(std::uint32_t sequence, std::span<const std::uint8_t> packet) = 0;
    virtual void stop() = 0;
};

class ScreenMicrophoneDevice : public ScreenMicrophoneOutput, public std::enable_shared_from_this<ScreenMicrophoneDevice> {
public:
    static constexpr std::size_t maxPending = 110;
    struct Options {
        std::string executable = "/proc/self/exe";
        std::string server;  // the sound server the source is looked for on; empty: the user's
        std::shared_ptr<UserDefaults> defaults;  // none: the clean-up flag is kept for this run only
        std::shared_ptr<Clock> clock;            // none: the system clock
        // The source is ready; the default asks the sound server for "<base>" with channels.
        std::function<bool()> deviceReady;
    };
    static std::shared_ptr<ScreenMicrophoneDevice> create(Options options);
    static std::shared_ptr<ScreenMicrophoneDevice> create() { return create(Options()); }
    ~ScreenMicrophoneDevice() override;

    void setOnFailure(std::function<void()> handler) override { onFailure_ = std::move(handler); }
    Task<void> start() override;
    void receive(std::uint32_t sequence, std::span<const std::uint8_t> packet) override;
    void stop() override;

    bool readyForSamples() const { return readyForSamples_; }
    std::optional<pid_t> rendererPid() const;
    std::size_t pendingFrames() const { return pending_.size(); }

    // The renderer mode's body; the process exit status.
    static int runRenderer();
    // An open descriptor holding the renderer lock, or none when it cannot be opened or is held.
    static std::optional<int> acquireRendererLock();
    // Unloads the modules an earlier renderer left and clears the clean-up flag when that succeeded.
    // Call it holding the lock. False when the sound server did not answer or refused an unload.
    static bool destroyLeftoverDevices(UserDefaults& defaults, const std::string& server = {});

private:
    struct Renderer;
    explicit ScreenMicrophoneDevice(Options options);
    static Task<void> handshake(std::weak_ptr<ScreenMicrophoneDevice> weak, std::shared_ptr<Renderer> renderer);
    static Task<void> retryLater(std::weak_ptr<ScreenMicrophoneDevice> weak, std::shared_ptr<Clock> clock);
    void launch();
    void flush();
    void lost();
    void ended(const std::shared_ptr<Renderer>& renderer, int status);

    Options options_;
    std::function<void()> onFailure_;
    std::shared_ptr<Renderer> worker_;
    int input_ = -1;
    bool readyForSamples_ = false;
    std::deque<std::vector<std::uint8_t>> pending_;
    std::size_t offset_ = 0;
    std::optional<TaskHandle> retry_;
};

}  // namespace vexa::screen
