#pragma once
// The transport folder holds the bridge between the app and the WebRTC engine page
// (`platform::webrtc::TransportPage`), which runs the peer connection and its data channels:
//   transport.h            Transport, what the owner of one peer connection uses (below)
//   transport_observer.h   TransportObserver and TransportEvent, what the owner hears
//   channel_registry.h     who hears each feature channel (files, browser, screen video and media, guest)
//   transport_errors.h     the bridge's failures
//   page_client.h          the envelope of every call into the page: generations and pending calls
//   page_events.h          the decoder of the page's events
//   page_fields.h          the fields of one event body and the screen checks of "guest" events
//   send_answers.h         the page's answers to data-channel sends, read into cases
//   address_lookups.h      interface, route and mDNS host-name lookups of a connection
//   connection_statistics.h, connection_route.h   what a live connection reports, and its route
// beside the wire pieces the bridge carries (peer and terminal frames, signal descriptions).
//
// `Transport` is one peer connection's bridge. Every connection the page serves has its own
// `generation`: a negotiation start or a close opens a new one, calls and tasks of an older one end
// without effect, and events that carry an older one are dropped. It lives on the main thread and is
// owned by a shared_ptr; tasks it starts hold it weakly.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/serial_queue.h"
#include "base/signal.h"
#include "base/task.h"
#include "platform/webrtc/transport_page.h"
#include "protocol/guest_input_frame.h"
#include "protocol/guest_video_packet.h"
#include "protocol/peer_frames.h"
#include "protocol/screen_video_preference.h"
#include "transport/address_lookups.h"
#include "transport/channel_registry.h"
#include "transport/connection_statistics.h"
#include "transport/gateway_mapping_session.h"
#include "transport/page_client.h"
#include "transport/page_events.h"
#include "transport/terminal_frame_link.h"
#include "transport/transport_errors.h"
#include "transport/transport_observer.h"

namespace vexa::transport {

class Transport : public std::enable_shared_from_this<Transport> {
public:
    using Options = platform::webrtc::TransportPage::Options;
    using HotspotAddresses = transport::HotspotAddresses;

    static constexpr std::size_t maximumFileFrames = 256;
    static constexpr std::size_t fileFramesPerCall = 16;
    static constexpr std::chrono::milliseconds busyRetry{15};

    // With the native engine when no page is given. The page starts loading at once.
    static std::shared_ptr<Transport> create(std::shared_ptr<platform::webrtc::TransportPage> page = nullptr,
                                             std::shared_ptr<Clock> clock = Clock::system());
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // The connection's own events. Held weakly; replaces the previous observer.
    void setObserver(std::weak_ptr<TransportObserver> observer) { observer_ = std::move(observer); }
    // The observers of the feature channels.
    ChannelRegistry& channels() { return channels_; }

    // Whether this machine decodes HEVC in hardware (decides the offered codec).
    std::function<bool()> hardwareHEVCDecoding = [] { return false; };

    bool ready() const { return client_->ready(); }
    const std::optional<std::string>& loadError() const { return client_->loadError(); }
    std::int64_t generation() const { return client_->generation(); }
    const Uuid& statisticsSessionID() const { return statisticsSessionID_; }
    bool connectionWasEstablished() const { return connectionWasEstablished_; }
    bool connectionWasInterrupted() const { return connectionWasInterrupted_; }
    const std::optional<HotspotAddresses>& hotspotAddresses() const { return hotspotAddresses_; }
    bool allowsGatewayMapping() const { return allowsGatewayMapping_; }
    GatewayMappingSession& gatewayMapping() { return *gatewayMapping_; }
    bool sharesDisplayName() const { return deviceNameChanges_.has_value(); }

    // One call into the page on the current generation (see PageClient::call).
    Task<std::string> callModule(std::string method, Options options = {},
                                 std::optional<std::string> screenScope = std::nullopt);

    // --- signalling
    Task<std::string> createOffer(std::optional<std::string> stunURL, protocol::ScreenVideoPreference preference);
    Task<std::string> createAnswer(std::string offer, std::optional<std::string> stunURL, bool deferRemoteCandidates);
    Task<void> acceptAnswer(std::string answer);
    Task<std::string> createKeyExchangeDescription(std::optional<std::string> offer,
                                                   std::optional<std::string> stunURL);
    // The page's offer (no offer given) or its answer to `offer`; on a hotspot route the description is
    // made for that route's addresses and STUN is not used.
    Task<std::string> createSessionDescription(std::optional<std::string> offer, std::optional<std::string> stunURL,
                                               std::optional<HotspotAddresses> hotspot);
    Task<void> sendExchange(std::string text);
    // Ends the connection; never fails.
    Task<void> close();
    // "<event> connection=<statistics session id>" in the debug log, with the detail's ICE passwords hidden.
    void log(const std::string& event, std::optional<std::string> detail = std::nullopt);
    // Sends this device's name now and whenever it changes, until the connection ends.
    void startSharingDisplayName();

