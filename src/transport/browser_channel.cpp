#include "transport/browser_channel.h"

#include "protocol/url_error.h"
#include "transport/page_fields.h"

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

bool BrowserChannel::handle(const platform::webrtc::PageBody& body) {
    const auto event = fields::channelEvent(body, label, context_->generation());
    if (!event) return false;
    if (!event->current) return true;
    auto& observers = context_->observers;
    switch (event->kind) {
        case fields::ChannelEvent::Kind::ready:
            observers.each<BrowserChannelObserver>([](auto& o) { o.browserChannelReady(); });
            break;
        case fields::ChannelEvent::Kind::closed:
            observers.each<BrowserChannelObserver>([](auto& o) { o.browserChannelClosed(); });
            break;
        case fields::ChannelEvent::Kind::frame: {
            if (event->value.size() > maximumBrowserFrameBytes) break;
            const auto frame = protocol::BrowserFrameEnvelope::decode(event->value);
            if (frame) observers.each<BrowserChannelObserver>([&](auto& o) { o.browserFrameReceived(*frame); });
            break;
        }
    }
    return true;
}

}  // namespace vexa::transport
