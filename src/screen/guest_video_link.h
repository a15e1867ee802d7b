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
#include "transport/transport_observer.h"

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

// Passes a transport's video events to one session (held weakly) and the rest to `next`, so that an
// owner can keep its own observer.
class GuestVideoEvents : public transport::TransportObserver {
public:
    explicit GuestVideoEvents(std::weak_ptr<GuestVideoSession> session,
                              std::weak_ptr<transport::TransportObserver> next = {})
        : session_(std::move(session)), next_(std::move(next)) {}

    void transportEvent(const transport::TransportEvent& event) override;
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
    std::weak_ptr<transport::TransportObserver> next_;
};

}  // namespace vexa::screen
