/*
 * Carries screen sound and microphone sound between the two sides of a screen session as numbered
 * requests, answers and packets. Outgoing calls become link requests or sends scoped to a screen,
 * while handle checks the screen, number and state of what the peer sent and passes the rest to
 * the observers. For both sounds the channel holds a counter for requests made here and the number
 * of the peer's request, so one object can act as viewer or host. The microphone adds a handshake:
 * its packets flow after an acceptance that carries the request's number. Resets push the viewer
 * counters on, so late answers no longer match.
 */
#include "transport/screen_media_channel.h"

#include <charconv>
#include <functional>
#include <utility>

#include "base/bytes.h"
#include "base/strings.h"
#include "transport/transport_errors.h"

namespace vexa::transport {

namespace {

using platform::webrtc::PeerMessage;
namespace requests = platform::webrtc::requests;

constexpr std::size_t maximumAudioPacket = 1276;
// Base64 writes four characters for every started group of three bytes: 1,276 bytes make 426
// groups and so 1,704 characters. A text of that length can also hold 1,277 or 1,278 bytes, which
// is why handle checks the size again after decoding.
constexpr std::size_t maximumAudioText = 1704;  // base64 of 1,276 bytes
// At 16 kHz mono with 16-bit samples this is 320 samples, or 20 milliseconds of sound.
constexpr std::size_t microphonePacket = 640;
constexpr std::size_t microphoneText = 856;  // base64 of 640 bytes

// Takes the whole text as one signed 64-bit number or gives nothing. "12" gives 12, while "12a",
// "+5", an empty text and a number too large for the type give none.
std::optional<std::int64_t> decimal(const std::string& text) {
    std::int64_t n = 0;
    const auto* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, n);
    if (text.empty() || error != std::errc() || at != end) return std::nullopt;
    return n;
}

Task<void> failWith(std::exception_ptr error) {
    std::rethrow_exception(error);
    // Not reached, but co_return makes this function a coroutine. The exception thereby ends up in
    // the returned task and is not thrown at the caller who asked for it.
    co_return;
}

}  // namespace

const std::set<std::string>& ScreenMediaChannel::screenMicrophoneRefusalReasons() {
    // Built on first use and left allocated, so the returned reference stays valid even while
    // other statics are being destroyed at exit.
    static const auto* reasons = new std::set<std::string>{"disabled", "screen",     "unsupported", "busy",
                                                           "device",   "permission", "timeout",     "stopped"};
    return *reasons;
}

// --- screen audio

Task<void> ScreenMediaChannel::requestScreenAudio(bool enabled, std::optional<Uuid> screen) {
    // Checked before the counter moves, so a request for the wrong screen leaves the standing one
    // and its packets alone.
    if (!context_->screenMatches(screen)) return failWith(std::make_exception_ptr(CancellationError()));
    // Switching off takes a new number too. If the counter goes from 4 to 5, packets still
    // arriving with 4 no longer match in handle.
    ++screenAudioViewerRevision_;
    return calls::discard(context_->client->request(requests::RequestAudio{enabled, screenAudioViewerRevision_},
                                                    ChannelContext::scopeOf(screen)));
}

Task<void> ScreenMediaChannel::sendScreenAudioPacket(std::vector<std::uint8_t> packet, std::uint32_t advance,
                                                     std::optional<Uuid> screen) {
    // Without a standing request the packet is dropped and the task succeeds, before its size is
    // looked at. A capture that runs on briefly after the viewer stopped gets no error.
    if (!screenAudioRequested_) return calls::discard(calls::nothing());
    if (packet.empty() || packet.size() > maximumAudioPacket)
        return failWith(std::make_exception_ptr(TransportError(localized("transport.screen.data.size"))));
    // The packet carries the number of the peer's request, which the viewer compares with its own
    // counter.
    platform::webrtc::AudioPacket audio{std::move(packet), advance, screenAudioHostRevision_};
    return calls::discard(context_->client->send(std::move(audio), ChannelContext::scopeOf(screen)));
}

