#pragma once
// A client connection steered by the test: chunks arrive as fed, the end and errors when told, and
// everything sent is kept.
#include <deque>
#include <exception>
#include <memory>

#include "browser/socket.h"

namespace vexa::browser::testing {

class MemorySocket : public BrowserSocket, public std::enable_shared_from_this<MemorySocket> {
public:
    static std::shared_ptr<MemorySocket> create() { return std::make_shared<MemorySocket>(); }

    void feed(Bytes chunk);
    void feed(std::string_view text) { feed(bytesOf(text)); }
    void end();
    void fail(std::exception_ptr error);

    Task<std::optional<Bytes>> read(std::size_t maximum) override;
    Task<void> send(Bytes bytes) override;
    Task<void> finishSending() override;
    void close() override;
    bool isStopped() const override { return stopped_; }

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
    bool eof_ = false;
    std::exception_ptr error_;
    bool stopped_ = false;
    bool sendingFinished_ = false;
    Bytes sent_;
    std::size_t largestRead_ = 0;
    std::optional<Resolver<void>> waiter_;
};

}  // namespace vexa::browser::testing
