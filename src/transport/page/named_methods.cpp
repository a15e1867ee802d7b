// The page's named calls read back into the requests and bytes they stand for: each method's options,
// with the checks of their form (a flag is "0" or "1", a revision a decimal in its range, a packet base64
// of its size). What the request itself checks is the connection's (connection_requests.cpp).
#include <limits>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "platform/webrtc/peer_message.h"
#include "platform/webrtc/text_list.h"
#include "transport/page/transport_page.h"

namespace vexa::transport {

using namespace platform::webrtc;

namespace {

using Options = TransportPage::Options;
using Read = TransportPage::Read;
using namespace peer;

constexpr auto anyRevision = std::numeric_limits<std::int64_t>::max();

std::optional<std::string> option(const Options& options, const char* key) {
    auto it = options.find(key);
    if (it == options.end()) return std::nullopt;
    return it->second;
}
std::string text(const Options& options, const char* key = "text") { return option(options, key).value_or(""); }

Refusal invalid(const char* option) { return Refusal{std::string("transport.options.invalid (") + option + ")"}; }

bool isFlag(const std::string& text) { return text == "0" || text == "1"; }

// The bytes of a base64 text of `minimum` to `maximum` bytes; nothing for any other text.
std::optional<std::vector<std::uint8_t>> decoded(const std::string& text, std::size_t minimum, std::size_t maximum) {
    auto bytes = base64Decode(text);
    if (!bytes || bytes->size() < minimum || bytes->size() > maximum) return std::nullopt;
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// --- descriptions and the connection's own calls

requests::Describe describeOf(const Options& options) {
    requests::Describe d;
    d.stunURL = option(options, "stunURL");
    d.hotspotPeer = option(options, "hotspotPeer");
    d.mode = option(options, "mode");
    d.quality = option(options, "quality");
    d.codec = option(options, "codec");
    if (const auto hold = option(options, "deferRemoteCandidates")) d.deferRemoteCandidates = *hold == "1";
    return d;
}

Read createOffer(const Options& options) { return describeOf(options); }
Read createAnswer(const Options& options) {
    auto d = describeOf(options);
    d.offer = text(options, "sdp");
    return d;
}
Read close(const Options&) { return requests::Close{}; }
Read acceptAnswer(const Options& options) { return requests::AcceptAnswer{text(options, "sdp")}; }
Read sendExchange(const Options& options) { return requests::SendExchange{option(options, "text")}; }
Read sendTerminal(const Options& options) { return requests::SendTerminal{text(options)}; }
Read closeTerminalChannel(const Options& options) {
    return requests::CloseTerminal{option(options, "allowRecovery") == "1"};
}
Read reopenTerminalChannel(const Options&) { return requests::ReopenTerminal{}; }
Read enableFiles(const Options&) { return requests::Enable{requests::Feature::files}; }
Read enableBrowser(const Options&) { return requests::Enable{requests::Feature::browser}; }

// One text ("text") or several ("texts", a JSON array of texts); none without either.
Read sendFile(const Options& options) {
    FileBatch batch;
    if (auto one = option(options, "text")) {
        batch.texts.push_back(*one);
    } else if (auto many = option(options, "texts")) {
        auto list = decodeTextList(*many);
        if (!list) return invalid("texts");
        batch.texts = std::move(*list);
    }
    return batch;
}

Read sendBrowserFrame(const Options& options) { return requests::SendBrowserFrame{text(options)}; }
Read connectionStatistics(const Options&) { return requests::Statistics{}; }
Read requestLANAddresses(const Options&) { return requests::RequestLANAddresses{}; }
Read localLANSelection(const Options& options) { return requests::LocalLANSelection{text(options, "requestID")}; }

Read replyLANAddresses(const Options& options) {
    const auto list = nlohmann::json::parse(text(options, "addresses"), nullptr, false);
    if (!list.is_array()) return invalid("addresses");
    requests::ReplyLANAddresses reply{text(options, "requestID"), {}, option(options, "selectedHost"),
                                      option(options, "selectedIP")};
    for (const auto& a : list) {
        if (!a.is_string()) return invalid("addresses");
        reply.addresses.push_back(a.get<std::string>());
    }
    return reply;
}

Read sendDisplayName(const Options& options) { return requests::SendDisplayName{text(options, "name")}; }

// --- screen video and the registered screen

// The packet's bytes as they are (the page is in process, so no base64).
Read sendGuestVideoPacket(const Options& options) {
    const auto packet = text(options, "packet");
    return VideoPacket{std::vector<std::uint8_t>(packet.begin(), packet.end()), option(options, "keyFrame") == "1"};
}
Read requestGuestVideoKeyframe(const Options&) { return requests::RequestKeyframe{}; }
Read resetGuestVideo(const Options&) { return requests::ResetVideo{}; }
Read setGuestVideoViewerPaused(const Options& options) {
    const auto paused = text(options, "paused");
    if (!isFlag(paused)) return invalid("paused");
    return requests::PauseVideo{paused == "1"};
}
Read setGuestVideoCodec(const Options& options) { return requests::RequestCodec{text(options, "codec")}; }
Read requestVideoQuality(const Options& options) { return requests::RequestQuality{text(options, "quality")}; }
Read requestVideoViewport(const Options& options) { return requests::RequestViewport{text(options, "viewport")}; }
Read openRegisteredScreen(const Options& options) {
    return requests::OpenRegisteredScreen{text(options, "id"), text(options, "grant"), text(options, "quality"),
                                          text(options, "codec")};
}
Read acceptRegisteredScreen(const Options& options) {
    return requests::AcceptRegisteredScreen{text(options, "id"), text(options, "grant"), text(options, "quality")};
}
Read closeRegisteredScreen(const Options& options) { return requests::CloseRegisteredScreen{text(options, "id")}; }
Read setRegisteredScreenGrant(const Options& options) {
    return requests::SetRegisteredScreenGrant{text(options, "grant")};
}
Read releaseManualGuestCandidates(const Options&) { return requests::ReleaseManualCandidates{}; }

// --- screen audio and microphone

// Screen audio or the microphone asked for or given up, with the revision of the ask.
template <typename R>
Read enabledRevision(const Options& options) {
    const auto enabled = text(options, "enabled");
    const auto revision = decimalOf(text(options, "revision"), 1, anyRevision);
    if (!isFlag(enabled)) return invalid("enabled");
    if (!revision) return invalid("revision");
    return R{enabled == "1", *revision};
}

Read requestScreenAudio(const Options& options) { return enabledRevision<requests::RequestAudio>(options); }

Read sendScreenAudioPacket(const Options& options) {
    const auto packet = text(options, "packet");
    auto bytes = packet.size() > maximumAudioText ? std::nullopt : decoded(packet, 1, maximumAudioPacket);
    if (!bytes) return Refusal{"transport.screen.data.size"};
    const auto advance = decimalOf(text(options, "advance"), 0, std::numeric_limits<std::uint32_t>::max());
    const auto revision = decimalOf(text(options, "revision"), 0, anyRevision);
    if (!advance) return invalid("advance");
    if (!revision) return invalid("revision");
    return AudioPacket{std::move(*bytes), static_cast<std::uint32_t>(*advance), *revision};
}

Read reportScreenAudioUnavailable(const Options& options) {
    const auto revision = decimalOf(text(options, "revision"), 0, anyRevision);
    if (!revision) return invalid("revision");
    return requests::ReportAudioUnavailable{*revision};
}

Read requestScreenMicrophone(const Options& options) {
    return enabledRevision<requests::RequestMicrophone>(options);
}

Read sendScreenMicrophonePacket(const Options& options) {
    const auto packet = text(options, "packet");
    auto bytes = packet.size() != microphoneText ? std::nullopt : decoded(packet, microphonePacket, microphonePacket);
    if (!bytes) return Refusal{"transport.screen.data.size"};
    const auto revision = decimalOf(text(options, "revision"), 1, anyRevision);
    if (!revision) return invalid("revision");
    MicrophonePacket microphone{std::move(*bytes), *revision, std::nullopt};
    if (const auto sequenceText = option(options, "sequence")) {
        const auto sequence = decimalOf(*sequenceText, 0, std::numeric_limits<std::uint32_t>::max());
        if (!sequence) return invalid("sequence");
        microphone.sequence = std::uint32_t(*sequence);
    }
    return microphone;
}

Read acceptScreenMicrophone(const Options& options) {
    const auto allowed = text(options, "allowed");
    const auto revision = decimalOf(text(options, "revision"), 1, anyRevision);
    if (!isFlag(allowed)) return invalid("allowed");
    if (!revision) return invalid("revision");
    return requests::AcceptMicrophone{allowed == "1", *revision, option(options, "reason")};
}

// --- the picture's companions: cursor, display sleep, screen availability

Read sendGuestCursorPosition(const Options& options) {
    return requests::SendCursorPosition{text(options, "position")};
}
Read requestGuestCursorMode(const Options& options) { return requests::RequestCursorMode{text(options, "mode")}; }
Read setGuestDisplayAsleep(const Options& options) {
    const auto asleep = text(options, "asleep");
    if (!isFlag(asleep)) return invalid("asleep");
    return requests::SetDisplayAsleep{asleep == "1"};
}
Read setGuestScreenAvailable(const Options& options) {
    const auto available = text(options, "available");
    if (!isFlag(available)) return invalid("available");
    return requests::SetScreenAvailable{available == "1"};
}
Read confirmManualGuestPeer(const Options&) { return requests::ConfirmManualPeer{}; }

// --- clipboard: the grant's text is checked, then the revision's

std::variant<std::int64_t, Refusal> clipboardRevision(const Options& options) {
    if (!Uuid::parse(text(options, "grant"))) return invalid("grant");
    const auto revision = decimalOf(text(options, "revision"), 1, anyRevision);
    if (!revision) return invalid("revision");
    return *revision;
}

template <typename Make>
Read clipboard(const Options& options, Make make) {
    const auto revision = clipboardRevision(options);
    if (const auto* refused = std::get_if<Refusal>(&revision)) return *refused;
    return make(std::get<std::int64_t>(revision));
}

Read openClipboard(const Options& options) {
    return clipboard(options, [&](std::int64_t revision) -> Read {
        return requests::OpenClipboard{text(options, "grant"), revision};
    });
}
Read closeClipboard(const Options& options) {
    return clipboard(options, [&](std::int64_t revision) -> Read {
        return requests::CloseClipboard{text(options, "grant"), revision};
    });
}
Read sendClipboardFrame(const Options& options) {
    return clipboard(options, [&](std::int64_t revision) -> Read {
        return requests::SendClipboardFrame{text(options, "grant"), revision, text(options, "frame")};
    });
}

// --- control and remote input

Read setGuestControlGrant(const Options& options) {
    return requests::SetControlGrant{text(options, "grant"), text(options, "directTrackpad") == "1",
                                     text(options, "clipboard") == "1",
                                     option(options, "definitionInput").value_or("1") == "1",
                                     text(options, "threeFingerTrackpad") == "1"};
}
Read closeGuestControlChannel(const Options& options) { return requests::CloseControl{option(options, "grant")}; }
Read cancelGuestInput(const Options& options) { return requests::CancelInput{text(options, "grant")}; }
Read sendGuestInput(const Options& options) {
    return requests::SendInput{text(options, "grant"), text(options, "input"), option(options, "legacyInput")};
}

using Method = TransportPage::Method;

const std::map<std::string_view, Method>& methods() {
    static const auto* table = new std::map<std::string_view, Method>{
        // What starts or ends a connection.
        {"createOffer", {createOffer, false}},
        {"createAnswer", {createAnswer, false}},
        {"close", {close, false}},
        // The connection's own calls.
        {"acceptAnswer", {acceptAnswer, true}},
        {"sendExchange", {sendExchange, true}},
        {"sendTerminal", {sendTerminal, true}},
        {"closeTerminalChannel", {closeTerminalChannel, true}},
        {"reopenTerminalChannel", {reopenTerminalChannel, true}},
        {"enableFiles", {enableFiles, true}},
        {"enableBrowser", {enableBrowser, true}},
        {"sendFile", {sendFile, true}},
        {"sendBrowserFrame", {sendBrowserFrame, true}},
        {"connectionStatistics", {connectionStatistics, true}},
        {"requestLANAddresses", {requestLANAddresses, true}},
        {"localLANSelection", {localLANSelection, true}},
        {"replyLANAddresses", {replyLANAddresses, true}},
        {"sendDisplayName", {sendDisplayName, true}},
        {"sendGuestVideoPacket", {sendGuestVideoPacket, true}},
        {"requestGuestVideoKeyframe", {requestGuestVideoKeyframe, true}},
        {"resetGuestVideo", {resetGuestVideo, true}},
        {"setGuestVideoViewerPaused", {setGuestVideoViewerPaused, true}},
        {"setGuestVideoCodec", {setGuestVideoCodec, true}},
        {"requestVideoQuality", {requestVideoQuality, true}},
        {"requestVideoViewport", {requestVideoViewport, true}},
        {"openRegisteredScreen", {openRegisteredScreen, true}},
        {"acceptRegisteredScreen", {acceptRegisteredScreen, true}},
        {"closeRegisteredScreen", {closeRegisteredScreen, true}},
        {"setRegisteredScreenGrant", {setRegisteredScreenGrant, true}},
        {"releaseManualGuestCandidates", {releaseManualGuestCandidates, true}},
        {"requestScreenAudio", {requestScreenAudio, true}},
        {"sendScreenAudioPacket", {sendScreenAudioPacket, true}},
        {"reportScreenAudioUnavailable", {reportScreenAudioUnavailable, true}},
        {"requestScreenMicrophone", {requestScreenMicrophone, true}},
        {"sendScreenMicrophonePacket", {sendScreenMicrophonePacket, true}},
        {"acceptScreenMicrophone", {acceptScreenMicrophone, true}},
        {"sendGuestCursorPosition", {sendGuestCursorPosition, true}},
        {"requestGuestCursorMode", {requestGuestCursorMode, true}},
        {"setGuestDisplayAsleep", {setGuestDisplayAsleep, true}},
        {"setGuestScreenAvailable", {setGuestScreenAvailable, true}},
        {"confirmManualGuestPeer", {confirmManualGuestPeer, true}},
        {"openClipboard", {openClipboard, true}},
        {"sendClipboardFrame", {sendClipboardFrame, true}},
        {"closeClipboard", {closeClipboard, true}},
        {"setGuestControlGrant", {setGuestControlGrant, true}},
        {"closeGuestControlChannel", {closeGuestControlChannel, true}},
        {"cancelGuestInput", {cancelGuestInput, true}},
        {"sendGuestInput", {sendGuestInput, true}},
    };
    return *table;
}

}  // namespace

const TransportPage::Method* TransportPage::method(std::string_view name) {
    const auto it = methods().find(name);
    return it == methods().end() ? nullptr : &it->second;
}

}  // namespace vexa::transport
