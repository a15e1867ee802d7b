#pragma once
// Records one display of the X session on a thread of its own: xcb-shm GetImage into one reused segment,
// at most 60 frames a second, only after XDamage reports a change (and only when the bytes differ), with
// the XFixes cursor drawn in when asked. Only the newest frame waits for the consumer. It stops itself
// when the display goes offline or changes its geometry, and reports why through its stop handler.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/serial_queue.h"
#include "platform/capture/x11_displays.h"
#include "platform/video/video_image.h"

namespace vexa::platform::capture {

class DisplayRecorder {
public:
    struct Frame {
        std::shared_ptr<const video::VideoImage> pixels;
        double presentationTime = 0;  // seconds of uptime
    };
    using StopHandler = std::function<void(std::optional<std::string> message)>;
    struct Options {
        double maximumFPS = 60;
        double displayCheckInterval = 1.0;
    };

    DisplayRecorder(GuestScreenDisplay display, bool capturesCursor, StopHandler onStop, Options options);
    DisplayRecorder(GuestScreenDisplay display, bool capturesCursor, StopHandler onStop)
        : DisplayRecorder(display, capturesCursor, std::move(onStop), Options{}) {}
    ~DisplayRecorder();
    DisplayRecorder(const DisplayRecorder&) = delete;
    DisplayRecorder& operator=(const DisplayRecorder&) = delete;

    // Checks that the display is awake with the expected bounds and starts recording; nothing or the
    // user-facing message key of the failure.
    std::optional<std::string> start();
    // Any thread, any number of times; notifies and logs once.
    void stop(bool notify, std::optional<std::string> message, std::optional<std::string> reason);
    // The newest frame not yet taken; none when stopped (after the last frame) or when `wait` passes.
    std::optional<Frame> nextFrame(std::chrono::milliseconds wait);
    // Calls `ready` once (at once, or later from the recorder's thread) when a frame waits or the
    // recorder stopped; replaces an earlier waiting call.
    void whenFrameReady(std::function<void()> ready);

    bool isStopped() const;
    bool isVisible() const;
    const GuestScreenDisplay& display() const { return display_; }

private:
    struct Grabber;
    void run(std::shared_ptr<Grabber> grabber);
    void wakeWaiter();

    const GuestScreenDisplay display_;
    const bool capturesCursor_;
    const StopHandler onStop_;
    const Options options_;

    mutable std::mutex mutex_;
    std::condition_variable frameReady_;
    bool started_ = false;
    bool stopped_ = false;
    bool visible_ = false;
    std::optional<Frame> newest_;
    std::function<void()> frameWaiter_;
    // Grabs frames until stopped.
    std::unique_ptr<SerialQueue> grabQueue_;
};

// Draws an ARGB (premultiplied) cursor image into BGRA pixels at (x, y), clipped.
void compositeCursor(video::VideoImage& image, const std::uint32_t* argb, int width, int height, int x, int y);

}  // namespace vexa::platform::capture
