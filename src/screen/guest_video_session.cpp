/*
 * Runs one screen's video, either as host (frame, encoder, packet stream, sendingLoop, link) or as
 * viewer (link, decoder, image stream, presentationLoop). Encoder and decoder callbacks touch just
 * their streams or post to the main loop, where the session's state lives. tearDown raises
 * generation_, and tasks and callbacks that carry an older number stop or do nothing. Tasks hold
 * the session weakly and take a strong reference for short stretches, so a pending send or sleep
 * does not keep it alive. After stop, active_ is false and the entry points return early.
 */
#include "screen/guest_video_session.h"

#include <chrono>
#include <cmath>

#include "base/debug_log.h"
#include "base/error.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "platform/video/guest_video_decoder.h"

namespace vexa::screen {

using protocol::GuestCursorMode;
using protocol::GuestVideoCodec;
using protocol::GuestVideoDelivery;

namespace {

std::string describe(const std::exception& error) {
    // A KeyedError carries text meant for the user; other exceptions have just what().
    if (auto keyed = dynamic_cast<const KeyedError*>(&error)) return keyed->localizedDescription();
    return error.what();
}

Duration seconds(double value) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(value)); }

// Adapts the platform encoder to the interface the session uses, so the environment can supply
// another one through makeEncoder.
class RealEncoder : public SessionEncoder {
public:
    RealEncoder(GuestVideoCodec codec, GuestCursorMode mode, GuestVideoSessionEnvironment::PacketHandler onPacket,
                std::function<void()> onError)
        : encoder_(codec, mode, std::move(onPacket), std::move(onError)) {}
    void submit(platform::video::RawFrame frame) override { encoder_.submit(std::move(frame)); }
    void setProfile(GuestVideoProfile profile) override { encoder_.setProfile(profile); }
    void setViewerViewport(std::optional<protocol::ScreenVideoViewport> viewport) override {
        encoder_.setViewerViewport(viewport);
    }
    void requestKeyFrame() override { encoder_.requestKeyFrame(); }
    void stop() override { encoder_.stop(); }

private:
    platform::video::GuestVideoEncoder encoder_;
};

// The viewer's counterpart of RealEncoder: packets go in through enqueue, and pictures and
// requests for help come back through the three callbacks.
class RealDecoder : public SessionDecoder {
public:
    RealDecoder(GuestVideoSessionEnvironment::ImageHandler onImage, std::function<void()> onNeedsKeyFrame,
                std::function<void()> onHEVCUnavailable)
        : decoder_(std::move(onImage), std::move(onNeedsKeyFrame), std::move(onHEVCUnavailable)) {}
    void enqueue(std::vector<std::uint8_t> packet) override { decoder_.enqueue(std::move(packet)); }
    void shutdown() override { decoder_.shutdown(); }

private:
    platform::video::GuestVideoDecoder decoder_;
};

}  // namespace

std::shared_ptr<GuestVideoSession> GuestVideoSession::create(std::shared_ptr<GuestVideoLink> link,
                                                             std::optional<Uuid> screenID, ImageHandler onImage,
                                                             FailureHandler onFailure,
                                                             std::function<bool()> viewerCanReceiveScreen,
                                                             GuestVideoSessionEnvironment environment) {
    // Fills in just the parts the caller left empty, so a test can replace the clock or one of the
    // factories and keep the rest.
    if (!environment.clock) environment.clock = Clock::system();
    if (!environment.makeEncoder)
        environment.makeEncoder = [](GuestVideoCodec codec, GuestCursorMode mode,
                                     GuestVideoSessionEnvironment::PacketHandler onPacket,
                                     std::function<void()> onError) -> std::unique_ptr<SessionEncoder> {
            return std::make_unique<RealEncoder>(codec, mode, std::move(onPacket), std::move(onError));
        };
    if (!environment.makeDecoder)
        environment.makeDecoder = [](GuestVideoSessionEnvironment::ImageHandler onImage,
                                     std::function<void()> onNeedsKeyFrame,
                                     std::function<void()> onHEVCUnavailable) -> std::unique_ptr<SessionDecoder> {
            return std::make_unique<RealDecoder>(std::move(onImage), std::move(onNeedsKeyFrame),
                                                 std::move(onHEVCUnavailable));
        };
    // The session must be owned by a shared_ptr before it starts: weak_from_this supplies the
    // reference its tasks and callbacks use, and it would be empty otherwise.
    return std::shared_ptr<GuestVideoSession>(
        new GuestVideoSession(std::move(link), std::move(screenID), std::move(onImage), std::move(onFailure),
                              std::move(viewerCanReceiveScreen), std::move(environment)));
}

