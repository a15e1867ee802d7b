/*
 * Captures one display for a share and keeps the share open while that display sleeps. start opens
 * a run, marked by runID_; within it startRecorder makes one recorder at a time, marked by
 * recorderID_, and prepare, awaitFirstFrame and deliver take it from launch to its frames.
 * checkDisplay is the gate before recording and delivery: it returns the display, pauses or ends
 * the run. Tasks and posted callbacks compare their id when they resume, so late ones fall away.
 * stop clears the run and reports through onStop_.
 */
#include "screen/guest_screen_capture.h"

#include <chrono>
#include <cmath>

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/strings.h"

namespace vexa::screen {

namespace {

// Refuses NaN and infinite values as well as empty rectangles; a display without usable bounds
// cannot be selected.
bool isUsableBounds(const Rect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height) &&
           r.width > 0 && r.height > 0;
}

Duration seconds(double value) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(value)); }

}  // namespace

std::shared_ptr<GuestScreenCapture> GuestScreenCapture::create(GuestScreenCaptureEnvironment environment,
                                                               FrameHandler onFrame, StartHandler onStart,
                                                               StopHandler onStop, VisibilityHandler onVisibility) {
    // A missing clock is filled in here, since now and the timed tasks use it unchecked. The
    // object is owned by a shared_ptr from the start because start relies on weak_from_this.
    if (!environment.clock) environment.clock = Clock::system();
    return std::shared_ptr<GuestScreenCapture>(new GuestScreenCapture(
        std::move(environment), std::move(onFrame), std::move(onStart), std::move(onStop), std::move(onVisibility)));
}

GuestScreenCapture::GuestScreenCapture(GuestScreenCaptureEnvironment environment, FrameHandler onFrame,
                                       StartHandler onStart, StopHandler onStop, VisibilityHandler onVisibility)
    : onFrame_(std::move(onFrame)),
      onStart_(std::move(onStart)),
      onStop_(std::move(onStop)),
      onVisibility_(std::move(onVisibility)),
      environment_(std::move(environment)) {}

// Covers a capture dropped without stop. Its tasks hold weak references while they wait, so they
// do not prevent this. onStop_ is not called here.
GuestScreenCapture::~GuestScreenCapture() {
    if (publishedStart_ && runID_ && environment_.displayAwakeController) {
        // The controller outlives captures; the share goes on the next turn, as after a stop.
        auto controller = environment_.displayAwakeController;
        // The closure holds the controller and a copy of the run's id, nothing of this object,
        // which is gone by the time it runs.
        MainLoop::post([controller, run = *runID_] {
            controller->shares().erase(run);
            controller->update();
        });
    }
    if (interruptionObserver_) interruptionObserver_();
    if (idleSleepRelease_) idleSleepRelease_();
    if (recorder_) recorder_->stop(false, std::nullopt, std::nullopt);
}

double GuestScreenCapture::now() const {
    return std::chrono::duration<double>(environment_.clock->uptimeNow()).count();
}

std::string GuestScreenCapture::permissionHint() const {
    return localizedFormat("permission.screen.recording.reopen.hint", {environment_.applicationName});
}

void GuestScreenCapture::start(std::optional<std::uint32_t> displayID) {
    // A second start during a run is ignored, also when it comes while the access request below is
    // still open, because runID_ is set before that.
    if (runID_) return;
    if (!environment_.sessionActive()) {
        DebugLogStore::log("host.capture.stop.session-inactive");
        if (onStop_) onStop_(localized("screen.sharing.session.hint"));
        return;
    }
    const auto id = displayID ? *displayID : environment_.mainDisplay();
    const auto state = environment_.displayState(id);
    if (state.condition == DisplayCondition::awake && isUsableBounds(state.bounds)) {
        selectedDisplay_ = GuestScreenDisplay{id, state.bounds};
    } else if (state.condition == DisplayCondition::offline || !displayID) {
        // Without a named display, the main one must be awake and usable now. A named display that
        // is asleep or inactive is let through with no selectedDisplay_; checkDisplay selects it
        // once it wakes.
        if (onStop_) onStop_(localized("screen.display.share.failed"));
        return;
    }
    const auto run = Uuid::random();
    runID_ = run;
    requestedDisplayID_ = id;
    // Access is asked again after a refused request, since it may have been given in the meantime.
    const bool granted = environment_.hasAccess() || environment_.requestAccess() || environment_.hasAccess();
    // The request can take a while; if the run was stopped or replaced during it, the rest of this
    // start must not touch the newer state.
    if (runID_ != run) return;
    if (!granted) {
        stop(permissionHint(), "host.capture.stop.permission-denied");
        return;
    }
    if (environment_.observeWorkspace) {
        std::weak_ptr<GuestScreenCapture> weak = weak_from_this();
        interruptionObserver_ = environment_.observeWorkspace([weak, run](WorkspaceNotice notice) {
            // The notice is handled on a later main loop turn, and the run's id keeps one that was
            // still queued from reaching the next run.
            MainLoop::post([weak, run, notice] {
                if (auto self = weak.lock()) self->workspaceNotice(run, notice);
            });
        });
    }
    // Set before startRecorder, whose check may already stop the run: stop then finds the watch
    // and cancels it.
    sessionWatch_ = spawn(watchSession(weak_from_this(), environment_.clock, run));
    startRecorder();
}

