/*
 * Packets enter under the intake lock and are parsed, checked and decoded on one serial queue,
 * which also owns the decoder, the stream ids and the request timer. The lock guards the packet
 * count, the generation and the overflow flag. Raising the generation voids queued packets,
 * because their jobs carry the number they were queued under and compare it before they act. A
 * packet of the current stream that cannot be decoded drops the decoder and leads to a key-frame
 * request; a key frame must then rebuild it.
 */
#include "platform/video/guest_video_decoder.h"

#include <algorithm>

namespace vexa::platform::video {

GuestVideoDecoder::GuestVideoDecoder(ImageHandler onImage, Signal onNeedsKeyFrame, Signal onHEVCUnavailable,
                                     std::shared_ptr<Clock> clock)
    : onImage_(std::move(onImage)),
      onNeedsKeyFrame_(std::move(onNeedsKeyFrame)),
      onHEVCUnavailable_(std::move(onHEVCUnavailable)),
      clock_(clock),
      queue_("dev.quenmor.vexa.guest-video.decode", std::move(clock)) {}

void GuestVideoDecoder::cancelTrailingRequest() {
    if (auto cancel = std::exchange(trailingRequest_, nullptr)) cancel();
}

GuestVideoDecoder::~GuestVideoDecoder() {
    {
        // Packets still queued become void here, so the sync below waits for little more than a
        // decode already running.
        std::lock_guard lock(intake_);
        ++generation_;
    }
    queue_.sync([this] { cancelTrailingRequest(); });
}

bool GuestVideoDecoder::current(std::uint64_t generation) {
    std::lock_guard lock(intake_);
    return generation == generation_;
}

void GuestVideoDecoder::enqueue(std::vector<std::uint8_t> packet) {
    if (packet.size() > protocol::guestVideoMaximumPacket) return;
    std::lock_guard lock(intake_);
    if (overflowQueued_) return;
    // The packet being decoded counts as well as those waiting. With four unfinished, the fifth is
    // discarded, the backlog becomes void and one overflow step is queued; later packets are
    // refused until it has run.
    if (pending_ >= maximumQueued) {
        overflowQueued_ = true;
        const auto g = ++generation_;
        queue_.async([this, g] { overflow(g); });
        return;
    }
    ++pending_;
    const auto g = generation_;
    auto shared = std::make_shared<std::vector<std::uint8_t>>(std::move(packet));
    queue_.async([this, g, shared] {
        if (current(g)) decode(*shared, g);
        // Void packets are counted down too: the count follows the jobs in the queue, so a
        // shutdown leaves it alone.
        std::lock_guard lock(intake_);
        --pending_;
    });
}

void GuestVideoDecoder::shutdown() {
    std::lock_guard lock(intake_);
    ++generation_;
    // An overflow step still queued is void now and returns before clearing the flag, which would
    // leave enqueue refusing packets.
    overflowQueued_ = false;
    queue_.async([this] {
        dropFormat();
        streamID_.reset();
        retiredStreams_.clear();
        lastSequence_ = 0;
        lastRequest_.reset();
        cancelTrailingRequest();
    });
}

void GuestVideoDecoder::waitIdle() {
    queue_.sync([] {});
}

void GuestVideoDecoder::overflow(std::uint64_t generation) {
    if (!current(generation)) return;
    dropFormat();
    {
        std::lock_guard lock(intake_);
        // A shutdown and a fresh overflow may have come since the check above; that newer flag is
        // not ours to clear.
        if (generation_ == generation) overflowQueued_ = false;
    }
    requestKeyFrame(generation);
}

void GuestVideoDecoder::requestKeyFrame(std::uint64_t generation) {
    if (!current(generation) || trailingRequest_) return;
    const double now = seconds(clock_->uptimeNow());
    // After a request at 10.0 s, another at 10.2 s sets the timer to 0.3 s and goes out at 10.5 s.
    if (lastRequest_ && now - *lastRequest_ < requestInterval) {
        trailingRequest_ = queue_.after(duration(*lastRequest_ + requestInterval - now), [this, generation] {
            // Cleared first, or the call below would take it for a request still waiting and
            // return.
            trailingRequest_ = nullptr;
            requestKeyFrame(generation);
        });
        return;
    }
    lastRequest_ = now;
    if (onNeedsKeyFrame_) onNeedsKeyFrame_();
}

bool GuestVideoDecoder::configure(const protocol::GuestVideoPacketView& p, std::uint64_t generation) {
    auto same = [](const std::vector<std::uint8_t>& a, std::span<const std::uint8_t> b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    };
    if (format_) {
        const auto& s = format_->setup();
        if (s.codec == p.codec && s.width == p.width && s.height == p.height && same(s.vps, p.vps) &&
            same(s.sps, p.sps) && same(s.pps, p.pps))
            return true;
    }
    dropFormat();
    DecoderSetup setup{p.codec,
                       p.width,
                       p.height,
                       {p.vps.begin(), p.vps.end()},
                       {p.sps.begin(), p.sps.end()},
                       {p.pps.begin(), p.pps.end()}};
    FrameDecoder::OpenResult result;
    format_ = FrameDecoder::open(setup, result);
    if (result == FrameDecoder::OpenResult::hevcUnavailable && p.codec == protocol::GuestVideoCodec::hevc &&
        current(generation) && onHEVCUnavailable_)
        onHEVCUnavailable_();
    return format_ != nullptr;
}

void GuestVideoDecoder::decode(const std::vector<std::uint8_t>& bytes, std::uint64_t generation) {
    const auto packet = protocol::GuestVideoPacketView::parse(bytes);
    if (!packet) {
        dropFormat();
        requestKeyFrame(generation);
        return;
    }
    if (!streamID_ || *streamID_ != packet->streamID) {
        if (std::find(retiredStreams_.begin(), retiredStreams_.end(), packet->streamID) != retiredStreams_.end())
            return;
        if (!packet->keyFrame) {
            requestKeyFrame(generation);
            return;
        }
        dropFormat();
        if (streamID_) {
            if (retiredStreams_.size() >= std::size_t(maximumRetired)) retiredStreams_.pop_front();
            retiredStreams_.push_back(*streamID_);
        }
        streamID_ = packet->streamID;
        // Zero means no packet of this stream yet, so the stream may begin at any sequence above
        // it.
        lastSequence_ = 0;
    }
    if (packet->sequence <= lastSequence_) return;
    // After 1, a packet 3 means a lost reference: a key frame opens a new decoder below, another
    // packet falls through to the request.
    if (lastSequence_ != 0 && packet->sequence != lastSequence_ + 1) dropFormat();
    lastSequence_ = packet->sequence;
    if (packet->keyFrame && !configure(*packet, generation)) {
        dropFormat();
        requestKeyFrame(generation);
        return;
    }
    if (format_ && format_->setup().codec == packet->codec && format_->setup().width == packet->width &&
        format_->setup().height == packet->height) {
        auto image = format_->decode(packet->accessUnit, packet->sequence);
        if (image) {
            // A shutdown or overflow during the decode makes this picture stale.
            if (!current(generation)) return;
            cancelTrailingRequest();
            if (onImage_) onImage_(std::move(*image), packet->cursorMode, packet->codec);
            return;
        }
    }
    dropFormat();
    requestKeyFrame(generation);
}

}  // namespace vexa::platform::video
