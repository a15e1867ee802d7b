// The capture's live environment on X11 or a Wayland desktop's screen-cast service, and logind.
#include <unistd.h>

#include "base/main_loop.h"
#include "base/strings.h"
#include "platform/capture/login_session.h"
#include "platform/capture/mutter_desktop.h"
#include "platform/capture/wayland_recorder.h"
#include "screen/guest_screen_capture.h"

namespace vexa::screen {

namespace {

namespace capture = platform::capture;

// Supplies the capture with real system access: an adapter that puts a frame recorder behind the
// awaitable recording interface, and a set of closures that ask the desktop and the login service.
// `live()` connects to the login service once, and the closures that need it share that
// connection; without one, the session counts as inactive. Access rules are chosen for Wayland or
// X11 when `live()` runs, while the recorder type is chosen anew for each recorder. The keep-awake
// controller is copied from a process-wide slot, so it has to be set before `live()` is called.
class LiveRecorder : public GuestDisplayRecording {
public:
    LiveRecorder(std::shared_ptr<capture::FrameRecorder> recorder,
                 std::shared_ptr<capture::WaylandRecorder> consented = nullptr)
        : recorder_(std::move(recorder)), consented_(std::move(consented)) {}
    // This also runs after an explicit stop(), so the recorder then gets a second stop. Notify is
    // false, so it asks for no stop notification while the owner is letting go.
    ~LiveRecorder() override { recorder_->stop(false, std::nullopt, std::nullopt); }

