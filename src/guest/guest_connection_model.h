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

#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "guest/guest_identity.h"
#include "guest/guest_screen_audio.h"
#include "guest/manual_guest_identity.h"
#include "keyexchange/invite.h"
#include "keyexchange/notice.h"
#include "platform/clipboard/clipboard_board.h"
#include "protocol/connection_keys.h"
#include "protocol/screen_video_preference.h"
#include "screen/guest_screen_capture.h"
#include "screen/guest_video_session.h"
#include "screen/screen_clipboard.h"
#include "screen/screen_input.h"
#include "screen/screen_microphone.h"
#include "session/registered_screen.h"
#include "session/screen_hosting.h"
#include "terminal/terminal_appearance.h"
#include "transport/transport.h"

namespace vexa::session {
class SessionModel;
}

namespace vexa::guest {

enum class GuestExchangeMethod;

// Posted (any object) when the screen-quality settings change.
inline constexpr const char* kScreenQualityDidChange = "vexa.screenQualityDidChange";
// The host's cap on the quality it sends: "high" (none), "medium" or "low".
inline constexpr const char* kSendQualityLimitKey = "screen.video.sendQualityLimit";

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
class GuestConnectionModel : public session::HostedScreen,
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

    // The screen's video on both sides: what the viewer sees of the host's screen, and what the host shares.
    struct MediaState {
        Published<bool> remoteScreenAvailable{false};
        Published<bool> isRemoteDisplayAsleep{false};
        // The newest picture of the remote screen; none before the first and while it is not shown.
        Published<screen::GuestVideoSession::Picture> receivedImage;
        std::optional<protocol::GuestVideoCodec> receivedVideoCodec;
        Published<protocol::GuestCursorMode> activeCursorMode{protocol::GuestCursorMode::embedded};
        // The local preference; on a host the viewer's request as limited by the send limit.
        Published<protocol::ScreenVideoPreference> videoPreference;
        // Host: the viewer's request as it came.
        protocol::ScreenVideoPreference viewerPreference;
        // The viewer's screen views that show the remote screen now.
        std::set<Uuid> visibleGuestScreens;
        std::shared_ptr<screen::GuestVideoSession> video;
        // Viewer: the host's cursor while the viewer draws it, none when hidden.
        Published<std::optional<transport::CursorPosition>> remoteCursorPosition;
        // Host: the capture of the current sharing, and the display it reported.
        std::shared_ptr<screen::GuestScreenCapture> capture;
        // What the capture was started with (it does not hand them back).
        std::optional<screen::GuestScreenCaptureEnvironment> captureEnvironment;
        std::optional<std::uint32_t> requestedDisplayID;
        Published<bool> isSelectingScreen{false};
        Published<bool> isSharing{false};
        std::optional<screen::GuestScreenDisplay> sharedDisplay;
        bool displayVisible = false;
        // How the viewer wants the cursor drawn; local: the host streams its position.
        protocol::GuestCursorMode requestedCursorMode = protocol::GuestCursorMode::embedded;
        ScopedTask cursorUpdates;
        // A registered screen's last capture failure.
        std::optional<std::string> registeredCaptureFailure;

        void reset();
    };

    // Remote control of the host's screen under one grant at a time.
    struct ControlState {
        // Host: the grant given; viewer: the grant the host announced.
        std::optional<Uuid> controlGrant;
        bool inputChannelAvailable = false;
        Published<std::optional<std::string>> remoteControlStatus;
        // Host: a grant is in force; control could be granted now; the host's user wants a guest to have it;
        // the registered peer asked for it; the grant was made while the display slept (wake requests only).
        Published<bool> permitsRemoteControl{false};
        Published<bool> canOfferRemoteControl{false};
        Published<bool> guestControlRequested{false};
        bool registeredControlRequested = false;
        bool controlForWakeOnly = false;
        // Host: the held grant waits here to resume.
        // Cleared without cancelling when the task resumes control itself.
        TaskHandle inputRecovery;
        // Host: seconds of uptime of the last wake request acted on.
        std::optional<double> lastWakeRequest;
        // Viewer: a grant is in force, and what it allows.
        Published<bool> canSendRemoteControl{false};
        Published<std::set<int>> directSwipeFingerCounts;
        Published<bool> supportsDefinitionInput{false};
        // Viewer: renewed whenever queued input was thrown away unsent (an overflow, an interruption), so
        // that the control surface starts over rather than assume the host has it.
        Published<Uuid> inputTargetRevision{Uuid::random()};

        void reset();
    };