GuestVideoSession::GuestVideoSession(std::shared_ptr<GuestVideoLink> link, std::optional<Uuid> screenID,
                                     ImageHandler onImage, FailureHandler onFailure,
                                     std::function<bool()> viewerCanReceiveScreen,
                                     GuestVideoSessionEnvironment environment)
    : link_(std::move(link)),
      screenID_(std::move(screenID)),
      onImage_(std::move(onImage)),
      onFailure_(std::move(onFailure)),
      viewerCanReceiveScreen_(std::move(viewerCanReceiveScreen)),
      environment_(std::move(environment)) {}

GuestVideoSession::~GuestVideoSession() {
    // Unlike stop, this makes no call to the link or to the owner's callbacks. A packet handler
    // still set on the link holds a weak reference and finds no session.
    reset_.cancel();
    viewerActivityUpdate_.cancel();
    if (encoder_) encoder_->stop();
    if (decoder_) decoder_->shutdown();
}

double GuestVideoSession::uptime() const {
    // Drops are stamped from this same clock in makeEncoder. The two must agree, because evaluate
    // subtracts one time from the other.
    return std::chrono::duration<double>(environment_.clock->uptimeNow()).count();
}

void GuestVideoSession::fail(const std::string& message) {
    if (onFailure_) onFailure_(message);
}

void GuestVideoSession::startHost(protocol::ScreenVideoPreference preference) {
    // The viewer may have sent its wishes before this session existed, so they are read from the
    // link. The pause state and codec are assigned directly, as there is no encoder yet to
    // rebuild.
    viewerPaused_ = link_->viewerPaused();
    encodingCodec_ = link_->requestedCodec();
    updatePreference(preference);
    updateViewerViewport(link_->requestedViewport());
}

void GuestVideoSession::startViewer() {
    if (!active_) return;
    startDecoder();
}

// --- host

void GuestVideoSession::updatePreference(protocol::ScreenVideoPreference preference) {
    // An equal preference returns here and so keeps the current rung and the evidence gathered on
    // it.
    if (!active_ || preference == adaptation_.preference()) return;
    adaptation_.update(preference);
    applyProfile();
}

void GuestVideoSession::applyProfile() {
    const auto profile = adaptation_.current();
    // The drop window depends on the frame rate, and drops made under the old profile say nothing
    // about the new one, so the counter starts afresh before the encoder changes over.
    if (encoderPressure_) encoderPressure_->reset(profile.framesPerSecond);
    if (encoder_) encoder_->setProfile(profile);
}

void GuestVideoSession::updateViewerViewport(std::optional<protocol::ScreenVideoViewport> viewport) {
    if (!active_ || viewport == viewerViewport_) return;
    // Kept even without an encoder, since makeEncoder hands the stored viewport to the next one.
    viewerViewport_ = viewport;
    if (encoder_) encoder_->setViewerViewport(viewport);
}

void GuestVideoSession::encodeFrame(platform::video::RawFrame frame, GuestCursorMode cursorMode) {
    if (!active_) return;
    // Stored before the pause check, so the newest frame is at hand when the viewer resumes, even
    // if the screen has not changed since.
    latestSource_ = Source{frame, cursorMode};
    if (viewerPaused_) return;
    // The cursor mode is fixed when an encoder is made, so a change needs a new encoder and with
    // it a new generation and packet stream.
    if (cursorMode != encodingCursorMode_) {
        tearDown();
        encodingCursorMode_ = cursorMode;
    }
    if (!encoder_) makeEncoder();
    encoder_->submit(std::move(frame));
}

