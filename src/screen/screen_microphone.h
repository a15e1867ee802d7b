#pragma once
// Microphone forwarding of one screen connection, on both sides.
//
// Viewer: the toggle sends a request; once the host accepts, a capture starts and every packet goes to
// the host while `state` is `active`. A refusal, a withdrawal, a transport reset or a capture fault
// turns it `off` with a message; turning it off withdraws the request.
// Host: a request is accepted when the screen is authorised, a sound server answers, the setting
// "mac.screen.receiveMicrophone" is on and no other supervisor runs; otherwise it is refused with one
// word ("screen", "unsupported", "disabled", "busy"). The supervisor's failures ("busy", "device",
// "permission", "timeout") and the host's own stop ("stopped", or "screen" once unauthorised) are sent
// as refusals too.
//
// Viewer states: off -> requesting (request sent; capture starting once accepted) -> active -> off.
// Host states: off -> requesting (accepted, supervisor waiting) -> active (device ready) -> off.
// Main thread only; tasks and handlers hold the session weakly.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "screen/microphone/microphone_capture.h"
#include "screen/microphone/microphone_device.h"
#include "screen/microphone/microphone_host.h"
#include "screen/microphone/microphone_wire.h"

namespace vexa::transport {
class Transport;
}

namespace vexa::screen {

// What the session needs of its connection's transport.
class ScreenMicrophoneTransport {
public:
    virtual ~ScreenMicrophoneTransport() = default;
    virtual Task<void> requestScreenMicrophone(bool enabled, std::optional<Uuid> screen) = 0;
    virtual Task<void> sendScreenMicrophonePacket(std::vector<std::uint8_t> packet, std::uint32_t sequence,
                                                  std::optional<Uuid> screen) = 0;
    virtual Task<void> acceptScreenMicrophone(bool allowed, std::optional<Uuid> screen, std::int64_t revision,
                                              std::optional<std::string> reason) = 0;
    virtual std::int64_t screenMicrophoneRequestRevision() const = 0;
    // The reason of the last refusal when it is one of the known words.
    virtual std::optional<std::string> screenMicrophoneFailureReason() const = 0;
};

class ScreenMicrophoneSession : public std::enable_shared_from_this<ScreenMicrophoneSession> {
public:
    enum class State { off, requesting, active };
    struct Environment {
        // Viewer: the input each capture records from; none: the sound server's default source.
        std::function<std::shared_ptr<ScreenMicrophoneInput>()> makeInput;
        // Host: the output each supervisor drives; none: a renderer process.
        std::shared_ptr<ScreenMicrophoneOutput> output;
        // Host: whether a sound server answers; none: asked of the user's server (an answer is kept,
        // a failure asked again next time).
        std::function<bool()> hostSupported;
        std::shared_ptr<Clock> clock;
        // Host: the settings that allow receiving and keep the renderer's clean-up flag, until `attach`
        // names the connection's own; none: receiving stays off.
        std::shared_ptr<UserDefaults> defaults;
        // Host: where the one supervisor of the run is kept (the application's services hold it); none: a
        // slot of this session's own.
        std::shared_ptr<ScreenMicrophoneHostSlot> hosts;
    };
    static std::shared_ptr<ScreenMicrophoneSession> create(Environment environment);
    ~ScreenMicrophoneSession();

    Published<State> state{State::off};
    Published<std::optional<std::string>> message;

    void attach(std::shared_ptr<ScreenMicrophoneTransport> transport, std::optional<Uuid> screenID, bool isHost,
                std::shared_ptr<UserDefaults> defaults, std::function<bool()> authorized);
    void detach();
    void setEnabled(bool enabled);
    void stop();

    // What the transport reports, each of the current request.
    void requestReceived(bool enabled);
    void packetReceived(std::uint32_t sequence, const std::vector<std::uint8_t>& packet);
    void accepted();
    void unavailable();

    static const char* stateName(State state);
    // The message key for a refusal word; `accepted`: the viewer had begun capturing.
    static const char* refusalKey(const std::optional<std::string>& reason, bool accepted);

private:
    explicit ScreenMicrophoneSession(Environment environment);
    void reset();
    void reply(std::optional<std::string> reason);
    std::optional<std::string> prepareHost();
    void handleCaptureFailure(std::exception_ptr error);
    static Task<void> sendPacket(std::weak_ptr<ScreenMicrophoneSession> weak, std::weak_ptr<ScreenMicrophoneCapture> capture,
                                 std::shared_ptr<ScreenMicrophoneTransport> transport, std::optional<Uuid> screen,
                                 std::uint32_t sequence, std::vector<std::uint8_t> packet);
    static Task<void> requestTask(std::weak_ptr<ScreenMicrophoneSession> weak,
                                  std::shared_ptr<ScreenMicrophoneTransport> transport, std::optional<Uuid> screen);
    static Task<void> withdrawTask(std::shared_ptr<ScreenMicrophoneTransport> transport, std::optional<Uuid> screen);
    static Task<void> captureTask(std::weak_ptr<ScreenMicrophoneSession> weak, std::weak_ptr<ScreenMicrophoneCapture> capture,
                                  std::shared_ptr<ScreenMicrophoneTransport> transport, std::optional<Uuid> screen);
    static Task<void> replyTask(std::weak_ptr<ScreenMicrophoneSession> weak, std::shared_ptr<ScreenMicrophoneTransport> transport,
                                std::optional<std::string> reason, std::int64_t revision, std::optional<Uuid> screen);

    Environment environment_;
    std::weak_ptr<ScreenMicrophoneTransport> transport_;
    std::optional<Uuid> screenID_;
    std::function<bool()> authorized_ = [] { return false; };
    std::optional<TaskHandle> operation_;
    bool isHost_ = false;
    std::shared_ptr<ScreenMicrophoneCapture> source_;
    std::shared_ptr<ScreenMicrophoneHost> host_;
    Subscription preferenceChanges_;
    std::shared_ptr<UserDefaults> defaults_;
};

// The session's link to a connection's transport: it hears the transport's microphone events for the
// session (held weakly) and sends through the transport's media channel.
std::shared_ptr<ScreenMicrophoneTransport> linkScreenMicrophone(std::shared_ptr<transport::Transport> transport,
                                                                std::weak_ptr<ScreenMicrophoneSession> session);

}  // namespace vexa::screen
