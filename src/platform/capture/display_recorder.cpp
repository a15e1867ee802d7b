/*
 * Captures a display's pixels at a bounded rate and hands the newest frame to a consumer on
 * another thread. start opens the X resources on the caller's thread, so their failures can be
 * returned, then leaves the loop in run to the serial queue. Each tick asks the Grabber for
 * damage, copies the pixels and publishes them if they differ from the last frame. publish,
 * nextFrame, whenFrameReady and stop meet in one slot and a few flags under mutex_; callbacks run
 * with that mutex released, because they may call back into the recorder.
 */
#include "platform/capture/display_recorder.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/debug_log.h"
#include "platform/capture/x11_connection.h"

namespace vexa::platform::capture {

namespace {
// Taken from the steady clock, so frame times and the check interval do not jump when the wall
// clock is set.
double uptime() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
}  // namespace

void compositeCursor(video::VideoImage& image, const std::uint32_t* argb, int width, int height, int x, int y) {
    for (int row = 0; row < height; ++row) {
        const int ty = y + row;
        if (ty < 0 || ty >= image.height) continue;
        for (int col = 0; col < width; ++col) {
            const int tx = x + col;
            if (tx < 0 || tx >= image.width) continue;
            const std::uint32_t p = argb[std::size_t(row) * width + col];
            const std::uint32_t a = p >> 24;
            if (a == 0) continue;
            auto* d = &image.bgra[(std::size_t(ty) * image.width + tx) * 4];
            const std::uint32_t inv = 255 - a;
            // The source is already multiplied by its alpha, so it is added whole and only the
            // pixel below is scaled. For p = 0x80400000 over a red of 200: a is 128, inv is 127,
            // 200 * 127 / 255 gives 99, and the red byte d[2] becomes 64 + 99 = 163. The clamp
            // covers colours larger than their alpha, which would otherwise wrap.
            d[0] = std::uint8_t(std::min<std::uint32_t>(255, (p & 0xFF) + d[0] * inv / 255));
            d[1] = std::uint8_t(std::min<std::uint32_t>(255, ((p >> 8) & 0xFF) + d[1] * inv / 255));
            d[2] = std::uint8_t(std::min<std::uint32_t>(255, ((p >> 16) & 0xFF) + d[2] * inv / 255));
            d[3] = 255;
        }
    }
}

// The X side of one recording: a connection, a shared-memory segment sized for the display, a damage
// object on the root window and, when the cursor is embedded, XFixes.
struct DisplayRecorder::Grabber {
    X11Connection x;
    xcb_shm_seg_t segment = 0;
    int shmID = -1;
    std::uint8_t* memory = nullptr;
    std::size_t size = 0;
    // Zero means the server has no XDamage; damaged() then reports a change on every tick.
    xcb_damage_damage_t damage = 0;
    std::uint8_t damageEvent = 0;
    bool xfixes = false;

    // Also cleans up after an open that failed halfway, so each field stays zero or null until it
    // holds something to release. The body runs before x is destroyed, so the connection is still
    // there for these requests.
    ~Grabber() {
        if (x.connection()) {
            if (damage) xcb_damage_destroy(x.connection(), damage);
            if (segment) xcb_shm_detach(x.connection(), segment);
            xcb_flush(x.connection());
        }
        if (memory) shmdt(memory);
    }