    // Clipboard sync over one opening of the clipboard channel at a time. Everything of another opening
    // (its events, frames and callbacks) is dropped without a word.
    struct ClipboardState {
        Published<bool> clipboardEnabled{false};
        // The last clipboard problem, localized, for the views.
        Published<std::optional<std::string>> clipboardMessage;
        std::optional<transport::ClipboardChannel> clipboardChannel;
        std::shared_ptr<screen::MacScreenClipboard> clipboard;
        std::shared_ptr<platform::clipboard::ClipboardBoard> screenPasteboard;
    };

    // For the status views and their tests: a model on `transport` that takes its phase as it is set.
    explicit GuestConnectionModel(std::shared_ptr<transport::Transport> transport);
    static std::shared_ptr<GuestConnectionModel> create(std::shared_ptr<transport::Transport> transport,
                                                        Environment environment);
    static std::shared_ptr<GuestConnectionModel> createRegisteredScreen(RegisteredScreenSession session,
                                                                        Environment environment);
    // The viewer's screen models of a session's registered screens, on the session's own transport; each
    // hands the session's screen slot back when it ends.
    static session::RegisteredScreenFactory registeredScreenFactory(Environment environment);
    // The host's screen models of a session's accepted registered screens, on the session's own transport;
    // each captures on the live environment.
    static session::HostedScreenFactory hostedScreenFactory(Environment environment);
    // This X session's displays for the hosting: RandR outputs by their UUID, and their changes.
    static session::ScreenHosting::Displays liveHostedDisplays();
    ~GuestConnectionModel() override;
    GuestConnectionModel(const GuestConnectionModel&) = delete;
    GuestConnectionModel& operator=(const GuestConnectionModel&) = delete;

    ExchangeState exchange;
    ConnectionState connection;
    MediaState media;
    ControlState control;
    ClipboardState clipboard;
    // The viewer's microphone forwarded to the host, on both sides; attached while media is wired.
    const std::shared_ptr<screen::ScreenMicrophoneSession> microphone;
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
    const std::optional<Uuid>& registeredScreenID() const { return registeredScreenID_; }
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
    void observeQualitySettings() override;

    // --- what the transport reports
    void handleTransportEvent(const transport::TransportEvent& event);
    void handlePeerDisplayName(const std::string& name);
    void handleManualPeerConfirmed();
    void handleScreenAvailability(bool available);
    void handleDisplayAsleep(bool asleep);
    // A manual exchange moves on once the route is up (also called by the host's approval).
    void continueManualConnection();

    bool canShowRemoteScreen() const;
    // Whether the microphone may be forwarded now: connected; the host shares a visible, awake display;
    // the viewer can show the screen in at least one view.
    bool microphoneAllowed() const;
    // Screen audio on either side: the viewer's switch and message, the host's sending.
    GuestScreenAudio& screenAudio() { return *screenAudio_; }
    // Host: the display being shared (the one asked for, else the one the capture reported); none when not sharing.
    std::optional<std::uint32_t> sharedDisplayID() const;
    // The grant the viewer may send input under now: connected, awake, and a picture has arrived.
    std::optional<Uuid> activeControlGrant() const;

    // --- media (wired once per session by setUpMedia)
    // A viewer's screen view became visible or hidden.
    void setScreenViewVisible(bool visible, const Uuid& view);
    // Viewer: asks the host to draw its cursor into the picture or to send its positions for this side
    // to draw. The mode in force is `media.activeCursorMode`, read from the pictures that follow.
    void requestCursorMode(protocol::GuestCursorMode mode);
    // Viewer of a registered screen: whether the connection is worth keeping for clipboard sync alone
    // (connected, sync on, no screen view shown); when it is, decoding is suspended first.
    bool keepAliveForClipboard();
    // Host: the viewer's requested quality, capped by the send limit, with its rate made a step of 0.5.
    void applyViewerPreference(protocol::ScreenVideoPreference preference);
    void applyQualitySettings();

    // --- the host's capture (connected hosts only)
    // Starts capturing `displayID` (none: the capture's choice); `screenInput` replaces the host's input.
    void startSharing(std::optional<std::uint32_t> displayID, screen::GuestScreenCaptureEnvironment environment,
                      std::shared_ptr<screen::GuestScreenInput> screenInput = nullptr);
    // The host's stop; a registered screen session ends with it, a guest connection stays.
    void stopSharing();
    void handleCursorEmbeddingRequest(bool embedded);
    // The capture's callbacks.
    void captureFrame(screen::DisplayRecorder::Frame frame);
    void captureStarted(const std::optional<screen::GuestScreenDisplay>& display);
    void captureStopped(std::optional<std::string> message);
    void captureVisibilityChanged(bool visible);
    // The shared display became visible or hidden (hidden also while it sleeps).
    void updateDisplayVisibility(bool visible);
    void startCursorUpdates();
    // Viewer: the host's cursor position.
    void handleCursorPosition(const std::optional<transport::CursorPosition>& position);