void GuestVideoSession::makeEncoder() {
    const auto generation = generation_;
    auto packets = std::make_shared<PacketStream>(packetBuffer);
    auto pressure = std::make_shared<GuestVideoQueuePressure>(adaptation_.current().framesPerSecond);
    encoderPressure_ = pressure;
    // Captures the stream, the counter and the clock but not the session, so the encoder's side
    // can deliver packets without touching main-thread state. A true result from push is counted
    // as a drop.
    auto onPacket = [packets, pressure, clock = environment_.clock](std::vector<std::uint8_t> bytes) {
        if (packets->push(std::move(bytes)))
            pressure->recordDrop(std::chrono::duration<double>(clock->uptimeNow()).count());
    };
    std::weak_ptr<GuestVideoSession> weak = weak_from_this();
    // Carries the generation and codec of this encoder, because by the time the posted call runs
    // the session may already use another one.
    auto onError = [weak, generation, codec = encodingCodec_] {
        MainLoop::post([weak, generation, codec] {
            if (auto self = weak.lock()) self->encoderFailed(generation, codec);
        });
    };
    encoder_ = environment_.makeEncoder(encodingCodec_, encodingCursorMode_, std::move(onPacket), std::move(onError));
    // Profile and viewport changes made while no encoder existed were just stored, so the new one
    // receives both before encodeFrame submits its first frame.
    encoder_->setProfile(adaptation_.current());
    encoder_->setViewerViewport(viewerViewport_);
    // Set when stopSending has a reset under way and sharing starts again before it is finished.
    auto earlierReset = reset_.isRunning() ? reset_.finished : nullptr;
    delivery_ = spawn(sendingLoop(weak, generation, pressure, packets, earlierReset));
}

Task<void> GuestVideoSession::sendingLoop(std::weak_ptr<GuestVideoSession> weak, std::uint64_t generation,
                                          std::shared_ptr<GuestVideoQueuePressure> pressure,
                                          std::shared_ptr<PacketStream> packets,
                                          std::shared_ptr<FinishMark> earlierReset) {
    // The viewer hears of the reset before it sees pictures of the new stream.
    if (earlierReset) {
        auto waiting = earlierReset->wait();
        co_await waiting;
    }
    while (true) {
        auto reading = packets->next();
        auto packet = co_await reading;
        if (!packet) co_return;
        co_await checkCancellation();
        std::shared_ptr<GuestVideoLink> link;
        std::optional<Uuid> screen;
        {
            // The strong reference ends with this block, so the session can go away while the
            // packet is being sent.
            auto self = weak.lock();
            if (!self || !self->current(generation)) co_return;
            link = self->link_;
            screen = self->screenID_;
        }
        std::optional<GuestVideoDelivery> result;
        std::optional<std::string> failure;
        try {
            auto sending = link->sendPacket(std::move(*packet), screen);
            result = co_await std::move(sending);
        } catch (const std::exception& error) {
            failure = describe(error);
        }
        // Cancellation and generation are checked before the failure is looked at, so a send that
        // outlives its stream does not show an error to the user.
        co_await checkCancellation();
        auto self = weak.lock();
        if (!self || !self->current(generation)) co_return;
        if (failure) {
            self->fail(*failure);
            co_return;
        }
        const double now = self->uptime();
        // Evaluated once per sent packet, whatever the result, because a call without a new drop
        // is what ends a burst.
        const auto verdict = pressure->evaluate(now);
        auto& adaptation = self->adaptation_;
        std::optional<GuestVideoProfile> changed;
        // A time that is not finite or runs backwards is not given to the adaptation, whose
        // windows are differences between times. An undelivered packet still leads to a key frame
        // request below.
        if (std::isfinite(now) && (!adaptation.lastObservation || *adaptation.lastObservation <= now)) {
            adaptation.lastObservation = now;
            // Queue pressure comes before the delivery result: a packet that arrived while others
            // were dropped behind it must not count towards a step up.
            if (verdict.pressure) {
                changed = adaptation.recordPressure(verdict.overflow, now);
            } else if (*result == GuestVideoDelivery::delivered) {
                changed = adaptation.recordDelivery(now);
            } else if (*result == GuestVideoDelivery::waitingForKeyframe) {
                // Waiting for a key frame says nothing about the channel's capacity, so it counts
                // neither as pressure nor as a delivery.
                self->requestEncoderKeyFrame();
                continue;
            } else {
                changed = adaptation.recordPressure(false, now);
            }
        }
        if (changed) {
            DebugLogStore::log("host.video.profile quality=" + std::string(protocol::qualityText(changed->quality)) +
                               " fps=" + protocol::ScreenVideoPreference::fpsText(changed->framesPerSecond));
            // Applies the new rate to the counter as well as the encoder: a step to 1 fps, for
            // instance, widens the drop window from 2 to 2.5 s.
            pressure->reset(changed->framesPerSecond);
            if (self->encoder_) self->encoder_->setProfile(*changed);
        }
        // Later pictures may build on the packet that was not delivered, so the encoder is asked
        // for one that stands alone.
        if (*result != GuestVideoDelivery::delivered) self->requestEncoderKeyFrame();
    }
}

