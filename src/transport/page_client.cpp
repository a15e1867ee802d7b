/*
 * Drives a transport page: it loads the page, passes calls to it and turns its replies into
 * answers or thrown errors. Both send and request go through run, which polls until the page
 * reports ready, registers a resolver under a fresh id and suspends until a reply or a
 * cancellation arrives. The generation number ties each call to the period in which it began, so
 * beginGeneration cancels whatever is still open. attach has to come before load can succeed,
 * because it installs the callback that sets ready_.
 */
#include "transport/page_client.h"

#include <utility>

#include "base/strings.h"
#include "transport/transport_errors.h"

namespace vexa::transport {

std::shared_ptr<PageClient> PageClient::create(std::shared_ptr<platform::webrtc::TransportPage> page,
                                               std::shared_ptr<Clock> clock) {
    // Shared ownership is required: attach, send and request use weak_from_this, which yields an
    // expired pointer unless a shared_ptr owns the object.
    return std::shared_ptr<PageClient>(new PageClient(std::move(page), std::move(clock)));
}

PageClient::PageClient(std::shared_ptr<platform::webrtc::TransportPage> page, std::shared_ptr<Clock> clock)
    : page_(std::move(page)), clock_(std::move(clock)) {}

PageClient::~PageClient() { failPendingCalls(); }

void PageClient::attach(Handlers handlers) {
    if (!page_) return;
    // The callbacks hold the client weakly, so the page, which the client owns a share of, does
    // not keep it alive in a cycle.
    std::weak_ptr<PageClient> weak = weak_from_this();
    platform::webrtc::TransportPage::Host host;
    host.loaded = [weak] {
        if (auto c = weak.lock()) c->ready_ = true;
    };
    host.failedToLoad = [weak](std::string description) {
        if (auto c = weak.lock()) {
            c->ready_ = false;
            c->loadError_ = localizedModuleError(description);
        }
    };
    host.terminated = std::move(handlers.terminated);
    host.typed = std::move(handlers.typed);
    // Without a question handler, a default refuses at once, so the asking side still gets a
    // reply.
    if (!host.typed->question) {
        host.typed->question = [](platform::webrtc::Question,
                                  std::function<void(platform::webrtc::QuestionAnswer)> done) {
            done(platform::webrtc::Refusal{"transport.connection.changed"});
        };
    }
    page_->attach(std::move(host));
}

void PageClient::load() {
    // The generation stays the same here, so calls already polling in run carry on and wait for
    // the new load.
    ready_ = false;
    loadError_.reset();
    if (!page_) {
        loadError_ = localized("transport.module.load.failed");
        return;
    }
    page_->load();
}

void PageClient::beginGeneration() {
    ++generation_;
    failPendingCalls();
}

void PageClient::failPendingCalls() {
    // The map is emptied before any resolver fails, so a resumed run that erases its id cannot
    // disturb this loop.
    for (auto& [id, resolver] : std::exchange(pendingCalls_, {})) resolver.fail(CancellationError());
}

std::string PageClient::localizedModuleError(const std::string& text) {
    // Only the part before the first " (" is a lookup key; "a.b (404)" becomes the localized "a.b"
    // followed by " (404)".
    const auto split = text.find(" (");
    if (split == std::string::npos) return localized(text);
    return localized(text.substr(0, split)) + text.substr(split);
}

Task<platform::webrtc::Answer> PageClient::send(platform::webrtc::Payload payload,
                                                std::optional<std::string> screenScope) {
    // Shared: a request runs once, but the function that holds it is copyable.
    auto held = std::make_shared<platform::webrtc::Payload>(std::move(payload));
    return run(weak_from_this(), [held, scope = std::move(screenScope)](platform::webrtc::TransportPage& page,
                                                                        std::int64_t token, auto done) {
        page.send(token, std::move(*held), scope, platform::webrtc::TransportPage::Answered(std::move(done)));
    });
}

Task<platform::webrtc::Answer> PageClient::request(platform::webrtc::Request request,
                                                   std::optional<std::string> screenScope) {
    return run(weak_from_this(), [request = std::move(request), scope = std::move(screenScope)](
                                     platform::webrtc::TransportPage& page, std::int64_t token, auto done) {
        page.request(token, request, scope, platform::webrtc::TransportPage::Answered(std::move(done)));
    });
}

Task<platform::webrtc::Answer> PageClient::run(std::weak_ptr<PageClient> weak, Request request) {
    auto self = weak.lock();
    if (!self) throw CancellationError();
    // If this is 3 and beginGeneration moves the counter to 4, every later check throws
    // CancellationError, even when a reply has come.
    const auto token = self->generation_;
    auto clock = self->clock_;
    const auto deadline = clock->continuousNow() + startLimit;
    while (!self->ready_) {
        if (self->loadError_) throw TransportError(*self->loadError_);
        if (self->generation_ != token) throw CancellationError();
        if (clock->continuousNow() >= deadline) throw TransportError(localized("transport.module.start.timeout"));
        // The strong reference is dropped before each sleep, so a waiting call does not prolong
        // the client's life.
        self.reset();
        co_await sleepFor(*clock, startPoll);
        self = weak.lock();
        if (!self) throw CancellationError();
    }
    // Needed even after the loop, since the generation may change during the last sleep while the
    // page becomes ready.
    if (self->generation_ != token) throw CancellationError();
    co_await checkCancellation();

    // This copy keeps the page alive once self is released.
    auto page = self->page_;
    const auto id = self->nextCallID_++;
    self.reset();
    platform::webrtc::Result reply;
    try {
        auto start = [&](Resolver<platform::webrtc::Result> resolver) {
            // Registered before the request starts, so failPendingCalls can reach it from the
            // outset.
            if (auto c = weak.lock()) c->pendingCalls_.emplace(id, resolver);
            request(*page, token, [resolver](platform::webrtc::Result r) { resolver.resolve(std::move(r)); });
        };
        auto answered = suspendWith<platform::webrtc::Result>(std::move(start));
        reply = co_await std::move(answered);
    } catch (...) {
        if (auto c = weak.lock()) c->pendingCalls_.erase(id);
        throw;
    }
    self = weak.lock();
    if (!self) throw CancellationError();
    self->pendingCalls_.erase(id);
    if (self->generation_ != token) throw CancellationError();
    if (auto* refused = std::get_if<platform::webrtc::Refusal>(&reply))
        throw TransportError(localizedModuleError(refused->error));
    co_return std::move(std::get<platform::webrtc::Answer>(reply));
}

std::string PageClient::textOf(const platform::webrtc::Answer& answer) {
    if (const auto* text = std::get_if<std::string>(&answer)) return *text;
    throw TransportError(localized("transport.module.response.invalid"));
}

platform::webrtc::SendResult PageClient::sendResultOf(const platform::webrtc::Answer& answer) {
    if (const auto* sent = std::get_if<platform::webrtc::SendResult>(&answer)) return *sent;
    throw TransportError(localized("transport.module.response.invalid"));
}

}  // namespace vexa::transport
