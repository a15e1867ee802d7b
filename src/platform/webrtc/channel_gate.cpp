/*
 * Tracks whether a channel may carry frames and holds early ones, counting their bytes alongside
 * so that both bounds are checked without walking the queue.
 */
#include "platform/webrtc/channel_gate.h"

#include <iterator>
#include <utility>

namespace vexa::platform::webrtc {

bool ChannelGate::open(bool channelOpen) {
    if (ready_ || !local_ || !peer_ || !channelOpen) return false;
    ready_ = true;
    dropping_ = false;
    return true;
}

ChannelGate::Kept ChannelGate::keep(std::string frame) {
    // Both bounds are inclusive: frame 1024 is kept, the next one dropped. A drop leaves the
    // earlier frames in place.
    if (pending_.size() >= maximumPendingFrames || pendingBytes_ + frame.size() > maximumPendingBytes)
        return std::exchange(dropping_, true) ? Kept::dropped : Kept::droppedFirst;
    pendingBytes_ += frame.size();
    pending_.push_back(std::move(frame));
    return Kept::yes;
}

std::vector<std::string> ChannelGate::takePending() {
    std::vector<std::string> out(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
    pending_.clear();
    pendingBytes_ = 0;
    return out;
}

// The enables of both sides survive a close, so a later open needs only an open channel.
bool ChannelGate::close() {
    const bool was = ready_;
    ready_ = false;
    dropping_ = false;
    pending_.clear();
    pendingBytes_ = 0;
    return was;
}

}  // namespace vexa::platform::webrtc