    // --- control
    // Host: switches control on (grants when it can) or off; the host's sharing settings call it.
    Task<void> refreshControlGrant(bool enable);
    // Host: a registered peer asked for control, or stopped asking.
    void setRegisteredControlRequested(bool requested);
    // The hosted registered screen: control as the peer's permission has it, the capture of the granted
    // display, and why that capture ended the screen.
    void setControlRequested(bool requested) override { setRegisteredControlRequested(requested); }
    void startCapture(std::uint32_t display) override;
    std::optional<std::string> captureFailure() const override { return media.registeredCaptureFailure; }
    // Host: recomputes `canOfferRemoteControl` and offers requested control once it became possible.
    void updateControlAvailability();
    // Host: ends the grant and tells the viewer.
    void revokeControl();
    // Either side: forgets the grant and releases what it holds, telling no one.
    void clearControlGrant();
    // Host: keeps the grant but acts on no input until the host's input can be used again.
    void holdControl(const Uuid& grant);
    void handleControlAvailable(bool available);
    void handleControlGrant(const std::optional<Uuid>& grant);
    // The input under `grant` (none: no grant) was interrupted: the viewer stops sending what it queued,
    // the host lets go of what the viewer held down.
    void handleInputInterrupted(const std::optional<Uuid>& grant);
    void handleGuestInput(const Uuid& grant, const protocol::GuestInputFrame& frame);
    // Viewer: a frame for the host under the current grant. Invalid frames are dropped; a frame merges
    // into the last one waiting when it can. A queue of 64 waiting frames is emptied instead and the page
    // told to drop what it still holds for the grant; frames are refused until it took that.
    // Frames go one at a time; one the page answers "busy" is sent again every `inputBusyRetry`, and after
    // `inputBusyLimit` of "busy" for one entry (or a failed send) control ends with the failure shown in
    // `remoteControlStatus` and the control channel closed.
    void sendInput(const protocol::GuestInputFrame& frame);
    // Viewer: `sendInput` only while `grant` is the current grant and, unless the frame only releases,
    // the active one; otherwise the frame is dropped.
    void sendInputUnderGrant(const protocol::GuestInputFrame& frame, const Uuid& grant);
    static constexpr std::size_t inputQueueLimit = 64;
    static constexpr std::chrono::milliseconds inputBusyRetry{16};
    static constexpr std::chrono::seconds inputBusyLimit{15};

    // --- clipboard sync
    // Viewer: the user's switch. On opens a channel under the active grant when that grant carries the
    // clipboard; off closes it towards the peer.
    void setClipboardEnabled(bool enabled);
    // Stops the engine and forgets the channel; `closeChannel` also tells the peer.
    void stopClipboardSync(bool closeChannel);
    void handleClipboardEvent(const transport::ClipboardChannel& channel, const transport::ClipboardEvent& event);
    // Viewer: the active grant is the one the host offered the clipboard with.
    bool hasClipboardGrant() const;

private:
    class Listener;
    GuestConnectionModel(std::shared_ptr<transport::Transport> transport, Environment environment);

