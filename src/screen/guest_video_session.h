#pragma once
// The video half of one screen connection, on either side. On the host it keeps the newest captured
// frame, drives one encoder at a time, sends its packets one after another and turns delivery results
// and local drops into profile changes; it follows the viewer's pause, codec, key-frame, quality and
// viewport requests. On the viewer it decodes what arrives, presents the newest picture while a screen
// view is visible, asks for key frames and H.264 when needed, and tells the host when it pauses.
//
// Main thread only. Every teardown starts a new generation: work of an older one does nothing.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/task.h"
#include "platform/video/guest_video_encoder.h"
#include "platform/video/video_image.h"
#include "protocol/guest_video_packet.h"
#include "protocol/screen_video_preference.h"
#include "screen/guest_video_adaptation.h"
#include "screen/guest_video_link.h"
#include "screen/newest_stream.h"

namespace vexa::screen {

// The coding parts a session drives; the real encoder and decoder unless a test gives others.
class SessionEncoder {
public:
    virtual ~SessionEncoder() = default;
    virtual void submit(platform::video::RawFrame frame) = 0;
    virtual void setProfile(GuestVideoProfile profile) = 0;
    virtual void setViewerViewport(std::optional<protocol::ScreenVideoViewport> viewport) = 0;
    virtual void requestKeyFrame() = 0;
    virtual void stop() = 0;
};

class SessionDecoder {
public:
    virtual ~SessionDecoder() = default;
    virtual void enqueue(std::vector<std::uint8_t> packet) = 0;
    virtual void shutdown() = 0;
};

struct GuestVideoSessionEnvironment {
    using PacketHandler = std::function<void(std::vector<std::uint8_t>)>;
    using ImageHandler =
        std::function<void(platform::video::VideoImage, protocol::GuestCursorMode, protocol::GuestVideoCodec)>;
    // Handlers run on the coder's own queue.
    using EncoderFactory = std::function<std::unique_ptr<SessionEncoder>(
        protocol::GuestVideoCodec, protocol::GuestCursorMode, PacketHandler onPacket, std::function<void()> onError)>;
    using DecoderFactory = std::function<std::unique_ptr<SessionDecoder>(
        ImageHandler onImage, std::function<void()> onNeedsKeyFrame, std::function<void()> onHEVCUnavailable)>;

    std::shared_ptr<Clock> clock = Clock::system();
    EncoderFactory makeEncoder;  // none: GuestVideoEncoder
    DecoderFactory makeDecoder;  // none: GuestVideoDecoder
};

class GuestVideoSession : public std::enable_shared_from_this<GuestVideoSession> {
public:
    struct ReceiveCounters {
        std::int64_t packetBytes = 0;
        std::int64_t presentedFrames = 0;
    };
    using Picture = std::shared_ptr<const platform::video::VideoImage>;
    // A picture to show, or none to clear the screen.
    using ImageHandler = std::function<void(Picture, protocol::GuestCursorMode)>;
    using FailureHandler = std::function<void(const std::string& message)>;

    // Delays of the viewer's pause and resume announcements, and of its key-frame asks after a resume.
    static constexpr double retryDelays[] = {0, 0.4, 1.0, 2.0};
    static constexpr std::size_t packetBuffer = 3;

    static std::shared_ptr<GuestVideoSession> create(std::shared_ptr<GuestVideoLink> link, std::optional<Uuid> screenID,
                                                     ImageHandler onImage, FailureHandler onFailure,
                                                     std::function<bool()> viewerCanReceiveScreen,
                                                     GuestVideoSessionEnvironment environment = {});
    ~GuestVideoSession();
    GuestVideoSession(const GuestVideoSession&) = delete;
    GuestVideoSession& operator=(const GuestVideoSession&) = delete;

    // The owner's wiring right after creation. Host: the viewer's last pause, codec and viewport as the
    // link heard them, and the viewer's preference (already limited by the host's own).
    void startHost(protocol::ScreenVideoPreference preference);
    // Viewer: starts decoding.
    void startViewer();

    // --- host
    void updatePreference(protocol::ScreenVideoPreference preference);
    void updateViewerViewport(std::optional<protocol::ScreenVideoViewport> viewport);
    void encodeFrame(platform::video::RawFrame frame, protocol::GuestCursorMode cursorMode);
    // The capture stopped: no more pictures, and the viewer is told to clear its screen.
    void stopSending();
    void handleCodecRequest(protocol::GuestVideoCodec codec);
    void handleViewerPaused(bool paused);
    void handleKeyFrameRequest();

    // --- viewer
    void suspendDecoding();
    void resumeDecoding();
    void handleReset();
    std::function<void(std::optional<protocol::GuestVideoCodec>)> onDecodedCodec;

    // Final: afterwards every operation does nothing.
    void stop();

