// The named calls that bytes and typed requests stand for, and the words those calls answer with.
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/overloaded.h"
#include "base/wire.h"
#include "transport/page/transport_page.h"

namespace vexa::transport {

using namespace platform::webrtc;

namespace {

std::string flag(bool on) { return on ? "1" : "0"; }

// What became of a send, in the words of the call `method`.
std::string sendWord(std::string_view method, SendResult result) {
    const bool sent = result == SendResult::sent, busy = result == SendResult::busy;
    if (method == "sendTerminal") {
        if (result == SendResult::interrupted) return "creationInterrupted";
        return sent ? "sent" : busy ? "congested" : "discarded";
    }
    if (method == "sendGuestCursorPosition") return sent ? "accepted" : "discarded";
    if (method == "cancelGuestInput") return busy ? "busy" : "";
    // A media packet that cannot leave now is dropped, never held.
    if (method == "sendScreenAudioPacket" || method == "sendScreenMicrophonePacket") return sent ? "sent" : "discarded";
    return sent ? "sent" : busy ? "busy" : "discarded";
}

// A send's words read back; a word no call answers with counts as the send's success, as the page's own
// answers have always been read.
SendResult sendResultOf(std::string_view method, std::string_view word) {
    if (method == "sendTerminal") {
        if (word == "congested") return SendResult::busy;
        if (word == "discarded") return SendResult::closed;
        if (word == "creationInterrupted") return SendResult::interrupted;
        return SendResult::sent;
    }
    if (method == "sendGuestCursorPosition") return word == "accepted" ? SendResult::sent : SendResult::closed;
    if (method == "cancelGuestInput") return word == "busy" ? SendResult::busy : SendResult::sent;
    if (method == "sendGuestInput" || method == "sendScreenAudioPacket" || method == "sendScreenMicrophonePacket") {
        if (word == "sent") return SendResult::sent;
        return word == "busy" ? SendResult::busy : SendResult::closed;
    }
    return word == "busy" ? SendResult::busy : SendResult::sent;
}

bool answersSendResult(std::string_view method) {
    for (const char* m : {"sendTerminal", "sendFile", "sendGuestCursorPosition", "cancelGuestInput", "sendGuestInput",
                          "sendClipboardFrame", "sendScreenAudioPacket", "sendScreenMicrophonePacket",
                          "sendBrowserFrame", "sendExchange"})
        if (method == m) return true;
    return false;
}

const char* videoWord(VideoResult result) {
    switch (result) {
        case VideoResult::delivered:
            return "delivered";
        case VideoResult::congested:
            return "congested";
        case VideoResult::waitingForKeyframe:
            return "waitingForKeyframe";
        case VideoResult::closed:
        case VideoResult::outOfBounds:
            break;
    }
    return nullptr;
}

const char* reopenWord(TerminalReopen reopen) {
    switch (reopen) {
        case TerminalReopen::open:
            return "open";
        case TerminalReopen::requested:
            return "requested";
        case TerminalReopen::refused:
            break;
    }
    return "refused";
}

}  // namespace

TransportPage::Reply TransportPage::replyOf(std::string_view method, Result result) {
    if (auto* refused = std::get_if<Refusal>(&result)) return Reply::ofError(std::move(refused->error));
    return std::visit(Overloaded{
                          [](std::string& text) { return Reply::ofValue(std::move(text)); },
                          [method](SendResult sent) { return Reply::ofValue(sendWord(method, sent)); },
                          [](VideoResult video) {
                              if (const char* word = videoWord(video)) return Reply::ofValue(word);
                              return Reply::ofError(video == VideoResult::closed
                                                        ? "transport.channel.unavailable (video)"
                                                        : "transport.options.invalid (packet)");
                          },
                          [](TerminalReopen reopen) { return Reply::ofValue(reopenWord(reopen)); },
                      },
                      std::get<Answer>(result));
}

Result TransportPage::resultOf(std::string_view method, Reply reply) {
    if (reply.error) return Refusal{std::move(*reply.error)};
    if (!reply.value) return Refusal{"transport.module.response.invalid"};
    auto& word = *reply.value;
    if (answersSendResult(method)) return Answer(sendResultOf(method, word));
    if (method == "reopenTerminalChannel") {
        for (auto reopen : {TerminalReopen::open, TerminalReopen::requested})
            if (word == reopenWord(reopen)) return Answer(reopen);
        return Answer(TerminalReopen::refused);
    }
    if (method == "sendGuestVideoPacket") {
        for (auto video : {VideoResult::delivered, VideoResult::congested, VideoResult::waitingForKeyframe})
            if (word == videoWord(video)) return Answer(video);
        // Unreadable: left as the text, which no delivery is.
    }
    return Answer(std::move(word));
}

std::pair<std::string, TransportPage::Options> TransportPage::namedCall(const Payload& payload) {
    return std::visit(
        Overloaded{
            [](const FileBatch& batch) -> std::pair<std::string, Options> {
                if (batch.texts.size() == 1) return {"sendFile", {{"text", batch.texts.front()}}};
                return {"sendFile", {{"texts", wire::dumpTexts(batch.texts)}}};
            },
            [](const VideoPacket& video) -> std::pair<std::string, Options> {
                return {"sendGuestVideoPacket",
                        {{"keyFrame", flag(video.keyFrame)},
                         {"packet", std::string(video.bytes.begin(), video.bytes.end())}}};
            },
            [](const AudioPacket& audio) -> std::pair<std::string, Options> {
                return {"sendScreenAudioPacket",
                        {{"packet", base64Encode(audio.bytes.data(), audio.bytes.size())},
                         {"advance", std::to_string(audio.advance)},
                         {"revision", std::to_string(audio.revision)}}};
            },
            [](const MicrophonePacket& microphone) -> std::pair<std::string, Options> {
                Options options{{"packet", base64Encode(microphone.bytes.data(), microphone.bytes.size())},
                                {"revision", std::to_string(microphone.revision)}};
                if (microphone.sequence) options["sequence"] = std::to_string(*microphone.sequence);
                return {"sendScreenMicrophonePacket", std::move(options)};
            },
        },
        payload);
}

std::pair<std::string, TransportPage::Options> TransportPage::namedCall(const Request& request) {
    using Named = std::pair<std::string, Options>;
    return std::visit(
        Overloaded{
            [](const requests::Describe& d) -> Named {
                Options options;
                const auto put = [&](const char* key, const std::optional<std::string>& value) {
                    if (value) options.emplace(key, *value);
                };
                put("sdp", d.offer);
                put("stunURL", d.stunURL);
                put("hotspotPeer", d.hotspotPeer);
                put("mode", d.mode);
                put("quality", d.quality);
                put("codec", d.codec);
                if (d.deferRemoteCandidates)
                    options.emplace("deferRemoteCandidates", flag(*d.deferRemoteCandidates));
                return {d.offer ? "createAnswer" : "createOffer", std::move(options)};
            },
            [](const requests::AcceptAnswer& a) -> Named { return {"acceptAnswer", {{"sdp", a.sdp}}}; },
            [](const requests::Close&) -> Named { return {"close", {}}; },
            [](const requests::SendExchange& e) -> Named {
                Options options;
                if (e.text) options.emplace("text", *e.text);
                return {"sendExchange", std::move(options)};
            },
            [](const requests::SendTerminal& t) -> Named { return {"sendTerminal", {{"text", t.text}}}; },
            [](const requests::CloseTerminal& c) -> Named {
                return {"closeTerminalChannel", {{"allowRecovery", flag(c.allowRecovery)}}};
            },
            [](const requests::ReopenTerminal&) -> Named { return {"reopenTerminalChannel", {}}; },
            [](const requests::Enable& e) -> Named {
                return {e.feature == requests::Feature::files ? "enableFiles" : "enableBrowser", {}};
            },
            [](const requests::SendBrowserFrame& f) -> Named { return {"sendBrowserFrame", {{"text", f.text}}}; },
            [](const requests::Statistics&) -> Named { return {"connectionStatistics", {}}; },
            [](const requests::RequestLANAddresses&) -> Named { return {"requestLANAddresses", {}}; },
            [](const requests::LocalLANSelection& l) -> Named {
                return {"localLANSelection", {{"requestID", l.requestID}}};
            },
            [](const requests::ReplyLANAddresses& r) -> Named {
                Options options{{"requestID", r.requestID}, {"addresses", wire::dumpTexts(r.addresses)}};
                if (r.selectedHost) options["selectedHost"] = *r.selectedHost;
                if (r.selectedIP) options["selectedIP"] = *r.selectedIP;
                return {"replyLANAddresses", std::move(options)};
            },
            [](const requests::SendDisplayName& n) -> Named { return {"sendDisplayName", {{"name", n.name}}}; },
            [](const requests::OpenRegisteredScreen& s) -> Named {
                return {"openRegisteredScreen",
                        {{"id", s.id}, {"grant", s.grant}, {"quality", s.quality}, {"codec", s.codec}}};
            },
            [](const requests::SetRegisteredScreenGrant& g) -> Named {
                return {"setRegisteredScreenGrant", {{"grant", g.grant}}};
            },
            [](const requests::AcceptRegisteredScreen& a) -> Named {
                return {"acceptRegisteredScreen", {{"id", a.id}, {"grant", a.grant}, {"quality", a.quality}}};
            },
            [](const requests::CloseRegisteredScreen& c) -> Named { return {"closeRegisteredScreen", {{"id", c.id}}}; },
            [](const requests::RequestKeyframe&) -> Named { return {"requestGuestVideoKeyframe", {}}; },
            [](const requests::ResetVideo&) -> Named { return {"resetGuestVideo", {}}; },
            [](const requests::PauseVideo& p) -> Named {
                return {"setGuestVideoViewerPaused", {{"paused", flag(p.paused)}}};
            },
            [](const requests::RequestCodec& c) -> Named { return {"setGuestVideoCodec", {{"codec", c.codec}}}; },
            [](const requests::RequestQuality& q) -> Named {
                return {"requestVideoQuality", {{"quality", q.quality}}};
            },
            [](const requests::RequestViewport& v) -> Named {
                return {"requestVideoViewport", {{"viewport", v.viewport}}};
            },
            [](const requests::RequestAudio& a) -> Named {
                return {"requestScreenAudio", {{"enabled", flag(a.enabled)}, {"revision", std::to_string(a.revision)}}};
            },
            [](const requests::ReportAudioUnavailable& r) -> Named {
                return {"reportScreenAudioUnavailable", {{"revision", std::to_string(r.revision)}}};
            },
            [](const requests::RequestMicrophone& m) -> Named {
                return {"requestScreenMicrophone",
                        {{"enabled", flag(m.enabled)}, {"revision", std::to_string(m.revision)}}};
            },
            [](const requests::AcceptMicrophone& m) -> Named {
                Options options{{"allowed", flag(m.allowed)}, {"revision", std::to_string(m.revision)}};
                if (m.reason) options["reason"] = *m.reason;
                return {"acceptScreenMicrophone", std::move(options)};
            },
            [](const requests::OpenClipboard& c) -> Named {
                return {"openClipboard", {{"grant", c.grant}, {"revision", std::to_string(c.revision)}}};
            },
            [](const requests::CloseClipboard& c) -> Named {
                return {"closeClipboard", {{"grant", c.grant}, {"revision", std::to_string(c.revision)}}};
            },
            [](const requests::SendClipboardFrame& f) -> Named {
                return {"sendClipboardFrame",
                        {{"grant", f.grant}, {"revision", std::to_string(f.revision)}, {"frame", f.frame}}};
            },
            [](const requests::SetControlGrant& g) -> Named {
                // Every flag named: a page's own defaults would grant definition input unasked.
                return {"setGuestControlGrant",
                        {{"grant", g.grant},
                         {"directTrackpad", flag(g.directTrackpad)},
                         {"clipboard", flag(g.clipboard)},
                         {"definitionInput", flag(g.definitionInput)},
                         {"threeFingerTrackpad", flag(g.threeFingerTrackpad)}}};
            },
            [](const requests::CancelInput& c) -> Named { return {"cancelGuestInput", {{"grant", c.grant}}}; },
            [](const requests::CloseControl& c) -> Named {
                Options options;
                if (c.grant) options["grant"] = *c.grant;
                return {"closeGuestControlChannel", std::move(options)};
            },
            [](const requests::SendInput& i) -> Named {
                Options options{{"grant", i.grant}, {"input", i.input}};
                if (i.legacyInput) options["legacyInput"] = *i.legacyInput;
                return {"sendGuestInput", std::move(options)};
            },
            [](const requests::SetScreenAvailable& s) -> Named {
                return {"setGuestScreenAvailable", {{"available", flag(s.available)}}};
            },
            [](const requests::SetDisplayAsleep& s) -> Named {
                return {"setGuestDisplayAsleep", {{"asleep", flag(s.asleep)}}};
            },
            [](const requests::ConfirmManualPeer&) -> Named { return {"confirmManualGuestPeer", {}}; },
            [](const requests::ReleaseManualCandidates&) -> Named { return {"releaseManualGuestCandidates", {}}; },
            [](const requests::SendCursorPosition& c) -> Named {
                return {"sendGuestCursorPosition", {{"position", c.position}}};
            },
            [](const requests::RequestCursorMode& c) -> Named {
                return {"requestGuestCursorMode", {{"mode", c.mode}}};
            },
        },
        request);
}

}  // namespace vexa::transport
