#pragma once
// One TCP or TLS connection on GIO, on the main loop: started once, read in bounded pieces (what one
// receive delivered), written in whole messages, half-closed, closed explicitly. Closing fails a
// pending start, read or send with CancellationError. The browser tunnel's gateway and host dial and
// the direct signaling use it alike; the operations are virtual only so that tests can stand in a
// connection of their own.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/task.h"

typedef struct _GIOStream GIOStream;
typedef struct _GCancellable GCancellable;
typedef struct _GError GError;
typedef struct _GTlsDatabase GTlsDatabase;
typedef struct _GSocketConnectable GSocketConnectable;
typedef struct _GObject GObject;
typedef struct _GAsyncResult GAsyncResult;

namespace vexa::platform::net {

// A failure reported by the network: a POSIX error number, a name-resolution error, a TLS error or
// anything else. `code()` is the number within its domain (errno for posix).
class NetworkError : public SystemError {
public:
    enum class Domain { posix, dns, tls, other };
    NetworkError(Domain domain, int code);
    static NetworkError posix(int code) { return {Domain::posix, code}; }
    static NetworkError dns(int code) { return {Domain::dns, code}; }
    Domain domain() const { return domain_; }
    // "posix:61", "dns:-65554", …
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Domain domain_;
    std::string text_;
};

// A GIO error as the failure a caller sees: CancellationError for a cancelled operation, a posix
// NetworkError with the matching errno otherwise (EIO when there is none).
std::exception_ptr failureOf(const GError* error);

// One asynchronous GIO call as an awaited step: `start` begins it with the step's cancellable and
// callback, `finish` gives its object (owned by the caller) or none with the error (failureOf).
// Cancelling the task cancels the call; an object that arrives after that is released.
using GioStart = std::function<void(GCancellable*, void (*)(GObject*, GAsyncResult*, void*), void*)>;
using GioFinish = void* (*)(GObject*, GAsyncResult*, GError**);
Task<void*> gioAsync(GioStart start, GioFinish finish);

// One TCP endpoint, bound to one interface.
struct SocketEndpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
};

class BrowserSocket : public std::enable_shared_from_this<BrowserSocket> {
public:
    // Reports a state of the opening connection. A waiting state says the connection cannot be made
    // yet (no route, refused, not resolved) and will be tried again.
    enum class State { waiting, ready, failed, cancelled };
    using Report = std::function<void(State, std::optional<NetworkError>, GIOStream*)>;

    // How the connection comes to exist; `open` reports its states through `report` until ready,
    // failed or cancelled, and hands over the connected stream (its reference) when ready.
    class Opener {
    public:
        virtual ~Opener() = default;
        virtual void open(Report report) = 0;
        virtual void cancel() = 0;
    };

    // Over an accepted, connected descriptor (taken over).
    static std::shared_ptr<BrowserSocket> accepted(int fd);
    // Over a connected stream, plain or TLS, as a listener accepted it (a reference of its own is taken).
    static std::shared_ptr<BrowserSocket> accepted(GIOStream* stream);
    static std::shared_ptr<BrowserSocket> outgoing(std::shared_ptr<Opener> opener);
    virtual ~BrowserSocket();
    BrowserSocket(const BrowserSocket&) = delete;
    BrowserSocket& operator=(const BrowserSocket&) = delete;

    using WaitingHandler = std::function<void(const NetworkError&)>;
    // Ready at once for an accepted connection. Without a waiting handler, waiting counts as failed.
    virtual Task<void> start(WaitingHandler onWaiting = {});
    // At least 1 and at most `maximum` bytes; none at the end of the stream (and on every later read).
    // A receive error is thrown again by every later read.
    virtual Task<std::optional<Bytes>> read(std::size_t maximum);
    // The whole buffer, once the connection has taken it.
    virtual Task<void> send(Bytes data);
    // Ends the sending direction (TCP half-close; close_notify on TLS); reading goes on.
    virtual Task<void> finishSending();
    virtual void close();

    bool eof() const { return eof_; }
    bool stopped() const { return stopped_; }
    std::exception_ptr readError() const { return readError_; }
    bool isOpen() const { return stream_ != nullptr && !stopped_; }
    // The connection's descriptor, -1 before it is open, once closed, or when it has none.
    int descriptor() const;
    GIOStream* stream() const { return stream_; }

protected:
    BrowserSocket();
    bool eof_ = false;
    bool stopped_ = false;
    std::exception_ptr readError_;

private:
    static Task<std::optional<Bytes>> readSteps(std::weak_ptr<BrowserSocket> weak, std::size_t maximum);
    static Task<void> sendSteps(std::weak_ptr<BrowserSocket> weak, Bytes bytes);
    static Task<void> finishSteps(std::weak_ptr<BrowserSocket> weak);
    void adopt(GIOStream* stream);

    GIOStream* stream_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    std::shared_ptr<Opener> opener_;
    std::optional<Resolver<void>> opening_;
};

// Opens a TCP connection to the endpoint that `resolve` gives, bound to one interface. A failed
// resolution and a refused or unreachable connect count as waiting, tried again every `retry`, until
// the socket is closed.
class TCPOpener : public BrowserSocket::Opener {
public:
    using Resolve = std::function<Task<std::optional<SocketEndpoint>>()>;
    TCPOpener(std::string interfaceName, Resolve resolve,
              std::chrono::milliseconds retry = std::chrono::milliseconds(250));
    void open(BrowserSocket::Report report) override;
    void cancel() override;

private:
    struct OpenAttempt;
    std::string interface_;
    Resolve resolve_;
    std::chrono::milliseconds retry_;
    std::shared_ptr<OpenAttempt> attempt_;
};

// How a client dials: GSocketClient with a connect time-out (lifted once connected, so an idle
// connection stays open) and no proxy of the environment; when `tls` is set, TLS with `serverName` as
// the server identity and the application protocol "http/1.1", verified against `trust` (none: the
// system's trust database).
struct DialOptions {
    std::chrono::seconds connectTimeout{15};
    bool tls = false;
    std::string serverName;
    std::uint16_t serverPort = 0;
    GTlsDatabase* trust = nullptr;  // a reference is taken while a dial runs
};

// Dials `target` once: ready with the connected (and, with TLS, handshaken) stream, else failed with
// the connection's error (a posix NetworkError; Domain::tls for a failed handshake) or cancelled.
class ClientOpener : public BrowserSocket::Opener {
public:
    // Takes a reference of its own to `target`.
    ClientOpener(GSocketConnectable* target, DialOptions options);
    ~ClientOpener() override;
    void open(BrowserSocket::Report report) override;
    void cancel() override;

private:
    GSocketConnectable* target_;
    DialOptions options_;
    TaskHandle attempt_;
};

// Binds a socket to its interface (SO_BINDTODEVICE); errno on failure.
int bindToDevice(int fd, const std::string& interfaceName);

}  // namespace vexa::platform::net
