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
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "guest/guest_identity.h"
#include "guest/manual_guest_identity.h"
#include "keyexchange/invite.h"
#include "keyexchange/notice.h"
#include "platform/clipboard/clipboard_board.h"
#include "protocol/connection_keys.h"
#include "protocol/screen_video_preference.h"
#include "screen/guest_screen_capture.h"
#include "screen/guest_video_session.h"
#include "screen/screen_audio.h"
#include "screen/screen_clipboard.h"
#include "screen/screen_input.h"
#include "screen/screen_microphone.h"
#include "screen/screen_session.h"
#include "terminal/terminal_appearance.h"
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

// The channel an invitation exchange's codes travel over, one text message at a time.
class GuestExchangeChannel {
public:
    virtual ~GuestExchangeChannel() = default;
    virtual Task<void> send(std::string text) = 0;
    virtual Task<std::string> nextMessage() = 0;
    // Ends the channel; whoever waits on it is cancelled.
    virtual void close() = 0;
};

// The viewer's acknowledgement of the host's answer, exactly these characters.
inline constexpr std::string_view kGuestAnswerReceived = "guest-answer-received-v1";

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
    // Where an invitation text came from.
    enum class Source { directCamera, transferred, authenticatedExchange };
    // Turns the host's invitation code into the invite the viewer reads; may throw.
    using MakeInvite = std::function<keyexchange::KeyExchangeInvite(const std::string& guestCode)>;
    using OpenHostChannel = std::function<Task<std::shared_ptr<GuestExchangeChannel>>(
        keyexchange::KeyExchangeInvite, keyexchange::KeyExchangeNotice)>;
    using OpenViewerChannel =
        std::function<Task<std::shared_ptr<GuestExchangeChannel>>(keyexchange::KeyExchangeInvite)>;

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
        // The appearance the peer's terminals show here; none: a store of its own, in memory.
        std::shared_ptr<terminal::TerminalProfileStore> terminalProfiles;
        // The screen session's engines; its preferences and clock are the two above.
        screen::ScreenSession::Environment screen;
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
        // The host's invite while it waits for the viewer's notice.
        Published<std::optional<keyexchange::KeyExchangeInvite>> keyInvitation;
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

    // For the status views and their tests: a model on `transport` that takes its phase as it is set.
    explicit GuestConnectionModel(std::shared_ptr<transport::Transport> transport);
    static std::shared_ptr<GuestConnectionModel> create(std::shared_ptr<transport::Transport> transport,
                                                        Environment environment);
    ~GuestConnectionModel();
    GuestConnectionModel(const GuestConnectionModel&) = delete;
    GuestConnectionModel& operator=(const GuestConnectionModel&) = delete;

private:
    // The screen's media of this connection, for the model's life. The first data member: the
    // exchange takes its store and clock from it.
    std::shared_ptr<screen::ScreenSession> screen_;

