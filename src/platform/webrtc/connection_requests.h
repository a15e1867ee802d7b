#pragma once
// What a connection is asked to do, in types, and what it answers. Bytes (file batches, screen video,
// audio and microphone packets) go as they are; every other call is a request. Each answers once, with
// the `Answer` written beside it (a text when nothing is written) or a `Refusal`: a string-catalogue key,
// optionally followed by a blank and a parenthesised detail ("transport.sdp.invalid (no media)").

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/webrtc/connection_results.h"

namespace vexa::platform::webrtc {

// Frames for the "file" channel, sent together or not at all: a SendResult, sent or busy.
struct FileBatch {
    std::vector<std::string> texts;
};
// One screen video packet: a VideoResult, delivered, congested or waitingForKeyframe.
struct VideoPacket {
    std::vector<std::uint8_t> bytes;
    bool keyFrame = false;
};
// One encoded screen audio packet and how far it advances the stream: a SendResult, sent or not, as for
// the microphone's.
struct AudioPacket {
    std::vector<std::uint8_t> bytes;
    std::uint32_t advance = 0;
    std::int64_t revision = 0;
};
// 640 bytes of the viewer's microphone.
struct MicrophonePacket {
    std::vector<std::uint8_t> bytes;
    std::int64_t revision = 0;
    std::optional<std::uint32_t> sequence;
};
using Payload = std::variant<FileBatch, VideoPacket, AudioPacket, MicrophonePacket>;

namespace requests {
// A new connection: one that offers, or one that answers `offer`; each option only when given. The
// complete local description.
struct Describe {
    std::optional<std::string> offer;
    std::optional<std::string> stunURL;
    std::optional<std::string> hotspotPeer;  // the peer's address on a direct route
    std::optional<std::string> mode;         // "guestScreen" or "keyExchange"
    std::optional<std::string> quality;      // of an offered screen session
    std::optional<std::string> codec;
    std::optional<bool> deferRemoteCandidates;
};
// The answer to this side's offer, taken once.
struct AcceptAnswer {
    std::string sdp;
};
// Ends the connection, answered once the goodbye has left.
struct Close {};
// A key-exchange text for the peer: SendResult::sent. Without a text an empty one goes.
struct SendExchange {
    std::optional<std::string> text;
};
// A SendResult: sent, busy past the terminal's budget, interrupted when the channel went away before it
// opened, or another.
struct SendTerminal {
    std::string text;
};
struct CloseTerminal {
    bool allowRecovery = false;
};
struct ReopenTerminal {};  // a TerminalReopen
enum class Feature { files, browser };
struct Enable {
    Feature feature;
};
struct SendBrowserFrame {  // SendResult::sent
    std::string text;
};
struct Statistics {};  // the statistics' JSON text
struct RequestLANAddresses {};
struct LocalLANSelection {  // the selected local address, or empty
    std::string requestID;
};
struct ReplyLANAddresses {
    std::string requestID;
    std::vector<std::string> addresses;
    std::optional<std::string> selectedHost;
    std::optional<std::string> selectedIP;
};
struct SendDisplayName {
    std::string name;
};
// The viewer's request for a paired computer's registered screen.
struct OpenRegisteredScreen {
    std::string id;
    std::string grant;
    std::string quality;
    std::string codec;
};
// The host's side of a registered screen: the grant it offers (empty: none), a viewer's request it
// accepts; either side closes one.
struct SetRegisteredScreenGrant {
    std::string grant;
};
struct AcceptRegisteredScreen {
    std::string id;
    std::string grant;
    std::string quality;
};
struct CloseRegisteredScreen {
    std::string id;
};

// Screen video requests for the peer.
struct RequestKeyframe {};
struct ResetVideo {};
struct PauseVideo {
    bool paused = false;
};
struct RequestCodec {  // "h264" or "hevc"
    std::string codec;
};
struct RequestQuality {
    std::string quality;
};
struct RequestViewport {
    std::string viewport;
};

// Screen audio and the viewer's microphone; revisions count from 1 (a host's audio report from 0).
struct RequestAudio {
    bool enabled = false;
    std::int64_t revision = 0;
};
struct ReportAudioUnavailable {
    std::int64_t revision = 0;
};
struct RequestMicrophone {
    bool enabled = false;
    std::int64_t revision = 0;
};
struct AcceptMicrophone {  // a refusal's reason only when known
    bool allowed = false;
    std::int64_t revision = 0;
    std::optional<std::string> reason;
};

// The clipboard of a control grant: its grant (a UUID text) and revision.
struct OpenClipboard {
    std::string grant;
    std::int64_t revision = 0;
};
struct CloseClipboard {
    std::string grant;
    std::int64_t revision = 0;
};
struct SendClipboardFrame {  // a SendResult, sent or busy
    std::string grant;
    std::int64_t revision = 0;
    std::string frame;
};

// Control: the grant (empty: none) and what it allows; the input sent under it.
struct SetControlGrant {
    std::string grant;
    bool directTrackpad = false;
    bool clipboard = false;
    bool definitionInput = true;  // modifiers and insert, which this host injects itself
    bool threeFingerTrackpad = false;
};
// Drops the input still pending for the grant: a SendResult, busy while it cannot yet, else sent.
struct CancelInput {
    std::string grant;
};
struct CloseControl {
    std::optional<std::string> grant;
};
struct SendInput {  // a SendResult, sent, busy or another
    std::string grant;
    std::string input;                       // the frame's JSON text
    std::optional<std::string> legacyInput;  // the same action as a key frame, for older hosts
};
// The host's picture: whether there is one to show, and whether its display sleeps.
struct SetScreenAvailable {
    bool available = false;
};
struct SetDisplayAsleep {
    bool asleep = false;
};
// The host's cursor for a viewer that draws it itself: "hidden", or "x,y" in 0...65535. A SendResult,
// sent or another.
struct SendCursorPosition {
    std::string position;
};
// The viewer's choice of cursor: "embedded" in the picture, or "local", drawn by the viewer.
struct RequestCursorMode {
    std::string mode;
};
// The manual guest's confirmation that it has seen this side on the new connection.
struct ConfirmManualPeer {};
// The manual host lets its answer's held peer candidates into ICE once the user approved.
struct ReleaseManualCandidates {};
}  // namespace requests
using Request = std::variant<requests::Describe, requests::AcceptAnswer, requests::Close, requests::SendExchange,
                             requests::SendTerminal, requests::CloseTerminal, requests::ReopenTerminal,
                             requests::Enable, requests::SendBrowserFrame, requests::Statistics,
                             requests::RequestLANAddresses, requests::LocalLANSelection, requests::ReplyLANAddresses,
                             requests::SendDisplayName, requests::OpenRegisteredScreen, requests::SetRegisteredScreenGrant,
                             requests::AcceptRegisteredScreen, requests::CloseRegisteredScreen, requests::RequestKeyframe,
                             requests::ResetVideo, requests::PauseVideo, requests::RequestCodec,
                             requests::RequestQuality, requests::RequestViewport, requests::RequestAudio,
                             requests::ReportAudioUnavailable, requests::RequestMicrophone, requests::AcceptMicrophone,
                             requests::OpenClipboard, requests::CloseClipboard, requests::SendClipboardFrame,
                             requests::SetControlGrant, requests::CancelInput, requests::CloseControl,
                             requests::SendInput,
                             requests::SetScreenAvailable, requests::SetDisplayAsleep, requests::ConfirmManualPeer,
                             requests::ReleaseManualCandidates, requests::SendCursorPosition,
                             requests::RequestCursorMode>;

// What a call answered: a text (a description, the statistics' JSON, the selected local address; empty
// for a call that only completes), or what became of a send, a screen video packet or a request to open
// the terminal channel again.
using Answer = std::variant<std::string, SendResult, VideoResult, TerminalReopen>;
// The error text that refused a call.
struct Refusal {
    std::string error;
    bool operator==(const Refusal&) const = default;
};
using Result = std::variant<Answer, Refusal>;
using Answered = std::function<void(Result)>;

// One request's completion, answered in its words.
struct RequestCall {
    Answered reply;
    void value(std::string v) const { reply(Answer(std::move(v))); }
    void answer(Answer a) const { reply(std::move(a)); }
    void error(std::string e) const { reply(Refusal{std::move(e)}); }
};

}  // namespace vexa::platform::webrtc
