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
#include "screen/peer_screen_viewer.h"
#include "terminal/terminal_appearance.h"
#include "transport/transport.h"

namespace vexa::session {
class SessionModel;
}

namespace vexa::guest {

enum class GuestExchangeMethod;

// Posted (any object) when the screen-quality settings change.
inline constexpr const char* kScreenQualityDidChange = screen::kScreenQualityDidChange;
// The host's cap on the quality it sends: "high" (none), "medium" or "low".
inline constexpr const char* kSendQualityLimitKey = screen::kSendQualityLimitKey;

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

// Also the screen session of a registered peer on its already connected transport (`createRegisteredScreen`).
class GuestConnectionModel : public screen::HostedScreen,
                             public std::enable_shared_from_this<GuestConnectionModel> {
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
        // The video session's coders; none: the real encoder and decoder, on `clock`.
        std::optional<screen::GuestVideoSessionEnvironment> video;
        // The host's input into this login session; none: the X session's, made at the first grant.
        std::function<std::shared_ptr<screen::GuestScreenInput>()> makeScreenInput;
        // Where the host's cursor is in the X session's coordinates; none: the X session's pointer.
        std::function<std::optional<platform::capture::Point>()> cursorLocation;
        // The board clipboard sync watches and writes; none: the display's clipboard.
        std::function<std::shared_ptr<platform::clipboard::ClipboardBoard>()> clipboardBoard;
        // The clock of clipboard sync's polling; none: `clock`.
        std::shared_ptr<Clock> clipboardClock;
        // The viewer's playback of the host's sound and the host's recording of its own; none: the sound server's.
        audio::ScreenSystemAudioPlayer::MakeEngine makeAudioEngine;
        std::shared_ptr<platform::audio::SystemAudio> systemAudio;
        // The appearance the peer's terminals show here; none: a store of its own, in memory.
        std::shared_ptr<terminal::TerminalProfileStore> terminalProfiles;
        // The microphone forwarding's input, output and clock; none: the sound server's, on `clock`.
        std::optional<screen::ScreenMicrophoneSession::Environment> microphone;
        // Where the run's one forwarded-microphone supervisor is kept (the application's services hold
        // it); none: a slot of this model's own.
        std::shared_ptr<screen::ScreenMicrophoneHostSlot> microphoneHost;
    };

    // A registered peer's screen session: it shares the owner's transport, starts connected and hands
    // the end back through `onEnd` (the transport stays open).
    struct RegisteredScreenSession {
        std::shared_ptr<transport::Transport> transport;
        Uuid screenID;
        bool isHost = false;
        protocol::ScreenVideoPreference preference;
        std::optional<Date> connectedAt;
        std::optional<protocol::ConnectionSignaling> signalingKeys;
        std::function<void()> onEnd;
        // Whether files received from the peer carry their origin (its per-device setting); none: they do.
        std::function<bool()> receivedFileCheck;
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

    // The screen's video, remote control and clipboard sync (the screen session's).
    using MediaState = screen::ScreenSession::MediaState;
    using ControlState = screen::ScreenSession::ControlState;
    using ClipboardState = screen::ScreenSession::ClipboardState;

    // For the status views and their tests: a model on `transport` that takes its phase as it is set.
    explicit GuestConnectionModel(std::shared_ptr<transport::Transport> transport);
    static std::shared_ptr<GuestConnectionModel> create(std::shared_ptr<transport::Transport> transport,
                                                        Environment environment);
    static std::shared_ptr<GuestConnectionModel> createRegisteredScreen(RegisteredScreenSession session,
                                                                        Environment environment);
    // The viewer's screen models of a session's registered screens, on the session's own transport; each
    // hands the session's screen slot back when it ends.
    static screen::RegisteredScreenFactory registeredScreenFactory(Environment environment);
    // The host's screen models of a session's accepted registered screens, on the session's own transport;
    // each captures on the live environment.
    static screen::HostedScreenFactory hostedScreenFactory(Environment environment);
    ~GuestConnectionModel() override;
    GuestConnectionModel(const GuestConnectionModel&) = delete;
    GuestConnectionModel& operator=(const GuestConnectionModel&) = delete;

private:
    // The screen's media of this connection, for the model's life. The first data member: the
    // references below bind through it.
    std::shared_ptr<screen::ScreenSession> screen_;

public:
    ExchangeState exchange;
    ConnectionState connection;
    // The screen's media of this connection: one for the model's life, its state reset per session.
    const std::shared_ptr<screen::ScreenSession>& screen() const { return screen_; }
    MediaState& media = screen_->media;
    ControlState& control = screen_->control;
    ClipboardState& clipboard = screen_->clipboard;
    // The viewer's microphone forwarded to the host, on both sides; attached while media is wired.
    const std::shared_ptr<screen::ScreenMicrophoneSession>& microphone = screen_->microphone;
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
    Published<std::optional<keyexchange::KeyExchangeInvite>>& keyInvitation = exchange.keyInvitation;
    const std::optional<Uuid>& registeredScreenID() const { return screen_->registeredScreenID(); }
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
    void stop() override;
    // Once connected, follows the screen-quality settings (the host's send limit, the viewer's wish).
    void observeQualitySettings() override { screen_->observeQualitySettings(); }

