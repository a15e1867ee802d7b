#pragma once
// The model of one guest connection between two computers, hosted or joined: the exchange that sets it
// up (its identities, codes and deadline), the transport it runs on and what the transport reports, the
// guest terminal session over the same transport, and the connection figures the status views read.
// One model lives for one exchange and the connection that follows it; once ended it may begin a new
// exchange on a fresh transport.
//
// Every callback the model installs and every task of an exchange holds the model weakly together with
// the `generation` of the session it belongs to, and does nothing once the generation moved on: a
// finished or replaced exchange's late results are dropped without a word. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "guest/guest_identity.h"
#include "guest/manual_guest_identity.h"
#include "keyexchange/invite.h"
#include "protocol/connection_keys.h"
#include "protocol/screen_video_preference.h"
#include "transport/transport.h"

namespace vexa::session {
class SessionModel;
}

namespace vexa::guest {

enum class GuestExchangeMethod;

// The host's terminal workspace of one guest connection: the local shells a guest opens. The
// application supplies it (see `GuestConnectionModel::Environment::makeWorkspace`).
class GuestTerminalWorkspace {
public:
    virtual ~GuestTerminalWorkspace() = default;
    // Opens a shell in the home folder unless one of the workspace's shells runs.
    virtual void ensureShell() = 0;
    // A new shell tab in the home folder that has started; none when none could be made.
    virtual std::optional<Uuid> createShell() = 0;
    virtual void closeTab(const Uuid& tab) = 0;
    virtual void closeAllTabs() = 0;
};

class GuestConnectionModel : public std::enable_shared_from_this<GuestConnectionModel> {
public:
    enum class Phase {
        idle,
        hostInvitation,
        preparing,
        viewerOffer,
        hostApproval,
        hostAnswer,
        viewerApproval,
        connecting,
        connected,
        ended
    };
    static std::string_view phaseName(Phase phase);

    struct Environment {
        // Where the route switches are read; none: switches that are all on.
        std::shared_ptr<UserDefaults> preferences;
        // The method the model was made for; read by the route watch while idle (none counts as manual).
        std::optional<GuestExchangeMethod> method;
        std::shared_ptr<Clock> clock = Clock::system();
        // A fresh transport for a session that begins after an ended one; none: the native engine's.
        std::function<std::shared_ptr<transport::Transport>()> makeTransport;
        // The host's workspace for the guest terminal session; none: the guest gets no shells.
        std::function<std::shared_ptr<GuestTerminalWorkspace>(const std::shared_ptr<session::SessionModel>&)>
            makeWorkspace;
    };

    // The codes, identities and deadline of the exchange, and the progress of its session start.
    struct ExchangeState {
        Published<Phase> phase{Phase::idle};
        // This computer hosts the connection and shares its screen.
        Published<bool> isHost{false};
        // The codes were carried by hand.
        Published<bool> isManualGuest{false};
        Published<std::string> outboundCode;
        Published<std::optional<std::string>> comparisonCode;
        Published<bool> requiresComparison{false};
        Published<std::optional<std::string>> errorMessage;
        keyexchange::KeyRegistrationMethod guestKeyMethod = keyexchange::KeyRegistrationMethod::qr;
        // At most the one that fits the side and the method.
        std::unique_ptr<identity::Host> host;
        std::unique_ptr<identity::Viewer> viewer;
        std::unique_ptr<identity::ManualViewer> manualViewer;
        std::unique_ptr<identity::ManualHost> manualHost;
        // The peer's description, held until the user approves.
        std::optional<std::string> pendingSDP;
        std::optional<Date> expiresAt;
        bool routeConnected = false;
        bool manualPeerConfirmed = false;
        bool terminalChannelReady = false;

        // Forgets the identities (their keys and codes first), the codes and the deadline.
        void reset();
    };

