#pragma once
// Captures one display for one screen connection and hands its frames, one at a time, to the owner. It
// decides whether capture may run (console session, access), picks the display and re-checks it once a
// second and on every frame, keeps the display awake and idle sleep away from the run's first published
// frame until the run ends, pauses while the display sleeps, and stops with a logged reason and a
// user-facing message when something goes wrong for good. One recorder per attempt comes from the
// environment, so every system access can be replaced.
//
// Main thread only; its tasks hold it weakly.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/task.h"
#include "platform/capture/display_recorder.h"
#include "platform/capture/x11_displays.h"

namespace vexa::screen {

using platform::capture::DisplayCondition;
using platform::capture::DisplayRecorder;
using platform::capture::DisplayState;
using platform::capture::GuestScreenDisplay;
using platform::capture::Rect;

// The recorder as the capture uses it.
class GuestDisplayRecording {
public:
    virtual ~GuestDisplayRecording() = default;
    // None, or the user-facing message key of the failure. It may wait on the desktop's consent dialog;
    // cancelling the task withdraws that.
    virtual Task<std::optional<std::string>> start() = 0;
    virtual void stop(bool notify, std::optional<std::string> message, std::optional<std::string> reason) = 0;
    virtual bool isStopped() const = 0;
    virtual bool isVisible() const = 0;
    // Main thread: the newest frame, once one waits; none once the recorder stopped.
    virtual Task<std::optional<DisplayRecorder::Frame>> nextFrame() = 0;
};

// The keep-awake controller's share list: one run identifier per live screen share.
class DisplayAwakeShares {
public:
    virtual ~DisplayAwakeShares() = default;
    virtual std::set<Uuid>& shares() = 0;
    virtual void update() = 0;
};

enum class WorkspaceNotice { screensDidSleep, screensDidWake, willSleep, sessionDidResignActive };

struct GuestScreenCaptureEnvironment {
    using StopHandler = std::function<void(std::optional<std::string> message)>;

    std::shared_ptr<DisplayAwakeShares> displayAwakeController;
    std::function<bool()> sessionActive;
    std::function<bool()> hasAccess;
    std::function<bool()> requestAccess;
    std::function<bool()> hasAccessibilityAccess;
    std::function<bool()> requestDisplayWake;
    std::function<DisplayState(std::uint32_t)> displayState;
    std::function<std::optional<Rect>(std::uint32_t)> inputBounds;
    std::function<std::uint32_t()> mainDisplay;
    // Starts telling `handler` of the workspace's notices; the result stops it.
    std::function<std::function<void()>(std::function<void(WorkspaceNotice)>)> observeWorkspace;
    // Holds idle sleep off; the result releases it. None when it could not be taken.
    std::function<std::optional<std::function<void()>>()> preventIdleSleep;
    std::function<std::unique_ptr<GuestDisplayRecording>(GuestScreenDisplay, bool capturesCursor, StopHandler)>
        makeRecorder;
    std::shared_ptr<Clock> clock = Clock::system();
    std::string applicationName = "VEXA";

    // The X session, logind on the system bus, DisplayRecorder and the process's keep-awake controller.
    static GuestScreenCaptureEnvironment live();
    // The keep-awake controller `live` hands out; the application sets it while it runs. Main thread.
    static void setLiveDisplayAwakeController(std::shared_ptr<DisplayAwakeShares> controller);
    static std::shared_ptr<DisplayAwakeShares> liveDisplayAwakeController();
};

class GuestScreenCapture : public std::enable_shared_from_this<GuestScreenCapture> {
public:
    using FrameHandler = std::function<Task<void>(DisplayRecorder::Frame)>;
    using StartHandler = std::function<void(std::optional<GuestScreenDisplay>)>;
    using StopHandler = std::function<void(std::optional<std::string> message)>;
    using VisibilityHandler = std::function<void(bool)>;

