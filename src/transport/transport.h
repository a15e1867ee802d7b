#pragma once
// One peer connection's bridge to the transport page. The page runs the WebRTC connection; the bridge
// calls its methods through one envelope (`callModule`) and turns its events into callbacks. Every
// connection the page serves has its own `generation`: a negotiation start or a close opens a new one,
// calls and tasks of an older one end without effect, and events that carry an older one are dropped.
//
// Lives on the main thread and is owned by a shared_ptr; tasks it starts hold it weakly.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/task.h"
#include "transport/gateway_mapping_session.h"
#include "protocol/peer_frames.h"
#include "platform/webrtc/transport_page.h"
#include "platform/net/lan_interface_addresses.h"
#include "protocol/screen_video_preference.h"
#include "transport/connection_statistics.h"
#include "transport/terminal_frame_link.h"

namespace vexa::transport {

// A failure of the bridge; the message is already localized.
class TransportError : public std::runtime_error {
public:
    explicit TransportError(std::string message) : std::runtime_error(message), message_(std::move(message)) {}
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

class TerminalSendError : public KeyedError {
public:
    enum class Case { congested };
    TerminalSendError() : KeyedError("terminal.send.timeout") {}
    Case which() const { return Case::congested; }
};

struct TransportEvent {
    enum class Kind { connected, message, terminal, failed, connecting, disconnected, terminalReady, terminalClosed };
    Kind kind;
    std::string text;                       // connected: route; message; failed: localized text
    std::optional<TerminalFrame> terminal;  // terminal
};

class Transport : public std::enable_shared_from_this<Transport> {
public:
    using Options = webrtc::TransportPage::Options;
    using HotspotAddresses = std::pair<std::string, std::string>;  // local, peer

    static constexpr std::chrono::milliseconds startPoll{40};
    static constexpr std::chrono::seconds startLimit{8};
    static constexpr std::size_t maximumBrowserFrameBytes = 20'480;
    static constexpr std::size_t maximumFileFrameBytes = 61'440;
    static constexpr std::size_t maximumFileFrames = 256;
    static constexpr std::size_t fileFramesPerCall = 16;
    static constexpr std::chrono::milliseconds busyRetry{15};
    static constexpr std::chrono::seconds busyLimit{15};

    // With the native engine when no page is given. The page starts loading at once.
    static std::shared_ptr<Transport> create(std::shared_ptr<webrtc::TransportPage> page = nullptr,
                                             std::shared_ptr<Clock> clock = Clock::system());
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Callbacks of the owner, called on the main thread inside the event's handling.
    std::function<void(const TransportEvent&)> onEvent;
    std::function<void()> onFileTransferReady;
    std::function<void()> onFileTransferClosed;
    std::function<void(const protocol::FileTransferFrame&)> onFileTransferFrame;
    std::function<void()> onBrowserReady;
    std::function<void()> onBrowserClosed;
    std::function<void(const protocol::BrowserTunnelFrame&)> onBrowserFrame;
    std::function<void(const std::string&)> onPeerDisplayName;

    // The terminal protocol's rules for its frames.
    TerminalFrameRules terminalRules = TerminalFrameRules::standard();
    // Whether this machine decodes HEVC in hardware (decides the offered codec).
    std::function<bool()> hardwareHEVCDecoding = [] { return false; };

    bool ready() const { return ready_; }
    const std::optional<std::string>& loadError() const { return loadError_; }
    std::int64_t generation() const { return generation_; }
    const Uuid& statisticsSessionID() const { return statisticsSessionID_; }
    bool connectionWasEstablished() const { return connectionWasEstablished_; }
    bool connectionWasInterrupted() const { return connectionWasInterrupted_; }
    const std::optional<HotspotAddresses>& hotspotAddresses() const { return hotspotAddresses_; }
    bool allowsGatewayMapping() const { return allowsGatewayMapping_; }
    GatewayMappingSession& gatewayMapping() { return *gatewayMapping_; }
    bool sharesDisplayName() const { return deviceNameChanges_.has_value(); }

