/*
 * Runs the transport's calls to its PeerLink through one coroutine, run(), which waits for the
 * engine, registers the call, hands it to the link and checks the reply. loadWaiters_ holds the
 * calls waiting for the engine, pendingCalls_ those waiting for a reply. load() and
 * beginGeneration() wake or fail them, and a call whose generation is no longer current returns no
 * answer.
 */
#include "transport/link_client.h"

#include <utility>

#include "base/strings.h"
#include "transport/transport_errors.h"

namespace vexa::transport {

std::shared_ptr<LinkClient> LinkClient::create(std::shared_ptr<PeerLink> link, std::shared_ptr<Clock> clock) {
    return std::shared_ptr<LinkClient>(new LinkClient(std::move(link), std::move(clock)));
}

LinkClient::LinkClient(std::shared_ptr<PeerLink> link, std::shared_ptr<Clock> clock)
    : link_(std::move(link)), clock_(std::move(clock)) {}

LinkClient::~LinkClient() {
    // Suspended calls hold the client only weakly, so they are failed here; otherwise nothing in
    // the client would end their wait.
    failPendingCalls();
    for (auto& [id, waiter] : std::exchange(loadWaiters_, {})) waiter.fail(CancellationError());
}

void LinkClient::attach(PeerLink::Events events) {
    if (!link_) return;
    if (!events.question) {
        events.question = [](Question, std::function<void(QuestionAnswer)> done) {
            done(platform::webrtc::Refusal{"transport.connection.changed"});
        };
    }
    link_->attach(std::move(events));
}

void LinkClient::load() {
    ready_ = false;
    loadError_.reset();
    // If load 1 reports after load 2 began, it finds loads_ at 2 and returns without touching
    // ready_ or loadError_.
    const auto load = ++loads_;
    if (!link_) {
        loadError_ = localized("transport.module.load.failed");
        return loadChanged();
    }
    link_->load([weak = weak_from_this(), load](std::optional<std::string> error) {
        auto c = weak.lock();
        if (!c || c->loads_ != load) return;
        c->ready_ = !error;
        if (error) c->loadError_ = localizedModuleError(*error);
        c->loadChanged();
    });
}

// Wakes every call that waits for the engine, to look again.
void LinkClient::loadChanged() {
    // The map is emptied before anyone is woken, so a call that waits again registers in the new
    // map and does not disturb this loop.
    for (auto& [id, waiter] : std::exchange(loadWaiters_, {})) waiter.resolve();
}

void LinkClient::beginGeneration() {
    // Raised first, so the calls ended or woken below already see a generation other than their
    // own.
    ++generation_;
    failPendingCalls();
    loadChanged();
}

void LinkClient::failPendingCalls() {
    for (auto& [id, resolver] : std::exchange(pendingCalls_, {})) resolver.fail(CancellationError());
}

std::string LinkClient::localizedModuleError(const std::string& text) {
    // Splits at the first " (": "a.b (x)" becomes the localized "a.b" followed by " (x)"
    // unchanged. Without it the whole text is the key.
    const auto split = text.find(" (");
    if (split == std::string::npos) return localized(text);
    return localized(text.substr(0, split)) + text.substr(split);
}

Task<platform::webrtc::Answer> LinkClient::send(platform::webrtc::Payload payload,
                                                std::optional<std::string> screenScope) {
    // Shared: a request runs once, but the function that holds it is copyable.
    auto held = std::make_shared<platform::webrtc::Payload>(std::move(payload));
    return run(weak_from_this(), [held, scope = std::move(screenScope)](PeerLink& link, std::int64_t token,
                                                                        platform::webrtc::Answered done) {
        link.send(token, std::move(*held), scope, std::move(done));
    });
}

Task<platform::webrtc::Answer> LinkClient::request(platform::webrtc::Request request,
                                                   std::optional<std::string> screenScope) {
    return run(weak_from_this(), [request = std::move(request), scope = std::move(screenScope)](
                                     PeerLink& link, std::int64_t token, platform::webrtc::Answered done) {
        link.request(token, request, scope, std::move(done));
    });
}

Task<void> LinkClient::waitForLoad(std::weak_ptr<LinkClient> weak, Duration deadline) {
    auto self = weak.lock();
    if (!self) throw CancellationError();
    const auto id = self->nextCallID_++;
    const auto clock = self->clock_;
    self.reset();
    // The deadline's timer, stopped however the wait ends.
    auto stop = std::make_shared<std::function<void()>>();
    // Needed on both ways out: after a timeout the waiter is still in the map, after a wake-up the
    // timer is still scheduled.
    const auto settle = [weak, id, stop] {
        if (*stop) (*stop)();
        if (auto c = weak.lock()) c->loadWaiters_.erase(id);
    };
    auto start = [weak, id, clock, deadline, stop](Resolver<void> resolver) {
        auto c = weak.lock();
        if (!c) {
            resolver.fail(CancellationError());
            return;
        }
        // The timer resolves the wait just as a wake-up does; run() then looks at the clock itself
        // and raises the timeout error.
        c->loadWaiters_.emplace(id, resolver);
        *stop = clock->schedule(deadline - clock->continuousNow(), [resolver] { resolver.resolve(); });
    };
    auto waiting = suspendWith<void>(std::move(start));
    try {
        co_await std::move(waiting);
    } catch (...) {
        settle();
        throw;
    }
    settle();
}

Task<platform::webrtc::Answer> LinkClient::run(std::weak_ptr<LinkClient> weak, Call call) {
    auto self = weak.lock();
    if (!self) throw CancellationError();
    const auto token = self->generation_;
    auto clock = self->clock_;
    // One deadline covers the whole wait: a call that wakes after 3 of the 8 seconds and has to
    // wait again has 5 left.
    const auto deadline = clock->continuousNow() + startLimit;
    while (!self->ready_) {
        if (self->loadError_) throw TransportError(*self->loadError_);
        if (self->generation_ != token) throw CancellationError();
        if (clock->continuousNow() >= deadline) throw TransportError(localized("transport.module.start.timeout"));
        self.reset();
        auto waiting = waitForLoad(weak, deadline);
        co_await std::move(waiting);
        self = weak.lock();
        if (!self) throw CancellationError();
    }
    // Checked again because ready_ ends the loop without a look at the generation.
    if (self->generation_ != token) throw CancellationError();
    co_await checkCancellation();

    // Not null here, as ready_ becomes true only in the completion of link_->load(). The copy
    // keeps the link alive during the call even if the client goes away.
    auto link = self->link_;
    const auto id = self->nextCallID_++;
    self.reset();
    platform::webrtc::Result reply;
    try {
        auto start = [&](Resolver<platform::webrtc::Result> resolver) {
            // Registered before the link is called, so failPendingCalls() can end the call even if
            // the generation changes while the link is handling it.
            if (auto c = weak.lock()) c->pendingCalls_.emplace(id, resolver);
            call(*link, token, [resolver](platform::webrtc::Result r) { resolver.resolve(std::move(r)); });
        };
        auto answered = suspendWith<platform::webrtc::Result>(std::move(start));
        reply = co_await std::move(answered);
    } catch (...) {
        if (auto c = weak.lock()) c->pendingCalls_.erase(id);
        throw;
    }
    self = weak.lock();
    if (!self) throw CancellationError();
    // Removed before the checks below, which may throw and would leave the resolver in the map.
    self->pendingCalls_.erase(id);
    if (self->generation_ != token) throw CancellationError();
    if (auto* refused = std::get_if<platform::webrtc::Refusal>(&reply))
        throw TransportError(localizedModuleError(refused->error));
    co_return std::move(std::get<platform::webrtc::Answer>(reply));
}

std::string LinkClient::textOf(const platform::webrtc::Answer& answer) {
    if (const auto* text = std::get_if<std::string>(&answer)) return *text;
    throw TransportError(localized("transport.module.response.invalid"));
}

platform::webrtc::SendResult LinkClient::sendResultOf(const platform::webrtc::Answer& answer) {
    // An answer of another kind throws, so it fails the calling task instead of passing for a send
    // result.
    if (const auto* sent = std::get_if<platform::webrtc::SendResult>(&answer)) return *sent;
    throw TransportError(localized("transport.module.response.invalid"));
}

}  // namespace vexa::transport
