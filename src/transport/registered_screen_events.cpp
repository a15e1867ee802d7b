#include "transport/registered_screen_events.h"

#include <string_view>

#include "transport/page_fields.h"

namespace vexa::transport {

namespace {

RegisteredScreenEvent requested(std::string_view value) {
    RegisteredScreenEvent event;
    const auto first = value.find('/');
    const auto second = first == std::string_view::npos ? first : value.find('/', first + 1);
    if (second == std::string_view::npos) return event;
    const auto id = Uuid::parse(value.substr(0, first));
    const auto grant = Uuid::parse(value.substr(first + 1, second - first - 1));
    const auto preference = protocol::ScreenVideoPreference::parse(value.substr(second + 1));
    if (!id || !grant || !preference) return event;
    return {RegisteredScreenEvent::Kind::requested, id, grant, *preference};
}

}  // namespace

std::optional<RegisteredScreenEvent> decodeRegisteredScreenEvent(const platform::webrtc::PageBody& body,
                                                                 std::int64_t generation) {
    using Kind = RegisteredScreenEvent::Kind;
    const auto* name = fields::text(body, "event");
    if (!name) return std::nullopt;
    const bool isRequest = *name == "registeredScreenRequested", isGrant = *name == "registeredScreenGrant",
               isClose = *name == "registeredScreenClosed";
    if (!isRequest && !isGrant && !isClose) return std::nullopt;
    const RegisteredScreenEvent dropped;
    const auto* value = fields::text(body, "value");
    if (fields::integer(body, "token") != generation || !value) return dropped;
    if (isRequest) return requested(*value);
    if (isGrant) {
        if (value->empty()) return RegisteredScreenEvent{Kind::grant, std::nullopt, std::nullopt, {}};
        const auto grant = Uuid::parse(*value);
        if (!grant) return dropped;
        return RegisteredScreenEvent{Kind::grant, std::nullopt, grant, {}};
    }
    const auto id = Uuid::parse(*value);
    if (!id) return dropped;
    return RegisteredScreenEvent{Kind::closed, id, std::nullopt, {}};
}

bool tellRegisteredScreenEvent(ChannelContext& context, const platform::webrtc::PageBody& body) {
    const auto event = decodeRegisteredScreenEvent(body, context.generation());
    if (!event) return false;
    using Kind = RegisteredScreenEvent::Kind;
    context.observers.each<RegisteredScreenObserver>([&](RegisteredScreenObserver& o) {
        switch (event->kind) {
            case Kind::requested:
                return o.registeredScreenRequested(*event->id, *event->grant, event->preference);
            case Kind::grant:
                return o.registeredScreenGrant(event->grant);
            case Kind::closed:
                return o.registeredScreenClosed(*event->id);
            case Kind::dropped:
                return;
        }
    });
    return true;
}

}  // namespace vexa::transport