    // With `consented_` set, the coroutine suspends until the off-loop start answers. Otherwise
    // the recorder starts synchronously on the calling thread, and its result is the answer.
    Task<std::optional<std::string>> start() override {
        // The desktop's consent dialog may be up for minutes: the main loop turns meanwhile.
        if (consented_) {
            auto starting = capture::WaylandRecorder::startOffMainLoop(consented_);
            auto failure = co_await std::move(starting);
            co_return std::move(failure);
        }
        co_return recorder_->start();
    }
    void stop(bool notify, std::optional<std::string> message, std::optional<std::string> reason) override {
        recorder_->stop(notify, std::move(message), std::move(reason));
    }
    bool isStopped() const override { return recorder_->isStopped(); }
    bool isVisible() const override { return recorder_->isVisible(); }
    Task<std::optional<DisplayRecorder::Frame>> nextFrame() override {
        // The coroutine keeps its own reference because this adapter may be destroyed while it
        // waits; reading `recorder_` after the await would then touch a dead object.
        auto recorder = recorder_;
        // The resolved value is always true and carries nothing: it only says that asking for a
        // frame is worthwhile now.
        auto waiting = suspendWith<bool>(
            [recorder](Resolver<bool> resolver) { recorder->whenFrameReady([resolver] { resolver.resolve(true); }); });
        co_await waiting;
        // A zero timeout keeps the main thread from blocking. The result may still be empty, for
        // instance once the recorder has stopped.
        auto frame = recorder->nextFrame(std::chrono::milliseconds(0));
        co_return std::move(frame);
    }

private:
    // Must not be null: the destructor and the forwarding methods use it unchecked.
    std::shared_ptr<capture::FrameRecorder> recorder_;
    std::shared_ptr<capture::WaylandRecorder> consented_;  // the same recorder, on a Wayland desktop
};

// Prefers the display flagged as main, then the first one listed, then 0. With displays 3 and 7,
// where 7 is main, it gives 7; with neither flagged it gives 3.
std::uint32_t mainDisplayID() {
    const auto displays = capture::shareableDisplays();
    for (const auto& option : displays)
        if (option.isMain) return option.id;
    return displays.empty() ? 0 : displays.front().id;
}

// The slot is allocated once and not deleted, so it stays usable during static destruction at
// exit. Callers get a reference, which lets the setter assign through it.
std::shared_ptr<DisplayAwakeShares>& liveDisplayAwake() {
    static auto* controller = new std::shared_ptr<DisplayAwakeShares>();
    return *controller;
}

}  // namespace

// Affects environments made afterwards; those already made keep the pointer they copied.
void GuestScreenCaptureEnvironment::setLiveDisplayAwakeController(std::shared_ptr<DisplayAwakeShares> controller) {
    liveDisplayAwake() = std::move(controller);
}

std::shared_ptr<DisplayAwakeShares> GuestScreenCaptureEnvironment::liveDisplayAwakeController() {
    return liveDisplayAwake();
}

GuestScreenCaptureEnvironment GuestScreenCaptureEnvironment::live() {
    GuestScreenCaptureEnvironment environment;
    environment.displayAwakeController = liveDisplayAwake();
    // May be null, so each closure that uses it checks first. The closures share ownership, which
    // keeps the connection open as long as one of them exists.
    auto login = std::shared_ptr<capture::LoginSession>(capture::LoginSession::connect());
    environment.sessionActive = [login] { return login && login->isConsoleSessionActive(); };
    if (capture::isWaylandSession()) {
        // The desktop's screen-cast service is the gate: gone, or refused or closed by the desktop.
        environment.hasAccess = [] { return capture::screenCastServiceExists() && !capture::desktopRefusal(); };
        // The remembered refusal has to be cleared first, or `hasAccess` would stay false after
        // one refusal. True means only that the service exists; the consent itself is asked for
        // when the recorder starts.
        environment.requestAccess = [] {
            capture::clearDesktopRefusal();
            return capture::screenCastServiceExists();
        };
    } else {
        // X11 has no capture gate of its own; the device's screen permission decides before a capture starts.
        environment.hasAccess = [] { return true; };
        environment.requestAccess = [] { return true; };
    }
    environment.hasAccessibilityAccess = [] { return true; };
    environment.requestDisplayWake = [] { return capture::requestDisplayWake(); };
    environment.displayState = [](std::uint32_t id) { return capture::displayState(id); };
    environment.inputBounds = [](std::uint32_t id) -> std::optional<Rect> {
        // Input lands in root-window pixels, the same space the capture reads.
        const auto state = capture::displayState(id);
        // A sleeping or offline display yields no bounds, so callers cannot mistake leftover
        // geometry for a usable input area.
        if (state.condition != DisplayCondition::awake) return std::nullopt;
        return state.bounds;
    };
    environment.mainDisplay = mainDisplayID;
    environment.observeWorkspace = [login](std::function<void(WorkspaceNotice)> handler) -> std::function<void()> {
        // Screen sleep and wake are read by the once-a-second display check (saver and DPMS).
        if (!login) return [] {};
        return login->watch([handler] { handler(WorkspaceNotice::willSleep); },
                            [handler] { handler(WorkspaceNotice::sessionDidResignActive); });
    };
    // The logind lock lasts while its descriptor is open, so closing it is the release. The
    // returned function must run exactly once: skipping it keeps the lock, and a second call could
    // close a reused descriptor number.
    environment.preventIdleSleep = [login]() -> std::optional<std::function<void()>> {
        if (!login) return std::nullopt;
        const auto fd = login->inhibitIdleSleep(localized("screen.sharing.active"));
        if (!fd) return std::nullopt;
        return [fd = *fd] { ::close(fd); };
    };
    environment.makeRecorder = [](GuestScreenDisplay display, bool capturesCursor, StopHandler onStop) {
        if (capture::isWaylandSession()) {
            auto recorder = std::make_shared<capture::WaylandRecorder>(display, capturesCursor, std::move(onStop),
                                                                       capture::WaylandRecorder::Options{});
            // The same recorder goes in twice: the second pointer makes start() take the off-loop
            // path that can wait for consent.
            return std::unique_ptr<GuestDisplayRecording>(std::make_unique<LiveRecorder>(recorder, recorder));
        }
        auto recorder = std::make_shared<DisplayRecorder>(display, capturesCursor, std::move(onStop));
        return std::unique_ptr<GuestDisplayRecording>(std::make_unique<LiveRecorder>(std::move(recorder)));
    };
    return environment;
}

}  // namespace vexa::screen
