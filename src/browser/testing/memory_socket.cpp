/*
 * Hands the chunks a test feeds to a reading coroutine and collects the bytes sent. A read that
 * finds nothing parks one waiter, which feed(), end() and fail() wake and close() cancels.
 */
#include "browser/testing/memory_socket.h"

#include <algorithm>

namespace vexa::browser::testing {

void MemorySocket::feed(Bytes chunk) {
    chunks_.push_back(std::move(chunk));
    wake();
}

void MemorySocket::end() {
    ended_ = true;
    wake();
}

void MemorySocket::fail(std::exception_ptr error) {
    error_ = error;
    wake();
}

void MemorySocket::wake() {
    if (!waiter_) return;
    auto waiter = *waiter_;
    // Cleared before resolving, so a reader that resumes at once can park a new waiter without
    // losing it.
    waiter_.reset();
    waiter.resolve();
}

Task<std::optional<Bytes>> MemorySocket::read(std::size_t maximum) {
    return readSteps(std::static_pointer_cast<MemorySocket>(shared_from_this()), maximum);
}

Task<std::optional<Bytes>> MemorySocket::readSteps(std::weak_ptr<MemorySocket> weak, std::size_t maximum) {
    for (;;) {
        auto self = weak.lock();
        if (!self || self->stopped_) throw CancellationError();
        self->largestRead_ = std::max(self->largestRead_, maximum);
        if (self->eof_) co_return std::nullopt;
        // Chunks come before the error and the end, so data already fed is still delivered. A
        // 5-byte chunk read with a maximum of 3 gives 3 bytes, then 2.
        if (!self->chunks_.empty()) {
            auto& front = self->chunks_.front();
            const auto n = std::min(maximum, front.size());
            Bytes out(front.begin(), front.begin() + n);
            front.erase(front.begin(), front.begin() + n);
            if (front.empty()) self->chunks_.pop_front();
            co_return std::move(out);
        }
        if (self->error_) std::rethrow_exception(self->error_);
        if (self->ended_) {
            self->eof_ = true;
            co_return std::nullopt;
        }
        auto wait = suspendWith<void>([weak](Resolver<void> r) {
            if (auto s = weak.lock()) s->waiter_ = r;
        });
        // While suspended the coroutine holds only the weak pointer, so a waiting read does not
        // keep the socket alive.
        self.reset();
        co_await wait;
    }
}

Task<void> MemorySocket::send(Bytes bytes) {
    if (stopped_) throw CancellationError();
    sent_.insert(sent_.end(), bytes.begin(), bytes.end());
    co_return;
}

Task<void> MemorySocket::finishSending() {
    if (stopped_) throw CancellationError();
    sendingFinished_ = true;
    co_return;
}

void MemorySocket::close() {
    if (stopped_) return;
    stopped_ = true;
    if (waiter_) {
        auto waiter = *waiter_;
        waiter_.reset();
        waiter.fail(CancellationError());
    }
}

}  // namespace vexa::browser::testing
