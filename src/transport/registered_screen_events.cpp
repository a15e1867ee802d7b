/*
 * Decodes the three registered-screen events in two steps: the name decides whether the body
 * belongs here at all, then the token and value decide whether it counts.
 * tellRegisteredScreenEvent runs that decoder with the context's generation, ends the video where
 * the event calls for it, and then passes the event to the observers. A failed check is a result
 * of its own, so the caller can tell a dropped event from somebody else's.
 */
#include "transport/registered_screen_events.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "transport/page_fields.h"

namespace vexa::transport {

namespace {

RegisteredScreenEvent requested(std::string_view value) {
    RegisteredScreenEvent event;
    // Three pieces between slashes; empty pieces (a doubled slash) do not count.
    std::vector<std::string_view> pieces;
    // With no slash left, the end of the text serves as one, which also ends the loop. In "a//b/c"
    // the pieces start at 0, 3 and 5; the empty one at 2 is skipped, and start becomes 7, past the
    // size of 6.
    for (std::size_t start = 0; start <= value.size();) {
        const auto slash = std::min(value.find('/', start), value.size());
        if (slash > start) pieces.push_back(value.substr(start, slash - start));
        start = slash + 1;
    }
    if (pieces.size() != 3) return event;
    const auto id = Uuid::parse(pieces[0]);
    const auto grant = Uuid::parse(pieces[1]);
    const auto preference = protocol::ScreenVideoPreference::parse(pieces[2]);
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
    // An absent or non-integer token compares unequal to any generation, so it is dropped as well.
    if (fields::integer(body, "token") != generation) return dropped;
    const auto value = fields::value(body);
    if (isRequest) return requested(value);
    // Anything but a grant's UUID withdraws it.
    if (isGrant) return RegisteredScreenEvent{Kind::grant, std::nullopt, Uuid::parse(value), {}};
    const auto id = Uuid::parse(value);
    if (!id) return dropped;
    return RegisteredScreenEvent{Kind::closed, id, std::nullopt, {}};
}

bool tellRegisteredScreenEvent(ChannelContext& context, const platform::webrtc::PageBody& body,
                               const std::function<void()>& voidVideo) {
    const auto event = decodeRegisteredScreenEvent(body, context.generation());
    if (!event) return false;
    using Kind = RegisteredScreenEvent::Kind;
    // A withdrawn grant or the end of the registered screen ends the video on its way, heard or not.
    const bool ended = (event->kind == Kind::grant && !event->grant) ||
                       (event->kind == Kind::closed && event->id == context.registeredScreenID);
    // Closing a screen other than the registered one leaves the video alone, though observers
    // still hear of it.
    if (ended && voidVideo) voidVideo();
    context.observers.each<RegisteredScreenObserver>([&](RegisteredScreenObserver& o) {
        switch (event->kind) {
            case Kind::requested:
                // Both ids are set here, because the decoder builds this kind only after each
                // piece has parsed.
                return o.registeredScreenRequested(*event->id, *event->grant, event->preference);
            case Kind::grant:
                return o.registeredScreenGrant(event->grant);
            case Kind::closed:
                return o.registeredScreenClosed(*event->id);
            case Kind::dropped:
                return;
        }
    });
    // True for a dropped event too: the body was recognized and consumed.
    return true;
}

}  // namespace vexa::transport
