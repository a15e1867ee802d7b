// Packets reach the link as their bytes, moved, not copied; reading the packet's header runs on the
// video queue, never on the main thread.
#include "transport/screen_video_channel.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/main_loop.h"
#include "base/strings.h"
#include "transport/transport_errors.h"

namespace vexa::transport {

namespace {

using Weak = std::weak_ptr<ScreenVideoChannel>;
namespace requests = platform::webrtc::requests;

// Ends the send in preparation however the send ends.
struct PreparingVideo {
    // Weak, so that a send still under way does not keep the channel alive.
    Weak weak;
    ~PreparingVideo() {
        if (auto channel = weak.lock()) channel->finishVideoSend();
    }
};

// Takes its arguments by value, because the coroutine goes on after sendGuestVideoPacket has
// returned and references to that function's parameters would dangle.
Task<protocol::GuestVideoDelivery> sendPrepared(Weak weak, std::weak_ptr<LinkClient> client,
                                                std::shared_ptr<SerialQueue> queue, std::vector<std::uint8_t> packet,
                                                std::optional<std::string> scope, std::int64_t revision) {
    // Declared first so that it covers every way out below, the throws included. It lives in the
    // coroutine until the link has answered, so the channel counts as busy for all that time and
    // not just while the header is read.
    PreparingVideo preparing{weak};
    // Lives in the coroutine's frame, which stays in place while the queue works on it. That is
    // what allows the lambda to capture it by reference.
    std::vector<std::uint8_t> bytes = std::move(packet);
    auto prepare = [&bytes] {
        const auto view = protocol::GuestVideoPacketView::parse(bytes);
        // A packet whose header cannot be parsed counts as no key frame and is still sent. The
        // parsed view does not leave the lambda, so the bytes can be moved away afterwards.
        return view && view->keyFrame;
    };
    // Named, and results taken by initialisation: g++ 12 destroys temporaries of a co_await twice.
    auto building = queue->run(prepare);
    const bool keyFrame = co_await std::move(building);
    // The channel is locked after the wait on the queue and not before, so a channel dropped
    // meanwhile can go, and the send ends as cancelled.
    auto channel = weak.lock();
    if (!channel) throw CancellationError();
    // The revision was taken when the send began. If it was 7 then and a pause or reset has made
    // it 8, the packet belongs to video that has ended; it is not sent, and the caller is told
    // that a key frame is needed.
    if (channel->videoRevision() != revision) co_return protocol::GuestVideoDelivery::waitingForKeyframe;
    auto link = client.lock();
    if (!link) throw CancellationError();
    platform::webrtc::VideoPacket video{std::move(bytes), keyFrame};
    auto call = link->send(std::move(video), scope);
    // Both strong references are given up before the wait for the answer, which may be long.
    // Otherwise a pending send would keep the client and the channel alive.
    link.reset();
    channel.reset();
    const auto answer = co_await std::move(call);
    using platform::webrtc::VideoResult;
    const auto* result = std::get_if<VideoResult>(&answer);
    if (result && *result == VideoResult::delivered) co_return protocol::GuestVideoDelivery::delivered;
    if (result && *result == VideoResult::congested) co_return protocol::GuestVideoDelivery::congested;
    if (result && *result == VideoResult::waitingForKeyframe)
        co_return protocol::GuestVideoDelivery::waitingForKeyframe;
    // An answer of another type, or a result not listed above, does not show that the packet
    // arrived and so counts as a failure.
    throw TransportError(localized("screen.data.send.unconfirmed"));
}

}  // namespace

Task<protocol::GuestVideoDelivery> ScreenVideoChannel::sendGuestVideoPacket(std::vector<std::uint8_t> packet,
                                                                            std::optional<Uuid> screen) {
    using Delivery = protocol::GuestVideoDelivery;
    // The checks that fail come before the busy flag is set. A refused packet creates no guard
    // that could clear the flag again.
    if (packet.empty() || packet.size() > maximumVideoPacket)
        return calls::failing<Delivery>(TransportError(localized("screen.capture.data.size.invalid")));
    if (!context_->screenMatches(screen)) return calls::failing<Delivery>(CancellationError());
    // One packet is under way at a time. A second one is not queued but answered as congested at
    // once, which lets the sender slow down or skip.
    if (preparingVideo_) return calls::ready(Delivery::congested);
    preparingVideo_ = true;
    // The revision is read now, at the call, so that any change during the preparation can be
    // noticed.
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
    // The values fill the request by position, so their order has to follow the members of
    // OpenRegisteredScreen.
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
    // The quality is fixed here, unlike in openRegisteredScreen, where the request brings its own
    // preference.
    return calls::discard(context_->client->request(requests::AcceptRegisteredScreen{id.string(), grant.string(), "high"}));
}

Task<void> ScreenVideoChannel::closeRegisteredScreen(Uuid id) {
    // Closing some other screen leaves the current video running.
    if (context_->registeredScreenID == id) advanceVideoRevision();
    // Only tidies up: an engine that is not loaded has nothing to close, and a failure changes nothing.
    if (!context_->client->ready()) return calls::ignoringFailures(calls::nothing());
    return calls::ignoringFailures(context_->client->request(requests::CloseRegisteredScreen{id.string()}));
}

Task<void> ScreenVideoChannel::setGuestVideoCodec(protocol::GuestVideoCodec codec, std::optional<Uuid> screen) {
    return calls::discard(context_->client->request(requests::RequestCodec{std::string(protocol::codecText(codec))},
                                                    ChannelContext::scopeOf(screen)));
}

Task<void> ScreenVideoChannel::setGuestVideoViewerPaused(bool paused, std::optional<Uuid> screen) {
    // Pausing throws away the packets that are waiting; resuming has nothing to discard and keeps
    // the revision. With a screen that does not match, the local video is untouched, but the
    // request still goes out under that screen's scope.
    if (paused && context_->screenMatches(screen)) advanceVideoRevision();
    return calls::discard(context_->client->request(requests::PauseVideo{paused}, ChannelContext::scopeOf(screen)));
}

Task<void> ScreenVideoChannel::resetGuestVideo(std::optional<Uuid> screen) {
    if (context_->screenMatches(screen)) advanceVideoRevision();
    return calls::discard(context_->client->request(requests::ResetVideo{}, ChannelContext::scopeOf(screen)));
}

// Packets queued for the previous handler are dropped with the revision change, so the new one
// starts with packets that arrive after it was set.
void ScreenVideoChannel::setOnGuestVideoPacket(std::function<void(std::vector<std::uint8_t>)> handler) {
    onGuestVideoPacket_ = std::move(handler);
    advanceVideoRevision();
}

// Ends the current stretch of video in both directions: sends in preparation see another revision,
// and received packets still queued are dropped. decodingVideo_ stays as it is, because a turn of
// deliverPending may already be posted. That turn finds the queue empty and clears the flag;
// clearing it here would let enqueue start a second chain beside the first.
void ScreenVideoChannel::advanceVideoRevision() {
    ++videoRevision_;
    pendingVideo_.clear();
    waitingForVideoKeyframe_ = false;
}

// Goes back to the state of a fresh connection, with H.264 as the requested codec and no viewport.
// The observers are not told.
void ScreenVideoChannel::reset() {
    advanceVideoRevision();
    guestVideoViewerPaused_ = false;
    requestedVideoCodec_ = protocol::GuestVideoCodec::h264;
    requestedVideoViewport_.reset();
}

// Queues a received packet and sees to it that a delivery turn is coming. With a full queue, an
// ordinary packet empties it and is itself dropped, and so are those after it until a key frame
// comes. A key frame that meets a full queue empties it too and then stands in it alone.
void ScreenVideoChannel::enqueue(std::vector<std::uint8_t> packet, bool keyFrame) {
    if (pendingVideo_.size() >= maximumPendingVideo) {
        // The viewer fell behind: skip ahead to the next key frame instead of growing the queue. A key frame
        // arriving now is that frame; otherwise the peer is asked for one, unless the video restarts or a key
        // frame arrives before the request leaves.
        pendingVideo_.clear();
        waitingForVideoKeyframe_ = true;
        if (!keyFrame)
            MainLoop::post([weak = weak_from_this(), revision = videoRevision_] {
                auto channel = weak.lock();
                if (!channel || channel->videoRevision_ != revision || !channel->waitingForVideoKeyframe_) return;
                const auto& context = *channel->context_;
                // Nobody waits for this request, so it is spawned and its failure ignored. The
                // channel then goes on waiting for a key frame.
                spawn(calls::ignoringFailures(context.client->request(
                    requests::RequestKeyframe{}, ChannelContext::scopeOf(context.registeredScreenID))));
            });
    }
    if (waitingForVideoKeyframe_) {
        // Packets between key frames build on earlier ones that were thrown away, so they are
        // dropped here. No further request is made for them, since the queue is now empty and the
        // overflow branch is not entered.
        if (!keyFrame) return;
        waitingForVideoKeyframe_ = false;
    }
    pendingVideo_.push_back(std::move(packet));
    // The flag stands for a delivery turn already posted. Without it each packet would start a
    // chain of its own, and several packets could be handed over in one round of the loop.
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
    // Taken out of the queue before the handler runs, since the handler may reset the channel and
    // so clear the queue.
    auto packet = std::move(pendingVideo_.front());
    pendingVideo_.pop_front();
    // The handler may have been removed since the packet was queued. The packet is then lost, but
    // the chain goes on until the queue is empty.
    if (onGuestVideoPacket_ && !packet.empty() && packet.size() <= maximumVideoPacket) {
        // The handler may let go of the last owner, and the channel is still used below.
        auto keep = shared_from_this();
        onGuestVideoPacket_(std::move(packet));
    }
    MainLoop::post([weak = weak_from_this()] {
        if (auto channel = weak.lock()) channel->deliverPending();
    });
}

void ScreenVideoChannel::videoPacket(std::string packet, bool keyFrame, const std::string& screen) {
    // Screen-scoped: the link names the session exactly (empty without a registered screen).
    if (!context_->scopedToRegisteredScreen(screen)) return;
    // Without a handler nothing is queued, so packets do not pile up while no one is watching. The
    // size is checked before the bytes are copied into a vector.
    if (!onGuestVideoPacket_ || packet.empty() || packet.size() > maximumVideoPacket) return;
    auto keep = shared_from_this();
    enqueue(std::vector<std::uint8_t>(packet.begin(), packet.end()), keyFrame);
}

bool ScreenVideoChannel::handle(const platform::webrtc::PeerMessage& message, const std::optional<std::string>& screen) {
    namespace peer = platform::webrtc::peer;
    using Kind = peer::MediaKind;
    const auto* media = std::get_if<platform::webrtc::control::Media>(&message);
    const auto kind = media ? peer::kindOf(*media) : std::nullopt;
    // Messages that are not media, or whose kind is unknown, are left to the caller. From here on
    // the answer is true, even when the content is dropped.
    if (!kind) return false;
    // A message naming a screen session must name the registered one.
    if (!context_->namesRegisteredScreen(screen)) return true;
    const auto& value = media->value;
    // An observer may release the channel's last owner while it is being called.
    auto keep = shared_from_this();
    auto& observers = context_->observers;
    switch (*kind) {
        case Kind::reset:
            // The old packets go first, so that observers reacting to the reset find the channel
            // already cleared.
            advanceVideoRevision();
            observers.each<ScreenVideoObserver>([&](auto& o) { o.guestVideoReset(); });
            break;
        case Kind::codecRequested:
            // A codec name that cannot be read leaves the last requested one in place, and the
            // observers hear nothing. Quality, viewport and pause messages are treated in the same
            // way.
            if (const auto codec = protocol::codecFromText(value)) {
                requestedVideoCodec_ = *codec;
                observers.each<ScreenVideoObserver>([&](auto& o) { o.guestVideoCodecRequested(*codec); });
            }
            break;
        case Kind::viewerPaused:
            if (const auto paused = peer::flagOf(value)) {
                // A pause discards waiting packets before the observers are told; the end of a
                // pause keeps the revision.
                if (*paused) advanceVideoRevision();
                guestVideoViewerPaused_ = *paused;
                observers.each<ScreenVideoObserver>([&](auto& o) { o.guestVideoViewerPaused(*paused); });
            }
            break;
        case Kind::keyframeRequested:
            observers.each<ScreenVideoObserver>([&](auto& o) { o.guestVideoKeyframeRequested(); });
            break;
        case Kind::qualityRequested:
            if (const auto preference = protocol::ScreenVideoPreference::parse(value))
                observers.each<ScreenVideoObserver>([&](auto& o) { o.guestVideoQualityRequested(*preference); });
            break;
        case Kind::viewportRequested:
            if (const auto viewport = protocol::ScreenVideoViewport::parse(value)) {
                requestedVideoViewport_ = *viewport;
                observers.each<ScreenVideoObserver>([&](auto& o) { o.guestVideoViewportRequested(*viewport); });
            }
            break;
        // These three concern the registered screen itself and go to a different set of observers.
        case Kind::registeredScreenRequested:
        case Kind::registeredScreenGrant:
        case Kind::registeredScreenClosed:
            registeredScreenMessage(*kind, value);
            break;
    }
    return true;
}

namespace {

// "<screen id>/<grant>/<quality>"; empty pieces (a doubled slash) do not count.
std::optional<std::tuple<Uuid, Uuid, protocol::ScreenVideoPreference>> registeredScreenRequest(std::string_view value) {
    std::vector<std::string_view> pieces;
    // Runs while `start` is within the text or just at its end. For "a//b/c" the pieces found are
    // a at 0, nothing at 2, b at 3 and c at 5; `start` then becomes 7, past the size of 6, and the
    // loop ends.
    for (std::size_t start = 0; start <= value.size();) {
        // find gives the largest possible value when no slash is left, so the minimum turns that
        // into the end of the text and the last piece is taken as well.
        const auto slash = std::min(value.find('/', start), value.size());
        if (slash > start) pieces.push_back(value.substr(start, slash - start));
        start = slash + 1;
    }
    // With more or fewer than three pieces the whole request is invalid; nothing is filled in by
    // default.
    if (pieces.size() != 3) return std::nullopt;
    const auto id = Uuid::parse(pieces[0]);
    const auto grant = Uuid::parse(pieces[1]);
    const auto preference = protocol::ScreenVideoPreference::parse(pieces[2]);
    if (!id || !grant || !preference) return std::nullopt;
    return std::tuple{*id, *grant, *preference};
}

}  // namespace

void ScreenVideoChannel::registeredScreenMessage(platform::webrtc::peer::MediaKind kind, const std::string& value) {
    using Kind = platform::webrtc::peer::MediaKind;
    auto& observers = context_->observers;
    if (kind == Kind::registeredScreenRequested) {
        const auto request = registeredScreenRequest(value);
        // One bad piece is enough to drop the request, and the observers never see half of it.
        if (!request) return;
        const auto& [id, grant, preference] = *request;
        observers.each<RegisteredScreenObserver>(
            [&](RegisteredScreenObserver& o) { o.registeredScreenRequested(id, grant, preference); });
    } else if (kind == Kind::registeredScreenGrant) {
        // Anything but a grant's UUID withdraws it, and with it the video on its way.
        const auto grant = Uuid::parse(value);
        if (!grant) advanceVideoRevision();
        // The observers get an empty grant too, which is how they learn of a withdrawal.
        observers.each<RegisteredScreenObserver>([&](RegisteredScreenObserver& o) { o.registeredScreenGrant(grant); });
    } else {
        const auto id = Uuid::parse(value);
        // Unlike a grant, a closing message without a readable id has no meaning of its own and is
        // dropped.
        if (!id) return;
        // The end of the registered screen ends its video on the way, heard or not.
        if (id == context_->registeredScreenID) advanceVideoRevision();
        // Told for any readable id, also when it is not the registered screen; the observer gets
        // the id and can compare it.
        observers.each<RegisteredScreenObserver>([&](RegisteredScreenObserver& o) { o.registeredScreenClosed(*id); });
    }
}

}  // namespace vexa::transport