    // --- data-channel sends
    // False when the page dropped the frame; TerminalSendError when the channel is congested.
    Task<bool> sendTerminal(TerminalFrame frame);
    Task<void> closeTerminalChannel(bool allowRecovery);
    Task<bool> reopenTerminalChannel();
    // In batches of `fileFramesPerCall`; a busy channel is asked again every `busyRetry` until it takes the
    // batch or the connection ends.
    Task<void> sendFileFrame(std::vector<protocol::FileFrameEnvelope> frames);
    Task<void> sendBrowserFrame(protocol::BrowserFrameEnvelope frame);
    Task<ConnectionStatistics> connectionStatistics(std::optional<ConnectionStatistics> previous, bool detailed);
    Task<void> sendDisplayName(std::string name);

    // --- screen video (transport_video.cpp)
    // Video calls carry the screen session as their scope; a screen matches `registeredScreenID` when
    // both are absent or both are the same. A revision change voids every packet in preparation or
    // waiting, so nothing of an older video state reaches the page or the handler.
    static constexpr std::size_t maximumVideoPacket = 2 * 1024 * 1024;
    static constexpr std::size_t maximumPendingVideo = 3;
    // What became of the packet: `congested` also when another packet is still in preparation, and
    // `waitingForKeyframe` when the video state changed while it was prepared.
    Task<protocol::GuestVideoDelivery> sendGuestVideoPacket(std::vector<std::uint8_t> packet,
                                                            std::optional<Uuid> screen = std::nullopt);
    Task<void> requestGuestVideoKeyframe(std::optional<Uuid> screen = std::nullopt);
    Task<void> requestVideoQuality(protocol::ScreenVideoPreference preference,
                                   std::optional<Uuid> screen = std::nullopt);
    Task<void> requestVideoViewport(protocol::ScreenVideoViewport viewport, std::optional<Uuid> screen = std::nullopt);
    Task<void> setGuestVideoCodec(protocol::GuestVideoCodec codec, std::optional<Uuid> screen = std::nullopt);
    Task<void> setGuestVideoViewerPaused(bool paused, std::optional<Uuid> screen = std::nullopt);
    Task<void> resetGuestVideo(std::optional<Uuid> screen = std::nullopt);
    // Receives each packet of the current revision, in order, on the main thread.
    void setOnGuestVideoPacket(std::function<void(std::vector<std::uint8_t>)> handler);
    void setRegisteredScreenID(std::optional<Uuid> id);
    void advanceVideoRevision();
    // Ends the one send in preparation (used by the send's own task).
    void finishVideoSend();
    std::int64_t videoRevision() const { return videoRevision_; }
    const std::optional<Uuid>& registeredScreenID() const { return registeredScreenID_; }
    protocol::GuestVideoCodec requestedVideoCodec() const { return requestedVideoCodec_; }
    bool guestVideoViewerPaused() const { return guestVideoViewerPaused_; }
    const std::optional<protocol::ScreenVideoViewport>& requestedVideoViewport() const {
        return requestedVideoViewport_;
    }
    bool waitingForVideoKeyframe() const { return waitingForVideoKeyframe_; }

    // --- screen audio and microphone (transport_media.cpp). The asking side numbers each request and
    // the answering side echoes the number: packets and answers of another number are stale.
    // Viewer: asks for the host's sound; fails with a cancellation outside the registered screen.
    Task<void> requestScreenAudio(bool enabled, std::optional<Uuid> screen = std::nullopt);
    // Host: one encoded packet of 1 to 1,276 bytes; nothing is sent while no request stands.
    Task<void> sendScreenAudioPacket(std::vector<std::uint8_t> packet, std::uint32_t advance,
                                     std::optional<Uuid> screen = std::nullopt);
    Task<void> reportScreenAudioUnavailable(std::optional<Uuid> screen = std::nullopt);
    // Viewer: asks the host to play this microphone.
    Task<void> requestScreenMicrophone(bool enabled, std::optional<Uuid> screen = std::nullopt);
    // Viewer: exactly 640 bytes of 16 kHz mono 16-bit audio; dropped until the host accepted.
    Task<void> sendScreenMicrophonePacket(std::vector<std::uint8_t> packet, std::optional<std::uint32_t> sequence,
                                          std::optional<Uuid> screen = std::nullopt);
    // Host: answers the current request (or `revision`); a refusal may name one of the refusal words.
    Task<void> acceptScreenMicrophone(bool allowed, std::optional<Uuid> screen = std::nullopt,
                                      std::optional<std::int64_t> revision = std::nullopt,
                                      std::optional<std::string> reason = std::nullopt);
    void resetScreenAudio();
    void resetScreenMicrophone();
    static const std::set<std::string>& screenMicrophoneRefusalReasons();

