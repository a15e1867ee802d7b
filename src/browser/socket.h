#pragma once
// What the gateway's request reading and proxy handshake need of one client connection: awaited reads
// that return what one receive delivered, awaited sends, the half-close of the sending direction and
// a synchronous, idempotent close. Everything runs on the main thread.
#include <cstddef>
#include <optional>

#include "base/bytes.h"
#include "base/task.h"

namespace vexa::browser {

class BrowserSocket {
public:
    virtual ~BrowserSocket() = default;

    // Between 1 and `maximum` bytes, or nothing at the end of the stream (and on every later read).
    // Throws CancellationError once closed; a receive error is thrown again by every later read.
    virtual Task<std::optional<Bytes>> read(std::size_t maximum) = 0;
    // Returns when the connection took the bytes. CancellationError once closed.
    virtual Task<void> send(Bytes bytes) = 0;
    // Ends the sending direction (TCP half-close); reading goes on.
    virtual Task<void> finishSending() = 0;
    virtual void close() = 0;
    virtual bool isStopped() const = 0;
};

}  // namespace vexa::browser
