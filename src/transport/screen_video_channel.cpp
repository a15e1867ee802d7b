// Packets reach the page as their bytes, moved, not copied; reading the packet's header runs on the
// video queue, never on the main thread.
#include "transport/screen_video_channel.h"

#include <utility>

#include "base/main_loop.h"
#include "base/strings.h"
#include "transport/page_fields.h"
#include "transport/transport_errors.h"

namespace vexa::transport {

namespace {

using Weak = std::weak_ptr<ScreenVideoChannel>;
using platform::webrtc::PageBody;
namespace requests = platform::webrtc::requests;

// Ends the send in preparation however the send ends.
struct PreparingVideo {
    Weak weak;
    ~PreparingVideo() {
        if (auto channel = weak.lock()) channel->finishVideoSend();
    }
};

Task<protocol::GuestVideoDelivery> sendPrepared(Weak weak, std::weak_ptr<PageClient> client,
                                                std::shared_ptr<SerialQueue> queue, std::vector<std::uint8_t> packet,
                                                std::optional<std::string> scope, std::int64_t revision) {
    PreparingVideo preparing{weak};
    std::vector<std::uint8_t> bytes = std::move(packet);
    auto prepare = [&bytes] {
        const auto view = protocol::GuestVideoPacketView::parse(bytes);
        return view && view->keyFrame;
    };
    // Named, and results taken by initialisation: g++ 12 destroys temporaries of a co_await twice.
    auto building = queue->run(prepare);
    const bool keyFrame = co_await std::move(building);
    auto channel = weak.lock();
    if (!channel) throw CancellationError();
    if (channel->videoRevision() != revision) co_return protocol::GuestVideoDelivery::waitingForKeyframe;
    auto page = client.lock();
    if (!page) throw CancellationError();
    platform::webrtc::VideoPacket video{std::move(bytes), keyFrame};
    auto call = page->send(std::move(video), scope);
    page.reset();
    channel.reset();
    const std::string answer = co_await std::move(call);
    const auto delivery = protocol::deliveryFromText(answer);
    if (!delivery) throw TransportError(localized("screen.data.send.unconfirmed"));
    co_return *delivery;
}

}  // namespace

Task<protocol::GuestVideoDelivery> ScreenVideoChannel::sendGuestVideoPacket(std::vector<std::uint8_t> packet,
                                                                            std::optional<Uuid> screen) {
    using Delivery = protocol::GuestVideoDelivery;
    if (packet.empty() || packet.size() > maximumVideoPacket)
        return calls::failing<Delivery>(TransportError(localized("screen.capture.data.size.invalid")));
    if (!context_->screenMatches(screen)) return calls::failing<Delivery>(CancellationError());
    if (preparingVideo_) return calls::ready(Delivery::congested);
    preparingVideo_ = true;
    return sendPrepared(weak_from_this(), context_->client, videoQueue_, std::move(packet),
                        ChannelContext::scopeOf(screen), videoRevision_);
}

Task<void> ScreenVideoChannel::requestGuestVideoKeyframe(std::optional<Uuid> screen) {
    return calls::discard(context_->client->request(requests::RequestKeyframe{}, ChannelContext::scopeOf(screen)));
}

Task<void> ScreenVideoChannel::requestVideoQuality(protocol::ScreenVideoPreference preference,
                                                   std::optional<Uuid> screen) {
    return calls::discard(
        context_->client->request(requests::RequestQuality{preference.wireValue()}, ChannelContext::scopeOf(screen)));
}

Task<void> ScreenVideoChannel::requestVideoViewport(protocol::ScreenVideoViewport viewport,
                                                    std::optional<Uuid> screen) {
    return calls::discard(
        context_->client->request(requests::RequestViewport{viewport.wireValue()}, ChannelContext::scopeOf(screen)));
}

platform::webrtc::requests::OpenRegisteredScreen RegisteredScreenRequest::pageRequest() const {
    return {id.string(), grant.string(), preference.wireValue(), std::string(protocol::codecText(codec))};
}

Task<void> ScreenVideoChannel::openRegisteredScreen(RegisteredScreenRequest request) {
    return calls::discard(context_->client->request(request.pageRequest()));
}

Task<void> ScreenVideoChannel::setRegisteredScreenGrant(std::optional<Uuid> grant) {
    // A withdrawn grant ends the video that was on its way.
    if (!grant) advanceVideoRevision();
    return calls::discard(context_->client->request(requests::SetRegisteredScreenGrant{grant ? grant->string() : ""}));
}

Task<void> ScreenVideoChannel::acceptRegisteredScreen(Uuid id, Uuid grant) {
    return calls::discard(context_->client->request(requests::AcceptRegisteredScreen{id.string(), grant.string(), "high"}));
}

Task<void> ScreenVideoChannel::closeRegisteredScreen(Uuid id) {
    if (context_->registeredScreenID == id) advanceVideoRevision();
    // Only tidies up: a page that is not loaded has nothing to close, and a failure changes nothing.
    if (!context_->client->ready()) return calls::ignoringFailures(calls::nothing());
    return calls::ignoringFailures(context_->client->request(requests::CloseRegisteredScreen{id.string()}));
}

Task<void> ScreenVideoChannel::setGuestVideoCodec(protocol::GuestVideoCodec codec, std::optional<Uuid> screen) {
    return calls::discard(context_->client->request(requests::RequestCodec{std::string(protocol::codecText(codec))},
                                                    ChannelContext::scopeOf(screen)));
}

Task<void> ScreenVideoChannel::setGuestVideoViewerPaused(bool paused, std::optional<Uuid> screen) {
    if (paused && context_->screenMatches(screen)) advanceVideoRevision();
    return calls::discard(context_->client->request(requests::PauseVideo{paused}, ChannelContext::scopeOf(screen)));
}

Task<void> ScreenVideoChannel::resetGuestVideo(std::optional<Uuid> screen) {
    if (context_->screenMatches(screen)) advanceVideoRevision();
    return calls::discard(context_->client->request(requests::ResetVideo{}, ChannelContext::scopeOf(screen)));
}

void ScreenVideoChannel::setOnGuestVideoPacket(std::function<void(std::vector<std::uint8_t>)> handler) {
    onGuestVideoPacket_ = std::move(handler);
    advanceVideoRevision();
}

void ScreenVideoChannel::advanceVideoRevision() {
    ++videoRevision_;
    pendingVideo_.clear();
    waitingForVideoKeyframe_ = false;
}

void ScreenVideoChannel::reset() {
    advanceVideoRevision();
    guestVideoViewerPaused_ = false;
    requestedVideoCodec_ = protocol::GuestVideoCodec::h264;
    requestedVideoViewport_.reset();
}

void ScreenVideoChannel::enqueue(std::vector<std::uint8_t> packet, bool keyFrame) {
    if (pendingVideo_.size() >= maximumPendingVideo) {
        // The viewer fell behind: skip ahead to the next key frame instead of growing the queue.
        pendingVideo_.clear();
        waitingForVideoKeyframe_ = true;
        spawn(calls::ignoringFailures(context_->client->request(
            requests::RequestKeyframe{}, ChannelContext::scopeOf(context_->registeredScreenID))));
        return;
    }
    if (waitingForVideoKeyframe_) {
        if (!keyFrame) return;
        waitingForVideoKeyframe_ = false;
    }
    pendingVideo_.push_back(std::move(packet));
    if (decodingVideo_) return;
    decodingVideo_ = true;
    MainLoop::post([weak = weak_from_this()] {
        if (auto channel = weak.lock()) channel->deliverPending();
    });
}

void ScreenVideoChannel::deliverPending() {
    // One packet a turn, so that a pause or reset in between stops the rest.
    if (pendingVideo_.empty()) {
        decodingVideo_ = false;
        return;
    }
    auto packet = std::move(pendingVideo_.front());
    pendingVideo_.pop_front();
    if (onGuestVideoPacket_ && !packet.empty() && packet.size() <= maximumVideoPacket) {
        auto keep = shared_from_this();
        onGuestVideoPacket_(std::move(packet));
    }
    MainLoop::post([weak = weak_from_this()] {
        if (auto channel = weak.lock()) channel->deliverPending();
    });
}

bool ScreenVideoChannel::handle(const PageBody& body) {
    auto token = body.find("token");
    if (token == body.end()) return false;
    const auto* generation = std::get_if<std::int64_t>(&token->second);
    const auto* name = fields::text(body, "event");
    if (!generation || !name) return false;
    if (*name == "disconnected" || *name == "failed") {
        if (*generation == context_->generation()) advanceVideoRevision();
        return false;  // the connection's own handling follows
    }
    if (!name->starts_with("guestVideo")) return false;
    if (*generation != context_->generation()) return true;
    const auto& registered = context_->registeredScreenID;
    // An event naming a screen session must name the registered one.
    const auto* screenText = fields::text(body, "screenID");
    if (screenText && !screenText->empty()) {
        const auto screen = Uuid::parse(*screenText);
        if (!screen || screen != registered) return true;
    }
    const auto value = fields::value(body);
    auto keep = shared_from_this();
    auto& observers = context_->observers;
    if (*name == "guestVideoPacket") {
        // Screen-scoped: the body names its session exactly (empty without a registered screen).
        if (!screenText || screenText->empty() != !registered.has_value()) return true;
        if (!onGuestVideoPacket_ || value.empty() || value.size() > maximumVideoPacket) return true;
        enqueue(std::vector<std::uint8_t>(value.begin(), value.end()), fields::flag(body, "videoKeyFrame"));
    } else if (*name == "guestVideoReset") {
        advanceVideoRevision();
        observers.each<ScreenVideoObserver>([&](auto& o) { o.guestVideoReset(); });
    } else if (*name == "guestVideoCodecRequested") {
        const auto codec = protocol::codecFromText(value);
        if (!codec) return true;
        requestedVideoCodec_ = *codec;
        observers.each<ScreenVideoObserver>([&](auto& o) { o.guestVideoCodecRequested(*codec); });
    } else if (*name == "guestVideoViewerPaused") {
        if (value != "0" && value != "1") return true;
        if (value == "1") advanceVideoRevision();
        guestVideoViewerPaused_ = value == "1";
        observers.each<ScreenVideoObserver>([&](auto& o) { o.guestVideoViewerPaused(guestVideoViewerPaused_); });
    } else if (*name == "guestVideoKeyframeRequested") {
        observers.each<ScreenVideoObserver>([&](auto& o) { o.guestVideoKeyframeRequested(); });
    } else if (*name == "guestVideoQualityRequested") {
        const auto preference = protocol::ScreenVideoPreference::parse(value);
        if (!preference) return true;
        observers.each<ScreenVideoObserver>([&](auto& o) { o.guestVideoQualityRequested(*preference); });
    } else if (*name == "guestVideoViewportRequested") {
        const auto viewport = protocol::ScreenVideoViewport::parse(value);
        if (!viewport) return true;
        requestedVideoViewport_ = *viewport;
        observers.each<ScreenVideoObserver>([&](auto& o) { o.guestVideoViewportRequested(*viewport); });
    }
    return true;
}

}  // namespace vexa::transport
