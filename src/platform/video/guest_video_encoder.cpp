/*
 * Frames pass through a one-place slot to a serial queue, where they are sized, paced, coded and
 * handed on as packets. Settings changes, key-frame requests and the refresh timer run on the same
 * queue and use the same encode step, so the coder and its timing need no lock; the intake lock
 * guards the waiting frame alone. The last source frame is kept so that it can be coded again
 * without a new capture. A changed picture size or a large step back in time resets the stream: a
 * new coder, a new stream id, and sequence 1 as a key frame.
 */
#include "platform/video/guest_video_encoder.h"

#include <cmath>
#include <random>

namespace vexa::platform::video {

namespace {
std::uint64_t newStreamID() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    std::uniform_int_distribution<std::uint64_t> draw(1, std::numeric_limits<std::uint64_t>::max());
    return draw(random);
}
constexpr int maximumShrinkSteps = 6;
// Each step codes three quarters of the sides of the one before.
FrameSize shrunk(FrameSize size, int steps) {
    if (steps == 0) return size;
    const double factor = std::pow(0.75, steps);
    auto side = [&](int s) {
        // Sides are rounded down to even numbers, at least 2: 1280x720 becomes 960x540 after one
        // step and 720x404 after two, where 405 loses its odd line.
        const auto whole = static_cast<int>(s * factor);
        return whole < 3 ? 2 : whole - whole % 2;
    };
    return {side(size.width), side(size.height)};
}
}  // namespace

GuestVideoEncoder::GuestVideoEncoder(protocol::GuestVideoCodec codec, protocol::GuestCursorMode cursorMode,
                                     PacketHandler onPacket, ErrorHandler onError, Options options)
    : codec_(codec),
      cursorMode_(cursorMode),
      onPacket_(std::move(onPacket)),
      onError_(std::move(onError)),
      options_(options),
      queue_("dev.quenmor.vexa.guest-video.encode", options.clock) {}

GuestVideoEncoder::~GuestVideoEncoder() {
    queue_.sync([this] { cancelTrailing(); });
}

void GuestVideoEncoder::submit(RawFrame frame) {
    std::lock_guard lock(intake_);
    const bool wasPending = pendingFrame_.has_value();
    pendingFrame_ = std::move(frame);
    if (wasPending) return;
    queue_.async([this] {
        std::optional<RawFrame> frame;
        {
            std::lock_guard lock(intake_);
            frame = std::move(pendingFrame_);
            // Moving out of the optional leaves it engaged. Unless it is emptied here, submit
            // would go on seeing a pending frame and queue no further job.
            pendingFrame_.reset();
        }
        if (frame) encode(*frame, false);
    });
}

void GuestVideoEncoder::waitIdle() {
    queue_.sync([] {});
}

long long GuestVideoEncoder::currentBitRate() const {
    return averageBitRate(profile_.quality, profile_.framesPerSecond, width_, height_);
}

void GuestVideoEncoder::cancelTrailing() {
    if (auto cancel = std::exchange(trailingRefresh_, nullptr)) cancel();
}

// The shrink steps, picture index and source frame outlive a reset. With the coder gone, the next
// encode opens one and draws a new stream id.
void GuestVideoEncoder::reset() {
    ++epoch_;
    cancelTrailing();
    coder_.reset();
    nextSequence_ = 0;
    width_ = height_ = 0;
    lastInputTime_.reset();
    nextInputTime_.reset();
    lastKeyRequestTime_.reset();
    needsKeyFrame_ = true;
    retryingDroppedFrame_ = false;
}

void GuestVideoEncoder::fail() {
    reset();
    // Set after reset, which leaves it alone. encode then does nothing until stop, a changed
    // profile or a changed viewport with a valid target clears it.
    failed_ = true;
    if (onError_) onError_();
}

void GuestVideoEncoder::trailingRefresh(double delay) {
    if (trailingRefresh_) return;
    trailingRefresh_ = queue_.after(duration(delay + 1.0 / 60), [this] {
        trailingRefresh_ = nullptr;
        if (lastSourceFrame_) {
            // A copy, because encode assigns lastSourceFrame_ while its input is still in use.
            const auto frame = *lastSourceFrame_;
            encode(frame, true);
        }
    });
}

void GuestVideoEncoder::droppedPicture() {
    // One retry as a key frame; a second miss before a packet gets out is a failure. This also
    // bounds the recursion between encode and this method.
    if (retryingDroppedFrame_ || !lastSourceFrame_) {
        fail();
        return;
    }
    retryingDroppedFrame_ = true;
    needsKeyFrame_ = true;
    const auto frame = *lastSourceFrame_;
    encode(frame, true);
}

