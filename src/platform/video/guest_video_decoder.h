#pragma once
// Turns received guest video packets into BGRA pictures on its own queue. At most four packets wait; it
// follows stream ids and sequences so that no picture is decoded without its references, and paces its
// key-frame requests to one each half second.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/serial_queue.h"
#include "platform/video/frame_coder.h"
#include "platform/video/video_image.h"
#include "protocol/guest_video_packet.h"

namespace vexa::platform::video {

class GuestVideoDecoder {
public:
    using ImageHandler = std::function<void(VideoImage, protocol::GuestCursorMode, protocol::GuestVideoCodec)>;
    using Signal = std::function<void()>;

    // The handlers run on the decoder's queue; `clock` paces the key-frame requests.
    GuestVideoDecoder(ImageHandler onImage, Signal onNeedsKeyFrame, Signal onHEVCUnavailable,
                      std::shared_ptr<Clock> clock = Clock::system());
    ~GuestVideoDecoder();

    // Any thread.
    void enqueue(std::vector<std::uint8_t> packet);
    // Makes all queued work void and empties the decoder.
    void shutdown();
    // Returns once the work queued so far has run (also what a caller's own queued work waits behind).
    void waitIdle();
    SerialQueue& queue() { return queue_; }

    static constexpr int maximumQueued = 4;
    static constexpr int maximumRetired = 8;
    static constexpr double requestInterval = 0.5;

private:
    void decode(const std::vector<std::uint8_t>& bytes, std::uint64_t generation);
    void overflow(std::uint64_t generation);
    void requestKeyFrame(std::uint64_t generation);
    bool configure(const protocol::GuestVideoPacketView& packet, std::uint64_t generation);
    bool current(std::uint64_t generation);
    void dropFormat() { format_.reset(); }
    void cancelTrailingRequest();

    const ImageHandler onImage_;
    const Signal onNeedsKeyFrame_;
    const Signal onHEVCUnavailable_;

    std::mutex intake_;
    int pending_ = 0;
    std::uint64_t generation_ = 0;
    bool overflowQueued_ = false;

    std::unique_ptr<FrameDecoder> format_;
    std::optional<std::uint64_t> streamID_;
    std::deque<std::uint64_t> retiredStreams_;
    std::uint32_t lastSequence_ = 0;
    std::optional<double> lastRequest_;
    SerialQueue::Cancel trailingRequest_;

    const std::shared_ptr<Clock> clock_;
    SerialQueue queue_;  // last: joined first
};

}  // namespace vexa::platform::video
