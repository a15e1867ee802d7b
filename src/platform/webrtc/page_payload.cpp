// The named calls that byte payloads and typed requests stand for, for pages that take only named calls.
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/wire.h"
#include "platform/webrtc/transport_page.h"

namespace vexa::platform::webrtc {

namespace {

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

std::string flag(bool on) { return on ? "1" : "0"; }

}  // namespace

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
            [](const requests::SendExchange& e) -> Named { return {"sendExchange", {{"text", e.text}}}; },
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

}  // namespace vexa::platform::webrtc
