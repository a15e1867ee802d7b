// The media of a guest connection or registered screen session: the video session of each session, the
// viewer's view of the remote screen (availability, visible views, display sleep, the first picture),
// the quality preference on both sides, the host's shared display, and remote control under a grant.
#include <cmath>

#include "base/debug_log.h"
#include "base/error.h"
#include "base/notification_center.h"
#include "base/strings.h"
#include "guest/guest_connection_model.h"
#include "guest/guest_exchange_text.h"
#include "screen/guest_video_link.h"
#include "transport/transport_errors.h"

namespace vexa::guest {

using namespace std::chrono_literals;
using protocol::GuestCursorMode;
using protocol::ScreenVideoPreference;
using Phase = GuestConnectionModel::Phase;

namespace {

// The viewer waits this long for a first picture before it asks for a key frame.
constexpr auto firstImageWait = 350ms;
// With no screen view visible this long, the viewer stops decoding.
constexpr auto hiddenPause = 10s;

// Reads the host's own upper limit for what it sends. A missing or unknown word counts as high, so
// only "low" and "medium" restrict the viewer's wish.
protocol::GuestVideoQuality sendLimit(const UserDefaults& defaults) {
    const auto word = defaults.string(kSendQualityLimitKey);
    if (word == "low") return protocol::GuestVideoQuality::low;
    if (word == "medium") return protocol::GuestVideoQuality::medium;
    return protocol::GuestVideoQuality::high;
}

}  // namespace

// Turns a call's error into text for the user, with nullopt meaning success. Cancellation is
// rethrown, so that a cancelled task stops instead of reporting a failure.
Task<std::optional<std::string>> GuestConnectionModel::failureOf(Task<void> call) {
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
Task<void> GuestConnectionModel::askKeyFrame(std::shared_ptr<transport::Transport> transport,
                                             std::optional<Uuid> screen) {
    // The returned text is dropped on purpose; only cancellation still reaches the caller.
    auto ask = failureOf(transport->video().requestGuestVideoKeyframe(screen));
    co_await std::move(ask);
}

// --- wiring

void GuestConnectionModel::setUpMedia() {
    mediaWired_ = true;
    // The callbacks below are kept by objects the model holds, so a strong capture would keep the
    // model alive through itself. The generation turns a callback that arrives after its session
    // ended into a null result, which each of them treats as "do nothing" or "no".
    auto current = [weak = weak_from_this(), generation = generation_]() -> std::shared_ptr<GuestConnectionModel> {
        auto m = weak.lock();
        return m && m->generation_ == generation ? m : nullptr;
    };
    auto video = environment_.video.value_or(screen::GuestVideoSessionEnvironment{.clock = environment_.clock});
    auto session = screen::GuestVideoSession::create(
        screen::transportVideoLink(transport.get()), registeredScreenID_,
        [current](screen::GuestVideoSession::Picture image, GuestCursorMode cursorMode) {
            if (auto m = current()) m->handleImage(std::move(image), cursorMode);
        },
        [current](const std::string& message) {
            auto m = current();
            if (!m) return;
            DebugLogStore::log(m->isHost.get() ? "host.video.failed" : "viewer.video.failed");
            m->finish(message);
        },
        [current] {
            auto m = current();
            return m && m->viewerCanReceiveScreen();
        },
        std::move(video));
    if (isHost.get()) {
        session->startHost(media.videoPreference.get());
    } else {
        // Set before startViewer, so that the first codec report already has a receiver.
        session->onDecodedCodec = [current](std::optional<protocol::GuestVideoCodec> codec) {
            if (auto m = current()) m->media.receivedVideoCodec = codec;
        };
        session->startViewer();
    }
    media.video = std::move(session);
    microphoneLink_ = screen::linkScreenMicrophone(transport.get(), microphone);
    // The microphone gets a question to ask, not a fixed answer, because permission changes with
    // display sleep, sharing and visible views during the session.
    microphone->attach(microphoneLink_, registeredScreenID_, isHost.get(), environment_.preferences,
                       [current] { return current() && current()->microphoneAllowed(); });
    screenAudio_->setUp(transport.get(), registeredScreenID_, isHost.get(),
                        {.connected = [current] { return current() && current()->phase.get() == Phase::connected; },
                         .canShowRemoteScreen = [current] { return current() && current()->canShowRemoteScreen(); },
                         .sharedDisplayID = [current]() -> std::optional<std::uint32_t> {
                             auto m = current();
                             return m ? m->sharedDisplayID() : std::nullopt;
                         },
                         .displayVisible = [current] { return current() && current()->media.displayVisible; }});
}

// The display the host shares or is about to share. A requested display wins over the current one:
// with 5 requested while 2 is still shared, the result is 5. Without a capture or active sharing
// there is none, even if a request is stored.
std::optional<std::uint32_t> GuestConnectionModel::sharedDisplayID() const {
    if (!isHost.get() || (!media.capture && !media.isSharing.get())) return std::nullopt;
    if (media.requestedDisplayID) return media.requestedDisplayID;
    if (media.sharedDisplay) return media.sharedDisplay->id;
    return std::nullopt;
}

// --- the viewer's view of the host's screen

bool GuestConnectionModel::canShowRemoteScreen() const {
    // A registered screen counts as available by itself; a guest connection first needs the host's
    // announcement, which handleScreenAvailability records.
    return !isHost.get() && phase.get() == Phase::connected && !media.isRemoteDisplayAsleep.get() &&
           (registeredScreenID_ || media.remoteScreenAvailable.get());
}

// The two sides use different conditions. The host must be sharing a visible, awake display; the
// viewer must be able to show the screen and have at least one view of it open.
bool GuestConnectionModel::microphoneAllowed() const {
    if (phase.get() != Phase::connected) return false;
    if (isHost.get()) return media.isSharing.get() && media.displayVisible && !media.isRemoteDisplayAsleep.get();
    return canShowRemoteScreen() && !media.visibleGuestScreens.empty();
}

// The same conditions as canShowRemoteScreen without the role. The video session asks it through a
// callback, and handleImage asks it again for each picture.
bool GuestConnectionModel::viewerCanReceiveScreen() const {
    return phase.get() == Phase::connected && !media.isRemoteDisplayAsleep.get() &&
           (registeredScreenID_ || media.remoteScreenAvailable.get());
}

void GuestConnectionModel::handleImage(screen::GuestVideoSession::Picture image, GuestCursorMode cursorMode) {
    // A picture can still arrive after the display slept or the screen went away. Storing it would
    // bring back what clearRemoteScreen just removed.
    if (!viewerCanReceiveScreen()) return;
    if (image && !media.receivedImage.get()) DebugLogStore::log("viewer.screen.first-image");
    media.activeCursorMode.setIfChanged(cursorMode);
    media.receivedImage.set(std::move(image));
}

// Returns the view to the state before the first picture. The empty receivedImage is also what
// lets requestFirstImage start a new wait.
void GuestConnectionModel::clearRemoteScreen() {
    media.receivedImage.set(nullptr);
    media.receivedVideoCodec.reset();
    if (media.remoteCursorPosition.get()) media.remoteCursorPosition.set(std::nullopt);
    media.activeCursorMode.setIfChanged(GuestCursorMode::embedded);
}

void GuestConnectionModel::handleScreenAvailability(bool available) {
    if (isHost.get()) return;
    if (!available) {
        microphone->stop();
        screenAudio_->setScreenAudioEnabled(false);
        media.remoteScreenAvailable.set(false);
        stopClipboardSync(true);
        clearRemoteScreen();
        // The sleep state belongs to the screen that went away. Left at true, it would block the
        // pictures of the next one.
        media.isRemoteDisplayAsleep.set(false);
        return;
    }
    const bool was = media.remoteScreenAvailable.get();
    // Must be set before the two calls below, since both return at once while the screen is
    // unavailable. A repeated announcement stops at the check on the old value and starts nothing
    // new.
    media.remoteScreenAvailable.set(true);
    if (was) return;
    requestFirstImage();
    pauseWhenHidden();
}

void GuestConnectionModel::handleDisplayAsleep(bool asleep) {
    // Repeated reports of the same state stop here, so each real change raises the display
    // revision once and wakes the key-frame request once.
    if (isHost.get() || phase.get() != Phase::connected || asleep == media.isRemoteDisplayAsleep.get()) return;
    media.isRemoteDisplayAsleep.set(asleep);
    // Input aimed at the display as it was is void; cancels and releases still go.
    ++inputDisplayRevision_;
    // Clears only what is still queued; an entry without a frame, the pending cancel, also stays.
    // The frame drainInput already took out is caught there by the changed revision.
    std::erase_if(inputQueue_, [](const QueuedInput& q) { return q.frame && !q.frame->isNeutral(); });
    if (asleep) {
        microphone->stop();
        stopClipboardSync(true);
        screenAudio_->setScreenAudioEnabled(false);
        return clearRemoteScreen();
    }
    // Sleep cleared the picture, so a key frame is asked for right away, without the wait that
    // requestFirstImage uses.
    wakeKeyFrame_ = spawn(keyFrameAfterWake(weak_from_this(), generation_));
}

Task<void> GuestConnectionModel::keyFrameAfterWake(std::weak_ptr<GuestConnectionModel> weak, std::int64_t generation) {
    auto m = weak.lock();
    // The display may have gone back to sleep before this task got to run.
    if (!m || m->generation_ != generation || m->media.isRemoteDisplayAsleep.get()) co_return;
    if (!m->registeredScreenID_ && !m->media.remoteScreenAvailable.get()) co_return;
    auto ask = askKeyFrame(m->transport.get(), m->registeredScreenID_);
    m.reset();
    co_await std::move(ask);
}

void GuestConnectionModel::requestFirstImage() {
    if (phase.get() != Phase::connected || !media.remoteScreenAvailable.get() || media.receivedImage.get()) return;
    // One wait at a time: the connection and the screen's arrival may both ask for it.
    if (firstImage_.isRunning()) return;
    // The clock is passed separately because the task holds no model while it waits.
    firstImage_ = spawn(firstImageAfterWait(weak_from_this(), generation_, environment_.clock));
}

Task<void> GuestConnectionModel::firstImageAfterWait(std::weak_ptr<GuestConnectionModel> weak, std::int64_t generation,
                                                     std::shared_ptr<Clock> clock) {
    co_await sleepFor(*clock, firstImageWait);
    auto m = weak.lock();
    if (!m || m->generation_ != generation || m->phase.get() != Phase::connected) co_return;
    // Every condition is checked again after the wait. If the picture came after 200 ms, the check
    // at 350 ms finds it and no key frame is asked for.
    if (!m->media.remoteScreenAvailable.get() || m->media.isRemoteDisplayAsleep.get() || m->media.receivedImage.get())
        co_return;
    auto ask = askKeyFrame(m->transport.get(), m->registeredScreenID_);
    m.reset();
    co_await std::move(ask);
}

// Starts the countdown to suspended decoding. It does nothing while a view is open, while the
// screen is unavailable, or while a countdown is already running, so repeated calls do not extend
// the wait.
void GuestConnectionModel::pauseWhenHidden() {
    if (!media.visibleGuestScreens.empty() || !media.remoteScreenAvailable.get() || hiddenGuestScreen_.isRunning())
        return;
    hiddenGuestScreen_ = spawn(suspendWhenStillHidden(weak_from_this(), environment_.clock));
}

Task<void> GuestConnectionModel::suspendWhenStillHidden(std::weak_ptr<GuestConnectionModel> weak,
                                                        std::shared_ptr<Clock> clock) {
    co_await sleepFor(*clock, hiddenPause);
    auto m = weak.lock();
    // A view that came back in time has normally cancelled this task; the set is still checked
    // here in case one is open.
    if (!m || !m->media.visibleGuestScreens.empty() || !m->media.remoteScreenAvailable.get() ||
        m->phase.get() != Phase::connected || !m->media.video)
        co_return;
    m->media.video->suspendDecoding();
}

// Answers whether a registered viewer session without open views is still wanted for its
// clipboard. A true result also suspends decoding, since nobody sees the picture.
bool GuestConnectionModel::keepAliveForClipboard() {
    if (!registeredScreenID_ || isHost.get() || phase.get() != Phase::connected || !clipboard.clipboardEnabled.get() ||
        !media.visibleGuestScreens.empty())
        return false;
    if (media.video) media.video->suspendDecoding();
    return true;
}

// Views are counted by their identifiers, so showing one twice has no further effect. With two
// views open, hiding one changes nothing else; hiding the second stops the microphone and, for a
// guest connection, starts the pause countdown.
void GuestConnectionModel::setScreenViewVisible(bool visible, const Uuid& view) {
    if (isHost.get() || phase.get() != Phase::connected) return;
    auto& views = media.visibleGuestScreens;
    if (visible) {
        views.insert(view);
        // Cancelled before decoding resumes, so that an old countdown cannot suspend it again
        // under the open view.
        hiddenGuestScreen_.cancel();
        if (media.video) media.video->resumeDecoding();
        return;
    }
    // Hiding a view that was never shown must not count as the last one leaving.
    if (views.erase(view) == 0 || !views.empty()) return;
    microphone->stop();
    if (!registeredScreenID_) pauseWhenHidden();
}

// --- quality

void GuestConnectionModel::applyVideoPreference(ScreenVideoPreference preference) {
    // On the host the preference is the viewer's wish and has to pass the host's limit; on the
    // viewer it is stored as given.
    if (isHost.get()) return applyViewerPreference(preference);
    media.videoPreference.set(preference);
}

void GuestConnectionModel::applyViewerPreference(ScreenVideoPreference preference) {
    // Keeps the wish without the limit, so it can be applied again when the limit changes. A wish
    // for high under a medium limit gives medium; once the limit is raised to high,
    // applyQualitySettings gets high back from this field.
    media.viewerPreference = preference;
    const ScreenVideoPreference limited{
        protocol::lowerQuality(preference.quality, sendLimit(*environment_.preferences)),
        ScreenVideoPreference::normalizedFPS(preference.minimumFPS)};
    // An unchanged result must not disturb the running video session.
    if (limited == media.videoPreference.get()) return;
    media.videoPreference.set(limited);
    if (media.video) media.video->updatePreference(limited);
}

void GuestConnectionModel::observeQualitySettings() {
    // Registers once and only when connected, so it may be called repeatedly.
    if (qualitySettings_ || phase.get() != Phase::connected) return;
    qualitySettings_ = environment_.preferences->notifications().observe(
        kScreenQualityDidChange, nullptr, [weak = weak_from_this()](const Notification&) {
            if (auto m = weak.lock()) m->applyQualitySettings();
        });
    // Picks up what was changed before the observer existed.
    applyQualitySettings();
}

void GuestConnectionModel::applyQualitySettings() {
    if (phase.get() != Phase::connected) return;
    // A changed setting affects only the limit here; the viewer's wish stays the same.
    if (isHost.get()) return applyViewerPreference(media.viewerPreference);
    const auto wanted = session::storedReceivePreference(*environment_.preferences);
    if (wanted == media.videoPreference.get()) return;
    // Stored before the request starts, because requestQuality compares against it to tell whether
    // its request is still the latest. It also makes a repeated notification stop at the
    // comparison above.
    media.videoPreference.set(wanted);
    qualityRequest_ = spawn(requestQuality(weak_from_this(), generation_, wanted));
}

Task<void> GuestConnectionModel::requestQuality(std::weak_ptr<GuestConnectionModel> weak, std::int64_t generation,
                                                ScreenVideoPreference preference) {
    // Valid only for the same session and the same wanted quality. If the user picks another
    // quality during the wait, the older request's failure is not shown.
    auto still = [&]() -> std::shared_ptr<GuestConnectionModel> {
        auto m = weak.lock();
        return m && m->generation_ == generation && m->media.videoPreference.get() == preference ? m : nullptr;
    };
    auto m = still();
    if (!m) co_return;
    auto call = failureOf(m->transport.get()->video().requestVideoQuality(preference, m->registeredScreenID_));
    m.reset();
    const auto failure = co_await std::move(call);
    if (!failure) co_return;
    // The connection stays; the user sees why the quality did not change.
    if (auto again = still()) again->exchange.errorMessage.set(*failure);
}

// --- the viewer's input

void GuestConnectionModel::sendInputUnderGrant(const protocol::GuestInputFrame& frame, const Uuid& grant) {
    // Input collected under an earlier grant is dropped, even a release.
    if (control.controlGrant != grant) return;
    using Phase = protocol::TrackpadContactFrame::Phase;
    // A cancelled trackpad frame without contacts only ends touches, so it is treated like a
    // release.
    const bool cancelsTouches = frame.kind == protocol::GuestInputFrame::Kind::trackpad &&
                                frame.trackpad.phase == Phase::cancelled && frame.trackpad.contacts.empty();
    const bool releasesOnly = frame.isNeutral() || cancelsTouches;
    // Releases pass even when the grant is no longer active; otherwise a key or button could stay
    // held on the host.
    if (!releasesOnly && activeControlGrant() != grant) return;
    sendInput(frame);
}

// A sleeping display takes only wake frames, an awake one everything but those. Neutral frames fit
// both states.
bool GuestConnectionModel::fitsDisplaySleep(const protocol::GuestInputFrame& frame) const {
    const bool wake = frame.kind == protocol::GuestInputFrame::Kind::wakeDisplay;
    return frame.isNeutral() || wake == media.isRemoteDisplayAsleep.get();
}

// Queues a frame for drainInput after dropping what the host could not use. Frames leave in order
// through a single sender, and a frame that can be merged into the last queued one takes no new
// place.
void GuestConnectionModel::sendInput(const protocol::GuestInputFrame& frame) {
    using Kind = protocol::GuestInputFrame::Kind;
    if (isHost.get() || phase.get() != Phase::connected || !control.canSendRemoteControl.get() || !frame.isValid())
        return;
    // The page has yet to drop what an overflow left with it.
    if (!inputQueue_.empty() && !inputQueue_.front().frame) return;
    if (!fitsDisplaySleep(frame) || !control.controlGrant) return;
    if (frame.kind == Kind::heldControls && !control.supportsDefinitionInput.get()) return;
    if (frame.kind == Kind::trackpad) {
        const auto& counts = control.directSwipeFingerCounts.get();
        const auto contacts = int(frame.trackpad.contacts.size());
        // With allowed counts of 3 and 4, a frame with two contacts is dropped, while one with
        // none passes, so that a swipe can end. An empty set refuses trackpad frames altogether.
        if (counts.empty() || (contacts != 0 && !counts.contains(contacts))) return;
    }
    const auto grant = *control.controlGrant;
    if (!inputQueue_.empty() && inputQueue_.back().grant == grant) {
        // The last entry has a frame here: a cancel is only ever queued into an emptied queue, and
        // while one is at the head this method has already returned.
        if (auto merged = frame.coalesced(*inputQueue_.back().frame)) {
            inputQueue_.back().frame = std::move(*merged);
            return;
        }
    }
    if (inputQueue_.size() >= inputQueueLimit) {
        // Empties the queue and ends the sender first, so the cancel becomes the only entry and a
        // fresh sender starts for it below. The frame that caused the overflow is dropped as well.
        stopInputSender();
        inputQueue_.push_back({std::nullopt, grant});
        control.inputTargetRevision.set(Uuid::random());
        DebugLogStore::log("viewer.control.queue-overflow");
    } else {
        inputQueue_.push_back({frame, grant});
    }
    if (!inputSender_.isRunning()) inputSender_ = spawn(drainInput(weak_from_this(), generation_));
}

// Drops the queued input and gives the target a new revision; on the host it also releases what is
// held. An interruption for another grant is ignored.
void GuestConnectionModel::handleInputInterrupted(const std::optional<Uuid>& grant) {
    if (grant != control.controlGrant) return;
    stopInputSender();
    control.inputTargetRevision.set(Uuid::random());
    if (isHost.get() && screenInput_) screenInput_->releaseHeld();
}

void GuestConnectionModel::stopInputSender() {
    inputSender_.cancel();
    // Replaced with an empty task so that isRunning no longer refers to the cancelled one and
    // sendInput can start another.
    inputSender_ = ScopedTask();
    inputQueue_.clear();
}

// Ends remote control after a failed send. The grant comes as an argument, so closing the channel
// does not depend on what clearControlGrant leaves in the model.
void GuestConnectionModel::stopInputSending(const std::string& message, const Uuid& grant) {
    DebugLogStore::log("viewer.control.input-send-stopped");
    clearControlGrant();
    control.remoteControlStatus.set(message);
    if (auto t = transport.get()) spawn(t->guest().closeGuestControlChannel(grant, registeredScreenID_));
}

// Sends queued entries one at a time until the queue is empty, then ends; sendInput starts it
// again. The model is looked up anew after every await, and a changed session or grant stops the
// loop.
Task<void> GuestConnectionModel::drainInput(std::weak_ptr<GuestConnectionModel> weak, std::int64_t generation) {
    auto current = [&]() -> std::shared_ptr<GuestConnectionModel> {
        auto m = weak.lock();
        return m && m->generation_ == generation ? m : nullptr;
    };
    for (;;) {
        QueuedInput next;
        std::shared_ptr<transport::Transport> transport;
        std::optional<Uuid> screenID;
        std::shared_ptr<Clock> clock;
        std::int64_t revision = 0;
        {
            auto m = current();
            if (!m || m->inputQueue_.empty()) co_return;
            next = m->inputQueue_.front();
            // A cancel stays at the head until the page took it, so nothing is queued behind it.
            if (next.frame) m->inputQueue_.pop_front();
            transport = m->transport.get();
            screenID = m->registeredScreenID_;
            clock = m->environment_.clock;
            // Remembers the display state the frame was taken under, for comparison before each
            // try.
            revision = m->inputDisplayRevision_;
        }
        if (!transport) co_return;
        // The busy limit runs per entry from its first try, not over the whole queue.
        const Duration firstTry = clock->continuousNow();
        for (;;) {
            // Before each try, the first and every one after "busy": the display may have slept or woken.
            if (next.frame && !next.frame->isNeutral()) {
                auto m = current();
                if (!m || m->control.controlGrant != next.grant) co_return;
                // Drops only this frame and goes on with the next entry, which takes the new
                // revision.
                if (m->inputDisplayRevision_ != revision || !m->fitsDisplaySleep(*next.frame)) break;
            }
            bool busy = false;
            std::optional<std::string> failure;
            try {
                if (next.frame) {
                    auto call = transport->guest().sendGuestInput(*next.frame, next.grant, screenID);
                    const auto delivery = co_await std::move(call);
                    // A frame reports its delivery as a value in which busy is one case; the
                    // cancel below returns busy directly as a bool.
                    busy = delivery == protocol::GuestInputDelivery::busy;
                } else {
                    auto call = transport->guest().cancelGuestInput(next.grant, screenID);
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
            // The reply belongs to a grant that has since changed, so neither its failure nor its
            // success may touch the current one.
            if (!m || m->control.controlGrant != next.grant) co_return;
            if (failure) {
                m->stopInputSending(*failure, next.grant);
                co_return;
            }
            if (!busy) {
                // The queue may have changed during the await, so the head is removed only if it
                // is still a cancel. Once it is gone, sendInput accepts frames again.
                if (!next.frame && !m->inputQueue_.empty() && !m->inputQueue_.front().frame) m->inputQueue_.pop_front();
                break;
            }
            // A host that stays busy would hold the viewer's input back for good.
            if (clock->continuousNow() - firstTry >= inputBusyLimit) {
                m->stopInputSending(localized("control.input.send.failed"), next.grant);
                co_return;
            }
            // Released before the pause; the next round tries the same entry again after checking
            // the model anew.
            m.reset();
            co_await sleepFor(*clock, inputBusyRetry);
        }
    }
}

}  // namespace vexa::guest