    // Returns nothing on success, otherwise a message key. The caller drops the Grabber on
    // failure, and the destructor releases what was made so far.
    std::optional<std::string> open(const Rect& bounds, bool cursor) {
        auto* c = x.connection();
        if (!c) return "screen.display.capture.start.failed";
        auto* shm = xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr);
        if (!shm) return "screen.capture.display.failed";
        free(shm);
        // Four bytes a pixel: 1920 by 1080 takes 8294400 bytes. grab copies exactly this much, so
        // it has to be given the same bounds as open.
        size = std::size_t(bounds.width) * std::size_t(bounds.height) * 4;
        shmID = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (shmID < 0) return "screen.capture.display.failed";
        memory = static_cast<std::uint8_t*>(shmat(shmID, nullptr, SHM_RDONLY));
        // shmat reports failure as -1, not null; the field is cleared so that the destructor does
        // not detach that value.
        if (memory == reinterpret_cast<std::uint8_t*>(-1)) {
            memory = nullptr;
            shmctl(shmID, IPC_RMID, nullptr);
            return "screen.capture.display.failed";
        }
        segment = xcb_generate_id(c);
        auto cookie = xcb_shm_attach_checked(c, segment, std::uint32_t(shmID), 0);  // the server writes into it
        auto* error = xcb_request_check(c, cookie);
        // Comes after the checked attach was answered, so the server is attached before the
        // segment is marked for removal. It precedes the error test so that a refused attach
        // leaves no segment behind either.
        shmctl(shmID, IPC_RMID, nullptr);  // goes away with the last detach
        if (error) {
            free(error);
            // The server did not attach this id, so the destructor must not ask it to detach it.
            segment = 0;
            return "screen.capture.display.failed";
        }
        if (auto* v = xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr)) {
            free(v);
            damage = xcb_generate_id(c);
            // At this level the server reports when the damage region turns from empty to
            // non-empty, then stays quiet until damaged() empties it.
            xcb_damage_create(c, damage, x.root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
            damageEvent = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
        }
        if (cursor) {
            // XFixes wants the client's version announced before its other requests, so the cursor
            // is read only when this was answered.
            if (auto* v = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr)) {
                free(v);
                xfixes = true;
            }
        }
        xcb_flush(c);
        return std::nullopt;
    }

    // Whether the damage object reported anything since the last call; true without XDamage.
    bool damaged() {
        if (!damage) return true;
        bool any = false;
        while (auto* event = xcb_poll_for_event(x.connection())) {
            if ((event->response_type & 0x7F) == damageEvent) any = true;
            free(event);
        }
        // Empties the region, which rearms the report. It is sent ahead of the grab, so a change
        // made while the pixels are being copied is reported again and picked up by a later tick.
        if (any) xcb_damage_subtract(x.connection(), damage, XCB_NONE, XCB_NONE);
        return any;
    }

    std::shared_ptr<video::VideoImage> grab(const Rect& bounds, bool cursor) {
        auto* c = x.connection();
        const auto cookie =
            xcb_shm_get_image(c, x.root(), std::int16_t(bounds.x), std::int16_t(bounds.y), std::uint16_t(bounds.width),
                              std::uint16_t(bounds.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0);
        // The server has filled the segment by the time the reply comes, so memory may be read
        // from here on. No reply, or a depth that is not stored as four-byte pixels here, gives
        // null.
        auto* reply = xcb_shm_get_image_reply(c, cookie, nullptr);
        if (!reply) return nullptr;
        const bool usable = reply->depth == 24 || reply->depth == 32;
        free(reply);
        if (!usable) return nullptr;
        auto image = std::make_shared<video::VideoImage>();
        image->width = int(bounds.width);
        image->height = int(bounds.height);
        // A copy, since the next grab overwrites the segment while a consumer may still hold this
        // image.
        image->bgra.assign(memory, memory + size);
        // At depth 24 the fourth byte is padding with no defined value, so it is made opaque.
        for (std::size_t n = 3; n < image->bgra.size(); n += 4) image->bgra[n] = 255;
        if (cursor && xfixes) {
            if (auto* ci = xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr)) {
                // The reported position is that of the hot spot in root coordinates. With x 2000,
                // a hot spot of 4 and a display starting at 1920, the image is drawn from column
                // 76.
                compositeCursor(*image, xcb_xfixes_get_cursor_image_cursor_image(ci), ci->width, ci->height,
                                ci->x - ci->xhot - int(bounds.x), ci->y - ci->yhot - int(bounds.y));
                free(ci);
            }
        }
        return image;
    }
};

DisplayRecorder::DisplayRecorder(GuestScreenDisplay display, bool capturesCursor, StopHandler onStop, Options options)
    : FrameRecorder(std::move(onStop)), display_(display), capturesCursor_(capturesCursor), options_(options) {}

// Stops without telling the handler, which lets run's loop end, then lets the queue go while the
// base class and its mutex still exist.
DisplayRecorder::~DisplayRecorder() {
    stop(false, std::nullopt, std::nullopt);
    grabQueue_.reset();
}

bool FrameRecorder::isStopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}
bool FrameRecorder::isVisible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}

// One attempt per recorder: a start that fails after this point cannot be repeated on the same
// object.
bool FrameRecorder::beginStart() {
    std::lock_guard lock(mutex_);
    if (stopped_ || started_) return false;
    started_ = true;
    return true;
}

bool FrameRecorder::publish(Frame frame) {
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock that stores the frame, so no frame enters the slot after a stop.
        // A frame nobody took yet is replaced.
        if (stopped_) return false;
        visible_ = true;
        newest_ = std::move(frame);
    }
    frameReady_.notify_all();
    // Outside the block above, because wakeWaiter locks the same mutex.
    wakeWaiter();
    return true;
}

