#include "transport/browser_channel.h"

#include "protocol/url_error.h"
#include "transport/page_fields.h"

namespace vexa::transport {

namespace requests = platform::webrtc::requests;

Task<void> BrowserChannel::sendBrowserFrame(protocol::BrowserFrameEnvelope frame) {
    auto text = std::move(frame).encoded();
    if (text.size() > maximumBrowserFrameBytes)
        return calls::failingVoid(protocol::URLError(protocol::URLErrorCode::dataLengthExceedsMaximum));
    return calls::discard(context_->client->request(requests::SendBrowserFrame{std::move(text)}));
}

Task<void> BrowserChannel::enable() {
    return calls::discard(context_->client->request(requests::Enable{requests::Feature::browser}));
}

bool BrowserChannel::handle(const platform::webrtc::PageBody& body) {
    return tellChannelEvent(*context_, body, label, maximumBrowserFrameBytes, &BrowserChannelObserver::browserChannelReady,
                            &BrowserChannelObserver::browserChannelClosed,
                            &BrowserChannelObserver::browserFrameTextReceived);
}

}  // namespace vexa::transport
