/*
 * Keeps the handlers that cancel a suspended task, reports errors leaving spawned tasks, and
 * builds the sleeping and yielding awaitables. `CancelState` changes its list under its mutex but
 * runs handlers outside it, because a handler settles a `Resolver`, which calls back into
 * `remove`.
 */
#include "base/task.h"

#include <cstdio>

namespace vexa {

void CancelState::cancel() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> handlers;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        // Taken out under the lock, so each handler runs at most once and a second `cancel`
        // returns early.
        handlers.swap(handlers_);
    }
    for (auto& [id, handler] : handlers) handler();
}

std::uint64_t CancelState::onCancel(std::function<void()> handler) {
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_) {
            // Ids start at 1, leaving 0 to mean that nothing was registered.
            handlers_.emplace_back(++nextId_, std::move(handler));
            return nextId_;
        }
    }
    handler();
    return 0;
}

void CancelState::remove(std::uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mutex_);
    std::erase_if(handlers_, [id](const auto& entry) { return entry.first == id; });
}

namespace detail {
void reportDetachedError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vexa: task ended with an error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "vexa: task ended with an unknown error\n");
    }
}
}  // namespace detail

SuspendWith<void> sleepFor(Clock& clock, Duration duration) {
    Clock* c = &clock;
    return suspendWith<void>([c, duration](Resolver<void> resolver) {
        auto stop = c->schedule(duration, [resolver] { resolver.resolve(); });
        // Posted, since the cancelling thread may not be the main one.
        resolver.setOnCancel([stop] { MainLoop::post(stop); });
    });
}

SuspendWith<void> sleepFor(Duration duration) { return sleepFor(*Clock::system(), duration); }

SuspendWith<void> yieldToMainLoop() {
    return suspendWith<void>([](Resolver<void> resolver) { resolver.resolve(); });
}

}  // namespace vexa
