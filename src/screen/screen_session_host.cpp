// The host's side of the shared screen: the capture of one display, its frames into the video session,
// the display's visibility and sleep, the screen-available notice and the cursor stream for a viewer
// that draws the cursor itself.
#include <chrono>

#include "base/debug_log.h"
#include "base/strings.h"
#include "platform/capture/mutter_desktop.h"
#include "platform/capture/wayland_recorder.h"
#include "platform/input/x_input.h"
#include "screen/screen_session.h"

namespace vexa::screen {

namespace {

using protocol::GuestCursorMode;

constexpr Duration cursorTick = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / 60));
constexpr Duration cursorRetry = std::chrono::milliseconds(200);

Task<void> nothingMore() { co_return; }

// A send that failed counts as not accepted; a cancellation passes through.
Task<bool> acceptedOrNot(Task<bool> call) {
    try {
        co_return co_await std::move(call);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        co_return false;
    }
}

std::optional<platform::capture::Point> liveCursorLocation() {
    // A Wayland desktop tells only the screen cast where its pointer is.
    if (platform::capture::isWaylandSession()) return platform::capture::waylandPointerLocation();
    static const auto session = platform::input::XInput::connect(false);
    return session ? session->cursor() : std::nullopt;
}

}  // namespace

// --- starting and stopping

void ScreenSession::startSharing(std::optional<std::uint32_t> displayID, GuestScreenCaptureEnvironment environment,
                                 std::shared_ptr<GuestScreenInput> input) {
    if (!isHost() || !connected() || media.capture) return;
    if (input) screenInput_ = std::move(input);
    owner_.showError(std::nullopt);
    media.isSelectingScreen.set(true);
    if (!environment.displayAwakeController)
        environment.displayAwakeController = GuestScreenCaptureEnvironment::liveDisplayAwakeController();
    auto current = [weak = weak_from_this(), generation = generation()]() -> std::shared_ptr<ScreenSession> {
        auto m = weak.lock();
        return m && m->generation() == generation ? m : nullptr;
    };
    auto capture = GuestScreenCapture::create(
        environment,
        [current](DisplayRecorder::Frame frame) {
            if (auto m = current()) m->captureFrame(std::move(frame));
            return nothingMore();
        },
        [current](std::optional<GuestScreenDisplay> display) {
            if (auto m = current()) m->captureStarted(display);
        },
        [current](std::optional<std::string> message) {
            if (auto m = current()) m->captureStopped(std::move(message));
        },
        [current](bool visible) {
            if (auto m = current()) m->captureVisibilityChanged(visible);
        });
    media.requestedDisplayID = displayID                 ? displayID
                               : environment.mainDisplay ? std::optional(environment.mainDisplay())
                                                         : std::nullopt;
    media.captureEnvironment = std::move(environment);
    media.capture = capture;
    const bool embedded = media.requestedCursorMode == GuestCursorMode::embedded;
    if (capture->isCursorEmbedded != embedded) {
        capture->isCursorEmbedded = embedded;
        if (capture->hasRecorder()) {
            capture->stopRecorder();
            capture->startRecorder();
        }
    }
    capture->start(displayID);
}

void ScreenSession::stopSharing() {
    if (!isHost() || !connected()) return;
    if (registeredScreenID_) return owner_.stop();
    media.cursorUpdates = ScopedTask();
    auto taken = std::exchange(media.capture, nullptr);
    const bool was = media.isSharing.get();
    media.isSharing.set(false);
    microphone->stop();
    if (was) announceScreenAvailable(false);
    media.isSelectingScreen.set(false);
    media.sharedDisplay.reset();
    media.displayVisible = false;
    media.isRemoteDisplayAsleep.setIfChanged(false);
    control.lastWakeRequest.reset();
    control.canOfferRemoteControl.setIfChanged(false);
    revokeControl();
    if (taken) taken->stop(std::nullopt, "host.capture.stop.requested");
    if (media.video) media.video->stopSending();
    screenAudio_->updateHostScreenAudio();
}

// --- the capture's callbacks

void ScreenSession::captureFrame(DisplayRecorder::Frame frame) {
    const auto& capture = media.capture;
    if (!media.isSharing.get() || !capture || !capture->isCapturingSelectedDisplay()) return;
    const bool embedded = capture->isCursorEmbedded;
    if (media.video)
        media.video->encodeFrame({std::move(frame.pixels), frame.presentationTime},
                                 embedded ? GuestCursorMode::embedded : GuestCursorMode::local);
    if (!embedded) startCursorUpdates();
}