Task<void> GuestScreenCapture::watchSession(std::weak_ptr<GuestScreenCapture> weak, std::shared_ptr<Clock> clock,
                                            Uuid run) {
    while (true) {
        auto sleeping = sleepFor(*clock, seconds(watchInterval));
        co_await sleeping;
        auto self = weak.lock();
        if (!self || self->runID_ != run) co_return;
        // Runs on each tick even while a recorder is working. startRecorder checks the display
        // before it looks at recorder_, so this call both notices lost access, sleep or changed
        // bounds and brings the recorder back after sleep.
        self->startRecorder();
    }
}

// An empty first argument, meaning checkDisplay found nothing to record now, counts as a different
// display.
bool GuestScreenCapture::sameDisplay(const std::optional<GuestScreenDisplay>& checked,
                                     const GuestScreenDisplay& display) const {
    return checked && *checked == display;
}

// Drops the recorder but keeps the run and the selected display, so that capture can resume.
// Repeated calls report the loss of picture once. It can come before onStart_, when a named
// display is asleep from the beginning.
void GuestScreenCapture::pause() {
    const bool wasSuspended = suspended_;
    suspended_ = true;
    stopRecorder();
    if (!wasSuspended) {
        DebugLogStore::log("host.capture.paused.display-sleep");
        if (onVisibility_) onVisibility_(false);
    }
}

// Returns the display only if it can be recorded now. An empty result may mean that the run was
// stopped, was paused or simply has to wait, so callers must read the members again after it.
std::optional<GuestScreenDisplay> GuestScreenCapture::checkDisplay() {
    if (!requestedDisplayID_) return std::nullopt;
    if (!environment_.sessionActive()) {
        stop(localized("screen.sharing.ended.user.switch"), "host.capture.stop.session-inactive");
        return std::nullopt;
    }
    if (!environment_.hasAccess()) {
        stop(permissionHint(), "host.capture.stop.permission-revoked");
        return std::nullopt;
    }
    const auto state = environment_.displayState(*requestedDisplayID_);
    switch (state.condition) {
        case DisplayCondition::offline:
            stop(localized("screen.display.share.failed"), "host.capture.stop.display-disconnected");
            return std::nullopt;
        case DisplayCondition::inactive:
            // Before a first selection an inactive display is just waited for; once one was
            // selected, inactivity is treated like sleep.
            if (!selectedDisplay_) return std::nullopt;
            [[fallthrough]];
        case DisplayCondition::asleep:
            waitForQuartzSleepUntil_.reset();
            pause();
            return std::nullopt;
        case DisplayCondition::awake:
            break;
    }
    // After a sleep notice the display can still read as awake for a moment. Until the quiet
    // period has passed, that reading is not trusted, or the recorder would restart just as the
    // screen goes dark. A reading of asleep ends the wait early, above.
    if (waitForQuartzSleepUntil_) {
        if (now() < *waitForQuartzSleepUntil_) return std::nullopt;
        waitForQuartzSleepUntil_.reset();
    }
    if (!selectedDisplay_) {
        if (!isUsableBounds(state.bounds)) return std::nullopt;
        selectedDisplay_ = GuestScreenDisplay{*requestedDisplayID_, state.bounds};
        return selectedDisplay_;
    }
    // On waking, bounds may not be usable yet; that is a reason to wait, not a change of geometry.
    if (suspended_ && !isUsableBounds(state.bounds)) return std::nullopt;
    // The bounds are fixed at selection. A display picked at 1440 by 900 that now reads 1920 by
    // 1080 ends the share.
    if (state.bounds == selectedDisplay_->bounds) return selectedDisplay_;
    stop(localized("screen.display.share.failed"), "host.capture.stop.display-geometry-changed");
    return std::nullopt;
}

