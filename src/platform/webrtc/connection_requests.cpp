// The requests and bytes of one connection, with their checks and answers (connection_requests.h). The
// screen session's beside the picture are connection_guest.cpp's.
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <variant>

#include "platform/webrtc/channel_labels.h"
#include "platform/webrtc/connection_core.h"
#include "platform/webrtc/connection_guest.h"

namespace vexa::platform::webrtc {

namespace {

// The error text of a message the channel refused.
std::string refusalText(const ConnectionCore& c, SendResult result, const char* label) {
    // Results other than empty and tooLarge share the default text, so closed and interrupted read
    // alike to the caller. A limit of 65536 would give "transport.message.too.large (65536)".
    switch (result) {
        case SendResult::empty:
            return "transport.message.empty";
        case SendResult::tooLarge:
            return "transport.message.too.large (" + std::to_string(c.messageLimit()) + ")";
        default:
            return std::string("transport.channel.unavailable (") + label + ")";
    }
}

// Delivered, congested or waiting for a key frame; an error for a closed channel or a packet out of bounds.
void answerVideo(const RequestCall& call, VideoResult result) {
    // Without a default case, a new VideoResult needs its own case here, or the call would end
    // with no answer at all.
    switch (result) {
        case VideoResult::delivered:
        case VideoResult::congested:
        case VideoResult::waitingForKeyframe:
            return call.answer(result);
        case VideoResult::closed:
            return call.error("transport.channel.unavailable (video)");
        case VideoResult::outOfBounds:
            return call.error("transport.options.invalid (packet)");
    }
}

// Shared end of the requests that go to the peer as a kind and a value. The empty text it answers
// means that the message was taken for sending, not that the peer has acted on it.
void sendMediaRequest(ConnectionCore& c, const RequestCall& call, const char* kind, std::string value) {
    if (!c.sendMedia(kind, value)) return call.error("transport.channel.unavailable (control)");
    call.value("");
}

// Sent, or busy while the channel holds more than the budget; the batch goes whole or not at all.
void sendFiles(ConnectionCore& c, const RequestCall& call, const std::vector<std::string>& texts) {
    // A feature that is not ready is refused before the batch is handed over, so none of its
    // frames is queued.
    if (!c.ready(requests::Feature::files)) return call.error("transport.channel.unavailable (file)");
    const auto sent = c.sendBatch(fileLabel, texts, c.budgets().busyBytes);
    // Busy is an answer and not an error, so the caller can offer the same whole batch again once
    // the channel drains. Any other result becomes an error text.
    if (sent == SendResult::sent || sent == SendResult::busy) return call.answer(sent);
    call.error(refusalText(c, sent, fileLabel));
}

// Start and end a connection: never a request of one.
void apply(ConnectionCore&, const RequestCall& call, const requests::Describe&) {
    // Request holds Describe and Close too, and std::visit must find an overload for every
    // alternative. These two exist to refuse them on a running connection.
    call.error("transport.module.method.unknown");
}
void apply(ConnectionCore&, const RequestCall& call, const requests::Close&) {
    call.error("transport.module.method.unknown");
}

// An offerer takes the answer to its offer once.
void apply(ConnectionCore& c, const RequestCall& call, const requests::AcceptAnswer& request) {
    // Both halves matter: an answering side has no offer of its own to be answered, and a second
    // answer would meet a remote description that is already set.
    if (!c.offerer() || c.hasRemoteDescription()) return call.error("transport.sdp.unexpected");
    // The reply is handed on, so acceptAnswer gives the answer and nothing here may call it as
    // well.
    c.acceptAnswer(request.sdp, call.reply);
}

void apply(ConnectionCore& c, const RequestCall& call, const requests::SendExchange& request) {
    if (!c.isOpen(controlLabel)) return call.error("transport.channel.unavailable (control)");
    // Without a text an empty one goes: it travels inside a control message, never as an empty one.
    if (auto why = c.refusal(request.text.value_or("x"))) return call.error(*why);
    // The "x" above serves the size check only; a request without a text sends "". A text that was
    // given is checked as it stands.
    c.sendControl(control::Exchange{request.text.value_or("")});
    call.answer(SendResult::sent);
}

void apply(ConnectionCore& c, const RequestCall& call, const requests::SendTerminal& request) {
    // The lambda keeps its own copy of the reply because the RequestCall is gone once request()
    // returns, while a send can be settled later. Every SendResult is passed on as an answer here,
    // closed and tooLarge included, where files and browser frames turn those into errors.
    c.sendTerminal(request.text, c.budgets().congestedBytes, [reply = call.reply](SendResult r) { reply(Answer(r)); });
}

void apply(ConnectionCore& c, const RequestCall& call, const requests::CloseTerminal& request) {
    c.closeTerminal(request.allowRecovery);
    call.value("");
}

void apply(ConnectionCore& c, const RequestCall& call, const requests::ReopenTerminal&) {
    call.answer(c.reopenTerminal());
}

void apply(ConnectionCore& c, const RequestCall& call, const requests::Enable& request) {
    // Anything that is not files becomes browser, so a third Feature would need a branch of its
    // own here.
    c.enable(request.feature == requests::Feature::files ? control::Feature::files : control::Feature::browser);
    call.value("");
}

void apply(ConnectionCore& c, const RequestCall& call, const requests::SendBrowserFrame& request) {
    if (!c.ready(requests::Feature::browser)) return call.error("transport.channel.unavailable (browser)");
    const auto sent = c.send(browserLabel, request.text);
    // No budget is passed for browser frames, and sent is the one result that counts as success.
    if (sent != SendResult::sent) return call.error(refusalText(c, sent, browserLabel));
    call.answer(sent);
}

void apply(ConnectionCore& c, const RequestCall& call, const requests::Statistics&) {
    call.value(statisticsText(c.statistics()));
}

void apply(ConnectionCore& c, const RequestCall& call, const requests::RequestLANAddresses&) {
    gchar* raw = g_uuid_string_random();
    // GLib allocates the string and leaves it to the caller, so it is copied first and then
    // released with g_free.
    std::string id = raw;
    g_free(raw);
    // The parameter is unsigned char because std::toupper is undefined for negative values. Digits
    // and hyphens pass through unchanged.
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char ch) { return std::toupper(ch); });
    c.sendControl(control::LANRequest{id});
    call.value("");
}