void GuestVideoSession::requestEncoderKeyFrame() {
    // While a delayed request is pending, further ones merge into it, so a burst of losses costs
    // one key frame.
    if (!active_ || !encoder_ || pendingKeyframeRequest_.isRunning()) return;
    const double now = uptime();
    if (!lastKeyframeRequest_) {
        lastKeyframeRequest_ = now;
        encoder_->requestKeyFrame();
        return;
    }
    // Requests are spaced by one frame interval, but at least 0.15 s. At 60 fps a second request
    // 0.05 s after the first waits another 0.10 s; at 2.5 fps it would wait 0.35 s.
    const double wait = *lastKeyframeRequest_ - now + std::max(1.0 / adaptation_.current().framesPerSecond, 0.15);
    // Below a microsecond counts as due: a timer that woke on time must not sleep again for rounding.
    if (wait > 1e-6) {
        pendingKeyframeRequest_ = spawn(delayedKeyFrame(weak_from_this(), environment_.clock, wait));
    } else {
        lastKeyframeRequest_ = now;
        encoder_->requestKeyFrame();
    }
}

Task<void> GuestVideoSession::delayedKeyFrame(std::weak_ptr<GuestVideoSession> weak, std::shared_ptr<Clock> clock,
                                              double delay) {
    auto sleeping = sleepFor(*clock, seconds(delay));
    co_await sleeping;
    auto self = weak.lock();
    if (!self) co_return;
    // This task is done; the slot must not count it as pending any more.
    auto finished = std::move(self->pendingKeyframeRequest_);
    // Goes through the full check again, since the profile may have changed during the sleep: a
    // step from 5 to 2.5 fps lengthens the spacing from 0.2 to 0.4 s and leads to another wait.
    self->requestEncoderKeyFrame();
}

void GuestVideoSession::handleKeyFrameRequest() { requestEncoderKeyFrame(); }

void GuestVideoSession::handleViewerPaused(bool paused) {
    if (!active_ || paused == viewerPaused_) return;
    viewerPaused_ = paused;
    if (paused) {
        // Pausing gives up the encoder completely. Resuming submits the stored frame to a new one,
        // so the viewer gets a picture without waiting for the screen to change.
        tearDown();
    } else if (latestSource_) {
        auto source = *latestSource_;
        encodeFrame(source.frame, source.cursorMode);
    }
}

void GuestVideoSession::handleCodecRequest(GuestVideoCodec codec) { setEncodingCodec(codec); }

void GuestVideoSession::setEncodingCodec(GuestVideoCodec codec) {
    if (!active_) return;
    // After an HEVC failure a request for HEVC is answered with H.264. If that is already in use,
    // the next line returns and the running encoder is left alone.
    const auto chosen = hevcEncodingFailed_ ? GuestVideoCodec::h264 : codec;
    if (chosen == encodingCodec_) return;
    encodingCodec_ = chosen;
    tearDown();
    if (latestSource_) {
        auto source = *latestSource_;
        encodeFrame(source.frame, source.cursorMode);
    }
}