    // The connection itself and what it reported.
    struct ConnectionState {
        Published<std::shared_ptr<transport::Transport>> transport;
        Published<std::optional<std::string>> peerDisplayName;
        std::optional<Date> connectedAt;
        std::optional<protocol::ConnectionSignaling> signalingKeys;
        Published<std::shared_ptr<session::SessionModel>> terminalSession;
        std::shared_ptr<GuestTerminalWorkspace> guestWorkspace;

        void reset();
    };

    // What the viewer sees of the host's screen.
    struct MediaState {
        Published<bool> remoteScreenAvailable{false};
        Published<bool> isRemoteDisplayAsleep{false};
        Published<protocol::ScreenVideoPreference> videoPreference;

        void reset();
    };

    // For the status views and their tests: a model on `transport` that takes its phase as it is set.
    explicit GuestConnectionModel(std::shared_ptr<transport::Transport> transport);
    static std::shared_ptr<GuestConnectionModel> create(std::shared_ptr<transport::Transport> transport,
                                                        Environment environment);
    ~GuestConnectionModel();
    GuestConnectionModel(const GuestConnectionModel&) = delete;
    GuestConnectionModel& operator=(const GuestConnectionModel&) = delete;

    ExchangeState exchange;
    ConnectionState connection;
    MediaState media;
    // Renewed when a session begins and when the connection finishes.
    std::int64_t generation() const { return generation_; }

    // What the status views, the workspace and the menus read.
    Published<Phase>& phase = exchange.phase;
    Published<bool>& isHost = exchange.isHost;
    Published<bool>& isManualGuest = exchange.isManualGuest;
    keyexchange::KeyRegistrationMethod& guestKeyMethod = exchange.guestKeyMethod;
    Published<std::shared_ptr<transport::Transport>>& transport = connection.transport;
    Published<std::optional<std::string>>& peerDisplayName = connection.peerDisplayName;
    std::optional<Date>& connectedAt = connection.connectedAt;
    std::optional<protocol::ConnectionSignaling>& signalingKeys = connection.signalingKeys;
    Published<bool>& remoteScreenAvailable = media.remoteScreenAvailable;

    // The common start of every exchange: a fresh transport after an ended session, a new generation,
    // the side and method, the transport's callbacks, and the task that ends the exchange at `expiresAt`.
    void beginSession(bool host, Date expiresAt, bool manual);
    // True while the deadline lies ahead; otherwise ends the connection with the expired text.
    bool isWithinExpiry();
    // Tears the connection down; `message` is the failure the user sees.
    void finish(std::optional<std::string> message = std::nullopt);
    // The user's or an agent's request to end the connection; nothing while idle or ended.
    void stop();

    // --- what the transport reports
    void handleTransportEvent(const transport::TransportEvent& event);
    void handlePeerDisplayName(const std::string& name);
    void handleManualPeerConfirmed();
    void handleScreenAvailability(bool available);
    void handleDisplayAsleep(bool asleep);
    // A manual exchange moves on once the route is up (also called by the host's approval).
    void continueManualConnection();

    bool canShowRemoteScreen() const;

private:
    class Listener;
    GuestConnectionModel(std::shared_ptr<transport::Transport> transport, Environment environment);

    void installCallbacks();
    void completeConnection();
    void startGuestTerminal();
    void forwardToTerminal(const transport::TransportEvent& event);
    void watchRoutes();
    static Task<void> expireAt(std::weak_ptr<GuestConnectionModel> weak, std::int64_t generation,
                               std::shared_ptr<Clock> clock, Duration delay);
    static Task<void> confirmPeer(std::weak_ptr<GuestConnectionModel> weak, std::int64_t generation);
    static Task<void> closeTransport(std::shared_ptr<transport::Transport> transport);

    Environment environment_;
    std::int64_t generation_ = 0;
    std::shared_ptr<Listener> listener_;
    ScopedTask expiry_;
    TaskHandle confirmation_;
    std::optional<Subscription> routeSettings_;
};

}  // namespace vexa::guest