void GuestScreenCapture::startRecorder() {
    const auto display = checkDisplay();
    if (!display || recorder_) return;
    const auto id = Uuid::random();
    // Each recorder gets its own id, so an error or a task from an earlier recorder in the same
    // run can be told from the current one's.
    recorderID_ = id;
    std::weak_ptr<GuestScreenCapture> weak = weak_from_this();
    recorder_ = environment_.makeRecorder(*display, isCursorEmbedded, [weak, id, display = *display](auto message) {
        MainLoop::post([weak, id, display, message] {
            if (auto self = weak.lock())
                self->recorderFailed(message ? *message : localized("screen.display.video.missing"), id, display);
        });
    });
    // While this task runs, the recorder has not yet shown a visible frame; deliver and
    // isCapturingSelectedDisplay read it as that state, not only as a timer.
    startupTimeout_ = spawn(awaitFirstFrame(weak, environment_.clock, id));
    preparation_ = spawn(prepare(weak, id, *display));
}

Task<void> GuestScreenCapture::awaitFirstFrame(std::weak_ptr<GuestScreenCapture> weak, std::shared_ptr<Clock> clock,
                                               Uuid recorder) {
    std::shared_ptr<GuestScreenCapture> self;
    // A start held by the desktop's consent dialog is not a missing frame: the wait begins once it ran.
    do {
        // Lets go of the capture before sleeping again, so the timeout does not keep it alive.
        self.reset();
        auto sleeping = sleepFor(*clock, seconds(firstFrameTimeout));
        co_await sleeping;
        self = weak.lock();
        if (!self || self->recorderID_ != recorder) co_return;
    } while (self->recorderStarting_);
    // A missing frame counts as a failure only if the display is still there and unchanged;
    // otherwise checkDisplay has already dealt with the cause.
    const auto display = self->checkDisplay();
    if (display && self->selectedDisplay_ && *display == *self->selectedDisplay_)
        self->stop(localized("screen.display.video.missing"), "host.capture.stop.first-frame-timeout");
}

Task<void> GuestScreenCapture::prepare(std::weak_ptr<GuestScreenCapture> weak, Uuid recorder,
                                       GuestScreenDisplay display) {
    // The start runs after this turn, so that the caller's state is settled first.
    auto turning = yieldToMainLoop();
    co_await turning;
    std::shared_ptr<GuestDisplayRecording> recording;
    {
        auto self = weak.lock();
        // The turn given up above may have brought a pause or a stop, after which this recorder
        // must not be started.
        if (!self || self->recorderID_ != recorder || !self->recorder_) co_return;
        recording = self->recorder_;
        // Holds off awaitFirstFrame for as long as start is pending.
        self->recorderStarting_ = true;
        self->recorderStartedAt_ = self->now();
    }
    // Only the recording is held across the await, so the capture itself can go away while a
    // consent dialog is open.
    auto starting = recording->start();
    const auto failure = co_await std::move(starting);
    co_await checkCancellation();
    auto self = weak.lock();
    if (!self || self->recorderID_ != recorder) co_return;
    self->recorderStarting_ = false;
    // The person took a while to answer: the first frame, or the failure's grace, has its full time from now.
    if (self->startupTimeout_.isRunning() && self->now() > self->recorderStartedAt_)
        self->startupTimeout_ = spawn(awaitFirstFrame(weak, self->environment_.clock, recorder));
    if (failure) {
        self->recorderFailed(localized(*failure), recorder, display);
        co_return;
    }
    if (recording->isStopped()) co_return;
    if (!self->sameDisplay(self->checkDisplay(), display)) co_return;
    self->delivery_ = spawn(deliver(weak, recorder, display));
}

void GuestScreenCapture::recorderFailed(std::string message, const Uuid& recorder, const GuestScreenDisplay& display) {
    // Only the first failure of the current recorder starts the grace period; repeats neither
    // extend it nor replace its message.
    if (recorderID_ != recorder || recorderError_.isRunning()) return;
    if (!sameDisplay(checkDisplay(), display)) return;
    recorderError_ =
        spawn(stopAfterFailure(weak_from_this(), environment_.clock, std::move(message), recorder, display));
}

