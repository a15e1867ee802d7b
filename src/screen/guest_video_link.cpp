/*
 * Connects a video session with its connection in both directions. Outgoing calls go through
 * TransportVideoLink, which forwards them to the transport's video channel; incoming requests
 * arrive at GuestVideoEvents, which passes them to the shared session. Both sides hold the other
 * end weakly and lock it for each call, so neither keeps a closed connection or a finished session
 * alive.
 */
#include "screen/guest_video_link.h"

#include "screen/guest_video_session.h"
#include "transport/transport.h"

namespace vexa::screen {

namespace {

template <typename T>
Task<T> gone() {
    // The co_return below is not reached, but it makes this a coroutine, so the cancellation
    // belongs to the returned task and callers handle it where they await.
    throw CancellationError();
    co_return T();
}

template <>
Task<void> gone<void>() {
    throw CancellationError();
    co_return;
}

class TransportVideoLink : public GuestVideoLink {
public:
    explicit TransportVideoLink(std::weak_ptr<transport::Transport> transport) : transport_(std::move(transport)) {}

    Task<protocol::GuestVideoDelivery> sendPacket(std::vector<std::uint8_t> packet,
                                                  std::optional<Uuid> screen) override {
        // This is a plain function, not a coroutine: the transport is looked up when the call is
        // made, not when the task is awaited.
        if (auto transport = transport_.lock())
            return transport->video().sendGuestVideoPacket(std::move(packet), screen);
        return gone<protocol::GuestVideoDelivery>();
    }
    Task<void> requestKeyframe(std::optional<Uuid> screen) override {
        if (auto transport = transport_.lock()) return transport->video().requestGuestVideoKeyframe(screen);
        return gone<void>();
    }
    Task<void> setCodec(protocol::GuestVideoCodec codec, std::optional<Uuid> screen) override {
        if (auto transport = transport_.lock()) return transport->video().setGuestVideoCodec(codec, screen);
        return gone<void>();
    }
    Task<void> setViewerPaused(bool paused, std::optional<Uuid> screen) override {
        if (auto transport = transport_.lock()) return transport->video().setGuestVideoViewerPaused(paused, screen);
        return gone<void>();
    }
    Task<void> reset(std::optional<Uuid> screen) override {
        if (auto transport = transport_.lock()) return transport->video().resetGuestVideo(screen);
        return gone<void>();
    }
    void setOnPacket(std::function<void(std::vector<std::uint8_t>)> handler) override {
        // There is no task here to carry a failure, so without a transport the handler is simply
        // dropped.
        if (auto transport = transport_.lock()) transport->video().setOnGuestVideoPacket(std::move(handler));
    }
    bool viewerPaused() const override {
        auto transport = transport_.lock();
        return transport && transport->video().guestVideoViewerPaused();
    }
    protocol::GuestVideoCodec requestedCodec() const override {
        auto transport = transport_.lock();
        // With the transport gone the three getters answer with neutral values, so startHost can
        // read them without a check: not paused, H.264 and no viewport.
        return transport ? transport->video().requestedVideoCodec() : protocol::GuestVideoCodec::h264;
    }
    std::optional<protocol::ScreenVideoViewport> requestedViewport() const override {
        auto transport = transport_.lock();
        return transport ? transport->video().requestedVideoViewport() : std::nullopt;
    }

private:
    std::weak_ptr<transport::Transport> transport_;
};

}  // namespace

std::shared_ptr<GuestVideoLink> transportVideoLink(std::weak_ptr<transport::Transport> transport) {
    return std::make_shared<TransportVideoLink>(std::move(transport));
}

void GuestVideoEvents::guestVideoKeyframeRequested() {
    // An event that arrives when no session is shared, or after it has ended, is dropped and not
    // kept for the next one.
    if (auto session = session_.lock()) session->handleKeyFrameRequest();
}

void GuestVideoEvents::guestVideoCodecRequested(protocol::GuestVideoCodec codec) {
    if (auto session = session_.lock()) session->handleCodecRequest(codec);
}

void GuestVideoEvents::guestVideoViewerPaused(bool paused) {
    if (auto session = session_.lock()) session->handleViewerPaused(paused);
}

void GuestVideoEvents::guestVideoQualityRequested(const protocol::ScreenVideoPreference& preference) {
    // Just the quality is limited; the viewer's minimum frame rate passes through unchanged.
    // sendLimit is read at this moment, so a later change to it takes effect with the next
    // request.
    auto limited = preference;
    limited.quality = protocol::lowerQuality(preference.quality, sendLimit);
    if (auto session = session_.lock()) session->updatePreference(limited);
}

void GuestVideoEvents::guestVideoViewportRequested(const protocol::ScreenVideoViewport& viewport) {
    if (auto session = session_.lock()) session->updateViewerViewport(viewport);
}

void GuestVideoEvents::guestVideoReset() {
    if (auto session = session_.lock()) session->handleReset();
}

}  // namespace vexa::screen
