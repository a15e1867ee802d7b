#pragma once
// The transport page: the engine that runs one peer connection at a time for a `Transport`.
// The bridge talks to it through method calls that carry the connection's token, and learns what
// happens through the connection's typed events (a host that sets `Host::typed`) or event bodies, and
// questions, that carry the token back.
//
// A named call completes with a reply holding either a text value or an error text: a string-catalogue
// key, optionally followed by a blank and a parenthesised detail ("transport.sdp.invalid (no media)").
//
// What carries bytes (file batches, screen video, audio and microphone packets) goes through `send` as
// it is, and the transport's other calls go through `request` as typed values, with the same checks as
// the named call each stands for; they answer typed (`Result`), or as the named call's words with a
// `Completion`. A page that only takes named calls gets that call, with the options it documents
// (`namedCall`), and its words are read back into the typed answer (`resultOf`).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/webrtc/connection_results.h"
#include "platform/webrtc/peer_message.h"

namespace vexa::platform::webrtc {

// A value of an event or question body, as a script would post it.
using PageValue = std::variant<std::string, std::int64_t, bool, double>;
using PageBody = std::map<std::string, PageValue>;

// Frames for the "file" channel, sent together or not at all ("sendFile"): a SendResult, sent or busy
// ("sent" or "busy").
struct FileBatch {
    std::vector<std::string> texts;
};
// One screen video packet ("sendGuestVideoPacket"): a VideoResult, delivered, congested or
// waitingForKeyframe.
struct VideoPacket {
    std::vector<std::uint8_t> bytes;
    bool keyFrame = false;
};
// One encoded screen audio packet and how far it advances the stream ("sendScreenAudioPacket"): a
// SendResult, sent or not ("sent" or "discarded"), as for the microphone's.
struct AudioPacket {
    std::vector<std::uint8_t> bytes;
    std::uint32_t advance = 0;
    std::int64_t revision = 0;
};
// 640 bytes of the viewer's microphone ("sendScreenMicrophonePacket").
struct MicrophonePacket {
    std::vector<std::uint8_t> bytes;
    std::int64_t revision = 0;
    std::optional<std::uint32_t> sequence;
};
using Payload = std::variant<FileBatch, VideoPacket, AudioPacket, MicrophonePacket>;

// The transport's calls on a connection, each answered as the named call in its comment.
namespace requests {
// "createOffer" without an offer, "createAnswer" with one ("sdp"); each option only when given.
struct Describe {
    std::optional<std::string> offer;
    std::optional<std::string> stunURL;
    std::optional<std::string> hotspotPeer;  // the peer's address on a direct route
    std::optional<std::string> mode;         // "guestScreen" or "keyExchange"
    std::optional<std::string> quality;      // of an offered screen session
    std::optional<std::string> codec;
    std::optional<bool> deferRemoteCandidates;
};
struct AcceptAnswer {  // "acceptAnswer"
    std::string sdp;
};
struct Close {};       // "close"
struct SendExchange {  // "sendExchange": SendResult::sent
    std::string text;
};
// A SendResult: sent, busy ("congested"), interrupted ("creationInterrupted") or another ("discarded").
struct SendTerminal {  // "sendTerminal"
    std::string text;
};
struct CloseTerminal {  // "closeTerminalChannel"
    bool allowRecovery = false;
};
struct ReopenTerminal {};  // "reopenTerminalChannel": a TerminalReopen
enum class Feature { files, browser };
struct Enable {  // "enableFiles", "enableBrowser"
    Feature feature;
};
struct SendBrowserFrame {  // "sendBrowserFrame": SendResult::sent
    std::string text;
};
struct Statistics {};           // "connectionStatistics": the statistics' JSON text
struct RequestLANAddresses {};  // "requestLANAddresses"
struct LocalLANSelection {      // "localLANSelection": the selected local address, or empty
    std::string requestID;
};
struct ReplyLANAddresses {  // "replyLANAddresses" ("addresses" as a JSON array)
    std::string requestID;
    std::vector<std::string> addresses;
    std::optional<std::string> selectedHost;
    std::optional<std::string> selectedIP;
};
struct SendDisplayName {  // "sendDisplayName"
    std::string name;
};
struct OpenRegisteredScreen {  // "openRegisteredScreen"
    std::string id;
    std::string grant;
    std::string quality;
    std::string codec;
};
// The host's side of a registered screen: the grant it offers (empty: none), a viewer's request it
// accepts; either side closes one.
struct SetRegisteredScreenGrant {  // "setRegisteredScreenGrant"
    std::string grant;
};
struct AcceptRegisteredScreen {  // "acceptRegisteredScreen"
    std::string id;
    std::string grant;
    std::string quality;
};
struct CloseRegisteredScreen {  // "closeRegisteredScreen"
    std::string id;
};

// Screen video requests for the peer.
struct RequestKeyframe {};  // "requestGuestVideoKeyframe"
struct ResetVideo {};       // "resetGuestVideo"
struct PauseVideo {         // "setGuestVideoViewerPaused"
    bool paused = false;
};
struct RequestCodec {  // "setGuestVideoCodec": "h264" or "hevc"
    std::string codec;
};
struct RequestQuality {  // "requestVideoQuality"
    std::string quality;
};
struct RequestViewport {  // "requestVideoViewport"
    std::string viewport;
};

// Screen audio and the viewer's microphone; revisions count from 1 (a host's audio report from 0).
struct RequestAudio {  // "requestScreenAudio"
    bool enabled = false;
    std::int64_t revision = 0;
};
struct ReportAudioUnavailable {  // "reportScreenAudioUnavailable"
    std::int64_t revision = 0;
};
struct RequestMicrophone {  // "requestScreenMicrophone"
    bool enabled = false;
    std::int64_t revision = 0;
};
struct AcceptMicrophone {  // "acceptScreenMicrophone"; a refusal's reason only when known
    bool allowed = false;
    std::int64_t revision = 0;
    std::optional<std::string> reason;
};

// The clipboard of a control grant: its grant (a UUID text) and revision.
struct OpenClipboard {  // "openClipboard"
    std::string grant;
    std::int64_t revision = 0;
};
struct CloseClipboard {  // "closeClipboard"
    std::string grant;
    std::int64_t revision = 0;
};
struct SendClipboardFrame {  // "sendClipboardFrame": a SendResult, sent or busy
    std::string grant;
    std::int64_t revision = 0;
    std::string frame;
};

// Control: the grant (empty: none) and what it allows; the input sent under it.
struct SetControlGrant {  // "setGuestControlGrant"
    std::string grant;
    bool directTrackpad = false;
    bool clipboard = false;
    bool definitionInput = true;  // modifiers and insert, which this host injects itself
    bool threeFingerTrackpad = false;
};
// Drops the input still pending for the grant: a SendResult, busy while the page cannot yet ("busy"),
// else sent ("").
struct CancelInput {  // "cancelGuestInput"
    std::string grant;
};
struct CloseControl {  // "closeGuestControlChannel"
    std::optional<std::string> grant;
};
struct SendInput {  // "sendGuestInput": a SendResult, sent, busy or another ("discarded")
    std::string grant;
    std::string input;                       // the frame's JSON text
    std::optional<std::string> legacyInput;  // the same action as a key frame, for older hosts
};
// The host's picture: whether there is one to show, and whether its display sleeps.
struct SetScreenAvailable {  // "setGuestScreenAvailable"
    bool available = false;
};
struct SetDisplayAsleep {  // "setGuestDisplayAsleep"
    bool asleep = false;
};
// The host's cursor for a viewer that draws it itself: "hidden", or "x,y" in 0...65535.
struct SendCursorPosition {  // "sendGuestCursorPosition": a SendResult, sent ("accepted") or another ("discarded")
    std::string position;
};
// The viewer's choice of cursor: "embedded" in the picture, or "local", drawn by the viewer.
struct RequestCursorMode {  // "requestGuestCursorMode"
    std::string mode;
};
// The manual guest's confirmation that it has seen this side on the new connection.
struct ConfirmManualPeer {};  // "confirmManualGuestPeer"
// The manual host lets its answer's held peer candidates into ICE once the user approved.
struct ReleaseManualCandidates {};  // "releaseManualGuestCandidates"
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
// the terminal channel again. Which one each request answers is written beside it above; the others
// answer a text.
using Answer = std::variant<std::string, SendResult, VideoResult, TerminalReopen>;
// The error text that refused a call.
struct Refusal {
    std::string error;
    bool operator==(const Refusal&) const = default;
};
using Result = std::variant<Answer, Refusal>;

// The page's questions to its host while a connection `token` gathers.
namespace questions {
// The gathered description of a direct route made fit for it ("scopedICE"): the scoped description, empty
// to keep the gathered one, or refused; `complete` once gathering ended.
struct ScopedICE {
    std::int64_t token = 0;
    std::string sdp;
    bool complete = false;
};
// The router mapping of the connection's port while a STUN server is in use ("gatewayMapping"): plan
// endpoints for the description (a MappingPlan, or false without a mapping), open one of the first
// `count` (1...3) planned (true once one opened), tell that ICE connected, or stop.
struct PrepareMapping {
    std::int64_t token = 0;
    std::string sdp;
};
struct OpenMapping {
    std::int64_t token = 0;
    std::int64_t count = 0;
};
struct MappingConnected {
    std::int64_t token = 0;
};
struct StopMapping {
    std::int64_t token = 0;
};
}  // namespace questions
using Question = std::variant<questions::ScopedICE, questions::PrepareMapping, questions::OpenMapping,
                              questions::MappingConnected, questions::StopMapping>;
// The router endpoints planned for a description, and whether the STUN servers saw differing ports.
struct MappingPlan {
    std::vector<std::string> endpoints;
    bool differentPorts = false;
    bool operator==(const MappingPlan&) const = default;
};
// What a question answered: a description, a plan or a yes or no; or the refusal.
using QuestionAnswer = std::variant<std::string, MappingPlan, bool, Refusal>;

class TransportPage {
public:
    // Text options. A list of texts ("texts" of "sendFile") is passed as its JSON array text.
    using Options = std::map<std::string, std::string>;