    static constexpr double firstFrameTimeout = 5;
    static constexpr double failureGrace = 0.4;
    static constexpr double sleepQuietPeriod = 1;
    static constexpr double watchInterval = 1;

    static std::shared_ptr<GuestScreenCapture> create(GuestScreenCaptureEnvironment environment, FrameHandler onFrame,
                                                      StartHandler onStart, StopHandler onStop,
                                                      VisibilityHandler onVisibility);
    ~GuestScreenCapture();
    GuestScreenCapture(const GuestScreenCapture&) = delete;
    GuestScreenCapture& operator=(const GuestScreenCapture&) = delete;

    void start(std::optional<std::uint32_t> displayID = std::nullopt);
    void stop(std::optional<std::string> message, const std::string& reason);
    void startRecorder();
    void stopRecorder(std::optional<std::string> reason = std::nullopt);
    bool isCapturingSelectedDisplay() const;
    bool isReadyForControl() const;

    // Takes effect at the next recorder (stopRecorder, then startRecorder).
    bool isCursorEmbedded = true;

    const std::optional<Uuid>& runID() const { return runID_; }
    const std::optional<GuestScreenDisplay>& selectedDisplay() const { return selectedDisplay_; }
    bool suspended() const { return suspended_; }
    bool publishedStart() const { return publishedStart_; }
    bool holdsIdleSleepInhibitor() const { return idleSleepRelease_ != nullptr; }
    bool hasRecorder() const { return recorder_ != nullptr; }

private:
    GuestScreenCapture(GuestScreenCaptureEnvironment environment, FrameHandler onFrame, StartHandler onStart,
                       StopHandler onStop, VisibilityHandler onVisibility);
    double now() const;
    std::optional<GuestScreenDisplay> checkDisplay();
    void pause();
    void workspaceNotice(const Uuid& run, WorkspaceNotice notice);
    void recorderFailed(std::string message, const Uuid& recorder, const GuestScreenDisplay& display);
    bool sameDisplay(const std::optional<GuestScreenDisplay>& checked, const GuestScreenDisplay& display) const;
    std::string permissionHint() const;
    void dropShare(const Uuid& run);

    static Task<void> watchSession(std::weak_ptr<GuestScreenCapture> weak, std::shared_ptr<Clock> clock, Uuid run);
    static Task<void> awaitFirstFrame(std::weak_ptr<GuestScreenCapture> weak, std::shared_ptr<Clock> clock,
                                      Uuid recorder);
    static Task<void> prepare(std::weak_ptr<GuestScreenCapture> weak, Uuid recorder, GuestScreenDisplay display);
    static Task<void> stopAfterFailure(std::weak_ptr<GuestScreenCapture> weak, std::shared_ptr<Clock> clock,
                                       std::string message, Uuid recorder, GuestScreenDisplay display);
    static Task<void> deliver(std::weak_ptr<GuestScreenCapture> weak, Uuid recorder, GuestScreenDisplay display);

    const FrameHandler onFrame_;
    const StartHandler onStart_;
    const StopHandler onStop_;
    const VisibilityHandler onVisibility_;
    std::optional<Uuid> runID_;
    std::function<void()> interruptionObserver_;
    const GuestScreenCaptureEnvironment environment_;
    std::optional<std::uint32_t> requestedDisplayID_;
    std::optional<GuestScreenDisplay> selectedDisplay_;
    std::shared_ptr<GuestDisplayRecording> recorder_;
    std::optional<Uuid> recorderID_;
    bool publishedStart_ = false;
    bool suspended_ = false;
    bool recorderStarting_ = false;  // the recorder's start (the desktop's consent, maybe) has not answered
    double recorderStartedAt_ = 0;
    std::optional<double> waitForQuartzSleepUntil_;
    std::function<void()> idleSleepRelease_;
    ScopedTask recorderError_;
    ScopedTask preparation_;
    ScopedTask startupTimeout_;
    ScopedTask delivery_;
    ScopedTask sessionWatch_;
};

}  // namespace vexa::screen
