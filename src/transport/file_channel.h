#pragma once
// The "file" channel across the bridge: frames out in batches, and the channel's events to its
// observers. Owned by its transport.
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "base/task.h"
#include "platform/webrtc/connection_requests.h"
#include "protocol/peer_frames.h"
#include "transport/channel_context.h"

namespace vexa::transport {

// The largest frame text the file channel carries, both ways.
inline constexpr std::size_t maximumFileFrameBytes = 61'440;

class FileChannel {
public:
    static constexpr const char* label = "file";
    static constexpr std::size_t maximumFileFrames = 256;
    static constexpr std::size_t fileFramesPerCall = 16;
    static constexpr std::chrono::milliseconds busyRetry{15};

    explicit FileChannel(std::shared_ptr<ChannelContext> context) : context_(std::move(context)) {}
    FileChannel(const FileChannel&) = delete;
    FileChannel& operator=(const FileChannel&) = delete;

    // 1 to 256 frames, in order, in batches of `fileFramesPerCall`; a busy channel is asked again every
    // `busyRetry` until it takes the batch or the connection ends.
    Task<void> sendFileFrame(std::vector<protocol::FileFrameEnvelope> frames);
    // Offers the channel to the peer; it is ready once the peer has offered it too.
    Task<void> enable();
    // The current connection's channel became usable or stopped being so; one frame it received, told to
    // the observers unless it is over the channel's limit.
    void channelChanged(bool usable);
    void received(std::string_view frame);

private:
    std::shared_ptr<ChannelContext> context_;
};

}  // namespace vexa::transport
