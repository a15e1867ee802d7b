#pragma once
// What the feature channels of one connection share: the link client, the clock, their observers and
// the screen session the connection serves. The transport owns it and hands it to each channel it holds;
// main thread only.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/task.h"
#include "transport/channel_registry.h"
#include "transport/link_client.h"

namespace vexa::transport {

struct ChannelContext {
    std::shared_ptr<LinkClient> client;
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
    // The screen session the link names with a message: a non-empty one must be the registered one.
    bool namesRegisteredScreen(const std::optional<std::string>& screen) const {
        if (!screen || screen->empty()) return true;
        return registeredScreenID && Uuid::parse(*screen) == registeredScreenID;
    }
    // A screen-scoped message names its session exactly: empty without a registered one.
    bool scopedToRegisteredScreen(const std::optional<std::string>& screen) const {
        return screen && screen->empty() != registeredScreenID.has_value() && namesRegisteredScreen(screen);
    }
};

// Tells the observers of a framed data channel that it became ready or closed.
template <typename Observer>
void tellChannelChanged(ChannelContext& context, bool usable, void (Observer::*ready)(), void (Observer::*closed)()) {
    context.observers.each<Observer>([&](Observer& o) { (o.*(usable ? ready : closed))(); });
}

// Tells them the text of one frame of at most `maximum` bytes; a longer one is dropped.
template <typename Observer>
void tellFrame(ChannelContext& context, std::string_view frame, std::size_t maximum,
               void (Observer::*received)(std::string_view)) {
    if (frame.size() > maximum) return;
    context.observers.each<Observer>([&](Observer& o) { (o.*received)(frame); });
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
using platform::webrtc::Answer;
Task<void> ignoringFailures(Task<Answer> call);
// Fails as the call fails, cancellation included, but drops its answer.
Task<void> discard(Task<Answer> call);
// Drops every failure but a cancellation.
Task<void> ignoringAllButCancellation(Task<Answer> call);
Task<Answer> nothing();
// The text a call answers (a description, say).
Task<std::string> text(Task<Answer> call);

}  // namespace calls

}  // namespace vexa::transport