    // --- what the transport reports
    void handleTransportEvent(const transport::TransportEvent& event);
    void handlePeerDisplayName(const std::string& name);
    void handleManualPeerConfirmed();
    // A manual exchange moves on once the route is up (also called by the host's approval).
    void continueManualConnection();

    // --- the screen session's, handed on
    void handleScreenAvailability(bool available) { screen_->handleScreenAvailability(available); }
    void handleDisplayAsleep(bool asleep) { screen_->handleDisplayAsleep(asleep); }
    bool canShowRemoteScreen() const { return screen_->canShowRemoteScreen(); }
    bool microphoneAllowed() const { return screen_->microphoneAllowed(); }
    screen::ScreenAudio& screenAudio() { return screen_->screenAudio(); }
    std::optional<std::uint32_t> sharedDisplayID() const { return screen_->sharedDisplayID(); }
    std::optional<Uuid> activeControlGrant() const { return screen_->activeControlGrant(); }
    void setScreenViewVisible(bool visible, const Uuid& view) { screen_->setScreenViewVisible(visible, view); }
    void requestCursorMode(protocol::GuestCursorMode mode) { screen_->requestCursorMode(mode); }
    bool keepAliveForClipboard() { return screen_->keepAliveForClipboard(); }
    void applyViewerPreference(protocol::ScreenVideoPreference preference) { screen_->applyViewerPreference(preference); }
    void applyQualitySettings() { screen_->applyQualitySettings(); }
    void startSharing(std::optional<std::uint32_t> displayID, screen::GuestScreenCaptureEnvironment environment,
                      std::shared_ptr<screen::GuestScreenInput> screenInput = nullptr) {
        screen_->startSharing(displayID, std::move(environment), std::move(screenInput));
    }
    void stopSharing() { screen_->stopSharing(); }
    void handleCursorEmbeddingRequest(bool embedded) { screen_->handleCursorEmbeddingRequest(embedded); }
    void captureFrame(screen::DisplayRecorder::Frame frame) { screen_->captureFrame(std::move(frame)); }
    void captureStarted(const std::optional<screen::GuestScreenDisplay>& display) { screen_->captureStarted(display); }
    void captureStopped(std::optional<std::string> message) { screen_->captureStopped(std::move(message)); }
    void captureVisibilityChanged(bool visible) { screen_->captureVisibilityChanged(visible); }
    void updateDisplayVisibility(bool visible) { screen_->updateDisplayVisibility(visible); }
    void startCursorUpdates() { screen_->startCursorUpdates(); }
    void handleCursorPosition(const std::optional<transport::CursorPosition>& position) {
        screen_->handleCursorPosition(position);
    }
    Task<void> refreshControlGrant(bool enable) { return screen_->refreshControlGrant(enable); }
    void setRegisteredControlRequested(bool requested) { screen_->setRegisteredControlRequested(requested); }
    // The hosted registered screen: control as the peer's permission has it, the capture of the granted
    // display, and why that capture ended the screen.
    void setControlRequested(bool requested) override { screen_->setRegisteredControlRequested(requested); }
    void startCapture(std::uint32_t display) override;
    std::optional<std::string> captureFailure() const override { return screen_->captureFailure(); }
    void updateControlAvailability() { screen_->updateControlAvailability(); }
    void revokeControl() { screen_->revokeControl(); }
    void clearControlGrant() { screen_->clearControlGrant(); }
    void holdControl(const Uuid& grant) { screen_->holdControl(grant); }
    void handleControlAvailable(bool available) { screen_->handleControlAvailable(available); }
    void handleControlGrant(const std::optional<Uuid>& grant) { screen_->handleControlGrant(grant); }
    void handleInputInterrupted(const std::optional<Uuid>& grant) { screen_->handleInputInterrupted(grant); }
    void handleGuestInput(const Uuid& grant, const protocol::GuestInputFrame& frame) {
        screen_->handleGuestInput(grant, frame);
    }
    void sendInput(const protocol::GuestInputFrame& frame) { screen_->sendInput(frame); }
    void sendInputUnderGrant(const protocol::GuestInputFrame& frame, const Uuid& grant) {
        screen_->sendInputUnderGrant(frame, grant);
    }
    static constexpr std::size_t inputQueueLimit = screen::ScreenSession::inputQueueLimit;
    static constexpr std::chrono::milliseconds inputBusyRetry = screen::ScreenSession::inputBusyRetry;
    static constexpr std::chrono::seconds inputBusyLimit = screen::ScreenSession::inputBusyLimit;
    void setClipboardEnabled(bool enabled) { screen_->setClipboardEnabled(enabled); }
    void stopClipboardSync(bool closeChannel) { screen_->stopClipboardSync(closeChannel); }
    void handleClipboardEvent(const transport::ClipboardChannel& channel, const transport::ClipboardEvent& event) {
        screen_->handleClipboardEvent(channel, event);
    }
    bool hasClipboardGrant() const { return screen_->hasClipboardGrant(); }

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
    ScopedTask openingGuestChannel_;
    std::shared_ptr<GuestExchangeChannel> guestChannel_;
    std::function<void()> onRegisteredEnd_;
    // The phase, the error and the peer's name, handed on to the screen session's page.
    std::vector<Subscription> screenStatus_;
};

}  // namespace vexa::guest