    // --- page host and module calls
    Task<std::string> callModule(std::string method, Options options = {},
                                 std::optional<std::string> screenScope = std::nullopt);
    void resetBridgeState();
    void loadPage();
    static std::string localizedModuleError(const std::string& text);
    void handlePageEvent(const webrtc::PageBody& body);

    // --- signalling
    Task<std::string> createOffer(std::optional<std::string> stunURL, protocol::ScreenVideoPreference preference);
    Task<std::string> createAnswer(std::string offer, std::optional<std::string> stunURL, bool deferRemoteCandidates);
    Task<void> acceptAnswer(std::string answer);
    Task<std::string> createKeyExchangeDescription(std::optional<std::string> offer, std::optional<std::string> stunURL);
    Task<void> sendExchange(std::string text);
    Task<void> close();
    void log(const std::string& event, std::optional<std::string> detail = std::nullopt);
    void startSharingDisplayName();

    // --- data-channel sends
    Task<bool> sendTerminal(TerminalFrame frame);
    Task<void> closeTerminalChannel(bool allowRecovery);
    Task<bool> reopenTerminalChannel();
    Task<void> sendFileFrame(std::vector<protocol::FileTransferFrame> frames);
    Task<void> sendBrowserFrame(protocol::BrowserTunnelFrame frame);
    Task<ConnectionStatistics> connectionStatistics(std::optional<ConnectionStatistics> previous, bool detailed);

    // --- addresses, direct routes and display name
    Task<std::string> createSessionDescription(std::optional<std::string> offer, std::optional<std::string> stunURL,
                                               std::optional<HotspotAddresses> hotspot);
    void reportICENetwork(const std::optional<std::string>& stunURL);
    std::string scopeRemoteDescription(const std::string& description, const std::string& kind);
    platform::net::LANInterfaceAddresses::Snapshot interfaceSnapshot();
    std::optional<std::string> routeSource(const std::string& host, std::uint16_t port);
    Task<std::optional<std::string>> resolveSelectedHost(std::string selection);
    Task<void> sendDisplayName(std::string name);

    // For tests: the process that runs the page died.
    void pageTerminated();

    struct Shared;

private:
    Transport(std::shared_ptr<webrtc::TransportPage> page, std::shared_ptr<Clock> clock);
    void attachPage();
    void beginGeneration();
    void failPendingCalls();

    friend struct Shared;
    std::shared_ptr<webrtc::TransportPage> page_;
    std::shared_ptr<Clock> clock_;
    bool ready_ = false;
    std::optional<std::string> loadError_;
    std::int64_t generation_ = 0;
    Uuid statisticsSessionID_ = Uuid::random();
    bool connectionWasEstablished_ = false;
    bool connectionWasInterrupted_ = false;
    std::optional<HotspotAddresses> hotspotAddresses_;
    std::unique_ptr<GatewayMappingSession> gatewayMapping_;
    bool allowsGatewayMapping_ = false;
    std::optional<std::pair<Duration, platform::net::LANInterfaceAddresses::Snapshot>> interfaceSample_;
    struct RouteSample {
        Duration time;
        std::string host;
        std::uint16_t port;
        std::optional<std::string> result;
    };
    std::optional<RouteSample> routeSample_;
    struct HostLookup;
    std::shared_ptr<HostLookup> iceHostLookup_;
    std::optional<Subscription> deviceNameChanges_;
    // Module calls waiting for the page; a new generation or the transport's end fails them at once.
    std::map<std::uint64_t, Resolver<webrtc::TransportPage::Reply>> pendingCalls_;
    std::uint64_t nextCallID_ = 0;
};

// Replaces every "a=ice-pwd:" value with "<redacted>", so that logged descriptions carry no ICE secret.
std::string redactedICEPasswords(const std::string& text);

}  // namespace vexa::transport