Task<void> GuestScreenCapture::stopAfterFailure(std::weak_ptr<GuestScreenCapture> weak, std::shared_ptr<Clock> clock,
                                                std::string message, Uuid recorder, GuestScreenDisplay display) {
    auto sleeping = sleepFor(*clock, seconds(failureGrace));
    co_await sleeping;
    auto self = weak.lock();
    if (!self || self->recorderID_ != recorder) co_return;
    // If the display went to sleep during the grace period, pause has cleared recorderID_ and the
    // share survives. Only a failure with the display still awake and unchanged ends it.
    if (self->sameDisplay(self->checkDisplay(), display)) self->stop(message, "host.capture.stop.avf-failed");
}

Task<void> GuestScreenCapture::deliver(std::weak_ptr<GuestScreenCapture> weak, Uuid recorder,
                                       GuestScreenDisplay display) {
    std::shared_ptr<GuestDisplayRecording> recording;
    {
        auto self = weak.lock();
        if (!self) co_return;
        recording = self->recorder_;
    }
    // One frame at a time: the next is not asked for until the handler has finished with this one.
    // The capture is not held during either await.
    while (recording) {
        auto reading = recording->nextFrame();
        auto frame = co_await std::move(reading);
        if (!frame) co_return;
        co_await checkCancellation();
        FrameHandler onFrame;
        {
            auto self = weak.lock();
            if (!self || self->recorderID_ != recorder || recording->isStopped()) co_return;
            if (!self->sameDisplay(self->checkDisplay(), display)) co_return;
            // True once per recorder, at its first visible frame: ending startupTimeout_ below
            // closes this branch.
            if (self->startupTimeout_.isRunning() && !recording->isStopped() && recording->isVisible()) {
                // The first start always reports the picture as visible; later recorders do so
                // only if a pause had reported it hidden.
                const bool hidden = self->publishedStart_ ? self->suspended_ : true;
                self->startupTimeout_ = ScopedTask();
                self->suspended_ = false;
                if (!self->publishedStart_) {
                    // Set before the callbacks, so a stop made from inside onStart_ knows that
                    // there is a share to drop.
                    self->publishedStart_ = true;
                    if (self->environment_.preventIdleSleep) {
                        if (auto release = self->environment_.preventIdleSleep())
                            self->idleSleepRelease_ = std::move(*release);
                        else DebugLogStore::log("host.capture.idle-system-sleep-assertion-failed");
                    }
                    if (self->runID_ && self->environment_.displayAwakeController) {
                        self->environment_.displayAwakeController->shares().insert(*self->runID_);
                        self->environment_.displayAwakeController->update();
                    }
                    const auto input = self->environment_.inputBounds ? self->environment_.inputBounds(display.id)
                                                                      : std::optional<Rect>();
                    // The display is passed on only when input uses the same bounds as the
                    // picture. Different or unknown input bounds give nullopt, though the start is
                    // still reported.
                    if (self->onStart_) self->onStart_(input == display.bounds ? std::optional(display) : std::nullopt);
                }
                // onStart_ may have stopped the capture, in which case its visibility must not be
                // reported any more. The same is checked again after onVisibility_.
                if (self->recorderID_ != recorder) co_return;
                if (hidden) {
                    DebugLogStore::log("host.capture.visible");
                    if (self->onVisibility_) self->onVisibility_(true);
                }
            }
            if (self->recorderID_ != recorder) co_return;
            // A frame read while the picture is not visible is dropped, and the loop goes on
            // reading. The handler is copied so that it can run without holding the capture.
            if (self->isCapturingSelectedDisplay()) onFrame = self->onFrame_;
        }
        if (onFrame) {
            auto handing = onFrame(std::move(*frame));
            co_await std::move(handing);
        }
    }
}

