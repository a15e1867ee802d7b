#pragma once
// A time limit on one step of a client connection, such as its handshake or its request head: when the
// limit passes first, the socket is closed, which ends the step's waiting read, and the step fails with the
// URL error timedOut. A client that sends nothing (or a byte now and then) cannot hold a connection.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/task.h"
#include "browser/url_error.h"
#include "platform/net/browser_socket.h"

namespace vexa::browser {

template <typename T>
Task<T> withSocketDeadline(Task<T> step, std::shared_ptr<platform::net::BrowserSocket> socket,
                           std::shared_ptr<Clock> clock, Duration limit) {
    // Every local exists before the first suspension (g++ 12).
    auto expired = std::make_shared<bool>(false);
    std::weak_ptr<platform::net::BrowserSocket> weak = socket;
    std::function<void()> cancelTimer = clock->schedule(limit, [weak, expired] {
        *expired = true;
        if (auto s = weak.lock()) s->close();
    });
    std::exception_ptr failure;
    std::optional<T> value;
    try {
        value = co_await std::move(step);
    } catch (...) {
        failure = *expired ? std::make_exception_ptr(URLError(URLErrorCode::timedOut)) : std::current_exception();
    }
    cancelTimer();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*value);
}

}  // namespace vexa::browser
