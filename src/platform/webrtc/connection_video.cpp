// Screen video of both engines: packets ride the ordered, reliable "video" channel as binary messages
// cut under the association's message size; requests ride the control channel.
#include <glib.h>

#include <algorithm>

#include "platform/webrtc/connection_core.h"

namespace vexa::platform::webrtc {

namespace {
constexpr std::size_t fragmentPayload = 64 * 1024 - 1;
constexpr std::size_t maximumVideoPacket = 2 * 1024 * 1024;
constexpr std::uint8_t firstFragment = 0x01, lastFragment = 0x02;

// The packet's key-frame byte, read without the packet layer: "VHV" magic, flag at offset 4.
bool isKeyFramePacket(std::string_view p) {
    return p.size() > 4 && p[0] == 'V' && p[1] == 'H' && p[2] == 'V' && p[4] == 1;
}
}  // namespace

VideoResult ConnectionCore::sendVideo(std::string_view packet, bool keyFrame) {
    if (!isOpen(videoLabel)) return VideoResult::closed;
    if (packet.empty() || packet.size() > maximumVideoPacket)
        return VideoResult::outOfBounds;
    if (videoWaitsForKeyframe_ && !keyFrame) return VideoResult::waitingForKeyframe;
    // The channel may hold about one frame; more means the path is slower than the video. What
    // the association took and could not send yet counts too: its buffers would hide a stall.
    const std::uint64_t budget = std::max<std::uint64_t>(packet.size(), 64 * 1024);
    if (buffered(videoLabel) + associationUnsent() > budget) {
        videoWaitsForKeyframe_ = true;
        return VideoResult::congested;
    }
    std::size_t piece = fragmentPayload;
    if (const auto limit = messageLimit(); limit > 1) piece = std::min<std::size_t>(piece, std::size_t(limit) - 1);
    for (std::size_t at = 0; at < packet.size(); at += piece) {
        const std::size_t n = std::min(piece, packet.size() - at);
        std::string fragment;
        fragment.reserve(n + 1);
        std::uint8_t flags = 0;
        if (at == 0) flags |= firstFragment;
        if (at + n == packet.size()) flags |= lastFragment;
        fragment.push_back(static_cast<char>(flags));
        fragment.append(packet, at, n);
        if (!sendBinaryOn(videoLabel, std::move(fragment))) {
            // The rest of this packet cannot follow; the peer drops the broken one.
            videoWaitsForKeyframe_ = true;
            return VideoResult::closed;
        }
    }
    sentBytes_ += packet.size();
    if (keyFrame) videoWaitsForKeyframe_ = false;
    return VideoResult::delivered;
}

void ConnectionCore::videoChannelChanged() {
    videoWaitsForKeyframe_ = false;
    incomingVideo_.clear();
    incomingVideoBroken_ = false;
}

void ConnectionCore::receivedBinary(const std::string& label, std::string data) {
    if (ended_ || label != videoLabel || data.empty()) return;
    lastHeard_ = g_get_monotonic_time();
    receivedBytes_ += data.size();
    const auto flags = static_cast<std::uint8_t>(data[0]);
    if (flags & firstFragment) {
        incomingVideo_.clear();
        incomingVideoBroken_ = false;
    } else if (incomingVideo_.empty()) {
        incomingVideoBroken_ = true;  // the start of this packet was never seen
    }
    if (!incomingVideoBroken_) {
        if (incomingVideo_.size() + data.size() - 1 > maximumVideoPacket) {
            incomingVideoBroken_ = true;
            incomingVideo_.clear();
        } else {
            incomingVideo_.append(data, 1, std::string::npos);
        }
    }
    if (!(flags & lastFragment)) return;
    if (incomingVideoBroken_ || incomingVideo_.empty()) {
        incomingVideo_.clear();
        return;
    }
    std::string packet = std::move(incomingVideo_);
    incomingVideo_.clear();
    const bool key = isKeyFramePacket(packet);
    if (events_.videoPacket) events_.videoPacket(std::move(packet), key);
}

}  // namespace vexa::platform::webrtc
