// Screen video across the bridge: the calls of both sides, the revision that voids stale video, and the
// viewer's bounded receive queue. Packets reach the page as their bytes, moved, not copied; reading the
// packet's header runs on the video queue, never on the main thread.
#include <utility>

#include "base/main_loop.h"
#include "base/strings.h"
#include "transport/transport.h"
#include "transport/transport_tasks.h"

namespace vexa::transport {

namespace {

using Weak = std::weak_ptr<Transport>;
using platform::webrtc::PageBody;

// Null covers both a missing key and a value of another type, so callers need one check. The
// pointer refers into the body and is good only while the body lives unchanged.
const std::string* textIn(const PageBody& body, const char* key) {
    auto it = body.find(key);
    return it == body.end() ? nullptr : std::get_if<std::string>(&it->second);
}

// Ends the send in preparation however the send ends.
struct PreparingVideo {
    // Weak, so a suspended send does not keep the transport alive; once the transport is gone
    // there is no flag left to clear.
    Weak weak;
    ~PreparingVideo() {
        if (auto t = weak.lock()) t->finishVideoSend();
    }
};

// Everything is taken by value because the coroutine outlives its caller's locals. The transport
// and page come as weak pointers and are locked again after the header has been read.
Task<protocol::GuestVideoDelivery> sendPrepared(Weak weak, std::weak_ptr<PageClient> client,
                                                std::shared_ptr<SerialQueue> queue,
                                                std::vector<std::uint8_t> packet, std::optional<std::string> scope,
                                                std::int64_t revision) {
    // Declared first, so it is destroyed on every exit, thrown or returned. The next send is
    // therefore admitted only after the page has answered this one or it has ended early.
    PreparingVideo preparing{weak};
    std::vector<std::uint8_t> bytes = std::move(packet);
    // The reference stays good because the bytes live in the coroutine frame, which waits until
    // the queue has finished. A packet whose header does not parse counts as not a key frame and
    // is still sent.
    auto prepare = [&bytes] {
        const auto view = protocol::GuestVideoPacketView::parse(bytes);
        return view && view->keyFrame;
    };
    // Named, and results taken by initialisation: g++ 12 destroys temporaries of a co_await twice.
    auto building = queue->run(prepare);
    const bool keyFrame = co_await std::move(building);
    auto t = weak.lock();
    if (!t) throw CancellationError();
    // A pause, reset or handler change may have run while the header was read. A packet accepted
    // at revision 4 that finds 5 here is dropped, and the sender is told to wait for a key frame.
    if (t->videoRevision() != revision) co_return protocol::GuestVideoDelivery::waitingForKeyframe;
    auto page = client.lock();
    if (!page) throw CancellationError();
    platform::webrtc::VideoPacket video{std::move(bytes), keyFrame};
    auto call = page->send(std::move(video), scope);
    // Both strong references go before the wait for the page, so this coroutine does not hold the
    // page or the transport for as long as an answer takes.
    page.reset();
    t.reset();
    const std::string answer = co_await std::move(call);
    const auto delivery = protocol::deliveryFromText(answer);
    if (!delivery) throw TransportError(localized("screen.data.send.unconfirmed"));
    co_return *delivery;
}

}  // namespace

std::optional<std::string> Transport::scopeOf(const std::optional<Uuid>& screen) {
    if (!screen) return std::nullopt;
    return screen->string();
}

void Transport::finishVideoSend() { preparingVideo_ = false; }

// Refusals come back as finished tasks, not as exceptions thrown from the call. Size is checked
// first, then the screen, then whether a send is under way, so a wrong screen is reported as
// cancelled even when the transport is busy.
Task<protocol::GuestVideoDelivery> Transport::sendGuestVideoPacket(std::vector<std::uint8_t> packet,
                                                                   std::optional<Uuid> screen) {
    if (packet.empty() || packet.size() > maximumVideoPacket)
        return Tasks::failing<protocol::GuestVideoDelivery>(
            TransportError(localized("screen.capture.data.size.invalid")));
    if (!screenMatches(screen)) return Tasks::failing<protocol::GuestVideoDelivery>(CancellationError());
    // One send at a time: a second packet is answered at once as congested and is not queued,
    // leaving the sender to decide what to drop.
    if (preparingVideo_) return Tasks::ready(protocol::GuestVideoDelivery::congested);
    preparingVideo_ = true;
    Weak weak = weak_from_this();
    auto scope = scopeOf(screen);
    // The revision is copied now, on acceptance, so that any later change shows up in the
    // comparison after the header is read.
    return sendPrepared(std::move(weak), client_, videoQueue_, std::move(packet), std::move(scope), videoRevision_);
}

Task<void> Transport::requestGuestVideoKeyframe(std::optional<Uuid> screen) {
    return Tasks::discard(callModule("requestGuestVideoKeyframe", {}, scopeOf(screen)));
}

Task<void> Transport::requestVideoQuality(protocol::ScreenVideoPreference preference, std::optional<Uuid> screen) {
    return Tasks::discard(callModule("requestVideoQuality", {{"quality", preference.wireValue()}}, scopeOf(screen)));
}

Task<void> Transport::requestVideoViewport(protocol::ScreenVideoViewport viewport, std::optional<Uuid> screen) {
    return Tasks::discard(callModule("requestVideoViewport", {{"viewport", viewport.wireValue()}}, scopeOf(screen)));
}

Task<void> Transport::setGuestVideoCodec(protocol::GuestVideoCodec codec, std::optional<Uuid> screen) {
    return Tasks::discard(
        callModule("setGuestVideoCodec", {{"codec", std::string(protocol::codecText(codec))}}, scopeOf(screen)));
}

Task<void> Transport::setGuestVideoViewerPaused(bool paused, std::optional<Uuid> screen) {
    // Only pausing voids video, and only for the matching screen; resuming leaves the revision
    // alone. The call to the page goes out in either case.
    if (paused && screenMatches(screen)) advanceVideoRevision();
    return Tasks::discard(callModule("setGuestVideoViewerPaused", {{"paused", paused ? "1" : "0"}}, scopeOf(screen)));
}

Task<void> Transport::resetGuestVideo(std::optional<Uuid> screen) {
    if (screenMatches(screen)) advanceVideoRevision();
    return Tasks::discard(callModule("resetGuestVideo", {}, scopeOf(screen)));
}

void Transport::setOnGuestVideoPacket(std::function<void(std::vector<std::uint8_t>)> handler) {
    onGuestVideoPacket_ = std::move(handler);
    // Packets queued for the previous handler must not reach the new one. This also voids a send
    // whose header is still being read.
    advanceVideoRevision();
}

void Transport::setRegisteredScreenID(std::optional<Uuid> id) {
    // Compared before the move. Setting the same id again keeps the queue, the revision and the
    // grants.
    const bool changed = id != registeredScreenID_;
    registeredScreenID_ = std::move(id);
    if (changed) runMediaReset();
}

// The decoding flag is left alone on purpose: a posted turn may still be outstanding. That turn
// either finds the queue empty and clears the flag, or picks up packets that arrived since, so two
// delivery chains never run together.
void Transport::advanceVideoRevision() {
    ++videoRevision_;
    pendingVideo_.clear();
    waitingForVideoKeyframe_ = false;
}

void Transport::runMediaReset() {
    advanceVideoRevision();
    guestVideoViewerPaused_ = false;
    requestedVideoCodec_ = protocol::GuestVideoCodec::h264;
    requestedVideoViewport_.reset();
    resetScreenAudio();
    resetScreenMicrophone();
    // The clipboard grant stays until the next control-grant event replaces it.
    directTrackpadGrant_.reset();
    definitionInputGrant_.reset();
}

void Transport::enqueueGuestVideoPacket(std::vector<std::uint8_t> packet, bool keyFrame) {
    if (pendingVideo_.size() >= maximumPendingVideo) {
        // The viewer fell behind: skip ahead to the next key frame instead of growing the queue.
        pendingVideo_.clear();
        waitingForVideoKeyframe_ = true;
        // The arriving packet is dropped along with the queue, even if it is a key frame. The
        // queue is now empty, so later non-key packets stop at the check below and do not repeat
        // this request.
        spawn(Tasks::ignoringFailures(callModule("requestGuestVideoKeyframe", {}, scopeOf(registeredScreenID_))));
        return;
    }
    if (waitingForVideoKeyframe_) {
        if (!keyFrame) return;
        waitingForVideoKeyframe_ = false;
    }
    pendingVideo_.push_back(std::move(packet));
    // A delivery turn is already posted and will reach this packet; posting another would deliver
    // two packets a turn.
    if (decodingVideo_) return;
    decodingVideo_ = true;
    MainLoop::post([weak = weak_from_this()] {
        if (auto t = weak.lock()) t->deliverPendingVideo();
    });
}

void Transport::deliverPendingVideo() {
    // One packet a turn, so that a pause or reset in between stops the rest.
    if (pendingVideo_.empty()) {
        // Reached one turn after the last delivery: with one packet queued, the first turn
        // delivers it and posts again, and the second ends here. The next packet then starts a new
        // chain.
        decodingVideo_ = false;
        return;
    }
    auto packet = std::move(pendingVideo_.front());
    pendingVideo_.pop_front();
    if (onGuestVideoPacket_ && !packet.empty() && packet.size() <= maximumVideoPacket) {
        // The handler may release the last outside reference to this transport, and members are
        // used again after it returns.
        auto keep = shared_from_this();
        onGuestVideoPacket_(std::move(packet));
    }
    MainLoop::post([weak = weak_from_this()] {
        if (auto t = weak.lock()) t->deliverPendingVideo();
    });
}

// True means the event is consumed, including when it is dropped as stale or malformed; false
// leaves it to other handling. Guest video events from another generation are consumed without
// effect.
bool Transport::handleVideoEvent(const PageBody& body) {
    auto token = body.find("token");
    if (token == body.end()) return false;
    const auto* generation = std::get_if<std::int64_t>(&token->second);
    const auto* name = textIn(body, "event");
    if (!generation || !name) return false;
    if (*name == "disconnected" || *name == "failed") {
        if (*generation == this->generation()) advanceVideoRevision();
        return false;  // the connection's own handling follows
    }
    if (!name->starts_with("guestVideo")) return false;
    if (*generation != this->generation()) return true;
    // An event naming a screen session must name the registered one.
    const auto* screenText = textIn(body, "screenID");
    if (screenText && !screenText->empty()) {
        const auto screen = Uuid::parse(*screenText);
        // With no screen registered, any named screen differs from the empty optional and is
        // dropped. An absent or empty name passes here, and packets are checked more strictly
        // below.
        if (!screen || screen != registeredScreenID_) return true;
    }
    const auto* valueText = textIn(body, "value");
    const std::string value = valueText ? *valueText : "";
    auto keep = shared_from_this();
    if (*name == "guestVideoPacket") {
        // Screen-scoped: the body names its session exactly (empty without a registered screen).
        if (!screenText || screenText->empty() != !registeredScreenID_.has_value()) return true;
        if (!onGuestVideoPacket_ || value.empty() || value.size() > maximumVideoPacket) return true;
        auto key = body.find("videoKeyFrame");
        const bool* flag = key == body.end() ? nullptr : std::get_if<bool>(&key->second);
        // A missing flag, or one that is not a boolean, counts as not a key frame, so such a
        // packet cannot end the wait for one.
        enqueueGuestVideoPacket(std::vector<std::uint8_t>(value.begin(), value.end()), flag && *flag);
    } else if (*name == "guestVideoReset") {
        advanceVideoRevision();
        channels_.each<ScreenVideoObserver>([&](auto& o) { o.guestVideoReset(); });
    } else if (*name == "guestVideoCodecRequested") {
        const auto codec = protocol::codecFromText(value);
        if (!codec) return true;
        // Stored before the observers run, so one that reads the transport during the callback
        // sees the new codec. Pause and viewport follow the same order.
        requestedVideoCodec_ = *codec;
        channels_.each<ScreenVideoObserver>([&](auto& o) { o.guestVideoCodecRequested(*codec); });
    } else if (*name == "guestVideoViewerPaused") {
        if (value != "0" && value != "1") return true;
        if (value == "1") advanceVideoRevision();
        guestVideoViewerPaused_ = value == "1";
        channels_.each<ScreenVideoObserver>([&](auto& o) { o.guestVideoViewerPaused(guestVideoViewerPaused_); });
    } else if (*name == "guestVideoKeyframeRequested") {
        channels_.each<ScreenVideoObserver>([&](auto& o) { o.guestVideoKeyframeRequested(); });
    } else if (*name == "guestVideoQualityRequested") {
        const auto preference = protocol::ScreenVideoPreference::parse(value);
        if (!preference) return true;
        channels_.each<ScreenVideoObserver>([&](auto& o) { o.guestVideoQualityRequested(*preference); });
    } else if (*name == "guestVideoViewportRequested") {
        const auto viewport = protocol::ScreenVideoViewport::parse(value);
        if (!viewport) return true;
        requestedVideoViewport_ = *viewport;
        channels_.each<ScreenVideoObserver>([&](auto& o) { o.guestVideoViewportRequested(*viewport); });
    }
    // Unknown names with the guestVideo prefix also end here, consumed without effect.
    return true;
}

}  // namespace vexa::transport