Task<void> ScreenMediaChannel::reportScreenAudioUnavailable(std::optional<Uuid> screen) {
    return calls::ignoringAllButCancellation(context_->client->request(
        requests::ReportAudioUnavailable{screenAudioHostRevision_}, ChannelContext::scopeOf(screen)));
}

// The viewer counter moves on and is not zeroed, because an old packet could match a number that
// was used twice. The host number belongs to the peer's counting and returns to 0, meaning no
// request yet.
void ScreenMediaChannel::resetScreenAudio() {
    ++screenAudioViewerRevision_;
    screenAudioHostRevision_ = 0;
    if (!screenAudioRequested_) return;
    // Cleared before the observers hear of it, so an observer that reads the channel finds it
    // already reset. A second reset returns above and tells them nothing.
    screenAudioRequested_ = false;
    context_->observers.each<ScreenMediaObserver>([&](auto& o) { o.screenAudioRequested(false); });
}

// --- microphone

namespace {

// Runs `failed` when the call fails, then fails as the call did.
Task<void> undoingOnFailure(Task<calls::Answer> call, std::function<void()> failed) {
    std::exception_ptr error;
    try {
        co_await std::move(call);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return;
    failed();
    std::rethrow_exception(error);
}

}  // namespace

Task<void> ScreenMediaChannel::requestScreenMicrophone(bool enabled, std::optional<Uuid> screen) {
    if (!context_->screenMatches(screen)) return failWith(std::make_exception_ptr(CancellationError()));
    screenMicrophoneFailureReason_.reset();
    const auto revision = ++microphoneViewerRevision_;
    // Set before the request goes out, so that an acceptance arriving before the call has finished
    // already finds the request standing.
    microphoneViewerRequested_ = enabled;
    // Holds back microphone packets until the new number is accepted, even if the previous one had
    // been.
    microphoneViewerAccepted_ = false;
    // The call may outlast the channel, so the failure handler holds it weakly and does nothing
    // once it is gone.
    std::weak_ptr<ScreenMediaChannel> weak = weak_from_this();
    auto call =
        context_->client->request(requests::RequestMicrophone{enabled, revision}, ChannelContext::scopeOf(screen));
    // A viewer's request that fails leaves it closed, unless a newer one took its place meanwhile.
    return undoingOnFailure(std::move(call), [weak, revision] {
        // If request 3 fails after request 4 was made, the numbers differ and request 4 stays
        // open.
        if (auto t = weak.lock(); t && t->microphoneViewerRevision_ == revision) t->microphoneViewerRequested_ = false;
    });
}

Task<void> ScreenMediaChannel::sendScreenMicrophonePacket(std::vector<std::uint8_t> packet,
                                                          std::optional<std::uint32_t> sequence,
                                                          std::optional<Uuid> screen) {
    // Sound recorded before the host has agreed is dropped as a success. The size check below
    // applies to packets that would really be sent.
    if (!context_->screenMatches(screen) || !microphoneViewerAccepted_) return calls::discard(calls::nothing());
    if (packet.size() != microphonePacket)
        return failWith(std::make_exception_ptr(TransportError(localized("transport.screen.data.size"))));
    platform::webrtc::MicrophonePacket microphone{std::move(packet), microphoneViewerRevision_, sequence};
    return calls::discard(context_->client->send(std::move(microphone), ChannelContext::scopeOf(screen)));
}

Task<void> ScreenMediaChannel::acceptScreenMicrophone(bool allowed, std::optional<Uuid> screen,
                                                      std::optional<std::int64_t> revision,
                                                      std::optional<std::string> reason) {
    const auto answered = revision.value_or(screenMicrophoneRequestRevision_);
    // An answer to a request that has been replaced does nothing: with request 3 standing, an
    // answer given for 2 completes without being sent.
    if (!context_->screenMatches(screen) || !screenMicrophoneRequested_ || answered != screenMicrophoneRequestRevision_)
        return calls::discard(calls::nothing());
    // Set before the answer leaves, because the viewer may start sending as soon as it hears of
    // it. The handler below takes the permission back if the answer fails.
    microphoneHostAllowed_ = allowed;
    requests::AcceptMicrophone answer{allowed, answered, std::nullopt};
    // A reason goes along with a refusal alone. A word outside the list is left out, and the
    // refusal is still sent.
    if (!allowed && reason && screenMicrophoneRefusalReasons().contains(*reason)) answer.reason = *reason;
    std::weak_ptr<ScreenMediaChannel> weak = weak_from_this();
    auto call = context_->client->request(std::move(answer), ChannelContext::scopeOf(screen));
    return undoingOnFailure(std::move(call), [weak, answered] {
        // The number is compared so that the late failure of an old answer cannot withdraw
        // permission given to a newer request.
        if (auto t = weak.lock(); t && t->screenMicrophoneRequestRevision_ == answered)
            t->microphoneHostAllowed_ = false;
    });
}

void ScreenMediaChannel::resetScreenMicrophone() {
    screenMicrophoneFailureReason_.reset();
    microphoneHostAllowed_ = false;
    // Back to 0 so that a new peer, whose numbers start at 1, is above it with its first request.
    // The viewer's own counter goes on counting instead.
    screenMicrophoneRequestRevision_ = 0;
    ++microphoneViewerRevision_;
    microphoneViewerAccepted_ = false;
    // The viewer's observers hear of the end if a request stood, accepted or not. The failure
    // reason was cleared above, so they find none.
    if (microphoneViewerRequested_) {
        microphoneViewerRequested_ = false;
        context_->observers.each<ScreenMediaObserver>([&](auto& o) { o.screenMicrophoneUnavailable(); });
    }
    if (screenMicrophoneRequested_) {
        screenMicrophoneRequested_ = false;
        context_->observers.each<ScreenMediaObserver>([&](auto& o) { o.screenMicrophoneRequest(false); });
    }
}

// --- peer messages

bool ScreenMediaChannel::handle(const PeerMessage& message, const std::optional<std::string>& screen) {
    namespace peer = platform::webrtc::peer;
    auto& observers = context_->observers;
    // The microphone's messages name the screen session exactly; revisions count from 1.
    const auto microphone = [&](std::int64_t revision) {
        return context_->scopedToRegisteredScreen(screen) && revision >= 1;
    };
    if (const auto* m = std::get_if<peer::ScreenMicrophoneRequest>(&message)) {
        // A message with a wrong screen or number still belongs to this channel, so it is
        // swallowed with true and not reported as unknown.
        if (!microphone(m->revision)) return true;
        const auto enabled = peer::flagOf(m->enabled);
        auto keep = shared_from_this();  // an observer may let go of the transport
        // The number has to be higher than the last one taken: after request 3, another 3 or a
        // late 2 changes nothing, while 5 replaces it and needs a fresh permission. A flag that
        // cannot be read equals neither true nor false, so neither branch runs.
        if (enabled == true && m->revision > screenMicrophoneRequestRevision_) {
            screenMicrophoneRequestRevision_ = m->revision;
            microphoneHostAllowed_ = false;
            screenMicrophoneRequested_ = true;
            observers.each<ScreenMediaObserver>([&](auto& o) { o.screenMicrophoneRequest(true); });
        } else if (enabled == false && m->revision == screenMicrophoneRequestRevision_ && screenMicrophoneRequested_) {
            microphoneHostAllowed_ = false;
            screenMicrophoneRequested_ = false;
            observers.each<ScreenMediaObserver>([&](auto& o) { o.screenMicrophoneRequest(false); });
        }
        return true;
    }
    if (const auto* m = std::get_if<peer::ScreenMicrophoneAccepted>(&message)) {
        // A repeated acceptance is dropped as well, so the observers hear of each accepted request
        // once.
        if (!microphone(m->revision) || m->revision != microphoneViewerRevision_ || !microphoneViewerRequested_ ||
            microphoneViewerAccepted_)
            return true;
        auto keep = shared_from_this();
        microphoneViewerAccepted_ = true;
        observers.each<ScreenMediaObserver>([&](auto& o) { o.screenMicrophoneAccepted(); });
        return true;
    }
    if (const auto* m = std::get_if<peer::ScreenMicrophoneUnavailable>(&message)) {
        // Whether the request was already accepted is not asked here, so the host can also end a
        // microphone in use.
        if (!microphone(m->revision) || m->revision != microphoneViewerRevision_ || !microphoneViewerRequested_)
            return true;
        auto keep = shared_from_this();
        microphoneViewerRequested_ = false;
        microphoneViewerAccepted_ = false;
        screenMicrophoneFailureReason_.reset();
        // An unknown word leaves the reason empty, but the microphone is closed all the same.
        if (screenMicrophoneRefusalReasons().contains(m->reason)) screenMicrophoneFailureReason_ = m->reason;
        observers.each<ScreenMediaObserver>([&](auto& o) { o.screenMicrophoneUnavailable(); });
        return true;
    }
    if (const auto* m = std::get_if<peer::ScreenMicrophonePacket>(&message)) {
        // The host's own permission is checked along with the number, and the text length is
        // tested before any decoding is done.
        if (!microphone(m->revision) || !microphoneHostAllowed_ || !screenMicrophoneRequested_ ||
            m->revision != screenMicrophoneRequestRevision_ || !m->sequence || m->packet.size() != microphoneText)
            return true;
        const auto bytes = base64Decode(m->packet);
        // 856 characters can decode to 640, 641 or 642 bytes, so the exact size is checked once
        // more.
        if (!bytes || bytes->size() != microphonePacket) return true;
        const std::vector<std::uint8_t> packet(bytes->begin(), bytes->end());
        auto keep = shared_from_this();
        const auto sequence = *m->sequence;
        observers.each<ScreenMediaObserver>([&](auto& o) { o.screenMicrophonePacket(sequence, packet); });
        return true;
    }
    if (const auto* m = std::get_if<peer::ScreenAudioRequested>(&message)) {
        const auto enabled = peer::flagOf(m->enabled);
        // A flag that cannot be read drops the message and leaves the standing request and its
        // number as they were.
        if (!context_->namesRegisteredScreen(screen) || m->revision < 1 || !enabled) return true;
        auto keep = shared_from_this();
        screenAudioHostRevision_ = m->revision;
        screenAudioRequested_ = *enabled;
        // The lambda reads the member for each observer anew, so if one of them resets the
        // channel, those after it hear the changed value.
        observers.each<ScreenMediaObserver>([&](auto& o) { o.screenAudioRequested(screenAudioRequested_); });
        return true;
    }
    if (const auto* m = std::get_if<peer::ScreenAudioUnavailable>(&message)) {
        // This message carries its number as text. Text that is not a number gives an empty
        // optional, which equals no counter value, so the message is dropped.
        if (!context_->namesRegisteredScreen(screen) || decimal(m->revision) != screenAudioViewerRevision_) return true;
        auto keep = shared_from_this();
        observers.each<ScreenMediaObserver>([&](auto& o) { o.screenAudioUnavailable(); });
        return true;
    }
    if (const auto* m = std::get_if<peer::ScreenAudioPacket>(&message)) {
        // The length limit comes before decoding, so an oversized text costs no work.
        if (!context_->namesRegisteredScreen(screen) || m->revision != screenAudioViewerRevision_ || m->packet.empty() ||
            m->packet.size() > maximumAudioText)
            return true;
        const auto bytes = base64Decode(m->packet);
        if (!bytes || bytes->empty() || bytes->size() > maximumAudioPacket) return true;
        const std::vector<std::uint8_t> packet(bytes->begin(), bytes->end());
        auto keep = shared_from_this();
        const auto sequence = m->sequence;
        observers.each<ScreenMediaObserver>([&](auto& o) { o.screenAudioPacket(sequence, packet); });
        return true;
    }
    // None of the kinds above matched, so the message is left to the caller.
    return false;
}

}  // namespace vexa::transport