public:
    ExchangeState exchange;
    ConnectionState connection;
    // The screen's media of this connection: one for the model's life, its state reset per session.
    const std::shared_ptr<screen::ScreenSession>& screen() const { return screen_; }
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
    Published<std::optional<keyexchange::KeyExchangeInvite>>& keyInvitation = exchange.keyInvitation;
    const std::optional<Date>& expiresAt() const { return exchange.expiresAt; }
    // The clock its deadlines are on.
    const std::shared_ptr<Clock>& clock() const { return environment_.clock; }
    const std::shared_ptr<UserDefaults>& preferences() const { return environment_.preferences; }

    // --- the exchanges (guest_invitation_exchange.cpp, guest_manual_exchange.cpp). Failures show in
    // `errorMessage` or end the connection; the invitation calls also throw to their caller.
    // Host: a new invitation and its invite; GuestExchangeDisabled, identity::Failure or makeInvite's error.
    void prepareKeyInvitation(const MakeInvite& makeInvite);
    // Host: the viewer's notice for the current invite; true when the exchange went on.
    static Task<bool> receiveKeyNotice(std::weak_ptr<GuestConnectionModel> weak, keyexchange::KeyExchangeNotice notice,
                                       std::optional<std::string> stunURL, OpenHostChannel openChannel);
    // Viewer: joins the scanned, pasted or typed invite. `parseInvite` reads it (the gateway's settings
    // decide which gateways it accepts); `openChannel` opens the viewer's end.
    using ParseInvite = std::function<keyexchange::KeyExchangeInvite(std::string_view text, bool isQRPayload)>;
    static Task<void> joinKeyInvitation(std::weak_ptr<GuestConnectionModel> weak, std::string text, Source source,
                                        std::optional<std::string> stunURL, bool isQRPayload,
                                        ParseInvite parseInvite, OpenViewerChannel openChannel);
    // Viewer of a manual exchange: the offer code.
    static Task<void> startManualOffer(std::weak_ptr<GuestConnectionModel> weak, std::optional<std::string> stunURL);
    // Host of a manual exchange: the answer to a pasted offer.
    static Task<void> acceptManualOffer(std::weak_ptr<GuestConnectionModel> weak, std::string text,
                                        std::optional<std::string> stunURL);
    // Viewer of a manual exchange: the pasted answer.
    void acceptManualAnswer(const std::string& text);
    // Either side: the user confirmed the comparison code (or none was needed).
    static Task<void> approve(std::weak_ptr<GuestConnectionModel> weak, std::optional<std::string> stunURL);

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
    // A manual exchange moves on once the route is up (also called by the host's approval).
    void continueManualConnection();

private:
    class Listener;
    GuestConnectionModel(std::shared_ptr<transport::Transport> transport, Environment environment);

    void installCallbacks();
    void completeConnection();
    bool routesOn(bool manual) const;
    void startHostInvitation();
    static Task<void> beginViewerInvitation(std::weak_ptr<GuestConnectionModel> weak, std::string code, Source source,
                                            keyexchange::KeyRegistrationMethod method,
                                            std::optional<std::string> stunURL);
    static Task<void> applyGuestSignal(std::weak_ptr<GuestConnectionModel> weak, std::string text, Source source,
                                       std::optional<std::string> stunURL);
    // Waits for the transport's description and hands it to `use` unless the session moved on; a failure of
    // either ends the session. True when `use` took it.
    using DescriptionUse = std::function<bool(GuestConnectionModel&, const std::string& description)>;
    static Task<bool> takeDescription(std::weak_ptr<GuestConnectionModel> weak, std::int64_t generation,
                                      std::function<Task<std::string>()> describe, DescriptionUse use);
    // `takeDescription` of this side's offer, in the current session.
    static Task<bool> takeOffer(std::weak_ptr<GuestConnectionModel> weak, std::optional<std::string> stunURL,
                                DescriptionUse use);
    void reportSignalFailure(const std::exception& error);
    // Opens the exchange channel of session `generation` as a task of the model's own, which
    // `closeGuestChannel` (and so `finish`) cancels, as does cancelling the caller. None when the session
    // ended or moved on meanwhile (a channel that still came is closed); else the channel, now current.
    using OpenedChannel = std::shared_ptr<GuestExchangeChannel>;
    static Task<OpenedChannel> openGuestChannel(std::weak_ptr<GuestConnectionModel> weak, std::int64_t generation,
                                                Task<OpenedChannel> opening);
    static Task<void> runGuestChannelOpening(Task<OpenedChannel> opening, Resolver<OpenedChannel> resolver);
    void closeGuestChannel();
    void startGuestTerminal();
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
    ScopedTask openingGuestChannel_;
    std::shared_ptr<GuestExchangeChannel> guestChannel_;
    // The phase, the error and the peer's name, handed on to the screen session's page.
    std::vector<Subscription> screenStatus_;
};

}  // namespace vexa::guest
