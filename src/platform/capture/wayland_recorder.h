#pragma once
// Records one monitor of a Wayland desktop through the desktop portal, or the compositor's own screen-cast
// service where there is no portal: a session of its own, one stream of the monitor read from PipeWire, the cursor as the stream's metadata (drawn in when
// asked, its position kept for the viewer's own cursor either way), and only frames that differ from the last one reach the consumer. A refusal or a session the
// compositor closes is recorded as the desktop's refusal, which the capture's access check then sees.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/task.h"
#include "platform/capture/desktop_portal.h"
#include "platform/capture/display_recorder.h"
#include "platform/capture/mutter_desktop.h"
#include "platform/capture/pipewire_frames.h"
#include "platform/keychain/keychain.h"

namespace vexa::platform::capture {

// Where the pointer is on the desktop, from the newest cursor metadata of a running recorder: the
// compositor tells no other client. None when no recorder runs or the pointer is hidden.
std::optional<Point> waylandPointerLocation();

class WaylandRecorder : public FrameRecorder {
public:
    struct Options {
        double maximumFPS = 60;
        std::string busAddress;  // empty: the session bus
        std::shared_ptr<keychain::Keychain> keychain;  // the portal's consent; none: the system's
    };

    WaylandRecorder(GuestScreenDisplay display, bool capturesCursor, StopHandler onStop, Options options);
    ~WaylandRecorder() override;

    // Blocks while the desktop portal's dialog waits for the person: never on the main thread.
    std::optional<std::string> start() override;
    // Main thread: the same, its session opened off the main loop, which turns while the dialog is up.
    // Cancelling the task withdraws the dialog and closes what was opened.
    static Task<std::optional<std::string>> startOffMainLoop(std::shared_ptr<WaylandRecorder> recorder);
    const GuestScreenDisplay& display() const { return display_; }
    // The stream's last cursor metadata; none before any or without the cursor.
    std::optional<StreamCursor> cursor() const;
    // The compositor paused the stream (nothing of it is shown); frames resume with it.
    bool isPaused() const;

private:
    // Before the session: the monitor to record, or the failure.
    std::optional<std::string> beginOpening(std::optional<WaylandMonitor>& monitor);
    DesktopSessionRequest sessionRequest(const WaylandMonitor& monitor) const;
    // With the desktop's session (none: its answer says why): the stream read from PipeWire.
    std::optional<std::string> run(std::shared_ptr<DesktopSession> session, const std::string& answer);
    void stopped() override;
    void sample(StreamSample sample);
    void condition(StreamCondition condition, const std::string& error);

    const GuestScreenDisplay display_;
    const bool capturesCursor_;
    const Options options_;
    std::shared_ptr<DesktopSession> session_;
    std::unique_ptr<PipeWireFrames> frames_;

    mutable std::mutex mutex_;
    std::optional<StreamCursor> cursor_;
    bool paused_ = false;
    bool streamed_ = false;
    // Touched on PipeWire's thread only.
    std::shared_ptr<video::VideoImage> lastPixels_;
    std::shared_ptr<video::VideoImage> lastPublished_;
    bool reportedInvalidStartupSample_ = false;
    bool reportedMismatchedSample_ = false;
};

}  // namespace vexa::platform::capture
