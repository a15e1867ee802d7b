#pragma once
// Everything a screen connection carries besides its exchange: the video, the screen audio, the
// forwarded microphone, clipboard sync, remote control and input, and the cursor, on either side.
// Its owner sets the connection up and ends it; the session reads the owner's state (connected, side,
// transport, generation) through `Owner` and hands failures back through it.
//
// Every task and callback holds the session weakly together with the owner's generation it was started
// for, and does nothing once the generation moved on. Main thread only.
#include <chrono>
#include <cstdint>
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
#include "platform/clipboard/clipboard_board.h"
#include "protocol/screen_video_preference.h"
#include "screen/guest_screen_capture.h"
#include "screen/guest_video_session.h"
#include "screen/screen_audio.h"
#include "screen/screen_clipboard.h"
#include "screen/screen_input.h"
#include "screen/screen_microphone.h"
#include "transport/transport.h"

namespace vexa::screen {

// Posted (any object) when the screen-quality settings change.
inline constexpr const char* kScreenQualityDidChange = "vexa.screenQualityDidChange";
// The host's cap on the quality it sends: "high" (none), "medium" or "low".
inline constexpr const char* kSendQualityLimitKey = "screen.video.sendQualityLimit";

class ScreenSession : public std::enable_shared_from_this<ScreenSession> {
public:
    struct Environment {
        std::shared_ptr<UserDefaults> preferences;
        std::shared_ptr<Clock> clock = Clock::system();
        // The video session's coders; none: the real encoder and decoder, on `clock`.
        std::optional<GuestVideoSessionEnvironment> video;
        // The host's input into this login session; none: the X session's, made at the first grant.
        std::function<std::shared_ptr<GuestScreenInput>()> makeScreenInput;
        // Where the host's cursor is in the X session's coordinates; none: the X session's pointer.
        std::function<std::optional<platform::capture::Point>()> cursorLocation;
        // The board clipboard sync watches and writes; none: the display's clipboard.
        std::function<std::shared_ptr<platform::clipboard::ClipboardBoard>()> clipboardBoard;
        // The clock of clipboard sync's polling; none: `clock`.
        std::shared_ptr<Clock> clipboardClock;
        // The viewer's playback of the host's sound and the host's recording of its own; none: the sound server's.
        audio::ScreenSystemAudioPlayer::MakeEngine makeAudioEngine;
        std::shared_ptr<platform::audio::SystemAudio> systemAudio;
        // The microphone forwarding's input, output and clock; none: the sound server's, on `clock`.
        std::optional<ScreenMicrophoneSession::Environment> microphone;
        // Where the run's one forwarded-microphone supervisor is kept; none: a slot of this session's own.
        std::shared_ptr<ScreenMicrophoneHostSlot> microphoneHost;
    };

    // What it reads of whoever owns it, and what it hands back.
    struct Owner {
        std::function<bool()> connected;
        std::function<bool()> isHost;
        std::function<std::shared_ptr<transport::Transport>()> transport;
        // Renewed by the owner when a session begins and when the connection finishes.
        std::function<std::int64_t()> generation;
        // A failure the connection survives (none: clears the last one).
        std::function<void(std::optional<std::string>)> showError;
        // Ends the connection; `message` is the failure the user sees.
        std::function<void(std::optional<std::string>)> finish;
        // The user's request to end the connection.
        std::function<void()> stop;
    };

    // The screen's video on both sides: what the viewer sees of the host's screen, and what the host shares.
    struct MediaState {
        Published<bool> remoteScreenAvailable{false};
        Published<bool> isRemoteDisplayAsleep{false};
        // The newest picture of the remote screen; none before the first and while it is not shown.
        Published<GuestVideoSession::Picture> receivedImage;
        std::optional<protocol::GuestVideoCodec> receivedVideoCodec;
        Published<protocol::GuestCursorMode> activeCursorMode{protocol::GuestCursorMode::embedded};
        // The local preference; on a host the viewer's request as limited by the send limit.
        Published<protocol::ScreenVideoPreference> videoPreference;
        // Host: the viewer's request as it came.
        protocol::ScreenVideoPreference viewerPreference;
        // The viewer's screen views that show the remote screen now.
        std::set<Uuid> visibleGuestScreens;
        std::shared_ptr<GuestVideoSession> video;
        // Viewer: the host's cursor while the viewer draws it, none when hidden.
        Published<std::optional<transport::CursorPosition>> remoteCursorPosition;
        // Host: the capture of the current sharing, and the display it reported.
        std::shared_ptr<GuestScreenCapture> capture;
        // What the capture was started with (it does not hand them back).
        std::optional<GuestScreenCaptureEnvironment> captureEnvironment;
        std::optional<std::uint32_t> requestedDisplayID;
        Published<bool> isSelectingScreen{false};
        Published<bool> isSharing{false};
        std::optional<GuestScreenDisplay> sharedDisplay;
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
        std::shared_ptr<MacScreenClipboard> clipboard;
        std::shared_ptr<platform::clipboard::ClipboardBoard> screenPasteboard;
    };

