#pragma once
// The "browser" channel across the bridge: one frame out at a time, and the channel's events to its
// observers. Owned by its transport.
#include <memory>

#include "base/task.h"
#include "protocol/peer_frames.h"
#include "transport/channel_context.h"
#include "transport/page_events.h"

namespace vexa::transport {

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
    // An event of this channel, told to its observers; false for any other event.
    bool handle(const PageEvent& event);

private:
    std::shared_ptr<ChannelContext> context_;
};

}  // namespace vexa::transport