    struct Reply {
        std::optional<std::string> value;
        std::optional<std::string> error;
        static Reply ofValue(std::string v) { return {std::move(v), std::nullopt}; }
        static Reply ofError(std::string e) { return {std::nullopt, std::move(e)}; }
    };
    using Completion = std::function<void(Reply)>;
    using Answered = std::function<void(Result)>;

    // What the page reports to its host; every callback runs on the main context.
    struct Host {
        std::function<void()> loaded;  // the page is ready for calls
        std::function<void(std::string description)> failedToLoad;
        std::function<void()> terminated;            // the engine died; the host reloads it
        std::function<void(const PageBody&)> event;  // "peerEvents"
        // The connection `token`'s events as they are typed (engine_connection.h). A host that hears
        // messages typed hears all of them so and gets no event bodies. A screen-scoped message or video
        // packet carries the screen session the page holds (empty without one); any other, none.
        struct Typed {
            std::function<void(std::int64_t token, ConnectionState, const std::string& detail,
                               bool networkInterrupted)>
                stateChanged;
            std::function<void(std::int64_t token, const std::string& label, bool usable)> channelChanged;
            std::function<void(std::int64_t token, const std::string& label, std::string bytes)> received;
            std::function<void(std::int64_t token, std::string packet, bool keyFrame, const std::string& screen)>
                videoPacket;
            std::function<void(std::int64_t token, PeerMessage, const std::optional<std::string>& screen)> message;
            // The page's questions; unset, each is refused.
            std::function<void(Question, std::function<void(QuestionAnswer)>)> question;
        };
        std::optional<Typed> typed;
        // "scopedICE" and "gatewayMapping" for a host that does not hear them typed: the reply is a value
        // or an error text.
        std::function<void(const std::string& handler, const PageBody&, Completion)> question;
    };