void apply(ConnectionCore& c, const RequestCall& call, const requests::LocalLANSelection&) {
    call.value(c.localLANSelection().value_or(""));
}

void apply(ConnectionCore& c, const RequestCall& call, const requests::ReplyLANAddresses& request) {
    c.sendControl(control::LANReply{request.requestID, request.addresses, request.selectedHost, request.selectedIP});
    call.value("");
}

void apply(ConnectionCore& c, const RequestCall& call, const requests::SendDisplayName& request) {
    c.sendControl(control::DisplayName{request.name});
    call.value("");
}

void apply(ConnectionCore& c, const RequestCall& call, const requests::RequestKeyframe&) {
    sendMediaRequest(c, call, "guestVideoKeyframeRequested", "");
}
void apply(ConnectionCore& c, const RequestCall& call, const requests::ResetVideo&) {
    sendMediaRequest(c, call, "guestVideoReset", "");
}
void apply(ConnectionCore& c, const RequestCall& call, const requests::PauseVideo& request) {
    sendMediaRequest(c, call, "guestVideoViewerPaused", request.paused ? "1" : "0");
}
void apply(ConnectionCore& c, const RequestCall& call, const requests::RequestCodec& request) {
    // The comparison is exact: "H264" and an empty codec are both refused. Opening a registered
    // screen differs, as an empty codec is allowed there.
    if (request.codec != "h264" && request.codec != "hevc") return call.error("transport.options.invalid (codec)");
    sendMediaRequest(c, call, "guestVideoCodecRequested", request.codec);
}
void apply(ConnectionCore& c, const RequestCall& call, const requests::RequestQuality& request) {
    // The limit counts bytes, not characters, so a text outside ASCII reaches 64 sooner.
    if (request.quality.empty() || request.quality.size() > 64)
        return call.error("transport.options.invalid (quality)");
    sendMediaRequest(c, call, "guestVideoQualityRequested", request.quality);
}
void apply(ConnectionCore& c, const RequestCall& call, const requests::RequestViewport& request) {
    // One to nine bytes pass and ten are refused; the form of the text is not checked here.
    if (request.viewport.empty() || request.viewport.size() > 9)
        return call.error("transport.options.invalid (viewport)");
    sendMediaRequest(c, call, "guestVideoViewportRequested", request.viewport);
}

