/*
 * Opens a screen-cast session for one monitor, reads its PipeWire stream and publishes the
 * pictures that changed. Both ways of starting share the same checks before the session and the
 * same wiring after it; from then on sample() and condition() drive the recorder through
 * callbacks. Cursor metadata takes two paths: into the frame when the cursor is captured, and into
 * a process-wide slot that holds the pointer's desktop position. The mutex guards the cursor and
 * pause state that other threads ask for, while the picture history belongs to PipeWire's thread.
 */
#include "platform/capture/wayland_recorder.h"

#include <algorithm>
#include <chrono>

#include "base/debug_log.h"
#include "platform/capture/desktop_portal.h"

namespace vexa::platform::capture {

namespace {
double uptime() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// One slot for the whole process, shared by all recorders: the last one to write owns it.
struct PointerSlot {
    std::mutex mutex;
    const void* owner = nullptr;
    std::optional<Point> location;
};
PointerSlot& pointerSlot() {
    // Never destroyed, so a callback that still runs while the process exits finds a valid mutex.
    static auto* slot = new PointerSlot();
    return *slot;
}
void setPointer(const void* owner, std::optional<Point> location) {
    auto& slot = pointerSlot();
    std::lock_guard lock(slot.mutex);
    slot.owner = owner;
    slot.location = location;
}
void forgetPointer(const void* owner) {
    auto& slot = pointerSlot();
    std::lock_guard lock(slot.mutex);
    // A recorder that stops late must not wipe its successor's position: if A wrote, then B, a
    // stop of A changes nothing.
    if (slot.owner != owner) return;
    slot.owner = nullptr;
    slot.location.reset();
}

std::optional<WaylandMonitor> monitorOf(const GuestScreenDisplay& display, const std::string& busAddress) {
    for (auto& monitor : waylandMonitors(busAddress))
        if (waylandDisplayID(monitor.connector) == display.id) return monitor;
    return std::nullopt;
}
}  // namespace

std::optional<Point> waylandPointerLocation() {
    auto& slot = pointerSlot();
    std::lock_guard lock(slot.mutex);
    return slot.location;
}

WaylandRecorder::WaylandRecorder(GuestScreenDisplay display, bool capturesCursor, StopHandler onStop, Options options)
    : FrameRecorder(std::move(onStop)), display_(display), capturesCursor_(capturesCursor), options_(options) {}

// The callbacks capture this object, so their sources are released here, while the mutex and
// pictures they use still exist; member destruction alone would take those first. Stopping here
// also lets virtual calls still reach stopped().
WaylandRecorder::~WaylandRecorder() {
    stop(false, std::nullopt, std::nullopt);
    // The session first: its closing no longer reaches this recorder once it is gone.
    session_.reset();
    frames_.reset();
}

std::optional<StreamCursor> WaylandRecorder::cursor() const {
    std::lock_guard lock(mutex_);
    return cursor_;
}

bool WaylandRecorder::isPaused() const {
    std::lock_guard lock(mutex_);
    return paused_;
}

// An empty result means success, and only then may the caller rely on the monitor.
std::optional<std::string> WaylandRecorder::beginOpening(std::optional<WaylandMonitor>& monitor) {
    if (!beginStart()) return "screen.display.capture.start.failed";
    monitor = monitorOf(display_, options_.busAddress);
    // The bounds must still equal those the display was chosen with, because the pointer position
    // is later scaled with them. A monitor that has moved or changed size since fails the start.
    if (!monitor || monitor->bounds != display_.bounds || waylandScreensAsleep(options_.busAddress))
        return "screen.display.capture.start.failed";
    return std::nullopt;
}

DesktopSessionRequest WaylandRecorder::sessionRequest(const WaylandMonitor& monitor) const {
    // The stream draws no cursor of its own: it comes as metadata, drawn in here when asked; its position
    // serves the viewer's own cursor otherwise.
    return {options_.busAddress, false, {monitor}, CursorMode::metadata, options_.keychain};
}

std::optional<std::string> WaylandRecorder::start() {
    std::optional<WaylandMonitor> monitor;
    if (auto failure = beginOpening(monitor)) return failure;
    std::string answer;
    auto session = openDesktopSession(sessionRequest(*monitor), answer);
    return run(std::move(session), answer);
}

// The recorder is taken by value: the coroutine's own reference keeps it alive while the dialog is
// open, even if the caller lets go.
Task<std::optional<std::string>> WaylandRecorder::startOffMainLoop(std::shared_ptr<WaylandRecorder> recorder) {
    std::optional<WaylandMonitor> monitor;
    if (auto failure = recorder->beginOpening(monitor)) co_return std::move(failure);
    auto request = recorder->sessionRequest(*monitor);
    auto opening = openDesktopSessionOffMainLoop(std::move(request));
    auto opened = co_await std::move(opening);
    // Stopped while the person was asked: the session goes, which closes it.
    if (recorder->isStopped()) co_return std::optional<std::string>("screen.capture.start.failed");
    auto result = recorder->run(std::move(opened.session), opened.answer);
    co_return std::move(result);
}

// Returns nothing on success, otherwise the failure's key. A missing session is also recorded as a
// refusal, but a PipeWire failure is only logged.
std::optional<std::string> WaylandRecorder::run(std::shared_ptr<DesktopSession> session, const std::string& answer) {
    if (!session) {
        DebugLogStore::log("host.capture.wayland.refused " + answer);
        recordDesktopRefusal(answer);
        return "screen.capture.start.failed";
    }
    const auto streams = session->streams();
    std::string error;
    const int remote = session->openPipeWireRemote(error);
    // A negative descriptor without an error text is no failure here; it is handed on to the
    // connect call.
    if (remote < 0 && !error.empty()) {
        DebugLogStore::log("host.capture.pipewire.failed " + error);
        return "screen.capture.display.failed";
    }
    // Samples and conditions may arrive before frames_ is assigned below, so neither handler may
    // use it.
    auto frames = PipeWireFrames::connect(
        streams.front().node, remote, options_.maximumFPS, [this](StreamSample s) { sample(std::move(s)); },
        [this](StreamCondition c, const std::string& e) { condition(c, e); }, error);
    if (!frames) {
        DebugLogStore::log("host.capture.pipewire.failed " + error);
        return "screen.capture.display.failed";
    }
    session->onClosed([this] {
        recordDesktopRefusal("the desktop closed the screen-cast session");
        stop(true, "screen.capture.ended", "host.capture.stop.wayland-session-closed");
    });
    session_ = std::move(session);
    frames_ = std::move(frames);
    // A stop may have come while the stream was being connected; the caller must then not be told
    // that recording began. The session and frames stay in their members until the destructor.
    if (isStopped()) return "screen.capture.start.failed";
    return std::nullopt;
}

// Drops only the pointer position. The session and the stream are not released here, as a stop can
// come from within their own callbacks.
void WaylandRecorder::stopped() { forgetPointer(this); }

void WaylandRecorder::condition(StreamCondition condition, const std::string& error) {
    switch (condition) {
        case StreamCondition::paused: {
            std::lock_guard lock(mutex_);
            // Logged only on a change, and only once the stream has run: a stream that begins
            // paused is not reported as an interruption.
            if (!paused_ && streamed_) DebugLogStore::log("host.capture.stream.paused");
            paused_ = true;
            return;
        }
        case StreamCondition::streaming: {
            std::lock_guard lock(mutex_);
            if (paused_ && streamed_) DebugLogStore::log("host.capture.stream.resumed");
            paused_ = false;
            streamed_ = true;
            return;
        }
        case StreamCondition::error:
            // Called without the mutex held, as it is not recursive: a stop handler that asked for
            // cursor() or isPaused() would otherwise deadlock.
            stop(true, "screen.capture.error", "host.capture.stop.pipewire-error " + error);
            return;
        case StreamCondition::unconnected:
            stop(true, "screen.capture.ended", "host.capture.stop.pipewire-unconnected");
            return;
        case StreamCondition::connecting:
            return;
    }
}

void WaylandRecorder::sample(StreamSample s) {
    if (isStopped()) return;
    // An unusable sample ends a recording that is already visible. Before that it is skipped, and
    // only the first one is logged.
    if (s.unusable) {
        if (isVisible()) {
            stop(true, "screen.sharing.frames.missing", "host.capture.stop.invalid-sample");
        } else if (!reportedInvalidStartupSample_) {
            reportedInvalidStartupSample_ = true;
            DebugLogStore::log("host.capture.sample.invalid-during-start");
        }
        return;
    }
    bool cursorMoved = false;
    if (s.cursor) {
        std::lock_guard lock(mutex_);
        // The first metadata counts as a move, so a cursor that never stirs still gets drawn.
        cursorMoved = !cursor_ || !(*cursor_ == *s.cursor);
        cursor_ = s.cursor;
    }
    // Remembered now because the pixels are moved away below, after which the sample would look
    // like cursor news alone.
    const bool newPicture = bool(s.pixels);
    if (newPicture) {
        if (s.pixels->width < 2 || s.pixels->height < 2) return;
        // Kept without a cursor, so that a later sample with only cursor news can be drawn over
        // it.
        lastPixels_ = std::move(s.pixels);
    }
    // Done before the early returns, so the position is kept up even when frames do not show the
    // cursor. For a monitor at x 1920, 1920 wide and streamed at 3840, a cursor at 1000 becomes
    // 1920 + 1000 * 1920 / 3840 = 2420. A hidden cursor clears the position.
    if (s.cursor && lastPixels_) {
        // Stream pixels to the desktop's: a scaled monitor streams more pixels than its logical size.
        const auto& b = display_.bounds;
        setPointer(this, s.cursor->visible ? std::optional(Point{b.x + s.cursor->x * b.width / lastPixels_->width,
                                                                 b.y + s.cursor->y * b.height / lastPixels_->height})
                                           : std::nullopt);
        // Checked after the write: stopped() may already have cleared the slot, and this write
        // would then leave a stale position behind.
        if (isStopped()) forgetPointer(this);  // a stop while this sample was read
    }
    if (!newPicture && (!cursorMoved || !capturesCursor_)) return;  // cursor news that the frames do not show
    // Cursor news can come before the first picture, when there is nothing to draw it on.
    if (!lastPixels_) return;
    if (s.undamaged && !cursorMoved && lastPublished_) return;
    std::shared_ptr<video::VideoImage> image = lastPixels_;
    if (capturesCursor_ && s.cursor && s.cursor->visible && !s.cursor->argb.empty()) {
        // Drawn on a copy: on the kept picture, each move would leave the previous cursor behind
        // as a trail.
        image = std::make_shared<video::VideoImage>(*lastPixels_);
        // The hot spot is the point that clicks, not the image's corner: a pointer at x 100 with
        // hotX 4 is drawn from x 96.
        compositeCursor(*image, s.cursor->argb.data(), s.cursor->width, s.cursor->height, s.cursor->x - s.cursor->hotX,
                        s.cursor->y - s.cursor->hotY);
    }
    // An unchanged picture costs the consumer nothing: it is not offered.
    if (lastPublished_ && lastPublished_->width == image->width && lastPublished_->height == image->height &&
        lastPublished_->bgra == image->bgra)
        return;
    // Shared with the consumer, not copied, so the pixels must not change after this or the next
    // comparison would be wrong.
    lastPublished_ = image;
    publish(Frame{image, uptime()});
}

}  // namespace vexa::platform::capture
