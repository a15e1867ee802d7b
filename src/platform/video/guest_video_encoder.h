#pragma once
// Turns the newest captured frame into guest video packets on its own queue: paced to the profile's rate,
// scaled to the quality and the viewer's viewport, key frames on request, one failure for what cannot heal.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/serial_queue.h"
#include "platform/video/frame_coder.h"
#include "platform/video/video_image.h"
#include "protocol/guest_video_packet.h"

namespace vexa::platform::video {

struct GuestVideoProfile {
    protocol::GuestVideoQuality quality = protocol::GuestVideoQuality::high;
    double framesPerSecond = 60;
    bool operator==(const GuestVideoProfile&) const = default;
};

struct RawFrame {
    std::shared_ptr<const VideoImage> image;
    double time = 0;  // seconds of uptime
};

class GuestVideoEncoder {
public:
    static constexpr const char* failureKey = "screen.video.prepare.failed";
    struct Options {
        // Largest access unit a packet can carry; a bigger picture is coded
        // smaller, again as a key frame.
        std::size_t maximumPicture = protocol::guestVideoMaximumPacket - protocol::guestVideoHeaderSize;
        // Times the trailing refresh of a frame that came too early.
        std::shared_ptr<Clock> clock = Clock::system();
    };
    using PacketHandler = std::function<void(std::vector<std::uint8_t>)>;
    using ErrorHandler = std::function<void()>;

    // The handlers run on the encoder's queue.
    GuestVideoEncoder(protocol::GuestVideoCodec codec, protocol::GuestCursorMode cursorMode, PacketHandler onPacket,
                      ErrorHandler onError, Options options);
    GuestVideoEncoder(protocol::GuestVideoCodec codec, protocol::GuestCursorMode cursorMode, PacketHandler onPacket,
                      ErrorHandler onError)
        : GuestVideoEncoder(codec, cursorMode, std::move(onPacket), std::move(onError), Options{}) {}
    ~GuestVideoEncoder();

    // Newest wins: a frame waiting for the queue is replaced.
    void submit(RawFrame frame);
    void setProfile(GuestVideoProfile profile);
    void setViewerViewport(std::optional<protocol::ScreenVideoViewport> viewport);
    void requestKeyFrame();
    void stop();
    // Returns once the work queued so far has run.
    void waitIdle();

    protocol::GuestVideoCodec codec() const { return codec_; }
    protocol::GuestCursorMode cursorMode() const { return cursorMode_; }

private:
    void encode(const RawFrame& frame, bool repeat);
    void reset();
    void fail();
    void droppedPicture();
    void trailingRefresh(double delay);
    void cancelTrailing();
    long long currentBitRate() const;

    const protocol::GuestVideoCodec codec_;
    const protocol::GuestCursorMode cursorMode_;
    const PacketHandler onPacket_;
    const ErrorHandler onError_;
    const Options options_;

    std::mutex intake_;
    std::optional<RawFrame> pendingFrame_;

    // Queue state.
    std::unique_ptr<FrameEncoder> coder_;
    int width_ = 0, height_ = 0;
    std::uint64_t streamID_ = 0;
    std::uint32_t nextSequence_ = 0;
    std::uint64_t epoch_ = 0;
    GuestVideoProfile profile_;
    std::optional<protocol::ScreenVideoViewport> viewerViewport_;
    std::optional<RawFrame> lastSourceFrame_;
    std::optional<double> lastInputTime_, nextInputTime_, lastKeyRequestTime_;
    SerialQueue::Cancel trailingRefresh_;
    bool needsKeyFrame_ = true;
    bool retryingDroppedFrame_ = false;
    bool failed_ = false;
    int shrinkSteps_ = 0;  // smaller pictures after one too large to carry
    std::int64_t pictureIndex_ = 0;

    SerialQueue queue_;  // last: joined first, while the state above still lives
};

}  // namespace vexa::platform::video
