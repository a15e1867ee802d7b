#include "platform/webrtc/connection_guest.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "base/bytes.h"
#include "base/wire.h"
#include "platform/webrtc/channel_labels.h"
#include "platform/webrtc/connection_core.h"

namespace vexa::platform::webrtc::guest {

namespace {

using json = nlohmann::json;

using namespace peer;
// Media waiting in the unordered channel is late already: past this a packet is dropped, not queued.
constexpr std::uint64_t mediaBacklog = 32 * 1024;
// The ordered channel answers "busy" past these, so a clipboard transfer or a burst of input waits
// for the link instead of filling memory.
constexpr std::uint64_t clipboardBacklog = 256 * 1024, inputBacklog = 64 * 1024;

const std::set<std::string>& refusalReasons() {
    static const auto* reasons = new std::set<std::string>{"disabled", "screen",     "unsupported", "busy",
                                                           "device",   "permission", "timeout",     "stopped"};
    return *reasons;
}

// A UUID's standard text in upper case; none for anything else.
std::optional<std::string> uuidText(const std::string& text) {
    const auto uuid = Uuid::parse(text);
    if (!uuid) return std::nullopt;
    return uuid->string();
}

// "hidden", or two 16-bit decimals joined by one comma.
bool isCursorPosition(const std::string& text) {
    if (text == "hidden") return true;
    const auto comma = text.find(',');
    if (comma == std::string::npos) return false;
    const auto digits = [](const std::string& part) {
        return !part.empty() && part.size() <= 5 &&
               std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
               decimalOf(part, 0, 65535);
    };
    return digits(text.substr(0, comma)) && digits(text.substr(comma + 1));
}

// Sends one message on its channel, `busy` while more than `backlog` bytes wait there.
SendResult send(ConnectionCore& c, const PeerMessage& message, std::uint64_t backlog) {
    return c.sendBatch(labelOf(message), {encode(message)}, backlog);
}

constexpr std::uint64_t anyBacklog = std::numeric_limits<std::uint64_t>::max();

// A handshake on the ordered channel: its loss would leave the two sides disagreeing, so a closed
// channel is an error the caller hears.
void handshake(ConnectionCore& c, const RequestCall& call, const PeerMessage& message) {
    switch (send(c, message, anyBacklog)) {
        case SendResult::sent:
            return call.value("");
        case SendResult::tooLarge:
            return call.error("transport.message.too.large");
        default:
            return call.error("transport.channel.unavailable (guest)");
    }
}

// --- screen audio and microphone

// Audio packets are sent, or dropped while the link is behind or the channel is closed: a sender never
// waits for a packet that would play late.
void sendMediaPacket(ConnectionCore& c, const RequestCall& call, const PeerMessage& packet) {
    const auto sent = send(c, packet, mediaBacklog);
    if (sent == SendResult::tooLarge) return call.error("transport.screen.data.size");
    call.answer(sent);
}

// The packet's base64 text in "value", as the peer reads it.
void sendAudio(ConnectionCore& c, const RequestCall& call, std::string packet, std::uint32_t advance,
               std::int64_t revision) {
    // The sequence the viewer plays by: the sum of the advances since this request began.
    auto& count = c.audioCount();
    if (count.revision != revision) count = {revision, 0};
    count.sequence += advance;
    sendMediaPacket(c, call, ScreenAudioPacket{std::move(packet), revision, count.sequence});
}

}  // namespace

// --- requests

void apply(ConnectionCore& c, const RequestCall& call, const requests::RequestAudio& request) {
    if (request.revision < 1) return call.error("transport.options.invalid (revision)");
    handshake(c, call, ScreenAudioRequested{request.enabled ? "1" : "0", request.revision});
}

void apply(ConnectionCore& c, const RequestCall& call, const requests::ReportAudioUnavailable& request) {
    if (request.revision < 0) return call.error("transport.options.invalid (revision)");
    handshake(c, call, ScreenAudioUnavailable{std::to_string(request.revision)});
}

void apply(ConnectionCore& c, const RequestCall& call, const requests::RequestMicrophone& request) {
    if (request.revision < 1) return call.error("transport.options.invalid (revision)");
    handshake(c, call, ScreenMicrophoneRequest{request.enabled ? "1" : "0", request.revision});
}

void apply(ConnectionCore& c, const RequestCall& call, const requests::AcceptMicrophone& request) {
    if (request.revision < 1) return call.error("transport.options.invalid (revision)");
    if (request.allowed)
        return handshake(c, call, ScreenMicrophoneAccepted{request.revision});
    auto reason = request.reason.value_or("");
    if (!refusalReasons().contains(reason)) reason.clear();
    handshake(c, call, ScreenMicrophoneUnavailable{reason, request.revision});
}

namespace {

struct Channel {
    std::string grant;  // upper case
    std::int64_t revision;
};

std::optional<Channel> clipboardChannel(const RequestCall& call, const std::string& grantText, std::int64_t revision) {
    const auto grant = uuidText(grantText);
    if (!grant) {
        call.error("transport.options.invalid (grant)");
        return std::nullopt;
    }
    if (revision < 1) {
        call.error("transport.options.invalid (revision)");
        return std::nullopt;
    }
    return Channel{*grant, revision};
}

}  // namespace

void apply(ConnectionCore& c, const RequestCall& call, const requests::OpenClipboard& request) {
    const auto channel = clipboardChannel(call, request.grant, request.revision);
    if (!channel) return;
    handshake(c, call, ClipboardOpened{channel->grant, channel->revision});
}

void apply(ConnectionCore& c, const RequestCall& call, const requests::CloseClipboard& request) {
    const auto channel = clipboardChannel(call, request.grant, request.revision);
    if (!channel) return;
    handshake(c, call, ClipboardClosed{channel->grant, channel->revision});
}

// Sent, or busy while the ordered channel is behind: the bridge sends the frame again shortly.
void apply(ConnectionCore& c, const RequestCall& call, const requests::SendClipboardFrame& request) {
    const auto channel = clipboardChannel(call, request.grant, request.revision);
    if (!channel) return;
    const auto& frame = request.frame;
    if (frame.empty() || frame.size() > maximumClipboardFrame) return call.error("transport.options.invalid (frame)");
    switch (const auto sent = send(c, ClipboardFrame{frame, channel->grant, channel->revision}, clipboardBacklog)) {
        case SendResult::sent:
        case SendResult::busy:
            return call.answer(sent);
        case SendResult::tooLarge:
            return call.error("transport.message.too.large");
        default:
            return call.error("transport.channel.unavailable (guest)");
    }
}

void apply(ConnectionCore& c, const RequestCall& call, const requests::SetControlGrant& request) {
    const auto grant = uuidText(request.grant);
    if (!request.grant.empty() && !grant) return call.error("transport.options.invalid (grant)");
    const bool granted = grant.has_value();
    handshake(c, call,
              ControlGrant{grant.value_or(""), granted && request.clipboard, granted && request.definitionInput,
                           granted && request.directTrackpad, granted && request.threeFingerTrackpad});
}

// Ends what the host holds down for this grant; never fails.
void apply(ConnectionCore& c, const RequestCall& call, const requests::CloseControl& request) {
    if (const auto grant = uuidText(request.grant.value_or("")))
        send(c, InputInterrupted{*grant}, anyBacklog);
    call.value("");
}

// The same for a grant still held; this page drops the pending input at once, so it is never busy.
void apply(ConnectionCore& c, const RequestCall& call, const requests::CancelInput& request) {
    if (const auto grant = uuidText(request.grant)) send(c, InputInterrupted{*grant}, anyBacklog);
    call.answer(SendResult::sent);
}

// Sent, busy while the ordered channel is behind, or another when it is closed.
void apply(ConnectionCore& c, const RequestCall& call, const requests::SendInput& request) {
    const auto grant = uuidText(request.grant);
    if (!grant) return call.error("transport.options.invalid (grant)");
    const auto& input = request.input;
    if (input.empty() || input.size() > maximumInputFrame) return call.error("control.input.too.long");
    const auto envelope = wire::dump(json{{"grant", *grant}, {"input", input}});
    if (envelope.size() > maximumInputEnvelope) return call.error("control.input.too.long");
    call.answer(send(c, Input{envelope}, inputBacklog));
}

void apply(ConnectionCore& c, const RequestCall& call, const requests::SetScreenAvailable& request) {
    handshake(c, call, ScreenAvailable{request.available ? "1" : "0"});
}

void apply(ConnectionCore& c, const RequestCall& call, const requests::SetDisplayAsleep& request) {
    handshake(c, call, DisplayAsleep{request.asleep ? "1" : "0"});
}

void apply(ConnectionCore& c, const RequestCall& call, const requests::ConfirmManualPeer&) {
    handshake(c, call, ManualPeerConfirmed{});
}

// Only the newest position matters; one that cannot leave now is dropped.
void apply(ConnectionCore& c, const RequestCall& call, const requests::SendCursorPosition& request) {
    if (!isCursorPosition(request.position)) return call.error("transport.options.invalid (position)");
    call.answer(send(c, CursorPosition{request.position}, mediaBacklog));
}

// Ordered, unlike the positions: a lost choice would leave the host drawing the wrong cursor.
void apply(ConnectionCore& c, const RequestCall& call, const requests::RequestCursorMode& request) {
    if (request.mode != "embedded" && request.mode != "local") return call.error("transport.options.invalid (mode)");
    handshake(c, call, CursorModeRequested{request.mode});
}

void sendScreenAudio(ConnectionCore& c, const RequestCall& call, const AudioPacket& audio) {
    if (audio.bytes.empty() || audio.bytes.size() > maximumAudioPacket) return call.error("transport.screen.data.size");
    if (audio.revision < 0) return call.error("transport.options.invalid (revision)");
    sendAudio(c, call, base64Encode(audio.bytes.data(), audio.bytes.size()), audio.advance, audio.revision);
}

void sendScreenMicrophone(ConnectionCore& c, const RequestCall& call, const MicrophonePacket& microphone) {
    if (microphone.bytes.size() != microphonePacket) return call.error("transport.screen.data.size");
    if (microphone.revision < 1) return call.error("transport.options.invalid (revision)");
    sendMediaPacket(c, call,
                    ScreenMicrophonePacket{base64Encode(microphone.bytes.data(), microphone.bytes.size()),
                                           microphone.revision, microphone.sequence});
}

}  // namespace vexa::platform::webrtc::guest
