#pragma once
// The transport folder holds the bridge between the app and the WebRTC engine's typed connection
// (platform/webrtc), which runs the peer connection and its data channels:
//   transport.h            Transport, what the owner of one peer connection uses (below)
//   transport_observer.h   TransportObserver and TransportEvent, what the owner hears
//   peer_link.h            what the transport drives: one connection at a time, in types
//   engine_link.h          the link over the engine, with the rules that hold for its connections: the
//                          registered screen's scope, file batches waiting for room, and the router
//                          mapping and direct-route scoping asked while a description is made
//   questions.h            what the link asks while a description is made (answered in reply_channels.cpp)
//   channel_registry.h     who hears each feature channel (terminal, files, browser, screen video and media,
//                          guest)
//   channel_context.h      what the feature channels of one connection share
//   file_channel.h, browser_channel.h, screen_video_channel.h, screen_media_channel.h, guest_channel.h
//                          the feature channels, each with its calls, state and events
//   transport_errors.h     the bridge's failures
//   link_client.h          the envelope of every call into the link: generations and pending calls
//   address_lookups.h      interface, route and mDNS host-name lookups of a connection
//   connection_statistics.h   what a live connection reports
//   page/                  the named-call page over a link, for the hosts that speak the page contract
// beside the wire pieces the bridge carries (peer and terminal frames, signal descriptions).
//
// `Transport` is one peer connection's bridge. Every connection the link serves has its own
// `generation`: a negotiation start or a close opens a new one, calls and tasks of an older one end
// without effect, and events that carry an older one are dropped. It lives on the main thread and is
// owned by a shared_ptr; tasks it starts hold it weakly.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "diagnostics/gateway_mapping_session.h"
#include "protocol/peer_frames.h"
#include "protocol/screen_video_preference.h"
#include "transport/address_lookups.h"
#include "transport/browser_channel.h"
#include "transport/channel_context.h"
#include "transport/channel_registry.h"
#include "transport/connection_statistics.h"
#include "transport/file_channel.h"
#include "transport/guest_channel.h"
#include "transport/link_client.h"
#include "transport/peer_link.h"
#include "transport/questions.h"
#include "transport/screen_media_channel.h"
#include "transport/screen_video_channel.h"
#include "transport/terminal_frame_link.h"
#include "transport/transport_errors.h"
#include "transport/transport_observer.h"

namespace vexa::transport {

using GatewayMappingSession = diagnostics::GatewayMappingSession;

class Transport : public std::enable_shared_from_this<Transport> {
public:
    using HotspotAddresses = transport::HotspotAddresses;

    // Over the engine VEXA_WEBRTC_ENGINE names when no link is given (engine_link.h). The engine starts
    // loading at once. `defaults` names the STUN servers the router mapping observes; none: the built-in ones.
    static std::shared_ptr<Transport> create(std::shared_ptr<PeerLink> link = nullptr,
                                             std::shared_ptr<Clock> clock = Clock::system(),
                                             std::shared_ptr<UserDefaults> defaults = nullptr);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // The connection's own events. Held weakly; replaces the previous observer.
    void setObserver(std::weak_ptr<TransportObserver> observer) { observer_ = std::move(observer); }
    // The observers of the feature channels.
    ChannelRegistry& channels() { return context_->observers; }
    // The feature channels.
    FileChannel& files() { return *files_; }
    BrowserChannel& browser() { return *browser_; }
    ScreenVideoChannel& video() { return *video_; }
    ScreenMediaChannel& media() { return *media_; }
    GuestChannel& guest() { return *guest_; }
    // The screen session this connection serves; a change resets every screen channel.
    void setRegisteredScreenID(std::optional<Uuid> id);
    const std::optional<Uuid>& registeredScreenID() const { return context_->registeredScreenID; }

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

    // --- signalling
    Task<std::string> createOffer(std::optional<std::string> stunURL, protocol::ScreenVideoPreference preference);
    Task<std::string> createAnswer(std::string offer, std::optional<std::string> stunURL, bool deferRemoteCandidates);
    Task<void> acceptAnswer(std::string answer);
    Task<std::string> createKeyExchangeDescription(std::optional<std::string> offer,
                                                   std::optional<std::string> stunURL);
    // This side's offer (no offer given) or its answer to `offer`; on a hotspot route the description is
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
    // False when the channel dropped the frame; TerminalSendError when it is congested.
    Task<bool> sendTerminal(TerminalFrame frame);
    Task<void> closeTerminalChannel(bool allowRecovery);
    Task<bool> reopenTerminalChannel();
    Task<ConnectionStatistics> connectionStatistics(std::optional<ConnectionStatistics> previous, bool detailed);
    Task<void> sendDisplayName(std::string name);

    // For tests: the engine stopped under the connection; it is loaded again.
    void engineTerminated();

    // The link's questions during ICE (see reply_channels.cpp). None from `answerScopedICE` means the
    // question is refused.
    static void answerQuestion(std::weak_ptr<Transport> weak, Question question,
                               std::function<void(QuestionAnswer)> done);
    static Task<std::optional<std::string>> answerScopedICE(std::weak_ptr<Transport> weak,
                                                            questions::ScopedICE question);
    static Task<QuestionAnswer> answerGatewayMapping(std::weak_ptr<Transport> weak, Question question);

private:
    struct Tasks;  // the bridge's coroutines (transport_tasks.h)

    Transport(std::shared_ptr<PeerLink> link, std::shared_ptr<Clock> clock, std::shared_ptr<UserDefaults> defaults);
    void attachLink();
    void beginGeneration();
    void resetBridgeState();
    // The link's typed events of the connection `token`.
    void stateChanged(std::int64_t token, platform::webrtc::ConnectionState state, const std::string& detail,
                      bool networkInterrupted);
    void channelChanged(std::int64_t token, const std::string& label, bool usable);
    void received(std::int64_t token, const std::string& label, std::string bytes);
    void videoPacketReceived(std::int64_t token, std::string packet, bool keyFrame, const std::string& screen);
    void messageReceived(std::int64_t token, platform::webrtc::PeerMessage message,
                         const std::optional<std::string>& screen);
    void deliver(TransportEvent event);
    void reportICENetwork(const std::optional<std::string>& stunURL);
    std::string scopeRemoteDescription(const std::string& description, const std::string& kind);
    void closeTerminalChannelSoon();
    void answerLANAddressRequest(std::string requestID);
    void resetScreenChannels();

    std::shared_ptr<LinkClient> client_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<UserDefaults> defaults_;
    std::weak_ptr<TransportObserver> observer_;
    std::shared_ptr<ChannelContext> context_;
    std::unique_ptr<FileChannel> files_;
    std::unique_ptr<BrowserChannel> browser_;
    std::shared_ptr<ScreenVideoChannel> video_;
    std::shared_ptr<ScreenMediaChannel> media_;
    std::shared_ptr<GuestChannel> guest_;
    Uuid statisticsSessionID_ = Uuid::random();
    bool connectionWasEstablished_ = false;
    bool connectionWasInterrupted_ = false;
    std::optional<HotspotAddresses> hotspotAddresses_;
    std::shared_ptr<GatewayMappingSession> gatewayMapping_;
    bool allowsGatewayMapping_ = false;
    AddressLookups addresses_;
    std::optional<Subscription> deviceNameChanges_;
};

// Replaces every "a=ice-pwd:" value with "<redacted>", so that logged descriptions carry no ICE secret.
std::string redactedICEPasswords(const std::string& text);

}  // namespace vexa::transport