    // `environment`'s blank preferences and clock are filled in (an in-memory store, the system clock).
    static std::shared_ptr<ScreenSession> create(Environment environment, Owner owner);
    ~ScreenSession();
    ScreenSession(const ScreenSession&) = delete;
    ScreenSession& operator=(const ScreenSession&) = delete;

    // The connection the screen runs on, as the viewer's page shows it; its owner keeps it current and
    // announces each of its own changes here once.
    enum class ConnectionPhase { opening, connected, ended };
    struct ConnectionStatus {
        Published<ConnectionPhase> phase{ConnectionPhase::opening};
        Published<std::optional<std::string>> errorMessage;
        Published<std::optional<std::string>> peerDisplayName;
    };

    MediaState media;
    ControlState control;
    ClipboardState clipboard;
    ConnectionStatus connection;
    // The viewer's microphone forwarded to the host, on both sides; attached while media is wired.
    const std::shared_ptr<ScreenMicrophoneSession> microphone;
    // Screen audio on either side: the viewer's switch and message, the host's sending.
    ScreenAudio& screenAudio() { return *screenAudio_; }
    const std::shared_ptr<UserDefaults>& preferences() const { return environment_.preferences; }
    const std::shared_ptr<Clock>& clock() const { return environment_.clock; }
    std::shared_ptr<transport::Transport> transport() const { return owner_.transport(); }
    // This side shares its screen.
    bool isHost() const { return owner_.isHost(); }
    // Ends the connection the screen runs on; nothing once its owner is gone.
    void stop() { owner_.stop(); }

    // --- the owner's steps
    // A registered peer's screen `id` on its owner's transport; files received from the peer carry their
    // origin as `receivedFileCheck` says (none: they do).
    void setRegisteredScreen(const Uuid& id, std::function<bool()> receivedFileCheck);
    const std::optional<Uuid>& registeredScreenID() const { return registeredScreenID_; }
    // Hears the channels of `transport` for the owner's current generation, until `endMedia`.
    void observeChannels(const std::shared_ptr<transport::Transport>& transport);
    // Wires the video session, the microphone and screen audio once per session.
    void setUpMedia();
    // Viewer: its own wish; host: what the viewer asked, as `applyViewerPreference` limits it.
    void applyVideoPreference(protocol::ScreenVideoPreference preference);
    // Viewer: once connected, asks for a key frame unless a first picture comes soon.
    void requestFirstImage();
    // The connection's end, in the owner's order: the views let go, then control, then the media
    // state (a registered screen's capture failure stays), then the engines and the channels.
    void leaveViews();
    void endControl();
    void endMediaState();
    void endMedia();
    // The owner is gone: nothing is read of it or handed to it any more.
    void detach();

    // --- what the channels report
    void handleScreenAvailability(bool available);
    void handleDisplayAsleep(bool asleep);

    bool canShowRemoteScreen() const;
    // Whether the microphone may be forwarded now: connected; the host shares a visible, awake display;
    // the viewer can show the screen in at least one view.
    bool microphoneAllowed() const;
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
    // Once connected, follows the screen-quality settings (the host's send limit, the viewer's wish).
    void observeQualitySettings();
    void applyQualitySettings();

    // --- the host's capture (connected hosts only)
    // Starts capturing `displayID` (none: the capture's choice); `screenInput` replaces the host's input.
    void startSharing(std::optional<std::uint32_t> displayID, GuestScreenCaptureEnvironment environment,
                      std::shared_ptr<GuestScreenInput> screenInput = nullptr);
    // The host's stop; a registered screen session ends with it, a guest connection stays.
    void stopSharing();
    void handleCursorEmbeddingRequest(bool embedded);
    // The capture's callbacks.
    void captureFrame(DisplayRecorder::Frame frame);
    void captureStarted(const std::optional<GuestScreenDisplay>& display);
    void captureStopped(std::optional<std::string> message);
    void captureVisibilityChanged(bool visible);
    // The shared display became visible or hidden (hidden also while it sleeps).
    void updateDisplayVisibility(bool visible);
    void startCursorUpdates();
    // Viewer: the host's cursor position.
    void handleCursorPosition(const std::optional<transport::CursorPosition>& position);
    // A registered screen's capture ended it, and why.
    std::optional<std::string> captureFailure() const { return media.registeredCaptureFailure; }