void GuestScreenCapture::workspaceNotice(const Uuid& run, WorkspaceNotice notice) {
    if (runID_ != run) return;
    switch (notice) {
        case WorkspaceNotice::screensDidSleep:
            // Keeps the next watch tick from restarting the recorder while the display still reads
            // as awake.
            waitForQuartzSleepUntil_ = now() + sleepQuietPeriod;
            pause();
            break;
        case WorkspaceNotice::screensDidWake:
            waitForQuartzSleepUntil_.reset();
            // Resumes at once instead of waiting for the next watch tick; checkDisplay still
            // decides whether the display is ready.
            startRecorder();
            break;
        case WorkspaceNotice::willSleep:
            stop(localized("screen.sharing.ended.sleep"), "host.capture.stop.workspace-system-sleep");
            break;
        case WorkspaceNotice::sessionDidResignActive:
            stop(localized("screen.sharing.ended.user.switch"), "host.capture.stop.workspace-session-resigned");
            break;
    }
}

void GuestScreenCapture::stopRecorder(std::optional<std::string> reason) {
    // Cleared first, so whatever the recorder or its tasks still deliver no longer matches.
    recorderID_.reset();
    recorderStarting_ = false;
    recorderError_ = ScopedTask();
    preparation_ = ScopedTask();
    startupTimeout_ = ScopedTask();
    delivery_ = ScopedTask();
    // With a recorder, the reason is handed to its stop; without one it is logged here. A pause
    // gives no reason.
    if (recorder_) recorder_->stop(false, std::nullopt, reason);
    else if (reason) DebugLogStore::log(*reason);
    recorder_.reset();
}

void GuestScreenCapture::dropShare(const Uuid& run) {
    if (!environment_.displayAwakeController) return;
    environment_.displayAwakeController->shares().erase(run);
    environment_.displayAwakeController->update();
}

// The message is for onStop_, the reason for the log. Does nothing without a run, so overlapping
// causes report one end.
void GuestScreenCapture::stop(std::optional<std::string> message, const std::string& reason) {
    if (!runID_) return;
    const auto run = *runID_;
    // Cleared before anything is called out to, so a nested stop returns at once; the copy is
    // still needed to drop the share.
    runID_.reset();
    if (publishedStart_) dropShare(run);
    // Emptied before it is called, so the destructor cannot run the same release a second time.
    if (interruptionObserver_) std::exchange(interruptionObserver_, nullptr)();
    sessionWatch_ = ScopedTask();
    stopRecorder(reason);
    if (idleSleepRelease_) std::exchange(idleSleepRelease_, nullptr)();
    requestedDisplayID_.reset();
    selectedDisplay_.reset();
    suspended_ = false;
    publishedStart_ = false;
    waitForQuartzSleepUntil_.reset();
    // Last, when all state is reset, so the handler may call start again.
    if (onStop_) onStop_(std::move(message));
}

// False during a pause, without a recorder, and in a new run until its first visible frame has
// ended startupTimeout_.
bool GuestScreenCapture::isCapturingSelectedDisplay() const {
    if (suspended_) return false;
    if (publishedStart_ && startupTimeout_.isRunning()) {
        if (!selectedDisplay_ || !environment_.sessionActive() || !environment_.hasAccess()) return false;
        const auto state = environment_.displayState(selectedDisplay_->id);
        return state.condition == DisplayCondition::awake && state.bounds == selectedDisplay_->bounds;
    }
    if (startupTimeout_.isRunning() || !recorder_) return false;
    return recorder_->isVisible();
}

// Answers for a share whose display sleeps or is just coming back: with an awake display and no
// pause it is false. An asleep display gives true if the session is active and both screen and
// accessibility access are there.
bool GuestScreenCapture::isReadyForControl() const {
    if (!requestedDisplayID_) return false;
    // Sleep may not have led to a pause yet, so the display itself is asked too.
    if (!suspended_) {
        const auto state = environment_.displayState(*requestedDisplayID_);
        const bool sleeping = state.condition == DisplayCondition::asleep ||
                              (state.condition == DisplayCondition::inactive && selectedDisplay_);
        if (!sleeping) return false;
    }
    if (!environment_.sessionActive() || !environment_.hasAccess() || !environment_.hasAccessibilityAccess())
        return false;
    const auto state = environment_.displayState(*requestedDisplayID_);
    switch (state.condition) {
        case DisplayCondition::awake:
            // Awake again but still paused: ready unless the bounds changed, which would end the
            // share at the next check.
            return !selectedDisplay_ || state.bounds == selectedDisplay_->bounds;
        case DisplayCondition::asleep:
        case DisplayCondition::inactive:
            return true;
        case DisplayCondition::offline:
            return false;
    }
    return false;
}

}  // namespace vexa::screen
