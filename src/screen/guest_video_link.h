#pragma once
// What a screen's video session asks of its connection, and the connection's video events routed back
// to the session. In the app the connection is a `transport::Transport`; tests give a script.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/task.h"
#include "protocol/guest_video_packet.h"
#include "protocol/screen_video_preference.h"
#include "session/connection_feature.h"
#include "transport/channel_registry.h"

namespace vexa::transport {
class Transport;
}

namespace vexa::screen {

class GuestVideoSession;

class GuestVideoLink {
public:
    virtual ~GuestVideoLink() = default;
    virtual Task<protocol::GuestVideoDelivery> sendPacket(std::vector<std::uint8_t> packet,
                                                          std::optional<Uuid> screen) = 0;
    virtual Task<void> requestKeyframe(std::optional<Uuid> screen) = 0;
    virtual Task<void> setCodec(protocol::GuestVideoCodec codec, std::optional<Uuid> screen) = 0;
    virtual Task<void> setViewerPaused(bool paused, std::optional<Uuid> screen) = 0;
    virtual Task<void> reset(std::optional<Uuid> screen) = 0;
    // Received packet bytes, or none to stop receiving.
    virtual void setOnPacket(std::function<void(std::vector<std::uint8_t>)> handler) = 0;
    // What the host's connection last heard from the viewer; read when the host's session starts.
    virtual bool viewerPaused() const = 0;
    virtual protocol::GuestVideoCodec requestedCodec() const = 0;
    virtual std::optional<protocol::ScreenVideoViewport> requestedViewport() const = 0;
};

// The transport held weakly: once it is gone every call fails with a cancellation.
std::shared_ptr<GuestVideoLink> transportVideoLink(std::weak_ptr<transport::Transport> transport);

// The host's video for a peer without a session model (the guest connection model routes its own):
// hands the connection's video requests to the screen session being shared (held weakly), if any,
// registered on the transport's channels directly.
class GuestVideoEvents : public session::ConnectionFeature,
                         public transport::ScreenVideoObserver,
                         public std::enable_shared_from_this<GuestVideoEvents> {
public:
    explicit GuestVideoEvents(std::weak_ptr<GuestVideoSession> session = {}) : session_(std::move(session)) {}

    // The screen session now shared on this connection, or none.
    void share(std::weak_ptr<GuestVideoSession> session) { session_ = std::move(session); }
    void attach(session::SessionCore& core) override { core.observeChannels(shared_from_this()); }
    void reset() override { session_.reset(); }

    void guestVideoKeyframeRequested() override;
    void guestVideoCodecRequested(protocol::GuestVideoCodec codec) override;
    void guestVideoViewerPaused(bool paused) override;
    void guestVideoQualityRequested(const protocol::ScreenVideoPreference& preference) override;
    void guestVideoViewportRequested(const protocol::ScreenVideoViewport& viewport) override;
    void guestVideoReset() override;

    // The host's own send limit, applied to the viewer's wish.
    protocol::GuestVideoQuality sendLimit = protocol::GuestVideoQuality::high;

private:
    std::weak_ptr<GuestVideoSession> session_;
};

}  // namespace vexa::screen
