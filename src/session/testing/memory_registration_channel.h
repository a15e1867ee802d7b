#pragma once
// Two registration channels joined in memory: what one sends, the other reads, in order. A test may
// also speak for one side itself (`inject`) and read what a side sent (`sent`).
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/main_loop.h"
#include "base/task.h"
#include "session/registration_channel.h"

namespace vexa::session::testing {

class MemoryRegistrationChannel final : public RegistrationChannel,
                                        public std::enable_shared_from_this<MemoryRegistrationChannel> {
public:
    explicit MemoryRegistrationChannel(Uuid attempt) : attempt_(attempt) {}

    // Two ends of one attempt.
    static std::pair<std::shared_ptr<MemoryRegistrationChannel>, std::shared_ptr<MemoryRegistrationChannel>> pair() {
        const Uuid attempt = Uuid::random();
        auto a = std::make_shared<MemoryRegistrationChannel>(attempt);
        auto b = std::make_shared<MemoryRegistrationChannel>(attempt);
        a->peer_ = b;
        b->peer_ = a;
        return {a, b};
    }

    Uuid attempt() const override { return attempt_; }
    Task<void> send(std::string text) override {
        if (closed_) std::rethrow_exception(closeError_);
        sent.push_back(text);
        if (auto peer = peer_.lock()) peer->inject(std::move(text));
        co_return;
    }
    Task<std::string> nextMessage() override { return next(shared_from_this()); }
    void close(std::exception_ptr error) override {
        if (closed_) return;
        closed_ = true;
        closeError_ = error;
        ++closes;
        auto waiters = std::move(waiters_);
        waiters_.clear();
        for (auto& w : waiters) w.reject(error);
    }

    // A message as if the other side had sent it.
    void inject(std::string text) {
        if (closed_) return;
        // A waiter whose task was cancelled has settled already and takes nothing.
        while (!waiters_.empty()) {
            auto w = waiters_.front();
            waiters_.pop_front();
            if (w.resolve(text)) return;
        }
        inbox_.push_back(std::move(text));
    }
    bool isClosed() const { return closed_; }
    std::exception_ptr closeError() const { return closeError_; }

    std::vector<std::string> sent;
    int closes = 0;

private:
    static Task<std::string> next(std::shared_ptr<MemoryRegistrationChannel> channel) {
        if (channel->closed_) std::rethrow_exception(channel->closeError_);
        if (!channel->inbox_.empty()) {
            auto text = std::move(channel->inbox_.front());
            channel->inbox_.pop_front();
            co_return text;
        }
        auto wait = [channel](Resolver<std::string> r) { channel->waiters_.push_back(r); };
        co_return co_await suspendWith<std::string>(std::move(wait));
    }

    Uuid attempt_;
    std::weak_ptr<MemoryRegistrationChannel> peer_;
    std::deque<std::string> inbox_;
    std::deque<Resolver<std::string>> waiters_;
    bool closed_ = false;
    std::exception_ptr closeError_;
};

}  // namespace vexa::session::testing
