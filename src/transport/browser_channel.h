#pragma once
// The "browser" channel across the bridge: one frame out at a time, and the channel's events to its
// observers. Owned by its transport.
#include <cstddef>
#include <memory>

#include "base/task.h"
#include "platform/webrtc/connection_requests.h"
#include "protocol/peer_frames.h"
#include "transport/channel_context.h"

namespace vexa::transport {

// The largest frame text the browser channel carries, both ways.
inline constexpr std::size_t maximumBrowserFrameBytes = 20'480;

class BrowserChannel {
public:
    static constexpr const char* label = "browser";

    explicit BrowserChannel(std::shared_ptr<ChannelContext> context) : context_(std::move(context)) {}
    BrowserChannel(const BrowserChannel&) = delete;
    BrowserChannel& operator=(const BrowserChannel&) = delete;

    // Fails with URLError(dataLengthExceedsMaximum) for a frame over the channel's limit.
    Task<void> sendBrowserFrame(protocol::BrowserFrameEnvelope frame);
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