void ScreenSession::captureStarted(const std::optional<GuestScreenDisplay>& display) {
    if (!isHost() || !connected()) return;
    const bool was = media.isSharing.get();
    media.isSelectingScreen.set(false);
    media.isSharing.set(true);
    DebugLogStore::log("host.capture.started");
    media.sharedDisplay = display;
    updateControlAvailability();
    screenAudio_->updateHostScreenAudio();
    if (!registeredScreenID_ && !was) announceScreenAvailable(true);
}

void ScreenSession::captureStopped(std::optional<std::string> message) {
    // The host's own stop has already let go of the capture; its report adds nothing.
    if (!media.capture) return;
    if (registeredScreenID_) {
        const auto failure = message ? *message : localized("screen.capture.permission.ended");
        media.registeredCaptureFailure = failure;
        return owner_.finish(failure);
    }
    if (media.isSharing.get()) {
        DebugLogStore::log("host.capture.ended-before-session");
        media.capture = nullptr;
        stopSharing();
    } else {
        media.capture = nullptr;
        media.isSelectingScreen.set(false);
    }
    owner_.showError(std::move(message));
}

bool ScreenSession::requestedDisplaySleeps() const {
    const auto& capture = media.capture;
    if (!capture || !media.requestedDisplayID || !media.captureEnvironment) return false;
    if (capture->suspended()) return true;
    const auto state = media.captureEnvironment->displayState(*media.requestedDisplayID);
    return state.condition == DisplayCondition::asleep ||
           (state.condition == DisplayCondition::inactive && capture->selectedDisplay());
}

void ScreenSession::captureVisibilityChanged(bool visible) {
    if (visible) return updateDisplayVisibility(true);
    // A display that sleeps from the start still counts as shared, though nothing can be captured yet.
    if (!media.isSharing.get() && requestedDisplaySleeps()) {
        media.isSelectingScreen.set(false);
        media.isSharing.set(true);
        if (!registeredScreenID_) announceScreenAvailable(true);
    }
    updateDisplayVisibility(false);
}

void ScreenSession::updateDisplayVisibility(bool visible) {
    media.displayVisible = visible;
    // A hidden display that sleeps keeps control (for waking it); one merely hidden does not.
    const bool asleep = !visible && requestedDisplaySleeps();
    const bool keep = visible || asleep;
    if (!visible) {
        microphone->stop();
        stopClipboardSync(true);
        media.cursorUpdates = ScopedTask();
        if (media.video) media.video->stopSending();
    }
    if (asleep != media.isRemoteDisplayAsleep.get()) {
        media.isRemoteDisplayAsleep.set(asleep);
        control.lastWakeRequest.reset();
        cancelInputRecovery();
        if (screenInput_) resetHeldInput();
        if (control.remoteControlStatus.get()) control.remoteControlStatus.set(std::nullopt);
        std::optional<Uuid> grant;
        if (!asleep && control.permitsRemoteControl.get() && !control.controlForWakeOnly) {
            // Waking rotates the grant.
            grant = Uuid::random();
            control.controlGrant = grant;
        } else if (!asleep && visible && control.controlForWakeOnly && control.controlGrant) {
            holdControl(*control.controlGrant);
        }
        spawn(notifyDisplayAsleep(weak_from_this(), generation(), asleep, grant));
    }
    if (!keep) revokeControl();
    updateControlAvailability();
    screenAudio_->updateHostScreenAudio();
}

// --- the viewer hears of the screen

void ScreenSession::announceScreenAvailable(bool available) {
    spawn(screenAvailableNotice(weak_from_this(), generation(), available));
}

Task<void> ScreenSession::screenAvailableNotice(std::weak_ptr<ScreenSession> weak, std::int64_t generation,
                                                bool available) {
    auto still = [&]() -> std::shared_ptr<ScreenSession> {
        auto m = weak.lock();
        return m && m->generation() == generation && m->media.isSharing.get() == available ? m : nullptr;
    };
    auto m = still();
    if (!m) co_return;
    // Before the guest channel opens the notice cannot arrive; it is sent again once the channel opens.
    // Its refusal can come back after the opening, so what counts is whether the channel was open when
    // it left.
    const bool channelWasOpen = m->control.inputChannelAvailable;
    auto call = failureOf(m->transport()->guest().setGuestScreenAvailable(available));
    m.reset();
    const auto failure = co_await std::move(call);
    if (!failure) co_return;
    m = still();
    if (!m) co_return;
    if (!channelWasOpen || !m->control.inputChannelAvailable) {
        DebugLogStore::log("host.screen.announce-deferred");
        co_return;
    }
    m->owner_.showError(*failure);
    if (available) m->stopSharing();
}