    virtual ~TransportPage() = default;

    virtual void attach(Host host) = 0;
    // Starts loading; `loaded` or `failedToLoad` follows on the main context, never inside this call.
    virtual void load() = 0;
    // Calls one method. With a screen scope the page first checks that the call belongs to that
    // screen session and refuses it otherwise. `done` runs exactly once, on the main context.
    virtual void call(const std::string& method, std::int64_t token, const Options& options,
                      const std::optional<std::string>& screenScope, Completion done) = 0;
    // Sends bytes on the connection `token`, with the checks of the named call it stands for. The
    // engines take the bytes as they are; by default the page gets the named call.
    virtual void send(std::int64_t token, Payload payload, const std::optional<std::string>& screenScope,
                      Answered done) {
        auto [method, options] = namedCall(payload);
        call(method, token, options, screenScope,
             [method, done = std::move(done)](Reply r) { done(resultOf(method, std::move(r))); });
    }

    // One typed call on the connection `token`; by default the page gets the named call.
    virtual void request(std::int64_t token, const Request& request, const std::optional<std::string>& screenScope,
                         Answered done) {
        auto [method, options] = namedCall(request);
        call(method, token, options, screenScope,
             [method, done = std::move(done)](Reply r) { done(resultOf(method, std::move(r))); });
    }

    // The same, answered as the named call they stand for answers.
    void send(std::int64_t token, Payload payload, const std::optional<std::string>& screenScope, Completion done) {
        auto method = namedCall(payload).first;
        send(token, std::move(payload), screenScope,
             Answered([method = std::move(method), done = std::move(done)](Result r) {
                 done(replyOf(method, std::move(r)));
             }));
    }
    void request(std::int64_t token, const Request& request, const std::optional<std::string>& screenScope,
                 Completion done) {
        this->request(token, request, screenScope,
                      Answered([method = namedCall(request).first, done = std::move(done)](Result r) {
                          done(replyOf(method, std::move(r)));
                      }));
    }

    // A typed answer as the named call `method` words it, and a named call's reply read as its typed answer.
    static Reply replyOf(std::string_view method, Result result);
    static Result resultOf(std::string_view method, Reply reply);

    // The named call and options a payload or a request stands for.
    static std::pair<std::string, Options> namedCall(const Payload& payload);
    static std::pair<std::string, Options> namedCall(const Request& request);
};

}  // namespace vexa::platform::webrtc
