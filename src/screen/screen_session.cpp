// The media of a guest connection or registered screen session: the video session of each session, the
// viewer's view of the remote screen (availability, visible views, display sleep, the first picture),
// the quality preference on both sides, the host's shared display, and remote control under a grant.
#include "screen/screen_session.h"

#include <cmath>
#include <utility>

#include "base/debug_log.h"
#include "base/error.h"
#include "base/notification_center.h"
#include "base/strings.h"
#include "protocol/protocol_version.h"
#include "screen/guest_video_link.h"
#include "screen/peer_screen_viewer.h"
#include "transport/transport_errors.h"

namespace vexa::screen {

using namespace std::chrono_literals;
using protocol::GuestCursorMode;
using protocol::ScreenVideoPreference;

namespace {

// The viewer waits this long for a first picture before it asks for a key frame.
constexpr auto firstImageWait = 350ms;
// With no screen view visible this long, the viewer stops decoding.
constexpr auto hiddenPause = 10s;

// Read from the store on each call. A missing or unknown word gives high, which puts no limit on
// what the viewer asks for.
protocol::GuestVideoQuality sendLimit(const UserDefaults& defaults) {
    const auto word = defaults.string(kSendQualityLimitKey);
    if (word == "low") return protocol::GuestVideoQuality::low;
    if (word == "medium") return protocol::GuestVideoQuality::medium;
    return protocol::GuestVideoQuality::high;
}

// The failure's text for the user.
std::string errorText(const std::exception& error) {
    if (const auto* keyed = dynamic_cast<const KeyedError*>(&error)) return keyed->localizedDescription();
    if (const auto* version = dynamic_cast<const protocol::VEXAProtocolVersion::Failure*>(&error))
        return localized(std::string(version->key()));
    return error.what();
}

}  // namespace

// What one session hears of its channels: handed on while the session is the owner's current one.
class ScreenSession::Listener final : public transport::GuestChannelObserver, public transport::ScreenVideoObserver {
public:
    // The generation is fixed here. Once the owner's moves on, a late event from the old channels
    // is dropped, even if the session object is still alive.
    Listener(std::weak_ptr<ScreenSession> session, std::int64_t generation)
        : session_(std::move(session)), generation_(generation) {}

    // The screen's availability and the manual exchange's confirmation are the owner's to hear.
    void guestDisplayAsleep(bool asleep) override {
        if (auto m = current()) m->handleDisplayAsleep(asleep);
    }
    void guestControlAvailable(bool available) override {
        if (auto m = current()) m->handleControlAvailable(available);
    }
    void guestControlGrant(const std::optional<Uuid>& grant) override {
        if (auto m = current()) m->handleControlGrant(grant);
    }
    void guestInput(const Uuid& grant, const protocol::GuestInputFrame& frame) override {
        if (auto m = current()) m->handleGuestInput(grant, frame);
    }
    void guestInputInterrupted(const Uuid& grant) override {
        if (auto m = current()) m->handleInputInterrupted(grant);
    }
    void guestCursorPosition(const std::optional<transport::CursorPosition>& position) override {
        if (auto m = current()) m->handleCursorPosition(position);
    }
    void guestCursorEmbeddingRequested(bool embedded) override {
        // Only the host can act on this, since it is the side that draws the cursor into the
        // picture or leaves it out.
        if (auto m = current(); m && m->isHost()) m->handleCursorEmbeddingRequest(embedded);
    }
    void clipboard(const transport::ClipboardChannel& channel, const transport::ClipboardEvent& event) override {
        if (auto m = current()) m->handleClipboardEvent(channel, event);
    }