void GuestVideoSession::encoderFailed(std::uint64_t generation, GuestVideoCodec codec) {
    // The error was posted from the encoder's side, so it can arrive after that encoder was
    // replaced; a stale one must not bring down its successor.
    if (!current(generation)) return;
    if (codec == GuestVideoCodec::hevc) {
        DebugLogStore::log("host.video.hevc.fallback");
        // Remembered before switching, so a later codec request from the viewer does not lead back
        // to HEVC. An H.264 failure has no further fallback and goes to the owner.
        hevcEncodingFailed_ = true;
        setEncodingCodec(GuestVideoCodec::h264);
    } else {
        fail(localized(platform::video::GuestVideoEncoder::failureKey));
    }
}

void GuestVideoSession::stopSending() {
    // Without a stored frame or an encoder there is nothing to take back, so the viewer is not
    // sent a reset.
    if (!active_ || (!latestSource_ && !encoder_)) return;
    latestSource_.reset();
    // Sending is ended before the reset is started. active_ stays true, so a new frame can start
    // another stream, whose sendingLoop waits for this reset.
    tearDown();
    auto earlier = reset_.isRunning() ? reset_.finished : nullptr;
    reset_ = startMarked(resetViewer(weak_from_this(), earlier));
}

Task<void> GuestVideoSession::resetViewer(std::weak_ptr<GuestVideoSession> weak, std::shared_ptr<FinishMark> earlier) {
    if (earlier) {
        // Two stops in quick succession send their resets one after the other.
        auto waiting = earlier->wait();
        co_await waiting;
    }
    co_await checkCancellation();
    std::shared_ptr<GuestVideoLink> link;
    std::optional<Uuid> screen;
    {
        auto self = weak.lock();
        if (!self || !self->active_) co_return;
        link = self->link_;
        screen = self->screenID_;
    }
    std::optional<std::string> failure;
    try {
        auto resetting = link->reset(screen);
        co_await std::move(resetting);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    auto self = weak.lock();
    if (failure && self && self->active_) self->fail(*failure);
}

// --- both

void GuestVideoSession::tearDown() {
    // Raised first, so whatever the steps below still set off in the old stream already counts as
    // stale. latestSource_, the adaptation level and the pause state are kept for the next stream.
    ++generation_;
    delivery_ = ScopedTask();
    if (encoder_) {
        encoder_->stop();
        encoder_.reset();
    }
    encoderPressure_.reset();
    if (decoder_) {
        decoder_->shutdown();
        decoder_.reset();
    }
    pendingKeyframeRequest_ = ScopedTask();
    // Cleared so that the next encoder's first key frame request goes out at once and is not held
    // back by its predecessor's.
    lastKeyframeRequest_.reset();
    foregroundRefresh_ = ScopedTask();
}

void GuestVideoSession::stop() {
    if (!active_) return;
    // Cleared before the callback and the link call below, so anything that calls back into the
    // session finds it inactive.
    active_ = false;
    latestSource_.reset();
    viewerActivityUpdate_.cancel();
    tearDown();
    if (onDecodedCodec) onDecodedCodec(std::nullopt);
    reset_.cancel();
    link_->setOnPacket(nullptr);
}

// --- viewer

void GuestVideoSession::startDecoder() {
    const auto generation = generation_;
    auto images = std::make_shared<ImageStream>(1);
    std::weak_ptr<GuestVideoSession> weak = weak_from_this();
    // Pictures go into the stream from the decoder's side, while the two requests for help are
    // posted to the main loop with the generation, since they read and change session state.
    decoder_ = environment_.makeDecoder(
        [images](platform::video::VideoImage image, GuestCursorMode mode, GuestVideoCodec codec) {
            images->push(Decoded{std::make_shared<const platform::video::VideoImage>(std::move(image)), mode, codec});
        },
        [weak, generation] {
            MainLoop::post([weak, generation] {
                if (auto self = weak.lock()) self->requestSingleKeyFrame(generation);
            });
        },
        [weak, generation] {
            MainLoop::post([weak, generation] {
                if (auto self = weak.lock()) self->requestH264(generation);
            });
        });
    // Installed after decoder_ is set, so the first packet finds it. A handler from an earlier
    // generation still reaches receivePacket but is turned away there.
    link_->setOnPacket([weak, generation](std::vector<std::uint8_t> packet) {
        if (auto self = weak.lock()) self->receivePacket(generation, std::move(packet));
    });
    delivery_ = spawn(presentationLoop(weak, generation, images));
}

void GuestVideoSession::receivePacket(std::uint64_t generation, std::vector<std::uint8_t> packet) {
    if (!current(generation)) return;
    counters_.packetBytes += std::int64_t(packet.size());
    if (decoder_) decoder_->enqueue(std::move(packet));
}

Task<void> GuestVideoSession::presentationLoop(std::weak_ptr<GuestVideoSession> weak, std::uint64_t generation,
                                               std::shared_ptr<ImageStream> images) {
    while (true) {
        auto reading = images->next();
        auto picture = co_await reading;
        if (!picture) co_return;
        co_await checkCancellation();
        auto self = weak.lock();
        if (!self || !self->current(generation)) co_return;
        // A picture that may not be shown is skipped without ending the loop. It is not counted
        // and does not end the retries after a resume, so presentation picks up once the check
        // allows it.
        if (!self->viewerCanReceiveScreen_ || !self->viewerCanReceiveScreen_()) continue;
        // A picture has reached the viewer, so the key frame requests from refreshAfterResume are
        // no longer needed.
        self->foregroundRefresh_ = ScopedTask();
        ++self->counters_.presentedFrames;
        if (self->onImage_) self->onImage_(picture->image, picture->cursorMode);
        if (self->onDecodedCodec) self->onDecodedCodec(picture->codec);
    }
}

void GuestVideoSession::requestSingleKeyFrame(std::uint64_t generation) {
    // No key frame is requested for a viewer that may not show it; presentationLoop would skip the
    // picture anyway.
    if (!current(generation) || !viewerCanReceiveScreen_ || !viewerCanReceiveScreen_()) return;
    auto ignored = spawn(askKeyFrame(weak_from_this(), generation));
}

Task<void> GuestVideoSession::askKeyFrame(std::weak_ptr<GuestVideoSession> weak, std::uint64_t) {
    std::shared_ptr<GuestVideoLink> link;
    std::optional<Uuid> screen;
    {
        auto self = weak.lock();
        if (!self) co_return;
        link = self->link_;
        screen = self->screenID_;
    }
    try {
        auto asking = link->requestKeyframe(screen);
        co_await std::move(asking);
    } catch (const std::exception&) {
        // The decoder asks again when it still needs one.
    }
}

void GuestVideoSession::requestH264(std::uint64_t generation) {
    if (!current(generation) || requestedH264Fallback_) return;
    // Set before the request is sent, so a decoder that reports the problem repeatedly leads to
    // one request. If that fails, askH264 tells the owner.
    requestedH264Fallback_ = true;
    DebugLogStore::log("viewer.video.hevc.unavailable");
    auto ignored = spawn(askH264(weak_from_this()));
}

Task<void> GuestVideoSession::askH264(std::weak_ptr<GuestVideoSession> weak) {
    std::shared_ptr<GuestVideoLink> link;
    std::optional<Uuid> screen;
    {
        auto self = weak.lock();
        if (!self) co_return;
        link = self->link_;
        screen = self->screenID_;
    }
    std::optional<std::string> failure;
    try {
        auto asking = link->setCodec(GuestVideoCodec::h264, screen);
        co_await std::move(asking);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    auto self = weak.lock();
    if (failure && self && self->active_) self->fail(*failure);
}

void GuestVideoSession::suspendDecoding() {
    if (!active_ || decoderSuspended_) return;
    // Set before announcing, because the announcement takes its value from this flag and gives up
    // once the flag no longer matches.
    decoderSuspended_ = true;
    announceViewerActivity();
    link_->setOnPacket(nullptr);
    tearDown();
    // An empty image tells the owner to take down the last picture, which would otherwise stay on
    // show while nothing is decoded.
    if (onImage_) onImage_(nullptr, encodingCursorMode_);
    if (onDecodedCodec) onDecodedCodec(std::nullopt);
}

void GuestVideoSession::resumeDecoding() {
    if (!active_ || !decoderSuspended_) return;
    decoderSuspended_ = false;
    // Decoder and packet handler are ready before the host is told to resume, so its first packets
    // are not lost.
    startDecoder();
    announceViewerActivity();
    foregroundRefresh_ = spawn(refreshAfterResume(weak_from_this(), environment_.clock, generation_));
}

Task<void> GuestVideoSession::refreshAfterResume(std::weak_ptr<GuestVideoSession> weak, std::shared_ptr<Clock> clock,
                                                 std::uint64_t generation) {
    // Asks again after each delay even when a request succeeded, because a request that was sent
    // does not prove that a picture came. It ends with the first shown picture, a new generation
    // or a viewer that may not receive.
    for (const double delay : retryDelays) {
        auto sleeping = sleepFor(*clock, seconds(delay));
        co_await sleeping;
        std::shared_ptr<GuestVideoLink> link;
        std::optional<Uuid> screen;
        {
            auto self = weak.lock();
            if (!self || !self->current(generation) || !self->viewerCanReceiveScreen_ ||
                !self->viewerCanReceiveScreen_())
                co_return;
            link = self->link_;
            screen = self->screenID_;
        }
        try {
            auto asking = link->requestKeyframe(screen);
            co_await std::move(asking);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {}
    }
}

void GuestVideoSession::announceViewerActivity() {
    auto predecessor = std::move(viewerActivityUpdate_);
    // Cancelled and then awaited inside the new task, so a quick pause and resume cannot overtake
    // each other and leave the host with the older state.
    predecessor.cancel();
    viewerActivityUpdate_ =
        startMarked(announce(weak_from_this(), environment_.clock, decoderSuspended_, predecessor.finished));
}

// A pause is retried like a resume: a lost pause would leave the host encoding for nobody.
Task<void> GuestVideoSession::announce(std::weak_ptr<GuestVideoSession> weak, std::shared_ptr<Clock> clock, bool paused,
                                       std::shared_ptr<FinishMark> predecessor) {
    if (predecessor) {
        auto waiting = predecessor->wait();
        co_await waiting;
    }
    for (const double delay : retryDelays) {
        if (delay > 0) {
            auto sleeping = sleepFor(*clock, seconds(delay));
            co_await sleeping;
        }
        co_await checkCancellation();
        std::shared_ptr<GuestVideoLink> link;
        std::optional<Uuid> screen;
        {
            auto self = weak.lock();
            // If the viewer has changed its mind since, this announcement is out of date and its
            // successor carries the right state.
            if (!self || !self->active_ || self->decoderSuspended_ != paused) co_return;
            link = self->link_;
            screen = self->screenID_;
        }
        bool sent = true;
        try {
            auto telling = link->setViewerPaused(paused, screen);
            co_await std::move(telling);
        } catch (const std::exception&) {
            sent = false;
        }
        // One successful call is enough here, unlike in refreshAfterResume. The log line after the
        // loop is reached when the attempts for the whole list of delays have failed.
        if (sent) co_return;
    }
    DebugLogStore::log(paused ? "viewer.video.pause.unannounced" : "viewer.video.resume.unannounced");
}

void GuestVideoSession::handleReset() {
    if (!active_) return;
    // Ends the old stream's generation before a new decoder starts, so its late packets and
    // pictures are ignored. A suspended viewer gets no decoder now, as resumeDecoding will start
    // one.
    tearDown();
    if (onImage_) onImage_(nullptr, encodingCursorMode_);
    if (onDecodedCodec) onDecodedCodec(std::nullopt);
    if (!decoderSuspended_) startDecoder();
}

}  // namespace vexa::screen
