#pragma once
// Screen video across the bridge: the calls of both sides, the revision that voids stale video, and the
// viewer's bounded receive queue. A revision change voids every packet in preparation or waiting, so
// nothing of an older video state reaches the link or the handler. Video calls carry the screen session
// as their scope. Owned by its transport; tasks hold it weakly.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/serial_queue.h"
#include "base/task.h"
#include "platform/webrtc/connection_requests.h"
#include "protocol/guest_video_packet.h"
#include "protocol/screen_video_preference.h"
#include "transport/channel_context.h"

namespace vexa::transport {

// What the viewer asks of a paired peer's registered screen: the session it opens, the grant that lets
// it, and the video it wants.
struct RegisteredScreenRequest {
    Uuid id;
    Uuid grant;
    protocol::ScreenVideoPreference preference;
    protocol::GuestVideoCodec codec = protocol::GuestVideoCodec::h264;

    platform::webrtc::requests::OpenRegisteredScreen pageRequest() const;
};

class ScreenVideoChannel : public std::enable_shared_from_this<ScreenVideoChannel> {
public:
    static constexpr std::size_t maximumVideoPacket = 2 * 1024 * 1024;
    static constexpr std::size_t maximumPendingVideo = 3;

    explicit ScreenVideoChannel(std::shared_ptr<ChannelContext> context) : context_(std::move(context)) {}
    ScreenVideoChannel(const ScreenVideoChannel&) = delete;
    ScreenVideoChannel& operator=(const ScreenVideoChannel&) = delete;

    // What became of the packet: `congested` also when another packet is still in preparation, and
    // `waitingForKeyframe` when the video state changed while it was prepared.
    Task<protocol::GuestVideoDelivery> sendGuestVideoPacket(std::vector<std::uint8_t> packet,
                                                            std::optional<Uuid> screen = std::nullopt);
    Task<void> requestGuestVideoKeyframe(std::optional<Uuid> screen = std::nullopt);
    // The viewer opens the registered screen of a paired peer.
    Task<void> openRegisteredScreen(RegisteredScreenRequest request);
    // The host offers its screen under `grant` (none: offers nothing), and accepts a viewer's request.
    Task<void> setRegisteredScreenGrant(std::optional<Uuid> grant);
    Task<void> acceptRegisteredScreen(Uuid id, Uuid grant);
    // Either side ends the screen session `id`; the peer hears of it.
    Task<void> closeRegisteredScreen(Uuid id);
    Task<void> requestVideoQuality(protocol::ScreenVideoPreference preference,
                                   std::optional<Uuid> screen = std::nullopt);
    Task<void> requestVideoViewport(protocol::ScreenVideoViewport viewport, std::optional<Uuid> screen = std::nullopt);
    Task<void> setGuestVideoCodec(protocol::GuestVideoCodec codec, std::optional<Uuid> screen = std::nullopt);
    Task<void> setGuestVideoViewerPaused(bool paused, std::optional<Uuid> screen = std::nullopt);
    Task<void> resetGuestVideo(std::optional<Uuid> screen = std::nullopt);
    // Receives each packet of the current revision, in order, on the main thread.
    void setOnGuestVideoPacket(std::function<void(std::vector<std::uint8_t>)> handler);
    void advanceVideoRevision();
    // Ends the one send in preparation (used by the send's own task).
    void finishVideoSend() { preparingVideo_ = false; }
    std::int64_t videoRevision() const { return videoRevision_; }
    protocol::GuestVideoCodec requestedVideoCodec() const { return requestedVideoCodec_; }
    bool guestVideoViewerPaused() const { return guestVideoViewerPaused_; }
    const std::optional<protocol::ScreenVideoViewport>& requestedVideoViewport() const {
        return requestedVideoViewport_;
    }
    bool waitingForVideoKeyframe() const { return waitingForVideoKeyframe_; }

    // The connection or the registered screen changed: back to what a new connection asks for.
    void reset();
    // A screen video request of the peer or a registered screen's message, of the current connection,
    // with the screen session the link names with it; false when the message is not one of them.
    bool handle(const platform::webrtc::PeerMessage& message, const std::optional<std::string>& screen);
    // One screen video packet of the current connection, with the screen session the link names.
    void videoPacket(std::string packet, bool keyFrame, const std::string& screen);

private:
    void registeredScreenMessage(platform::webrtc::peer::MediaKind kind, const std::string& value);
    void enqueue(std::vector<std::uint8_t> packet, bool keyFrame);
    void deliverPending();

    std::shared_ptr<ChannelContext> context_;
    protocol::GuestVideoCodec requestedVideoCodec_ = protocol::GuestVideoCodec::h264;
    bool guestVideoViewerPaused_ = false;
    std::int64_t videoRevision_ = 0;
    bool preparingVideo_ = false;
    bool decodingVideo_ = false;
    std::deque<std::vector<std::uint8_t>> pendingVideo_;
    bool waitingForVideoKeyframe_ = false;
    std::optional<protocol::ScreenVideoViewport> requestedVideoViewport_;
    std::function<void(std::vector<std::uint8_t>)> onGuestVideoPacket_;
    std::shared_ptr<SerialQueue> videoQueue_ = std::make_shared<SerialQueue>("dev.quenmor.vexa.video.bridge");
};

}  // namespace vexa::transport
