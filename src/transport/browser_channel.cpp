#include "transport/browser_channel.h"

#include "protocol/url_error.h"

namespace vexa::transport {

namespace requests = platform::webrtc::requests;

Task<void> BrowserChannel::sendBrowserFrame(protocol::BrowserFrameEnvelope frame) {
    auto text = frame.encoded();
    if (text.size() > maximumBrowserFrameBytes)
        return calls::failingVoid(protocol::URLError(protocol::URLErrorCode::dataLengthExceedsMaximum));
    return calls::discard(context_->client->request(requests::SendBrowserFrame{std::move(text)}));
}

Task<void> BrowserChannel::enable() {
    return calls::discard(context_->client->request(requests::Enable{requests::Feature::browser}));
}

bool BrowserChannel::handle(const PageEvent& event) {
    auto& observers = context_->observers;
    switch (event.kind) {
        case PageEvent::Kind::browserReady:
            observers.each<BrowserChannelObserver>([](auto& o) { o.browserChannelReady(); });
            return true;
        case PageEvent::Kind::browserClosed:
            observers.each<BrowserChannelObserver>([](auto& o) { o.browserChannelClosed(); });
            return true;
        case PageEvent::Kind::browserFrame:
            observers.each<BrowserChannelObserver>([&](auto& o) { o.browserFrameReceived(*event.browser); });
            return true;
        default:
            return false;
    }
}

}  // namespace vexa::transport