    bool screenAudioRequested() const { return screenAudioRequested_; }
    std::int64_t screenAudioHostRevision() const { return screenAudioHostRevision_; }
    std::int64_t screenAudioViewerRevision() const { return screenAudioViewerRevision_; }
    bool screenMicrophoneRequested() const { return screenMicrophoneRequested_; }
    std::int64_t screenMicrophoneRequestRevision() const { return screenMicrophoneRequestRevision_; }
    const std::optional<std::string>& screenMicrophoneFailureReason() const { return screenMicrophoneFailureReason_; }
    bool microphoneHostAllowed() const { return microphoneHostAllowed_; }
    std::int64_t microphoneViewerRevision() const { return microphoneViewerRevision_; }
    bool microphoneViewerRequested() const { return microphoneViewerRequested_; }
    bool microphoneViewerAccepted() const { return microphoneViewerAccepted_; }

    // --- clipboard, control and remote input (transport_control.cpp). The host gives control under a
    // grant; the clipboard channel, definition input and direct trackpad input hold only for the grant
    // the host allowed them under.
    using ClipboardChannel = transport::ClipboardChannel;
    using InputEnvelope = protocol::InputEnvelope;
    using GuestInputDelivery = protocol::GuestInputDelivery;
    static constexpr std::chrono::milliseconds clipboardBusyRetry{15};
    static constexpr std::chrono::seconds clipboardBusyLimit{15};

    // A new opening under `grant`: the next clipboard revision of this connection.
    ClipboardChannel newClipboardChannel(const Uuid& grant);
    Task<void> openClipboard(ClipboardChannel channel, std::optional<Uuid> screen = std::nullopt);
    // A busy channel is asked again every `clipboardBusyRetry`; still busy after `clipboardBusyLimit`,
    // the frame fails with ScreenClipboardError(transfer).
    Task<void> sendClipboardFrame(std::string frame, ClipboardChannel channel,
                                  std::optional<Uuid> screen = std::nullopt);
    // Never fails.
    Task<void> closeClipboard(ClipboardChannel channel, std::optional<Uuid> screen = std::nullopt);
    // Host: gives control under `grant`, or withdraws it with none.
    Task<void> setGuestControlGrant(std::optional<Uuid> grant, std::optional<Uuid> screen, bool directTrackpad);
    // Nothing while the page is not ready; never fails.
    Task<void> closeGuestControlChannel(std::optional<Uuid> grant, std::optional<Uuid> screen = std::nullopt);
    // The finger counts of direct trackpad input allowed under `grant`; empty for any other grant.
    std::set<int> directTrackpadContacts(const std::optional<Uuid>& grant) const;
    // Viewer: one input frame under `grant`. Without the definition-input grant, held controls and
    // presses of modifier keys and insert are withheld (`discarded`, nothing sent). Fails with a
    // TransportError for an invalid frame or one whose JSON exceeds 1,024 bytes.
    Task<GuestInputDelivery> sendGuestInput(protocol::GuestInputFrame frame, Uuid grant,
                                            std::optional<Uuid> screen = std::nullopt);

    const std::optional<Uuid>& clipboardGrant() const { return clipboardGrant_; }
    std::int64_t clipboardRevision() const { return clipboardRevision_; }
    const std::optional<Uuid>& definitionInputGrant() const { return definitionInputGrant_; }

    // For tests: the process that runs the page died.
    void pageTerminated();

    // The page's questions during ICE (see reply_channels.cpp). None from `answerScopedICE` means the
    // question is refused.
    static void answerQuestion(std::weak_ptr<Transport> weak, const std::string& handler,
                               const platform::webrtc::PageBody& body,
                               platform::webrtc::TransportPage::Completion done);
    static Task<std::optional<std::string>> answerScopedICE(std::weak_ptr<Transport> weak, std::string description,
                                                            std::int64_t token, platform::webrtc::PageBody body);
    static Task<std::string> answerGatewayMapping(std::weak_ptr<Transport> weak, std::int64_t token,
                                                  platform::webrtc::PageBody body);

private:
    struct Tasks;  // the bridge's coroutines (transport_tasks.h)

