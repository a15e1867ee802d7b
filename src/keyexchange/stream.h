#pragma once
// A single-consumer stream of values between the main-thread parts of a key-exchange channel: values
// wait in a bounded buffer (the oldest kept, later ones dropped) until someone asks; once finished,
// what is buffered is still handed out and then every wait ends with the finishing error.
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>

#include "base/task.h"

namespace vexa::keyexchange {

template <typename T>
class ExchangeStream {
public:
    explicit ExchangeStream(std::size_t bufferLimit) : bufferLimit_(bufferLimit) {}

    void yield(T value) {
        if (finished_) return;
        while (!waiters_.empty()) {
            const Resolver<T> waiter = waiters_.front();
            waiters_.pop_front();
            // A waiter that was cancelled has settled already and takes nothing.
            if (waiter.resolve(value)) return;
        }
        if (buffer_.size() < bufferLimit_) buffer_.push_back(std::move(value));
    }

    // Without an error the waits end as cancelled.
    void finish(std::exception_ptr error) {
        if (finished_) return;
        finished_ = error ? error : std::make_exception_ptr(CancellationError());
        auto waiters = std::move(waiters_);
        waiters_.clear();
        for (const auto& waiter : waiters) waiter.reject(*finished_);
    }

    bool isFinished() const { return finished_.has_value(); }
    std::size_t buffered() const { return buffer_.size(); }

    static Task<T> next(std::shared_ptr<ExchangeStream> stream) {
        if (!stream->buffer_.empty()) {
            T value = std::move(stream->buffer_.front());
            stream->buffer_.pop_front();
            co_return value;
        }
        if (stream->finished_) std::rethrow_exception(*stream->finished_);
        ExchangeStream* raw = stream.get();
        auto wait = suspendWith<T>([raw](Resolver<T> r) { raw->waiters_.push_back(r); });
        co_return co_await std::move(wait);
    }

private:
    std::size_t bufferLimit_;
    std::deque<T> buffer_;
    std::deque<Resolver<T>> waiters_;
    std::optional<std::exception_ptr> finished_;
};

}  // namespace vexa::keyexchange
