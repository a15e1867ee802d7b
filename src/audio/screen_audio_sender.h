#pragma once
// The host's sender of one screen connection: at most one system-audio capture, for the display the
// connection names; each packet goes out with its advance (its number minus the last forwarded one,
// modulo 2^32; above 1 where the host dropped packets). A failure of the current capture is logged as
// "host.screen.audio.failed code=<n>", sending stops, and the viewer hears that audio is unavailable if
// it still asks for it. Main thread only; tasks hold the sender weakly.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "audio/screen_system_audio_capture.h"
#include "base/task.h"

namespace vexa::audio {

// What the sender needs of the connection.
class ScreenAudioLink {
public:
    virtual ~ScreenAudioLink() = default;
    // Fails as the transport's send fails (an oversized packet, a failed page call).
    virtual Task<void> sendPacket(std::vector<std::uint8_t> data, std::uint32_t advance) = 0;
    virtual Task<void> reportUnavailable() = 0;
    virtual bool audioRequested() const = 0;
};

class ScreenAudioSender : public std::enable_shared_from_this<ScreenAudioSender> {
public:
    using MakeCapture = std::function<std::shared_ptr<ScreenSystemAudioCapture>()>;
    static std::shared_ptr<ScreenAudioSender> create(std::shared_ptr<ScreenAudioLink> link, MakeCapture makeCapture);

    // Switches sending to `displayID`, or stops it for none; the same display again changes nothing.
    void start(std::optional<std::uint32_t> displayID);
    std::optional<std::uint32_t> displayID() const { return displayID_; }
    const std::shared_ptr<ScreenSystemAudioCapture>& capture() const { return capture_; }

private:
    ScreenAudioSender(std::shared_ptr<ScreenAudioLink> link, MakeCapture makeCapture)
        : link_(std::move(link)), makeCapture_(std::move(makeCapture)) {}
    void handleFailure(const std::shared_ptr<ScreenSystemAudioCapture>& capture, std::exception_ptr error);
    static Task<void> startup(std::weak_ptr<ScreenAudioSender> weak, std::shared_ptr<ScreenSystemAudioCapture> capture,
                              std::uint32_t displayID, std::shared_ptr<ScreenAudioLink> link);
    static Task<void> reportWhenStillAsked(std::weak_ptr<ScreenAudioSender> weak);

    std::shared_ptr<ScreenAudioLink> link_;
    MakeCapture makeCapture_;
    std::optional<std::uint32_t> displayID_;
    std::shared_ptr<ScreenSystemAudioCapture> capture_;
    ScopedTask startup_;
    ScopedTask report_;
};

// The code logged for a failure: a ScreenAudioFailure's position, an errno-carrying system error's
// number, else -1.
int screenAudioFailureCode(std::exception_ptr error);

}  // namespace vexa::audio