void GuestVideoEncoder::encode(const RawFrame& input, bool repeat) {
    if (failed_ || !input.image || !std::isfinite(input.time)) return;
    const auto& image = *input.image;
    if (image.bgra.size() < std::size_t(image.width) * std::size_t(image.height) * 4) return;
    auto target = targetSize(image.width, image.height, profile_.quality, viewerViewport_);
    if (!target) return;
    target = shrunk(*target, shrinkSteps_);
    lastSourceFrame_ = input;
    double time = input.time;
    const double s = time;
    const double last = lastInputTime_.value_or(-std::numeric_limits<double>::infinity());
    // With the last input at 10.0 s, a frame at 9.4 s starts a new stream, while one at 9.6 s is
    // dropped by the pacing below. The sequence restarts before it could wrap to zero.
    if (target->width != width_ || target->height != height_ || nextSequence_ == 0xFFFFFFFFu ||
        (!repeat && last - 0.5 > s))
        reset();
    if (!repeat && nextInputTime_ && s < *nextInputTime_ - 0.001) {
        // Newer than the last coded frame, so the timer will code it if nothing else is coded
        // first; an older one is simply dropped.
        if (s > last) trailingRefresh(*nextInputTime_ - s);
        return;
    }
    if (!coder_) {
        width_ = target->width;
        height_ = target->height;
        EncoderSettings settings{
            codec_, width_, height_, profile_.framesPerSecond, currentBitRate(), options_.maximumPicture};
        coder_ = FrameEncoder::open(settings);
        if (!coder_) {
            fail();
            return;
        }
        streamID_ = newStreamID();
    }
    if (repeat && lastInputTime_ && time <= *lastInputTime_) time = *lastInputTime_ + 1.0 / 600'000;
    cancelTrailing();
    if (!repeat || s > last) {
        const double interval = 1.0 / profile_.framesPerSecond;
        const double previous = nextInputTime_.value_or(s);
        // At 30 frames a second, a frame at 10.000 s makes 10.033 s the next slot. One at 10.040 s
        // keeps the grid with 10.067 s; one at 10.200 s, more than an interval late, restarts it
        // at 10.233 s.
        nextInputTime_ = (s >= previous + interval ? s : previous) + interval;
    }
    lastInputTime_ = time;
    bool forceKey =
        needsKeyFrame_ || s - lastKeyRequestTime_.value_or(-std::numeric_limits<double>::infinity()) >= 3600;
    if (forceKey) lastKeyRequestTime_ = s;
    needsKeyFrame_ = false;
    // The number is spent even when no packet follows. The receiver then sees a gap, which the
    // retry bridges by being a key frame.
    const auto sequence = ++nextSequence_;
    const auto coded = coder_->encode(image, pictureIndex_++, forceKey);
    if (!coded) {
        fail();
        return;
    }
    if (coded->accessUnit.empty()) {
        droppedPicture();
        return;
    }
    if (coded->accessUnit.size() > options_.maximumPicture) {
        // Too large to carry even under the VBV cap: a smaller picture, as a new stream from a key frame.
        if (shrinkSteps_ >= maximumShrinkSteps) {
            fail();
            return;
        }
        ++shrinkSteps_;
        const auto frame = *lastSourceFrame_;
        encode(frame, true);
        return;
    }
    protocol::GuestVideoPacket packet;
    packet.codec = codec_;
    packet.streamID = streamID_;
    packet.sequence = sequence;
    packet.width = width_;
    packet.height = height_;
    packet.cursorMode = cursorMode_;
    packet.accessUnit = std::move(coded->accessUnit);
    if (coded->keyFrame) {
        packet.vps = std::move(coded->vps);
        packet.sps = std::move(coded->sps);
        packet.pps = std::move(coded->pps);
    }
    auto bytes = packet.encodedData();
    if (!bytes) {
        if (codec_ == protocol::GuestVideoCodec::hevc) {
            fail();
        } else {
            droppedPicture();
        }
        return;
    }
    retryingDroppedFrame_ = false;
    if (onPacket_) onPacket_(std::move(*bytes));
}

void GuestVideoEncoder::setProfile(GuestVideoProfile profile) {
    queue_.async([this, profile] {
        if (profile == profile_) return;
        const bool sameQuality = profile.quality == profile_.quality;
        profile_ = profile;
        if (!sameQuality) shrinkSteps_ = 0;
        // A new rate alone goes to the running coder and the stream continues. A changed quality,
        // a missing coder or a refusal restarts it and clears an earlier failure.
        if (sameQuality && coder_ && coder_->setRate(profile.framesPerSecond, currentBitRate())) {
            nextInputTime_ =
                lastInputTime_ ? std::optional(*lastInputTime_ + 1 / profile.framesPerSecond) : std::nullopt;
            cancelTrailing();
            // A frame held back by the old pacing is tried again now, since its refresh has just
            // been cancelled.
            if (lastSourceFrame_ && lastInputTime_ && lastSourceFrame_->time > *lastInputTime_) {
                const auto frame = *lastSourceFrame_;
                encode(frame, false);
            }
            return;
        }
        reset();
        failed_ = false;
        if (lastSourceFrame_) {
            const auto frame = *lastSourceFrame_;
            encode(frame, false);
        }
    });
}

void GuestVideoEncoder::setViewerViewport(std::optional<protocol::ScreenVideoViewport> viewport) {
    queue_.async([this, viewport] {
        if (viewport == viewerViewport_) return;
        viewerViewport_ = viewport;
        if (!lastSourceFrame_ || !lastSourceFrame_->image) return;
        auto target =
            targetSize(lastSourceFrame_->image->width, lastSourceFrame_->image->height, profile_.quality, viewport);
        if (target) target = shrunk(*target, shrinkSteps_);
        if (target && (target->width != width_ || target->height != height_)) {
            failed_ = false;
            const auto frame = *lastSourceFrame_;
            encode(frame, false);
        }
    });
}

void GuestVideoEncoder::requestKeyFrame() {
    queue_.async([this] {
        needsKeyFrame_ = true;
        if (lastSourceFrame_) {
            const auto frame = *lastSourceFrame_;
            encode(frame, true);
        }
    });
}

void GuestVideoEncoder::stop() {
    queue_.async([this] {
        // With the frame forgotten, a later key-frame request or viewport change has nothing to
        // code until the next submit.
        lastSourceFrame_.reset();
        reset();
        failed_ = false;
    });
}

}  // namespace vexa::platform::video