// --- the cursor

void ScreenSession::handleCursorEmbeddingRequest(bool embedded) {
    const auto mode = embedded ? GuestCursorMode::embedded : GuestCursorMode::local;
    if (mode == media.requestedCursorMode) return;
    media.requestedCursorMode = mode;
    media.cursorUpdates = ScopedTask();
    const auto& capture = media.capture;
    if (!capture || capture->isCursorEmbedded == embedded) return;
    capture->isCursorEmbedded = embedded;
    // The recorder draws the cursor or not from its start.
    if (capture->hasRecorder()) {
        capture->stopRecorder();
        capture->startRecorder();
    }
}

void ScreenSession::startCursorUpdates() {
    if (media.cursorUpdates.isRunning() || media.requestedCursorMode != GuestCursorMode::local ||
        !media.displayVisible || !media.capture)
        return;
    media.cursorUpdates = spawn(streamCursor(weak_from_this(), media.capture));
}

std::optional<transport::CursorPosition> ScreenSession::cursorPosition(const GuestScreenCapture& capture) const {
    if (capture.isCursorEmbedded || !capture.isCapturingSelectedDisplay()) return std::nullopt;
    const auto& display = capture.selectedDisplay();
    const auto& environment = media.captureEnvironment;
    if (!display || !environment) return std::nullopt;
    if (!environment->sessionActive() || !environment->hasAccess()) return std::nullopt;
    const auto state = environment->displayState(display->id);
    if (state.condition != DisplayCondition::awake || state.bounds != display->bounds) return std::nullopt;
    const auto location = environment_.cursorLocation ? environment_.cursorLocation() : liveCursorLocation();
    if (!location) return std::nullopt;
    const auto unit = display->normalizedPoint(*location);
    if (!unit) return std::nullopt;
    return transport::CursorPosition{unit->x, unit->y};
}

Task<void> ScreenSession::streamCursor(std::weak_ptr<ScreenSession> weak,
                                       std::weak_ptr<GuestScreenCapture> weakCapture) {
    // Outer: nothing accepted yet; inner none: "hidden" was accepted.
    std::optional<std::optional<transport::CursorPosition>> accepted;
    std::shared_ptr<Clock> clock;
    while (true) {
        co_await checkCancellation();
        auto m = weak.lock();
        auto capture = weakCapture.lock();
        if (!m || !capture || m->media.capture != capture || !m->media.isSharing.get() || !m->media.displayVisible ||
            m->media.requestedCursorMode != GuestCursorMode::local)
            co_return;
        clock = m->environment_.clock;
        const auto deadline = clock->uptimeNow() + cursorTick;
        const auto position = m->cursorPosition(*capture);
        if (!accepted || *accepted != position) {
            auto call =
                acceptedOrNot(m->transport()->guest().sendGuestCursorPosition(position, m->registeredScreenID_));
            m.reset();
            capture.reset();
            const bool ok = co_await std::move(call);
            if (ok) {
                accepted = position;
            } else {
                co_await sleepFor(*clock, cursorRetry);
            }
        }
        m.reset();
        capture.reset();
        const auto left = deadline - clock->uptimeNow();
        if (left > Duration::zero()) co_await sleepFor(*clock, left);
    }
}

// --- the viewer's cursor

void ScreenSession::requestCursorMode(GuestCursorMode mode) {
    if (isHost() || !connected()) return;
    auto t = transport();
    if (!t) return;
    spawn(askCursorMode(t->guest().requestGuestCursorMode(mode, registeredScreenID_)));
}

// A lost request changes nothing the page shows: the pictures keep saying which mode is in force.
Task<void> ScreenSession::askCursorMode(Task<void> call) {
    auto ask = failureOf(std::move(call));
    co_await std::move(ask);
}

void ScreenSession::handleCursorPosition(const std::optional<transport::CursorPosition>& position) {
    if (isHost() || !viewerCanReceiveScreen()) return;
    media.remoteCursorPosition.setIfChanged(position);
}

}  // namespace vexa::screen