// The registered screen of a paired peer: the viewer opens it, the host accepts it, either closes it.
void apply(ConnectionCore& c, const RequestCall& call, const requests::OpenRegisteredScreen& request) {
    // The checked forms that screenText returns are what gets sent, not the raw request texts. All
    // checks run before the first send, so a refused request has told the peer nothing.
    const auto id = peer::screenText(request.id), grant = peer::screenText(request.grant);
    const auto &quality = request.quality, &codec = request.codec;
    if (!id) return call.error("transport.options.invalid (id)");
    if (!grant) return call.error("transport.options.invalid (grant)");
    if (quality.empty() || quality.size() > 16) return call.error("transport.options.invalid (quality)");
    if (!codec.empty() && codec != "h264" && codec != "hevc") return call.error("transport.options.invalid (codec)");
    // The three parts travel as one value joined by slashes: id "A", grant "B" and quality "high"
    // give "A/B/high".
    if (!c.sendMedia("registeredScreenRequested", *id + "/" + *grant + "/" + quality))
        return call.error("transport.channel.unavailable (control)");
    // The codec follows as a second message, after the screen request has gone. Its result does
    // not change the answer, and an empty codec sends nothing.
    if (!codec.empty()) c.sendMedia("guestVideoCodecRequested", codec);
    call.value("");
}
void apply(ConnectionCore&, const RequestCall& call, const requests::AcceptRegisteredScreen& request) {
    // Accepting checks the id and completes; no message goes to the peer from here.
    if (!peer::screenText(request.id)) return call.error("transport.options.invalid (id)");
    call.value("");
}
void apply(ConnectionCore& c, const RequestCall& call, const requests::CloseRegisteredScreen& request) {
    const auto id = peer::screenText(request.id);
    if (!id) return call.error("transport.options.invalid (id)");
    // The result of the send is not read, so closing completes even when the channel can no longer
    // carry the message.
    c.sendMedia("registeredScreenClosed", *id);
    call.value("");
}
void apply(ConnectionCore& c, const RequestCall& call, const requests::SetRegisteredScreenGrant& request) {
    const auto grant = peer::screenText(request.grant);
    // An empty grant is valid and withdraws the offer: it goes out as an empty value. Only a text
    // that is present but does not pass screenText is refused.
    if (!request.grant.empty() && !grant) return call.error("transport.options.invalid (grant)");
    sendMediaRequest(c, call, "registeredScreenGrant", grant.value_or(""));
}

// A manual host lets the held peer candidates into ICE.
void apply(ConnectionCore& c, const RequestCall& call, const requests::ReleaseManualCandidates&) {
    c.releasePeerCandidates();
    call.value("");
}

// Audio, microphone, clipboard, control and input (connection_guest.h).
template <typename R>
    requires requires(ConnectionCore& c, const RequestCall& call, const R& request) { guest::apply(c, call, request); }
// The constraint admits just the request types that guest::apply takes. A new request with an
// overload in neither place therefore fails to compile at the visit instead of going unanswered.
void apply(ConnectionCore& c, const RequestCall& call, const R& request) {
    guest::apply(c, call, request);
}

}  // namespace

// The visit picks the apply overload by the type held in the variant. The call lives only as long
// as this function, so an overload that answers later must copy its reply, and each path through
// an overload has to answer once.
void ConnectionCore::request(const Request& request, Answered done) {
    const RequestCall call{std::move(done)};
    std::visit([&](const auto& typed) { apply(*this, call, typed); }, request);
}

void ConnectionCore::sendPayload(Payload payload, Answered done) {
    const RequestCall call{std::move(done)};
    if (auto* batch = std::get_if<FileBatch>(&payload)) return sendFiles(*this, call, batch->texts);
    if (auto* video = std::get_if<VideoPacket>(&payload)) {
        // The view borrows the packet's bytes without copying them. It holds while the payload, a
        // parameter of this function, is alive.
        const std::string_view bytes(reinterpret_cast<const char*>(video->bytes.data()), video->bytes.size());
        return answerVideo(call, sendVideo(bytes, video->keyFrame));
    }
    if (auto* audio = std::get_if<AudioPacket>(&payload)) return guest::sendScreenAudio(*this, call, *audio);
    // Microphone packets are what remains after the three tests above. A further Payload
    // alternative needs its own test before this line, since std::get throws on any other type.
    guest::sendScreenMicrophone(*this, call, std::get<MicrophonePacket>(payload));
}

}  // namespace vexa::platform::webrtc
