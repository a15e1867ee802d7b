#pragma once
// A client connection of GIO (plain TCP or TLS) as a BrowserSocket. Reads and sends run on the main
// context; `close` cancels whatever waits and closes the stream in the background.
#include <memory>

#include "browser/socket.h"

typedef struct _GIOStream GIOStream;
typedef struct _GCancellable GCancellable;

namespace vexa::browser {

class GioBrowserSocket : public BrowserSocket, public std::enable_shared_from_this<GioBrowserSocket> {
public:
    // Takes a reference of its own to `stream`.
    static std::shared_ptr<GioBrowserSocket> create(GIOStream* stream);
    explicit GioBrowserSocket(GIOStream* stream);
    ~GioBrowserSocket() override;
    GioBrowserSocket(const GioBrowserSocket&) = delete;
    GioBrowserSocket& operator=(const GioBrowserSocket&) = delete;

    Task<std::optional<Bytes>> read(std::size_t maximum) override;
    Task<void> send(Bytes bytes) override;
    Task<void> finishSending() override;
    void close() override;
    bool isStopped() const override { return stopped_; }

    GIOStream* stream() const { return stream_; }

private:
    static Task<std::optional<Bytes>> readSteps(std::weak_ptr<GioBrowserSocket> weak, std::size_t maximum);
    static Task<void> sendSteps(std::weak_ptr<GioBrowserSocket> weak, Bytes bytes);
    static Task<void> finishSteps(std::weak_ptr<GioBrowserSocket> weak);

    GIOStream* stream_;
    GCancellable* cancellable_;
    bool stopped_ = false;
    bool eof_ = false;
    std::exception_ptr readError_;
};

// A GIO error as the failure a caller sees: CancellationError for a cancelled operation, SystemError
// with the matching errno otherwise.
std::exception_ptr failureOf(const struct _GError* error);

}  // namespace vexa::browser