    bool active() const { return active_; }
    std::uint64_t generation() const { return generation_; }
    const ReceiveCounters& receiveCounters() const { return counters_; }
    bool viewerPaused() const { return viewerPaused_; }
    bool decoderSuspended() const { return decoderSuspended_; }
    bool hasEncoder() const { return encoder_ != nullptr; }
    bool hasDecoder() const { return decoder_ != nullptr; }
    protocol::GuestVideoCodec encodingCodec() const { return encodingCodec_; }
    bool hevcEncodingFailed() const { return hevcEncodingFailed_; }
    protocol::GuestCursorMode encodingCursorMode() const { return encodingCursorMode_; }
    const std::optional<protocol::ScreenVideoViewport>& viewerViewport() const { return viewerViewport_; }
    const GuestVideoAdaptation& adaptation() const { return adaptation_; }
    const std::optional<Uuid>& screenID() const { return screenID_; }

private:
    using PacketStream = NewestStream<std::vector<std::uint8_t>>;
    struct Decoded {
        Picture image;
        protocol::GuestCursorMode cursorMode;
        protocol::GuestVideoCodec codec;
    };
    using ImageStream = NewestStream<Decoded>;
    struct Source {
        platform::video::RawFrame frame;
        protocol::GuestCursorMode cursorMode;
    };

    GuestVideoSession(std::shared_ptr<GuestVideoLink> link, std::optional<Uuid> screenID, ImageHandler onImage,
                      FailureHandler onFailure, std::function<bool()> viewerCanReceiveScreen,
                      GuestVideoSessionEnvironment environment);

    bool current(std::uint64_t generation) const { return active_ && generation_ == generation; }
    double uptime() const;
    void fail(const std::string& message);
    void tearDown();
    void makeEncoder();
    void applyProfile();
    void setEncodingCodec(protocol::GuestVideoCodec codec);
    void requestEncoderKeyFrame();
    void encoderFailed(std::uint64_t generation, protocol::GuestVideoCodec codec);
    void startDecoder();
    void receivePacket(std::uint64_t generation, std::vector<std::uint8_t> packet);
    void requestSingleKeyFrame(std::uint64_t generation);
    void requestH264(std::uint64_t generation);
    void announceViewerActivity();

    static Task<void> sendingLoop(std::weak_ptr<GuestVideoSession> weak, std::uint64_t generation,
                                  std::shared_ptr<GuestVideoQueuePressure> pressure,
                                  std::shared_ptr<PacketStream> packets, std::shared_ptr<FinishMark> earlierReset);
    static Task<void> delayedKeyFrame(std::weak_ptr<GuestVideoSession> weak, std::shared_ptr<Clock> clock,
                                      double delay);
    static Task<void> resetViewer(std::weak_ptr<GuestVideoSession> weak, std::shared_ptr<FinishMark> earlier);
    static Task<void> presentationLoop(std::weak_ptr<GuestVideoSession> weak, std::uint64_t generation,
                                       std::shared_ptr<ImageStream> images);
    static Task<void> askKeyFrame(std::weak_ptr<GuestVideoSession> weak, std::uint64_t generation);
    static Task<void> askH264(std::weak_ptr<GuestVideoSession> weak);
    static Task<void> refreshAfterResume(std::weak_ptr<GuestVideoSession> weak, std::shared_ptr<Clock> clock,
                                         std::uint64_t generation);
    static Task<void> announce(std::weak_ptr<GuestVideoSession> weak, std::shared_ptr<Clock> clock, bool paused,
                               std::shared_ptr<FinishMark> predecessor);

    ReceiveCounters counters_;
    const std::shared_ptr<GuestVideoLink> link_;
    const std::optional<Uuid> screenID_;
    const ImageHandler onImage_;
    const FailureHandler onFailure_;
    const std::function<bool()> viewerCanReceiveScreen_;
    const GuestVideoSessionEnvironment environment_;

    bool active_ = true;
    std::uint64_t generation_ = 0;
    std::unique_ptr<SessionEncoder> encoder_;
    std::shared_ptr<GuestVideoQueuePressure> encoderPressure_;
    protocol::GuestVideoCodec encodingCodec_ = protocol::GuestVideoCodec::h264;
    bool hevcEncodingFailed_ = false;
    bool requestedH264Fallback_ = false;
    protocol::GuestCursorMode encodingCursorMode_ = protocol::GuestCursorMode::embedded;
    bool viewerPaused_ = false;
    std::optional<protocol::ScreenVideoViewport> viewerViewport_;
    std::optional<Source> latestSource_;
    std::unique_ptr<SessionDecoder> decoder_;
    ScopedTask delivery_;
    MarkedTask reset_;
    GuestVideoAdaptation adaptation_{protocol::ScreenVideoPreference{}};
    std::optional<double> lastKeyframeRequest_;
    ScopedTask pendingKeyframeRequest_;
    bool decoderSuspended_ = false;
    ScopedTask foregroundRefresh_;
    MarkedTask viewerActivityUpdate_;
};

}  // namespace vexa::screen
