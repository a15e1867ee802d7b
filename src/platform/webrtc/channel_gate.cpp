#include "platform/webrtc/channel_gate.h"

#include <iterator>

namespace vexa::webrtc {

bool ChannelGate::open(bool channelOpen) {
    if (ready_ || !local_ || !peer_ || !channelOpen) return false;
    ready_ = true;
    return true;
}

bool ChannelGate::keep(std::string frame) {
    if (pending_.size() >= maximumPendingFrames || pendingBytes_ + frame.size() > maximumPendingBytes) return false;
    pendingBytes_ += frame.size();
    pending_.push_back(std::move(frame));
    return true;
}

std::vector<std::string> ChannelGate::takePending() {
    std::vector<std::string> out(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
    pending_.clear();
    pendingBytes_ = 0;
    return out;
}

bool ChannelGate::close() {
    const bool was = ready_;
    ready_ = false;
    pending_.clear();
    pendingBytes_ = 0;
    return was;
}

}  // namespace vexa::webrtc
