// Screen video of the native engine: packets ride the ordered, reliable "video" channel as binary
// messages cut under the association's message size; requests ride the control channel.
#include <algorithm>

#include "platform/webrtc/native_connection.h"

namespace vexa::platform::webrtc::native {

namespace {
constexpr std::size_t fragmentPayload = 64 * 1024 - 1;
constexpr std::size_t maximumVideoPacket = 2 * 1024 * 1024;
constexpr std::uint8_t firstFragment = 0x01, lastFragment = 0x02;

// The packet's key-frame byte, read without the packet layer: "VHV" magic, flag at offset 4.
bool isKeyFramePacket(const std::string& p) {
    return p.size() > 4 && p[0] == 'V' && p[1] == 'H' && p[2] == 'V' && p[4] == 1;
}
}  // namespace

NativeConnection::Reply NativeConnection::sendVideo(const std::string& packet, bool keyFrame) {
    auto it = channels_.find(videoLabel);
    if (it == channels_.end() || !it->second.open) return Reply::ofError("transport.channel.unavailable (video)");
    if (packet.empty() || packet.size() > maximumVideoPacket)
        return Reply::ofError("transport.options.invalid (packet)");
    if (videoWaitsForKeyframe_ && !keyFrame) return Reply::ofValue("waitingForKeyframe");
    // The channel may hold about one frame; more means the path is slower than the video. What
    // the association took and could not send yet counts too: its buffers would hide a stall.
    const std::uint64_t budget = std::max<std::uint64_t>(packet.size(), 64 * 1024);
    if (buffered(videoLabel) + (link_ ? link_->unsent() : 0) > budget) {
        videoWaitsForKeyframe_ = true;
        return Reply::ofValue("congested");
    }
    std::size_t piece = fragmentPayload;
    if (maximumMessageSize_) piece = std::min<std::size_t>(piece, std::size_t(maximumMessageSize_) - 1);
    for (std::size_t at = 0; at < packet.size(); at += piece) {
        const std::size_t n = std::min(piece, packet.size() - at);
        std::string fragment;
        fragment.reserve(n + 1);
        std::uint8_t flags = 0;
        if (at == 0) flags |= firstFragment;
        if (at + n == packet.size()) flags |= lastFragment;
        fragment.push_back(static_cast<char>(flags));
        fragment.append(packet, at, n);
        link_->sendBinary(it->second.channel, std::move(fragment));
    }
    sentBytes_ += packet.size();
    if (keyFrame) videoWaitsForKeyframe_ = false;
    return Reply::ofValue("delivered");
}

bool NativeConnection::sendMedia(const std::string& kind, const std::string& value) {
    return sendControl(control::Media{kind, value});
}

void NativeConnection::onBinary(std::uint32_t id, std::string data) {
    if (ended_) return;
    std::string label;
    if (!channelOf(id, &label) || label != videoLabel || data.empty()) return;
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
    emit("guestVideoPacket", {{"value", std::move(packet)}, {"videoKeyFrame", key}, {"screenID", std::string()}});
}

void NativeConnection::onMedia(const control::Media& media) {
    PageBody body;
    body["value"] = media.value;
    emit(media.kind, std::move(body));
}

}  // namespace vexa::platform::webrtc::native