    // --- control
    // Host: switches control on (grants when it can) or off; the host's sharing settings call it.
    Task<void> refreshControlGrant(bool enable);
    // Host: a registered peer asked for control, or stopped asking.
    void setRegisteredControlRequested(bool requested);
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
    ScreenSession(Environment environment, Owner owner);

    bool connected() const { return owner_.connected(); }
    std::int64_t generation() const { return owner_.generation(); }
    bool viewerCanReceiveScreen() const;
    void handleImage(GuestVideoSession::Picture image, protocol::GuestCursorMode cursorMode);
    void pauseWhenHidden();
    void clearRemoteScreen();
    std::shared_ptr<GuestScreenInput> screenInput();
    void startClipboard(const transport::ClipboardChannel& channel);
    std::shared_ptr<platform::clipboard::ClipboardBoard> screenPasteboard();
    static Task<void> openClipboardChannel(std::weak_ptr<ScreenSession> weak, transport::ClipboardChannel channel);
    static Task<void> acceptClipboardChannel(std::shared_ptr<transport::Transport> transport,
                                             transport::ClipboardChannel channel, std::optional<Uuid> screen);
    static Task<void> closeClipboardChannel(std::shared_ptr<transport::Transport> transport,
                                            transport::ClipboardChannel channel, std::optional<Uuid> screen);
    // The capture's display sleeps in a way that still counts as shared (suspended, asleep, or inactive
    // once selected).
    bool requestedDisplaySleeps() const;
    void resetHeldInput();
    void announceScreenAvailable(bool available);
    static Task<void> screenAvailableNotice(std::weak_ptr<ScreenSession> weak, std::int64_t generation, bool available);
    static Task<void> streamCursor(std::weak_ptr<ScreenSession> weak, std::weak_ptr<GuestScreenCapture> capture);
    std::optional<transport::CursorPosition> cursorPosition(const GuestScreenCapture& capture) const;
    static Task<void> grantControl(std::weak_ptr<ScreenSession> weak, bool enable);
    // Announces `grant` to the viewer; fails as the transport's call fails.
    static Task<void> sendControlGrant(std::weak_ptr<ScreenSession> weak, Uuid grant);
    void cancelInputRecovery();
    static Task<void> offerRequestedControl(std::weak_ptr<ScreenSession> weak);
    static Task<void> sendControlWithdrawal(std::weak_ptr<ScreenSession> weak, std::int64_t generation,
                                            std::shared_ptr<transport::Transport> transport);
    static Task<void> withdrawDirectTrackpad(std::weak_ptr<ScreenSession> weak, Uuid grant);
    static Task<void> recoverHeldControl(std::weak_ptr<ScreenSession> weak, Uuid grant);
    static Task<void> notifyDisplayAsleep(std::weak_ptr<ScreenSession> weak, std::int64_t generation, bool asleep,
                                          std::optional<Uuid> grant);
    void handleWakeRequest();
    static Task<void> firstImageAfterWait(std::weak_ptr<ScreenSession> weak, std::int64_t generation,
                                          std::shared_ptr<Clock> clock);
    static Task<void> keyFrameAfterWake(std::weak_ptr<ScreenSession> weak, std::int64_t generation);
    static Task<void> suspendWhenStillHidden(std::weak_ptr<ScreenSession> weak, std::shared_ptr<Clock> clock);
    static Task<void> requestQuality(std::weak_ptr<ScreenSession> weak, std::int64_t generation,
                                     protocol::ScreenVideoPreference preference);
    static Task<void> askKeyFrame(std::shared_ptr<transport::Transport> transport, std::optional<Uuid> screen);
    static Task<void> askCursorMode(Task<void> call);
    // The failure text of a call that failed, none when it succeeded; a cancellation passes through.
    static Task<std::optional<std::string>> failureOf(Task<void> call);

    Environment environment_;
    Owner owner_;
    std::shared_ptr<Listener> listener_;
    std::optional<Subscription> qualitySettings_;
    std::optional<Uuid> registeredScreenID_;
    std::function<bool()> receivedFileCheck_;
    std::shared_ptr<GuestScreenInput> screenInput_;
    std::shared_ptr<ScreenAudio> screenAudio_;
    // The microphone session holds its link weakly.
    std::shared_ptr<ScreenMicrophoneTransport> microphoneLink_;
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
    static Task<void> drainInput(std::weak_ptr<ScreenSession> weak, std::int64_t generation);
    void stopInputSender();
    // Ends control after input could not be sent under `grant`.
    void stopInputSending(const std::string& message, const Uuid& grant);
};

}  // namespace vexa::screen