    void installCallbacks();
    void setUpMedia();
    // Viewer: its own wish; host: what the viewer asked, as `applyViewerPreference` limits it.
    void applyVideoPreference(protocol::ScreenVideoPreference preference);
    bool viewerCanReceiveScreen() const;
    void handleImage(screen::GuestVideoSession::Picture image, protocol::GuestCursorMode cursorMode);
    void requestFirstImage();
    void pauseWhenHidden();
    void clearRemoteScreen();
    std::shared_ptr<screen::GuestScreenInput> screenInput();
    void startClipboard(const transport::ClipboardChannel& channel);
    std::shared_ptr<platform::clipboard::ClipboardBoard> screenPasteboard();
    static Task<void> openClipboardChannel(std::weak_ptr<GuestConnectionModel> weak, transport::ClipboardChannel channel);
    static Task<void> acceptClipboardChannel(std::shared_ptr<transport::Transport> transport,
                                             transport::ClipboardChannel channel, std::optional<Uuid> screen);
    static Task<void> closeClipboardChannel(std::shared_ptr<transport::Transport> transport,
                                            transport::ClipboardChannel channel, std::optional<Uuid> screen);
    // The capture's display sleeps in a way that still counts as shared (suspended, asleep, or inactive
    // once selected).
    bool requestedDisplaySleeps() const;
    void resetHeldInput();
    void announceScreenAvailable(bool available);
    static Task<void> screenAvailableNotice(std::weak_ptr<GuestConnectionModel> weak, std::int64_t generation,
                                            bool available);
    static Task<void> streamCursor(std::weak_ptr<GuestConnectionModel> weak,
                                   std::weak_ptr<screen::GuestScreenCapture> capture);
    std::optional<transport::CursorPosition> cursorPosition(const screen::GuestScreenCapture& capture) const;
    static Task<void> grantControl(std::weak_ptr<GuestConnectionModel> weak, bool enable);
    // Announces `grant` to the viewer; fails as the transport's call fails.
    static Task<void> sendControlGrant(std::weak_ptr<GuestConnectionModel> weak, Uuid grant);
    void cancelInputRecovery();
    static Task<void> offerRequestedControl(std::weak_ptr<GuestConnectionModel> weak);
    static Task<void> sendControlWithdrawal(std::weak_ptr<GuestConnectionModel> weak, std::int64_t generation,
                                            std::shared_ptr<transport::Transport> transport);
    static Task<void> withdrawDirectTrackpad(std::weak_ptr<GuestConnectionModel> weak, Uuid grant);
    static Task<void> recoverHeldControl(std::weak_ptr<GuestConnectionModel> weak, Uuid grant);
    static Task<void> notifyDisplayAsleep(std::weak_ptr<GuestConnectionModel> weak, std::int64_t generation,
                                          bool asleep, std::optional<Uuid> grant);
    void handleWakeRequest();
    static Task<void> firstImageAfterWait(std::weak_ptr<GuestConnectionModel> weak, std::int64_t generation,
                                          std::shared_ptr<Clock> clock);
    static Task<void> keyFrameAfterWake(std::weak_ptr<GuestConnectionModel> weak, std::int64_t generation);
    static Task<void> suspendWhenStillHidden(std::weak_ptr<GuestConnectionModel> weak, std::shared_ptr<Clock> clock);
    static Task<void> requestQuality(std::weak_ptr<GuestConnectionModel> weak, std::int64_t generation,
                                     protocol::ScreenVideoPreference preference);
    static Task<void> askKeyFrame(std::shared_ptr<transport::Transport> transport, std::optional<Uuid> screen);
    static Task<void> askCursorMode(Task<void> call);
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
    // The failure text of a call that failed, none when it succeeded; a cancellation passes through.
    static Task<std::optional<std::string>> failureOf(Task<void> call);

    Environment environment_;
    std::int64_t generation_ = 0;
    std::shared_ptr<Listener> listener_;
    ScopedTask expiry_;
    TaskHandle confirmation_;
    std::optional<Subscription> routeSettings_;
    ScopedTask openingGuestChannel_;
    std::shared_ptr<GuestExchangeChannel> guestChannel_;
    std::optional<Subscription> qualitySettings_;
    std::optional<Uuid> registeredScreenID_;
    std::function<void()> onRegisteredEnd_;
    std::function<bool()> receivedFileCheck_;
    std::shared_ptr<screen::GuestScreenInput> screenInput_;
    std::shared_ptr<GuestScreenAudio> screenAudio_;
    // The microphone session holds its link weakly.
    std::shared_ptr<screen::ScreenMicrophoneTransport> microphoneLink_;
    bool mediaWired_ = false;
    ScopedTask firstImage_;
    ScopedTask hiddenGuestScreen_;
    ScopedTask wakeKeyFrame_;
    ScopedTask qualityRequest_;
    // One entry of the viewer's input queue; no frame: the page is to drop what it holds for the grant.
    struct QueuedInput {
        std::optional<protocol::GuestInputFrame> frame;
        Uuid grant;
    };
    std::deque<QueuedInput> inputQueue_;
    // Raised each time the host's display falls asleep or wakes: a frame taken before is not sent after.
    std::int64_t inputDisplayRevision_ = 0;
    // Whether `frame` fits the host display's sleep state now (a release always does).
    bool fitsDisplaySleep(const protocol::GuestInputFrame& frame) const;
    ScopedTask inputSender_;
    static Task<void> drainInput(std::weak_ptr<GuestConnectionModel> weak, std::int64_t generation);
    void stopInputSender();
    // Ends control after input could not be sent under `grant`.
    void stopInputSending(const std::string& message, const Uuid& grant);
};

}  // namespace vexa::guest