    Transport(std::shared_ptr<platform::webrtc::TransportPage> page, std::shared_ptr<Clock> clock);
    void attachPage();
    void beginGeneration();
    void resetBridgeState();
    void handlePageEvent(const platform::webrtc::PageBody& body);
    void deliver(TransportEvent event);
    void reportICENetwork(const std::optional<std::string>& stunURL);
    std::string scopeRemoteDescription(const std::string& description, const std::string& kind);
    void closeTerminalChannelSoon();
    void answerLANAddressRequest(std::string requestID);
    // Screen video events; true when the event was one of them.
    bool handleVideoEvent(const platform::webrtc::PageBody& body);
    void enqueueGuestVideoPacket(std::vector<std::uint8_t> packet, bool keyFrame);
    // Screen audio and microphone events; true when the event was one of them.
    bool handleAudioEvent(const platform::webrtc::PageBody& body);
    void handleMicrophoneEvent(const std::string& name, const std::string& value, std::int64_t revision,
                               std::optional<std::uint32_t> sequence);
    // Clipboard, control and input events; true when the event was one of them.
    bool handleControlEvent(const platform::webrtc::PageBody& body);
    void deliverPendingVideo();
    void runMediaReset();
    bool screenMatches(const std::optional<Uuid>& screen) const { return screen == registeredScreenID_; }
    static std::optional<std::string> scopeOf(const std::optional<Uuid>& screen);
    // Bytes for the page on the current generation, answered as the named call they stand for.
    Task<std::string> sendToPage(platform::webrtc::Payload payload, std::optional<std::string> screenScope = std::nullopt);

    std::shared_ptr<PageClient> client_;
    std::shared_ptr<Clock> clock_;
    std::weak_ptr<TransportObserver> observer_;
    ChannelRegistry channels_;
    Uuid statisticsSessionID_ = Uuid::random();
    bool connectionWasEstablished_ = false;
    bool connectionWasInterrupted_ = false;
    std::optional<HotspotAddresses> hotspotAddresses_;
    std::unique_ptr<GatewayMappingSession> gatewayMapping_;
    bool allowsGatewayMapping_ = false;
    AddressLookups addresses_;
    std::optional<Subscription> deviceNameChanges_;

    std::optional<Uuid> registeredScreenID_;
    protocol::GuestVideoCodec requestedVideoCodec_ = protocol::GuestVideoCodec::h264;
    bool guestVideoViewerPaused_ = false;
    std::int64_t videoRevision_ = 0;
    bool preparingVideo_ = false;
    bool decodingVideo_ = false;
    std::deque<std::vector<std::uint8_t>> pendingVideo_;
    bool waitingForVideoKeyframe_ = false;
    std::optional<protocol::ScreenVideoViewport> requestedVideoViewport_;
    std::function<void(std::vector<std::uint8_t>)> onGuestVideoPacket_;
    std::shared_ptr<SerialQueue> videoQueue_ = std::make_shared<SerialQueue>("video.bridge");

    bool screenAudioRequested_ = false;
    std::int64_t screenAudioHostRevision_ = 0;
    std::int64_t screenAudioViewerRevision_ = 0;
    bool screenMicrophoneRequested_ = false;
    std::int64_t screenMicrophoneRequestRevision_ = 0;
    std::optional<std::string> screenMicrophoneFailureReason_;
    bool microphoneHostAllowed_ = false;
    std::int64_t microphoneViewerRevision_ = 0;
    bool microphoneViewerRequested_ = false;
    bool microphoneViewerAccepted_ = false;

    std::optional<Uuid> clipboardGrant_;
    std::int64_t clipboardRevision_ = 0;
    struct DirectTrackpadGrant {
        Uuid grant;
        std::set<int> contacts;
    };
    std::optional<DirectTrackpadGrant> directTrackpadGrant_;
    std::optional<Uuid> definitionInputGrant_;
};

// The one local UDP port of the description that answered a check from `localAddress`, or none.
std::optional<std::uint16_t> inspectSDPCandidates(const std::string& description, const std::string& localAddress,
                                                  bool flag);

// Replaces every "a=ice-pwd:" value with "<redacted>", so that logged descriptions carry no ICE secret.
std::string redactedICEPasswords(const std::string& text);

}  // namespace vexa::transport