std::optional<std::string> DisplayRecorder::start() {
    if (!beginStart()) return "screen.display.capture.start.failed";
    const auto state = displayState(display_.id);
    if (state.condition != DisplayCondition::awake || state.bounds != display_.bounds)
        return "screen.display.capture.start.failed";
    auto grabber = std::make_shared<Grabber>();
    if (auto error = grabber->open(display_.bounds, capturesCursor_)) return error;
    // Another thread may have stopped the recorder while the X resources were being opened; then
    // no loop is begun.
    if (isStopped()) return "screen.capture.start.failed";
    grabQueue_ = std::make_unique<SerialQueue>("dev.quenmor.vexa.guest-capture-samples");
    grabQueue_->async([this, grabber] { run(grabber); });
    return std::nullopt;
}

// The first caller wins; later ones return with their message and reason dropped. newest_ is left
// alone, so a consumer can still take the last frame.
void FrameRecorder::stop(bool notify, std::optional<std::string> message, std::optional<std::string> reason) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        visible_ = false;
        if (reason) DebugLogStore::log(*reason);
    }
    frameReady_.notify_all();
    wakeWaiter();
    stopped();
    if (notify && onStop_) onStop_(std::move(message));
}

void FrameRecorder::whenFrameReady(std::function<void()> ready) {
    {
        std::lock_guard lock(mutex_);
        // Tested and stored under one lock, so a frame or a stop cannot slip in between and leave
        // the waiter asleep. The call below is made unlocked, so it may take the frame at once.
        if (!newest_ && !stopped_) {
            frameWaiter_ = std::move(ready);
            return;
        }
    }
    ready();
}

void FrameRecorder::wakeWaiter() {
    std::function<void()> waiter;
    {
        std::lock_guard lock(mutex_);
        // Taken out before it is called, so it fires once and may register its successor from
        // inside the call.
        waiter = std::exchange(frameWaiter_, nullptr);
    }
    if (waiter) waiter();
}

std::optional<FrameRecorder::Frame> FrameRecorder::nextFrame(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    frameReady_.wait_for(lock, wait, [&] { return newest_.has_value() || stopped_; });
    auto frame = std::move(newest_);
    // Moving from an optional leaves it engaged; without the reset the next call would return a
    // frame with no pixels.
    newest_.reset();
    return frame;
}

void DisplayRecorder::run(std::shared_ptr<Grabber> grabber) {
    // A rate below 1, zero included, counts as one frame a second; 60 gives about 16.7 ms.
    const auto interval = std::chrono::duration<double>(1.0 / std::max(1.0, options_.maximumFPS));
    auto next = std::chrono::steady_clock::now();
    double lastCheck = uptime();
    std::shared_ptr<video::VideoImage> previous;
    // Forces a grab although nothing was damaged yet, and stays set until one succeeds, so a still
    // screen also yields a frame.
    bool first = true;
    while (!isStopped()) {
        std::this_thread::sleep_until(next);
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
        // Ticks already missed are dropped, not made up in a burst: if a grab ends at 50 ms and
        // next comes to 33, it moves up to 50.
        if (std::chrono::steady_clock::now() > next) next = std::chrono::steady_clock::now();
        // Tested on every tick because a dead connection delivers no more events, which damaged()
        // alone could not tell from a still screen.
        if (xcb_connection_has_error(grabber->x.connection())) {
            stop(true, "screen.capture.ended", "host.capture.stop.x-connection-lost");
            return;
        }
        const double now = uptime();
        if (now - lastCheck >= options_.displayCheckInterval) {
            lastCheck = now;
            const auto state = displayState(display_.id);
            if (state.condition == DisplayCondition::offline || state.condition == DisplayCondition::inactive) {
                stop(true, "screen.capture.ended", "host.capture.stop.display-offline");
                return;
            }
            // Bounds are compared only while the display is awake; in a condition that is none of
            // these three, recording goes on.
            if (state.condition == DisplayCondition::awake && state.bounds != display_.bounds) {
                stop(true, "screen.capture.ended", "host.capture.stop.display-changed");
                return;
            }
        }
        // The cursor moves without damage, so an embedded cursor is grabbed every tick.
        if (!grabber->damaged() && !first && !capturesCursor_) continue;
        auto image = grabber->grab(display_.bounds, capturesCursor_);
        if (!image) {
            // Until a first frame was published, a failed grab is tried again on the next tick;
            // after that it ends the recording.
            if (isVisible()) {
                stop(true, "screen.sharing.frames.missing", "host.capture.stop.invalid-sample");
                return;
            }
            continue;
        }
        first = false;
        // Damage can be reported for a redraw that left the same pixels, and an embedded cursor is
        // grabbed without damage, so the bytes decide.
        if (previous && previous->bgra == image->bgra) continue;
        previous = image;
        if (!publish(Frame{image, now})) return;
    }
}

}  // namespace vexa::platform::capture