    // The viewer's video requests reach the host's session; the host's reset reaches the viewer's.
    void guestVideoKeyframeRequested() override {
        if (auto v = video(true)) v->handleKeyFrameRequest();
    }
    void guestVideoCodecRequested(protocol::GuestVideoCodec codec) override {
        if (auto v = video(true)) v->handleCodecRequest(codec);
    }
    void guestVideoViewerPaused(bool paused) override {
        if (auto v = video(true)) v->handleViewerPaused(paused);
    }
    void guestVideoViewportRequested(const protocol::ScreenVideoViewport& viewport) override {
        if (auto v = video(true)) v->updateViewerViewport(viewport);
    }
    void guestVideoQualityRequested(const protocol::ScreenVideoPreference& preference) override {
        if (auto m = current(); m && m->isHost()) m->applyViewerPreference(preference);
    }
    void guestVideoReset() override {
        if (auto v = video(false)) v->handleReset();
    }

private:
    // Gives the video only when this session is on the wanted side, so a request meant for a host
    // cannot reach a viewer's video. It is also null before setUpMedia() and after endMedia(),
    // which is why callers test it.
    std::shared_ptr<GuestVideoSession> video(bool host) const {
        auto m = current();
        return m && m->isHost() == host ? m->media.video : nullptr;
    }
    // Locks for the length of one event. The session owns the listener, so a strong pointer kept
    // here would hold both alive for good.
    std::shared_ptr<ScreenSession> current() const {
        auto m = session_.lock();
        return m && m->generation() == generation_ ? m : nullptr;
    }
    std::weak_ptr<ScreenSession> session_;
    std::int64_t generation_;
};

// --- state

void ScreenSession::MediaState::reset() {
    // The video session and the quality preferences are left out: endMedia() stops the video, and
    // the viewer's wish is still needed to work out the limited preference. endMediaState() stops
    // the capture before it calls this.
    visibleGuestScreens.clear();
    activeCursorMode.set(protocol::GuestCursorMode::embedded);
    sharedDisplay.reset();
    displayVisible = false;
    receivedImage.set(nullptr);
    receivedVideoCodec.reset();
    remoteScreenAvailable.set(false);
    isRemoteDisplayAsleep.set(false);
    isSharing.set(false);
    remoteCursorPosition.set(std::nullopt);
    capture = nullptr;
    captureEnvironment.reset();
    requestedDisplayID.reset();
    isSelectingScreen.set(false);
    requestedCursorMode = protocol::GuestCursorMode::embedded;
    cursorUpdates = ScopedTask();
    registeredCaptureFailure.reset();
}

// The grant is not cleared here; endControl() calls clearControlGrant() before this.
void ScreenSession::ControlState::reset() {
    inputChannelAvailable = false;
    remoteControlStatus.set(std::nullopt);
    canOfferRemoteControl.set(false);
    registeredControlRequested = false;
    lastWakeRequest.reset();
}

// --- construction

namespace {

// Fills only the gaps: a clock, store or slot that the caller put into the microphone's
// environment wins over the session's own.
ScreenMicrophoneSession::Environment microphoneEnvironment(const ScreenSession::Environment& e) {
    auto microphone = e.microphone.value_or(ScreenMicrophoneSession::Environment{});
    if (!microphone.clock) microphone.clock = e.clock;
    if (!microphone.defaults) microphone.defaults = e.preferences;
    if (!microphone.hosts) microphone.hosts = e.microphoneHost;
    return microphone;
}

}  // namespace

// `microphone` is built from the argument that environment_ then moves from. Members are
// initialised in the order of their declaration, so `microphone` has to be declared before
// environment_.
ScreenSession::ScreenSession(Environment environment, Owner owner)
    : microphone(ScreenMicrophoneSession::create(microphoneEnvironment(environment))),
      environment_(std::move(environment)),
      owner_(std::move(owner)) {
    // Later code dereferences the preferences and the clock without a check, so neither may stay
    // null.
    if (!environment_.preferences) environment_.preferences = UserDefaults::inMemory();
    if (!environment_.clock) environment_.clock = Clock::system();
    screenAudio_ =
        ScreenAudio::create({environment_.preferences, environment_.makeAudioEngine, environment_.systemAudio});
}

// The class hands out weak_from_this(), which is empty until a shared_ptr owns the object.
// Sessions are therefore made here, and the constructor must not wire callbacks to itself.
std::shared_ptr<ScreenSession> ScreenSession::create(Environment environment, Owner owner) {
    return std::shared_ptr<ScreenSession>(new ScreenSession(std::move(environment), std::move(owner)));
}

ScreenSession::~ScreenSession() = default;

void ScreenSession::detach() {
    microphone->detach();
    screenAudio_->finish();
    if (media.video) media.video->stop();
    // What is still running on the session hears a connection that has gone.
    owner_.connected = [] { return false; };
    // Tasks and callbacks compare this with the generation they started under. As long as the
    // owner's generations are not negative, -1 matches none of them and they end.
    owner_.generation = [] { return std::int64_t(-1); };
    // The capture calls the old function once, before it is replaced, and keeps the result, so
    // code still running gets the same transport after the owner has gone.
    owner_.transport = [transport = owner_.transport()] { return transport; };
    owner_.showError = [](std::optional<std::string>) {};
    owner_.finish = [](std::optional<std::string>) {};
    owner_.stop = [] {};
}

void ScreenSession::setRegisteredScreen(const Uuid& id, std::function<bool()> receivedFileCheck) {
    registeredScreenID_ = id;
    receivedFileCheck_ = std::move(receivedFileCheck);
}

void ScreenSession::observeChannels(const std::shared_ptr<transport::Transport>& transport) {
    // The generation is read now, so the owner must have moved to the new one before this call.
    // The listener must be kept in listener_, as the callbacks end when it is released.
    listener_ = std::make_shared<Listener>(weak_from_this(), generation());
    transport->channels().observe(listener_);
}

// --- the connection's end

void ScreenSession::leaveViews() {
    // The hidden wait compares no generation, so one left running could suspend the video of a
    // later connection.
    hiddenGuestScreen_.cancel();
    media.visibleGuestScreens.clear();
}

void ScreenSession::endControl() {
    // observeQualitySettings() returns early while a subscription exists; dropping it lets the
    // next connection observe and apply the settings again.
    qualitySettings_.reset();
    clearControlGrant();
    control.reset();
}

void ScreenSession::endMediaState() {
    firstImage_ = ScopedTask();
    wakeKeyFrame_ = ScopedTask();
    qualityRequest_ = ScopedTask();
    // The capture's report of this stop comes under the old generation and is dropped.
    if (auto capture = std::exchange(media.capture, nullptr))
        capture->stop(std::nullopt, "host.capture.stop.requested");
    // reset() clears this failure too, so it is carried across for whoever reads it after the
    // media has ended.
    const auto captureFailure = media.registeredCaptureFailure;
    media.reset();
    media.registeredCaptureFailure = captureFailure;
}

void ScreenSession::endMedia() {
    // The member is emptied before stop(), so anything that stop() sets off already finds no video
    // here.
    if (auto video = std::exchange(media.video, nullptr)) video->stop();
    screenAudio_->finish();
    // The microphone holds its link weakly, and microphoneLink_ is the session's reference to it.
    // Detaching first means the link still exists meanwhile.
    microphone->detach();
    microphoneLink_.reset();
    mediaWired_ = false;
    // The channels' callbacks go with the listener.
    listener_.reset();
}

// Turns a failed call into its text and a good one into nullopt. Cancellation is caught ahead of
// the general case and rethrown, so that a cancelled task unwinds and its end is not shown as an
// error. Exceptions outside std::exception pass through as well.
Task<std::optional<std::string>> ScreenSession::failureOf(Task<void> call) {
    try {
        co_await std::move(call);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        const auto* keyed = dynamic_cast<const KeyedError*>(&e);
        co_return keyed ? keyed->localizedDescription() : std::string(e.what());
    }
    co_return std::nullopt;
}

// A key-frame ask whose failure changes nothing.
Task<void> ScreenSession::askKeyFrame(std::shared_ptr<transport::Transport> transport, std::optional<Uuid> screen) {
    auto ask = failureOf(transport->video().requestGuestVideoKeyframe(screen));
    co_await std::move(ask);
}

// --- wiring

void ScreenSession::setUpMedia() {
    // Builds the video for this generation, then links microphone and audio. The transport and
    // registered screen are read once here, so setRegisteredScreen() has to come before. The
    // callbacks find the session through `current` and do nothing after it or its generation has
    // gone.
    mediaWired_ = true;
    auto current = [weak = weak_from_this(), generation = generation()]() -> std::shared_ptr<ScreenSession> {
        auto m = weak.lock();
        return m && m->generation() == generation ? m : nullptr;
    };
    auto video = environment_.video.value_or(GuestVideoSessionEnvironment{.clock = environment_.clock});
    auto session = GuestVideoSession::create(
        transportVideoLink(transport()), registeredScreenID_,
        [current](GuestVideoSession::Picture image, GuestCursorMode cursorMode) {
            if (auto m = current()) m->handleImage(std::move(image), cursorMode);
        },
        [current](const std::string& message) {
            auto m = current();
            if (!m) return;
            // A video failure goes to the owner's finish, while a refused quality request only
            // shows an error and leaves the connection alone.
            DebugLogStore::log(m->isHost() ? "host.video.failed" : "viewer.video.failed");
            m->owner_.finish(message);
        },
        [current] {
            auto m = current();
            return m && m->viewerCanReceiveScreen();
        },
        std::move(video));
    if (isHost()) {
        session->startHost(media.videoPreference.get());
    } else {
        // Set before startViewer(), so that the first codec report finds its receiver.
        session->onDecodedCodec = [current](std::optional<protocol::GuestVideoCodec> codec) {
            if (auto m = current()) m->media.receivedVideoCodec = codec;
        };
        session->startViewer();
    }
    media.video = std::move(session);
    microphoneLink_ = linkScreenMicrophone(transport(), microphone);
    microphone->attach(microphoneLink_, registeredScreenID_, isHost(), environment_.preferences,
                       [current] { return current() && current()->microphoneAllowed(); });
    // Audio is given questions to ask rather than values, because the shared display, its
    // visibility and the sleep state change while it runs.
    screenAudio_->setUp(transport(), registeredScreenID_, isHost(),
                        {.connected = [current] { return current() && current()->connected(); },
                         .canShowRemoteScreen = [current] { return current() && current()->canShowRemoteScreen(); },
                         .sharedDisplayID = [current]() -> std::optional<std::uint32_t> {
                             auto m = current();
                             return m ? m->sharedDisplayID() : std::nullopt;
                         },
                         .displayVisible = [current] { return current() && current()->media.displayVisible; }});
}

std::optional<std::uint32_t> ScreenSession::sharedDisplayID() const {
    // Empty unless this is a host that captures or shares. The requested display is preferred to
    // sharedDisplay, so a newly requested one counts even while the old one is still recorded.
    if (!isHost() || (!media.capture && !media.isSharing.get())) return std::nullopt;
    if (media.requestedDisplayID) return media.requestedDisplayID;
    if (media.sharedDisplay) return media.sharedDisplay->id;
    return std::nullopt;
}

// --- the viewer's view of the host's screen

bool ScreenSession::canShowRemoteScreen() const {
    // A registered screen counts as present without an availability report; a guest connection has
    // to have received one.
    return !isHost() && connected() && !media.isRemoteDisplayAsleep.get() &&
           (registeredScreenID_ || media.remoteScreenAvailable.get());
}

bool ScreenSession::microphoneAllowed() const {
    // The microphone session asks this on both sides. A host must be sharing a visible display,
    // and a viewer must have at least one view of the screen showing.
    if (!connected()) return false;
    if (isHost()) return media.isSharing.get() && media.displayVisible && !media.isRemoteDisplayAsleep.get();
    return canShowRemoteScreen() && !media.visibleGuestScreens.empty();
}

bool ScreenSession::viewerCanReceiveScreen() const {
    return connected() && !media.isRemoteDisplayAsleep.get() &&
           (registeredScreenID_ || media.remoteScreenAvailable.get());
}

void ScreenSession::handleImage(GuestVideoSession::Picture image, GuestCursorMode cursorMode) {
    // A picture may come out of the decoder after the display slept or the screen went; taking it
    // would bring back what clearRemoteScreen() removed.
    if (!viewerCanReceiveScreen()) return;
    if (image && !media.receivedImage.get()) DebugLogStore::log("viewer.screen.first-image");
    media.activeCursorMode.setIfChanged(cursorMode);
    media.receivedImage.set(std::move(image));
}

void ScreenSession::clearRemoteScreen() {
    media.receivedImage.set(nullptr);
    media.receivedVideoCodec.reset();
    if (media.remoteCursorPosition.get()) media.remoteCursorPosition.set(std::nullopt);
    media.activeCursorMode.setIfChanged(GuestCursorMode::embedded);
}

void ScreenSession::handleScreenAvailability(bool available) {
    if (isHost()) return;
    if (!available) {
        microphone->stop();
        screenAudio_->setScreenAudioEnabled(false);
        media.remoteScreenAvailable.set(false);
        stopClipboardSync(true);
        clearRemoteScreen();
        // Cleared so that a screen that comes back is not held to the sleep state of the one that
        // left.
        media.isRemoteDisplayAsleep.set(false);
        return;
    }
    // The flag is set before the two calls below because both return at once without it. A
    // repeated report stops here and starts neither again.
    const bool was = media.remoteScreenAvailable.get();
    media.remoteScreenAvailable.set(true);
    if (was) return;
    requestFirstImage();
    pauseWhenHidden();
}

void ScreenSession::handleDisplayAsleep(bool asleep) {
    if (isHost() || !connected() || asleep == media.isRemoteDisplayAsleep.get()) return;
    media.isRemoteDisplayAsleep.set(asleep);
    // Input aimed at the display as it was is void; cancels and releases still go.
    ++inputDisplayRevision_;
    // A frame that drainInput() has already taken is no longer in the queue; the revision raised
    // above is what makes it drop that one.
    std::erase_if(inputQueue_, [](const QueuedInput& q) { return q.frame && !q.frame->isNeutral(); });
    if (asleep) {
        microphone->stop();
        stopClipboardSync(true);
        screenAudio_->setScreenAudioEnabled(false);
        return clearRemoteScreen();
    }
    // The picture was cleared when the display slept, so decoding needs a key frame to start from
    // again.
    wakeKeyFrame_ = spawn(keyFrameAfterWake(weak_from_this(), generation()));
}

Task<void> ScreenSession::keyFrameAfterWake(std::weak_ptr<ScreenSession> weak, std::int64_t generation) {
    // The display may sleep again or the connection change before this task runs, so the
    // conditions are checked here and not only at the spawn.
    auto m = weak.lock();
    if (!m || m->generation() != generation || m->media.isRemoteDisplayAsleep.get()) co_return;
    if (!m->registeredScreenID_ && !m->media.remoteScreenAvailable.get()) co_return;
    auto ask = askKeyFrame(m->transport(), m->registeredScreenID_);
    // Let go before the wait, so a slow request does not keep the session alive; `ask` has its own
    // transport pointer. The other tasks here do the same.
    m.reset();
    co_await std::move(ask);
}

void ScreenSession::requestFirstImage() {
    if (!connected() || !media.remoteScreenAvailable.get() || media.receivedImage.get()) return;
    // One wait at a time: the connection and the screen's arrival may both ask for it.
    if (firstImage_.isRunning()) return;
    firstImage_ = spawn(firstImageAfterWait(weak_from_this(), generation(), environment_.clock));
}

Task<void> ScreenSession::firstImageAfterWait(std::weak_ptr<ScreenSession> weak, std::int64_t generation,
                                              std::shared_ptr<Clock> clock) {
    // The session is not locked during the wait, which is why the clock is passed in separately.
    co_await sleepFor(*clock, firstImageWait);
    auto m = weak.lock();
    if (!m || m->generation() != generation || !m->connected()) co_return;
    // Within these 350 ms the picture may have come by itself, or the screen may have slept or
    // gone; then no key frame is needed.
    if (!m->media.remoteScreenAvailable.get() || m->media.isRemoteDisplayAsleep.get() || m->media.receivedImage.get())
        co_return;
    auto ask = askKeyFrame(m->transport(), m->registeredScreenID_);
    m.reset();
    co_await std::move(ask);
}

void ScreenSession::pauseWhenHidden() {
    // A running wait is not restarted: views hidden at 0 s with another call at 4 s still pause at
    // 10 s.
    if (!media.visibleGuestScreens.empty() || !media.remoteScreenAvailable.get() || hiddenGuestScreen_.isRunning())
        return;
    hiddenGuestScreen_ = spawn(suspendWhenStillHidden(weak_from_this(), environment_.clock));
}

Task<void> ScreenSession::suspendWhenStillHidden(std::weak_ptr<ScreenSession> weak, std::shared_ptr<Clock> clock) {
    co_await sleepFor(*clock, hiddenPause);
    auto m = weak.lock();
    if (!m || !m->media.visibleGuestScreens.empty() || !m->media.remoteScreenAvailable.get() || !m->connected() ||
        !m->media.video)
        co_return;
    m->media.video->suspendDecoding();
}

bool ScreenSession::keepAliveForClipboard() {
    // True when a registered screen without visible views stays connected for its clipboard alone.
    // Decoding is then suspended at once, without the 10 s wait, and resumes with the next visible
    // view. A false result has changed nothing.
    if (!registeredScreenID_ || isHost() || !connected() || !clipboard.clipboardEnabled.get() ||
        !media.visibleGuestScreens.empty())
        return false;
    if (media.video) media.video->suspendDecoding();
    return true;
}

void ScreenSession::setScreenViewVisible(bool visible, const Uuid& view) {
    if (isHost() || !connected()) return;
    auto& views = media.visibleGuestScreens;
    if (visible) {
        // Views are kept by id, so one that reports itself visible twice still goes with a single
        // hide.
        views.insert(view);
        hiddenGuestScreen_.cancel();
        if (media.video) media.video->resumeDecoding();
        return;
    }
    // Only the last view to go matters. With two views open, hiding one changes nothing more, and
    // neither does hiding a view that was not shown.
    if (views.erase(view) == 0 || !views.empty()) return;
    microphone->stop();
    // A registered screen gets no countdown here; keepAliveForClipboard() suspends its decoding
    // instead.
    if (!registeredScreenID_) pauseWhenHidden();
}

// --- quality

void ScreenSession::applyVideoPreference(ScreenVideoPreference preference) {
    if (isHost()) return applyViewerPreference(preference);
    media.videoPreference.set(preference);
}

void ScreenSession::applyViewerPreference(ScreenVideoPreference preference) {
    // The wish is kept as it came, before the limit. If the viewer wants high and the limit is
    // low, the result is low, and lifting the limit brings high back through
    // applyQualitySettings() without a new request.
    media.viewerPreference = preference;
    const ScreenVideoPreference limited{
        protocol::lowerQuality(preference.quality, sendLimit(*environment_.preferences)),
        ScreenVideoPreference::normalizedFPS(preference.minimumFPS)};
    // An unchanged result leaves the running video alone.
    if (limited == media.videoPreference.get()) return;
    media.videoPreference.set(limited);
    if (media.video) media.video->updatePreference(limited);
}

void ScreenSession::observeQualitySettings() {
    if (qualitySettings_ || !connected()) return;
    qualitySettings_ = environment_.preferences->notifications().observe(
        kScreenQualityDidChange, nullptr, [weak = weak_from_this()](const Notification&) {
            if (auto m = weak.lock()) m->applyQualitySettings();
        });
    // The notification tells only of later changes, so what is stored already has to be applied
    // once by hand.
    applyQualitySettings();
}

void ScreenSession::applyQualitySettings() {
    if (!connected()) return;
    if (isHost()) return applyViewerPreference(media.viewerPreference);
    const auto wanted = storedReceivePreference(*environment_.preferences);
    if (wanted == media.videoPreference.get()) return;
    // Set before the request is spawned, because requestQuality() gives up when this no longer
    // equals its own preference.
    media.videoPreference.set(wanted);
    qualityRequest_ = spawn(requestQuality(weak_from_this(), generation(), wanted));
}

Task<void> ScreenSession::requestQuality(std::weak_ptr<ScreenSession> weak, std::int64_t generation,
                                         ScreenVideoPreference preference) {
    // A newer choice makes this request stale. If low is asked for and medium is chosen before the
    // answer, a failure of low is not shown.
    auto still = [&]() -> std::shared_ptr<ScreenSession> {
        auto m = weak.lock();
        return m && m->generation() == generation && m->media.videoPreference.get() == preference ? m : nullptr;
    };
    auto m = still();
    if (!m) co_return;
    auto call = failureOf(m->transport()->video().requestVideoQuality(preference, m->registeredScreenID_));
    m.reset();
    const auto failure = co_await std::move(call);
    if (!failure) co_return;
    // The connection stays; the user sees why the quality did not change.
    if (auto again = still()) again->owner_.showError(*failure);
}

// --- the viewer's input

void ScreenSession::sendInputUnderGrant(const protocol::GuestInputFrame& frame, const Uuid& grant) {
    // Input made under an earlier grant is dropped, so it cannot act under the present one.
    if (control.controlGrant != grant) return;
    using Phase = protocol::TrackpadContactFrame::Phase;
    // A cancelled trackpad frame without contacts only ends a touch, so it is treated like a
    // release.
    const bool cancelsTouches = frame.kind == protocol::GuestInputFrame::Kind::trackpad &&
                                frame.trackpad.phase == Phase::cancelled && frame.trackpad.contacts.empty();
    const bool releasesOnly = frame.isNeutral() || cancelsTouches;
    // Releases pass even when the grant is no longer active, as a key or button held on the host
    // would otherwise stay down.
    if (!releasesOnly && activeControlGrant() != grant) return;
    sendInput(frame);
}

bool ScreenSession::fitsDisplaySleep(const protocol::GuestInputFrame& frame) const {
    const bool wake = frame.kind == protocol::GuestInputFrame::Kind::wakeDisplay;
    // While the display sleeps only a wake passes, and while it is awake anything but a wake;
    // neutral frames pass in both cases.
    return frame.isNeutral() || wake == media.isRemoteDisplayAsleep.get();
}

void ScreenSession::sendInput(const protocol::GuestInputFrame& frame) {
    using Kind = protocol::GuestInputFrame::Kind;
    if (isHost() || !connected() || !control.canSendRemoteControl.get() || !frame.isValid()) return;
    // The page has yet to drop what an overflow left with it.
    if (!inputQueue_.empty() && !inputQueue_.front().frame) return;
    if (!fitsDisplaySleep(frame) || !control.controlGrant) return;
    if (frame.kind == Kind::heldControls && !control.supportsDefinitionInput.get()) return;
    if (frame.kind == Kind::trackpad) {
        // Zero contacts pass because they end a gesture. If the host takes swipes of 3 and 4
        // fingers, a frame with 2 contacts is dropped here.
        const auto& counts = control.directSwipeFingerCounts.get();
        const auto contacts = int(frame.trackpad.contacts.size());
        if (counts.empty() || (contacts != 0 && !counts.contains(contacts))) return;
    }
    const auto grant = *control.controlGrant;
    // Frames merge only under the same grant. The last entry has a frame at this point: a cancel
    // is queued only after the queue was emptied, and the check above returns while one is at the
    // head.
    if (!inputQueue_.empty() && inputQueue_.back().grant == grant) {
        if (auto merged = frame.coalesced(*inputQueue_.back().frame)) {
            inputQueue_.back().frame = std::move(*merged);
            return;
        }
    }
    // Dropping single frames could lose a release, so at the limit the whole queue goes, this
    // frame included, and one entry without a frame asks the host to cancel instead. New input is
    // refused until that cancel is through.
    if (inputQueue_.size() >= inputQueueLimit) {
        stopInputSender();
        inputQueue_.push_back({std::nullopt, grant});
        control.inputTargetRevision.set(Uuid::random());
        DebugLogStore::log("viewer.control.queue-overflow");
    } else {
        inputQueue_.push_back({frame, grant});
    }
    // A single sender at a time keeps the input in order. After an overflow stopInputSender() has
    // emptied the handle, so a new sender starts for the cancel.
    if (!inputSender_.isRunning()) inputSender_ = spawn(drainInput(weak_from_this(), generation()));
}

void ScreenSession::handleInputInterrupted(const std::optional<Uuid>& grant) {
    // An interruption of an older grant must not clear input queued under the current one.
    if (grant != control.controlGrant) return;
    stopInputSender();
    control.inputTargetRevision.set(Uuid::random());
    if (isHost() && screenInput_) screenInput_->releaseHeld();
}

void ScreenSession::stopInputSender() {
    inputSender_.cancel();
    // The handle is replaced as well as cancelled, so the next sendInput() finds no running sender
    // and starts one.
    inputSender_ = ScopedTask();
    inputQueue_.clear();
}

// Ends remote control but not the connection. The caller passes its own copy of the grant, since
// it is still needed to close the channel after clearControlGrant(). Nothing waits for that
// closing.
void ScreenSession::stopInputSending(const std::string& message, const Uuid& grant) {
    DebugLogStore::log("viewer.control.input-send-stopped");
    clearControlGrant();
    control.remoteControlStatus.set(message);
    if (auto t = transport()) spawn(t->guest().closeGuestControlChannel(grant, registeredScreenID_));
}

// Sends one entry at a time, repeating it while the host is busy, and ends when the queue is empty
// or the session, generation or grant has changed. Each wait may change any of these, so they are
// looked up again after it.
Task<void> ScreenSession::drainInput(std::weak_ptr<ScreenSession> weak, std::int64_t generation) {
    auto current = [&]() -> std::shared_ptr<ScreenSession> {
        auto m = weak.lock();
        return m && m->generation() == generation ? m : nullptr;
    };
    for (;;) {
        QueuedInput next;
        std::shared_ptr<transport::Transport> transport;
        std::optional<Uuid> screenID;
        std::shared_ptr<Clock> clock;
        std::int64_t revision = 0;
        {
            // The strong pointer ends with this block; the locals hold what the tries need, so the
            // waits do not keep the session alive.
            auto m = current();
            if (!m || m->inputQueue_.empty()) co_return;
            next = m->inputQueue_.front();
            // A cancel stays at the head until the page took it, so nothing is queued behind it.
            if (next.frame) m->inputQueue_.pop_front();
            transport = m->transport();
            screenID = m->registeredScreenID_;
            clock = m->environment_.clock;
            revision = m->inputDisplayRevision_;
        }
        if (!transport) co_return;
        // The busy limit is counted for each entry from its own first try.
        const Duration firstTry = clock->continuousNow();
        for (;;) {
            // Before each try, the first and every one after "busy": the display may have slept or woken.
            if (next.frame && !next.frame->isNeutral()) {
                auto m = current();
                if (!m || m->control.controlGrant != next.grant) co_return;
                // Leaves the tries, which drops this frame and goes on to the next entry. The
                // revision is needed besides the sleep check: a display that slept and woke again
                // would fit the frame, but the revision has risen by 2 since it was taken.
                if (m->inputDisplayRevision_ != revision || !m->fitsDisplaySleep(*next.frame)) break;
            }
            bool busy = false;
            std::optional<std::string> failure;
            try {
                if (next.frame) {
                    auto call = transport->guest().sendGuestInput(*next.frame, next.grant, screenID);
                    const auto delivery = co_await std::move(call);
                    busy = delivery == protocol::GuestInputDelivery::busy;
                } else {
                    auto call = transport->guest().cancelGuestInput(next.grant, screenID);
                    // The plain bool means busy when true, like the delivery value of a frame.
                    busy = co_await std::move(call);
                }
            } catch (const CancellationError&) {
                throw;
            } catch (const std::exception& e) {
                failure = errorText(e);
            } catch (...) {
                failure = localized("control.input.send.failed");
            }
            auto m = current();
            // The grant may have changed during the call; the result then belongs to the old one
            // and must not end control under the new.
            if (!m || m->control.controlGrant != next.grant) co_return;
            if (failure) {
                m->stopInputSending(*failure, next.grant);
                co_return;
            }
            if (!busy) {
                // Removing the cancel lets sendInput() queue again. The head is checked first
                // because the queue may have been emptied during the wait.
                if (!next.frame && !m->inputQueue_.empty() && !m->inputQueue_.front().frame) m->inputQueue_.pop_front();
                break;
            }
            // A host that stays busy would hold the viewer's input back for good.
            if (clock->continuousNow() - firstTry >= inputBusyLimit) {
                m->stopInputSending(localized("control.input.send.failed"), next.grant);
                co_return;
            }
            // The same entry is tried again after the pause, so order is kept while newer frames
            // merge or queue up behind it.
            m.reset();
            co_await sleepFor(*clock, inputBusyRetry);
        }
    }
}

}  // namespace vexa::screen
