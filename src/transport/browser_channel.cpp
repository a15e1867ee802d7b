/*
 * Sends frames and the enable request through the shared context's client, and passes channel
 * events to the observers registered there. One byte limit holds both ways: an outgoing frame over
 * it becomes a failing task, an incoming one is dropped.
 */
#include "transport/browser_channel.h"

#include "protocol/url_error.h"

namespace vexa::transport {

namespace requests = platform::webrtc::requests;

Task<void> BrowserChannel::sendBrowserFrame(protocol::BrowserFrameEnvelope frame) {
    auto text = std::move(frame).encoded();
    // The encoded text is what counts, in bytes; exactly 20480 still goes out. The error surfaces
    // when the task is awaited.
    if (text.size() > maximumBrowserFrameBytes)
        return calls::failingVoid(protocol::URLError(protocol::URLErrorCode::dataLengthExceedsMaximum));
    return calls::discard(context_->client->request(requests::SendBrowserFrame{std::move(text)}));
}

Task<void> BrowserChannel::enable() {
    return calls::discard(context_->client->request(requests::Enable{requests::Feature::browser}));
}

void BrowserChannel::channelChanged(bool usable) {
    tellChannelChanged(*context_, usable, &BrowserChannelObserver::browserChannelReady,
                       &BrowserChannelObserver::browserChannelClosed);
}

void BrowserChannel::received(std::string_view frame) {
    tellFrame(*context_, frame, maximumBrowserFrameBytes, &BrowserChannelObserver::browserFrameTextReceived);
}

}  // namespace vexa::transport
