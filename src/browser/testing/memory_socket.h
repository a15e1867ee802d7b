#pragma once
// A client connection steered by the test: chunks arrive as fed, the end and errors when told, and
// everything sent is kept.
#include <deque>
#include <exception>
#include <memory>

#include "platform/net/browser_socket.h"

namespace vexa::browser::testing {

class MemorySocket : public platform::net::BrowserSocket {
public:
    static std::shared_ptr<MemorySocket> create() { return std::make_shared<MemorySocket>(); }
    MemorySocket() = default;

    void feed(Bytes chunk);
    void feed(std::string_view text) { feed(bytesOf(text)); }
    void end();
    void fail(std::exception_ptr error);

    Task<std::optional<Bytes>> read(std::size_t maximum) override;
    Task<void> send(Bytes bytes) override;
    Task<void> finishSending() override;
    Task<void> start(WaitingHandler) override { co_return; }
    void close() override;

    const Bytes& sent() const { return sent_; }
    std::string sentText() const { return textOf(sent_); }
    bool sendingFinished() const { return sendingFinished_; }
    // Largest `maximum` a read asked for.
    std::size_t largestRead() const { return largestRead_; }

private:
    static Task<std::optional<Bytes>> readSteps(std::weak_ptr<MemorySocket> weak, std::size_t maximum);
    void wake();

    std::deque<Bytes> chunks_;
    bool ended_ = false;
    std::exception_ptr error_;
    bool sendingFinished_ = false;
    Bytes sent_;
    std::size_t largestRead_ = 0;
    std::optional<Resolver<void>> waiter_;
};

}  // namespace vexa::browser::testing
