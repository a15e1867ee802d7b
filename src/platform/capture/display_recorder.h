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

// What every recorder shares, whatever it reads its pixels from: the stop that notifies and logs once,
// and the slot where only the newest frame waits for the consumer.
class FrameRecorder {
public:
    struct Frame {
        std::shared_ptr<const video::VideoImage> pixels;
        double presentationTime = 0;  // seconds of uptime
    };
    using StopHandler = std::function<void(std::optional<std::string> message)>;

    virtual ~FrameRecorder() = default;
    FrameRecorder(const FrameRecorder&) = delete;
    FrameRecorder& operator=(const FrameRecorder&) = delete;

    // Checks that the display is awake with the expected bounds and starts recording; nothing or the
    // user-facing message key of the failure.
    virtual std::optional<std::string> start() = 0;
    // Any thread, any number of times; notifies and logs once.
    void stop(bool notify, std::optional<std::string> message, std::optional<std::string> reason);
    // The newest frame not yet taken; none when stopped (after the last frame) or when `wait` passes.
    std::optional<Frame> nextFrame(std::chrono::milliseconds wait);
    // Calls `ready` once (at once, or later from the recorder's thread) when a frame waits or the
    // recorder stopped; replaces an earlier waiting call.
    void whenFrameReady(std::function<void()> ready);

    bool isStopped() const;
    bool isVisible() const;

protected:
    explicit FrameRecorder(StopHandler onStop) : onStop_(std::move(onStop)) {}
    // The first start; false when started before or stopped.
    bool beginStart();
    // Makes the frame the newest and the recorder visible; false once stopped.
    bool publish(Frame frame);
    // Once, by the first stop, before its handler is told.
    virtual void stopped() {}

private:
    void wakeWaiter();

    const StopHandler onStop_;
    mutable std::mutex mutex_;
    std::condition_variable frameReady_;
    bool started_ = false;
    bool stopped_ = false;
    bool visible_ = false;
    std::optional<Frame> newest_;
    std::function<void()> frameWaiter_;
};

class DisplayRecorder : public FrameRecorder {
public:
    struct Options {
        double maximumFPS = 60;
        double displayCheckInterval = 1.0;
    };

    DisplayRecorder(GuestScreenDisplay display, bool capturesCursor, StopHandler onStop, Options options);
    DisplayRecorder(GuestScreenDisplay display, bool capturesCursor, StopHandler onStop)
        : DisplayRecorder(display, capturesCursor, std::move(onStop), Options{}) {}
    ~DisplayRecorder() override;

    std::optional<std::string> start() override;
    const GuestScreenDisplay& display() const { return display_; }

private:
    struct Grabber;
    void run(std::shared_ptr<Grabber> grabber);

    const GuestScreenDisplay display_;
    const bool capturesCursor_;
    const Options options_;
    // Grabs frames until stopped.
    std::unique_ptr<SerialQueue> grabQueue_;
};

// Draws an ARGB (premultiplied) cursor image into BGRA pixels at (x, y), clipped.
void compositeCursor(video::VideoImage& image, const std::uint32_t* argb, int width, int height, int x, int y);

}  // namespace vexa::platform::capture
