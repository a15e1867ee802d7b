#pragma once
// What the feature channels of one connection share: the page client, the clock, their observers and
// the screen session the connection serves. The transport owns it and hands it to each channel it holds;
// main thread only.
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/task.h"
#include "transport/channel_registry.h"
#include "transport/page_client.h"
#include "transport/page_fields.h"

namespace vexa::transport {

struct ChannelContext {
    std::shared_ptr<PageClient> client;
    std::shared_ptr<Clock> clock;
    ChannelRegistry observers;
    // Screen calls carry the screen session as their scope; a screen matches the registered one when both
    // are absent or both are the same.
    std::optional<Uuid> registeredScreenID;

    std::int64_t generation() const { return client->generation(); }
    bool screenMatches(const std::optional<Uuid>& screen) const { return screen == registeredScreenID; }
    static std::optional<std::string> scopeOf(const std::optional<Uuid>& screen) {
        if (!screen) return std::nullopt;
        return screen->string();
    }
};

// Tells the observers of the framed data channel `label` its event: ready, closed, or the text of a
// frame of at most `maximum` bytes (a longer one is dropped). False for another event.
template <typename Observer>
bool tellChannelEvent(ChannelContext& context, const platform::webrtc::PageBody& body, std::string_view label,
                      std::size_t maximum, void (Observer::*ready)(), void (Observer::*closed)(),
                      void (Observer::*received)(std::string_view)) {
    const auto event = fields::channelEvent(body, label, context.generation());
    if (!event) return false;
    if (!event->current) return true;
    switch (event->kind) {
        case fields::ChannelEvent::Kind::ready:
            context.observers.each<Observer>([&](Observer& o) { (o.*ready)(); });
            break;
        case fields::ChannelEvent::Kind::closed:
            context.observers.each<Observer>([&](Observer& o) { (o.*closed)(); });
            break;
        case fields::ChannelEvent::Kind::frame: {
            if (event->value.size() > maximum) break;
            context.observers.each<Observer>([&](Observer& o) { (o.*received)(event->value); });
            break;
        }
    }
    return true;
}

// Small tasks the channels and the transport build their calls from.
namespace calls {

// Tasks that fail when awaited, like the coroutines they stand in for.
template <typename T, typename E>
Task<T> failing(E error) {
    throw error;
    co_return T{};
}
template <typename E>
Task<void> failingVoid(E error) {
    throw error;
    co_return;
}
template <typename T>
Task<T> ready(T value) {
    co_return value;
}
Task<void> ignoringFailures(Task<std::string> call);
// Fails as the call fails, cancellation included, but drops its answer.
Task<void> discard(Task<std::string> call);
// Drops every failure but a cancellation.
Task<void> ignoringAllButCancellation(Task<std::string> call);
Task<std::string> nothing();

}  // namespace calls

}  // namespace vexa::transport
