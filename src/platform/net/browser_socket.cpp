/*
 * Carries a byte stream to and from a peer over GIO, with coroutines that wait on the main loop. A
 * socket either adopts a connected stream or gets one from its opener when start() runs; close()
 * or the destructor cancels what is pending. Reads and sends hold the socket weakly and the GIO
 * objects by references of their own, so the socket can go away during a wait. One opener repeats
 * a TCP connect bound to an interface while the error looks temporary; the other dials once and
 * can add TLS.
 */
#include "platform/net/browser_socket.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexa::platform::net {

namespace {

const char* domainName(NetworkError::Domain d) {
    switch (d) {
        case NetworkError::Domain::posix:
            return "posix";
        case NetworkError::Domain::dns:
            return "dns";
        case NetworkError::Domain::tls:
            return "tls";
        case NetworkError::Domain::other:
            return "network";
    }
    return "network";
}

// Errors of another GLib domain, such as TLS ones, and codes not listed here become EIO, so their
// detail is lost at this point.
int errnoOf(const GError* error) {
    if (error->domain != G_IO_ERROR) return EIO;
    switch (error->code) {
        case G_IO_ERROR_ADDRESS_IN_USE:
            return EADDRINUSE;
        case G_IO_ERROR_CONNECTION_REFUSED:
            return ECONNREFUSED;
        case G_IO_ERROR_CONNECTION_CLOSED:
            return ECONNRESET;
        case G_IO_ERROR_PERMISSION_DENIED:
            return EACCES;
        case G_IO_ERROR_TIMED_OUT:
            return ETIMEDOUT;
        case G_IO_ERROR_NOT_CONNECTED:
            return ENOTCONN;
        case G_IO_ERROR_HOST_UNREACHABLE:
            return EHOSTUNREACH;
        case G_IO_ERROR_NETWORK_UNREACHABLE:
            return ENETUNREACH;
        default:
            return EIO;
    }
}

// A GIO stream over a connected descriptor (taken over); none when GIO refuses it.
GIOStream* streamOf(int fd) {
    GError* error = nullptr;
    // On success the GSocket owns the descriptor and closes it; on failure it is still ours, so it
    // is closed here. Either way the caller must not close it again.
    GSocket* socket = g_socket_new_from_fd(fd, &error);
    if (!socket) {
        g_error_free(error);
        ::close(fd);
        return nullptr;
    }
    auto* connection = g_socket_connection_factory_create_connection(socket);
    g_object_unref(socket);
    return G_IO_STREAM(connection);
}

// A read's error travels as a value, not as a rejection, so that readSteps() can tell a failure of
// the stream, which it remembers, from a cancel of the waiting task, which it does not.
struct ReadResult {
    gssize count = 0;
    Bytes data;
    std::exception_ptr error;
};

// Owned by the GIO callback, not by the waiting coroutine: GIO writes into the buffer until the
// operation ends, even when the reader was cancelled and its frame is gone.
struct ReadCall {
    Resolver<ReadResult> resolver;
    Bytes buffer;
};

// Keeps the bytes in place until GIO has finished with them, for the same reason as the read
// buffer.
struct WriteCall {
    Resolver<void> resolver;
    Bytes data;
};

// Takes over the error: it is turned into an exception and freed here, so callers must not free
// it.
void settleVoid(Resolver<void>& resolver, gboolean done, GError* error) {
    if (done) {
        resolver.resolve();
    } else {
        resolver.reject(failureOf(error));
        g_error_free(error);
    }
}

}  // namespace

// The message joins domain and code, so a refused connect on Linux reads posix:111.
NetworkError::NetworkError(Domain domain, int code)
    : SystemError(code, std::string(domainName(domain)) + ":" + std::to_string(code)),
      domain_(domain),
      text_(std::string(domainName(domain)) + ":" + std::to_string(code)) {}

// The error stays the caller's to free. GIO's cancelled code becomes CancellationError, so a wait
// ended through a cancellable looks the same to callers as one ended by its task.
std::exception_ptr failureOf(const GError* error) {
    if (!error) return std::make_exception_ptr(NetworkError::posix(EIO));
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return std::make_exception_ptr(CancellationError());
    return std::make_exception_ptr(NetworkError::posix(errnoOf(error)));
}

namespace {
struct GioCall {
    Resolver<gpointer> resolver;
    GioFinish finish;
};
}  // namespace

// Turns a start and finish pair of GIO into one task. The finish function must return an owned
// GObject, or null with the error set, and whoever awaits the task then owns the object.
// Cancelling the task cancels the cancellable that was given to start.
Task<void*> gioAsync(GioStart start, GioFinish finish) {
    GCancellable* cancellable = g_cancellable_new();
    auto wait = suspendWith<gpointer>([&](Resolver<gpointer> resolver) {
        resolver.setOnCancel([cancellable] { g_cancellable_cancel(cancellable); });
        auto* call = new GioCall{resolver, finish};
        start(
            cancellable,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<GioCall> call(static_cast<GioCall*>(data));
                GError* error = nullptr;
                gpointer value = call->finish(source, result, &error);
                if (!value) {
                    call->resolver.reject(failureOf(error));
                    if (error) g_error_free(error);
                } else if (!call->resolver.resolve(value)) {
                    // The wait was settled earlier, by a cancel for example, so nobody will take
                    // the result and its reference is dropped here. This is why the value has to
                    // be a GObject.
                    g_object_unref(value);
                }
            },
            call);
    });
    // The outcome is kept in locals so that the cancellable is released once on both paths before
    // the result or the exception goes on.
    gpointer value = nullptr;
    std::exception_ptr failure;
    try {
        value = co_await wait;
    } catch (...) {
        failure = std::current_exception();
    }
    g_object_unref(cancellable);
    if (failure) std::rethrow_exception(failure);
    co_return value;
}

int bindToDevice(int fd, const std::string& interfaceName) {
    // IFNAMSIZ, 16 on Linux, counts the closing zero, so a name has at most 15 characters. An
    // empty name is refused because the kernel would take it as a request to remove the binding.
    if (interfaceName.empty() || interfaceName.size() >= IFNAMSIZ) return EINVAL;
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interfaceName.c_str(),
                   static_cast<socklen_t>(interfaceName.size() + 1)) != 0)
        return errno;
    return 0;
}

// --- the socket --------------------------------------------------------------------------------------

BrowserSocket::BrowserSocket() : cancellable_(g_cancellable_new()) {}

// Takes over the descriptor. When no stream can be made the result is a socket that is already
// stopped, not null, so start() and read() on it throw CancellationError.
std::shared_ptr<BrowserSocket> BrowserSocket::accepted(int fd) {
    std::shared_ptr<BrowserSocket> socket(new BrowserSocket());
    if (GIOStream* stream = streamOf(fd)) {
        socket->adopt(stream);
        g_object_unref(stream);
    } else {
        socket->stopped_ = true;
    }
    return socket;
}

std::shared_ptr<BrowserSocket> BrowserSocket::accepted(GIOStream* stream) {
    std::shared_ptr<BrowserSocket> socket(new BrowserSocket());
    socket->adopt(stream);
    return socket;
}

std::shared_ptr<BrowserSocket> BrowserSocket::outgoing(std::shared_ptr<Opener> opener) {
    std::shared_ptr<BrowserSocket> socket(new BrowserSocket());
    socket->opener_ = std::move(opener);
    return socket;
}

void BrowserSocket::adopt(GIOStream* stream) { stream_ = G_IO_STREAM(g_object_ref(stream)); }

BrowserSocket::~BrowserSocket() {
    if (opener_) opener_->cancel();
    if (cancellable_) {
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
    }
    if (stream_) {
        // Skipped when close() has already begun it. The reference can be dropped right after, as
        // GIO holds its own while the close is running.
        if (!stopped_) g_io_stream_close_async(stream_, G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
        g_object_unref(stream_);
    }
}

// The descriptor stays owned by the stream, so the caller must not close it. For TLS it is looked
// up on the stream below; -1 means stopped, not open yet or not a socket.
int BrowserSocket::descriptor() const {
    if (!stream_ || stopped_) return -1;
    GIOStream* base = stream_;
    if (G_IS_TLS_CONNECTION(base)) {
        GIOStream* inner = nullptr;
        g_object_get(base, "base-io-stream", &inner, nullptr);
        const int fd = inner && G_IS_SOCKET_CONNECTION(inner)
                           ? g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(inner)))
                           : -1;
        if (inner) g_object_unref(inner);
        return fd;
    }
    if (!G_IS_SOCKET_CONNECTION(base)) return -1;
    return g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(base)));
}

Task<void> BrowserSocket::start(WaitingHandler onWaiting) {
    if (stopped_) throw CancellationError();
    if (co_await isCancelled()) throw CancellationError();
    if (!opener_ || stream_) co_return;  // an accepted connection is ready at once
    std::weak_ptr<BrowserSocket> weak = weak_from_this();
    auto opener = opener_;
    auto begin = [weak, opener, onWaiting](Resolver<void> r) {
        auto self = weak.lock();
        if (!self) return r.fail(CancellationError()), void();
        // Kept so that close() can end a start() that is still waiting.
        self->opening_.emplace(r);
        opener->open([weak, onWaiting, r](State state, std::optional<NetworkError> error, GIOStream* stream) {
            auto self = weak.lock();
            // The report may come after the wait was settled or the socket destroyed. The
            // reference handed over is ours, so the stream must be closed and released here or it
            // would leak.
            if (r.isSettled() || !self) {
                if (stream) {
                    g_io_stream_close_async(stream, G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
                    g_object_unref(stream);
                }
                if (!r.isSettled()) r.fail(CancellationError());
                return;
            }
            switch (state) {
                case State::ready:
                    // Takes over the report's reference without adding one, unlike adopt().
                    self->stream_ = stream;
                    self->opening_.reset();
                    r.resolve();
                    return;
                case State::waiting:
                    // With a handler, waiting leaves the resolver unsettled and the opener goes on
                    // trying; without one it counts as a failure and falls through.
                    if (onWaiting) {
                        onWaiting(error.value_or(NetworkError(NetworkError::Domain::other, 0)));
                        return;
                    }
                    [[fallthrough]];
                case State::failed:
                    // Cleared before close(), which would otherwise settle the same resolver
                    // again. close() also cancels the opener and with it further attempts.
                    self->opening_.reset();
                    r.fail(error.value_or(NetworkError(NetworkError::Domain::other, 0)));
                    self->close();
                    return;
                case State::cancelled:
                    self->opening_.reset();
                    r.fail(CancellationError());
                    return;
            }
        });
    };
    auto opening = suspendWith<void>(begin);
    co_await opening;
}

Task<std::optional<Bytes>> BrowserSocket::read(std::size_t maximum) { return readSteps(weak_from_this(), maximum); }

// End and failure stick: once seen, later reads give the same answer without asking the stream.
// The steps take a weak pointer so that a waiting read does not keep the socket alive.
Task<std::optional<Bytes>> BrowserSocket::readSteps(std::weak_ptr<BrowserSocket> weak, std::size_t maximum) {
    GInputStream* input = nullptr;
    GCancellable* cancellable = nullptr;
    {
        auto self = weak.lock();
        if (!self || self->stopped_) throw CancellationError();
        if (self->eof_) co_return std::nullopt;
        if (self->readError_) std::rethrow_exception(self->readError_);
        if (!self->stream_) throw CancellationError();
        // References of our own for the time of the wait, since the socket may be destroyed
        // meanwhile.
        input = G_INPUT_STREAM(g_object_ref(g_io_stream_get_input_stream(self->stream_)));
        cancellable = G_CANCELLABLE(g_object_ref(self->cancellable_));
    }
    auto wait = suspendWith<ReadResult>([input, cancellable, maximum](Resolver<ReadResult> resolver) {
        // At least one byte is asked for: a read into an empty buffer would return 0, which below
        // means the end of the stream.
        auto* call = new ReadCall{resolver, Bytes(std::max<std::size_t>(maximum, 1))};
        g_input_stream_read_async(
            input, call->buffer.data(), call->buffer.size(), G_PRIORITY_DEFAULT, cancellable,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<ReadCall> call(static_cast<ReadCall*>(data));
                GError* error = nullptr;
                ReadResult out;
                out.count = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
                if (out.count < 0) {
                    out.error = failureOf(error);
                    g_error_free(error);
                } else {
                    call->buffer.resize(static_cast<std::size_t>(out.count));
                    out.data = std::move(call->buffer);
                }
                call->resolver.resolve(std::move(out));
            },
            call);
    });
    ReadResult result;
    std::exception_ptr interrupted;
    try {
        result = co_await wait;
    } catch (...) {
        interrupted = std::current_exception();
    }
    g_object_unref(input);
    g_object_unref(cancellable);
    if (interrupted) std::rethrow_exception(interrupted);
    // The socket may have been closed or destroyed during the wait. This check comes before the
    // error is stored, so a read broken off by close() gives CancellationError and leaves no
    // remembered failure.
    auto self = weak.lock();
    if (!self || self->stopped_) throw CancellationError();
    if (result.error) {
        self->readError_ = result.error;
        std::rethrow_exception(result.error);
    }
    if (result.count == 0) {
        self->eof_ = true;
        co_return std::nullopt;
    }
    co_return std::move(result.data);
}

Task<void> BrowserSocket::send(Bytes data) { return sendSteps(weak_from_this(), std::move(data)); }

// Waits until all the bytes are written. After a failure part of them may already be out, and how
// many is not told, so a failed send cannot be resumed from where it stopped.
Task<void> BrowserSocket::sendSteps(std::weak_ptr<BrowserSocket> weak, Bytes bytes) {
    GOutputStream* output = nullptr;
    GCancellable* cancellable = nullptr;
    {
        auto self = weak.lock();
        if (!self || self->stopped_ || !self->stream_) throw CancellationError();
        output = G_OUTPUT_STREAM(g_object_ref(g_io_stream_get_output_stream(self->stream_)));
        cancellable = G_CANCELLABLE(g_object_ref(self->cancellable_));
    }
    auto wait = suspendWith<void>([output, cancellable, &bytes](Resolver<void> resolver) {
        auto* call = new WriteCall{resolver, std::move(bytes)};
        g_output_stream_write_all_async(
            output, call->data.data(), call->data.size(), G_PRIORITY_DEFAULT, cancellable,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<WriteCall> call(static_cast<WriteCall*>(data));
                GError* error = nullptr;
                const gboolean done =
                    g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &error);
                settleVoid(call->resolver, done, error);
            },
            call);
    });
    std::exception_ptr failure;
    try {
        co_await wait;
    } catch (...) {
        failure = std::current_exception();
    }
    g_object_unref(output);
    g_object_unref(cancellable);
    if (failure) std::rethrow_exception(failure);
    // A write that succeeded still throws when the socket was closed before the task resumed.
    if (auto self = weak.lock(); !self || self->stopped_) throw CancellationError();
}

Task<void> BrowserSocket::finishSending() { return finishSteps(weak_from_this()); }

Task<void> BrowserSocket::finishSteps(std::weak_ptr<BrowserSocket> weak) {
    auto self = weak.lock();
    if (!self || self->stopped_ || !self->stream_) throw CancellationError();
    // Plain TCP shuts down the sending half without a wait; the peer reads the end of the stream
    // while our own reads go on.
    if (G_IS_SOCKET_CONNECTION(self->stream_)) {
        GError* error = nullptr;
        if (!g_socket_shutdown(g_socket_connection_get_socket(G_SOCKET_CONNECTION(self->stream_)), FALSE, TRUE,
                               &error)) {
            auto failure = failureOf(error);
            g_error_free(error);
            std::rethrow_exception(failure);
        }
        co_return;
    }
    // TLS: closing the output stream sends close_notify and leaves the reading direction open.
    GOutputStream* output = G_OUTPUT_STREAM(g_object_ref(g_io_stream_get_output_stream(self->stream_)));
    GCancellable* cancellable = G_CANCELLABLE(g_object_ref(self->cancellable_));
    // Dropped before the wait, so the socket can be destroyed while the output is being closed;
    // the destructor then cancels that operation.
    self.reset();
    auto wait = suspendWith<void>([output, cancellable](Resolver<void> resolver) {
        auto* held = new Resolver<void>(resolver);
        g_output_stream_close_async(
            output, G_PRIORITY_DEFAULT, cancellable,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Resolver<void>> r(static_cast<Resolver<void>*>(data));
                GError* error = nullptr;
                const gboolean done = g_output_stream_close_finish(G_OUTPUT_STREAM(source), result, &error);
                settleVoid(*r, done, error);
            },
            held);
    });
    std::exception_ptr failure;
    try {
        co_await wait;
    } catch (...) {
        failure = std::current_exception();
    }
    g_object_unref(output);
    g_object_unref(cancellable);
    if (failure) std::rethrow_exception(failure);
}

// Only the first call acts. Setting stopped_ first makes reads and sends that resume from here on
// end with CancellationError. opening_ is emptied before its resolver fails, so code resumed by
// that finds nothing left to settle.
void BrowserSocket::close() {
    if (stopped_) return;
    stopped_ = true;
    if (opening_) {
        auto r = std::move(*opening_);
        opening_.reset();
        r.fail(CancellationError());
    }
    if (opener_) opener_->cancel();
    // Ends the reads and writes that are waiting. The stream object itself is released later, in
    // the destructor.
    g_cancellable_cancel(cancellable_);
    // In the background: a TLS close may want to send close_notify.
    if (stream_) g_io_stream_close_async(stream_, G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
}

// --- outgoing TCP ------------------------------------------------------------------------------------

struct TCPOpener::OpenAttempt {
    TaskHandle task;
};

TCPOpener::TCPOpener(std::string interfaceName, Resolve resolve, std::chrono::milliseconds retry)
    : interface_(std::move(interfaceName)), resolve_(std::move(resolve)), retry_(retry) {}

namespace {

using Report = BrowserSocket::Report;

// Connects once; the descriptor when connected, else the error.
Task<int> connectOnce(std::string interfaceName, SocketEndpoint endpoint) {
    // Non-blocking, so connect() normally returns with EINPROGRESS and the main loop waits for the
    // outcome. The descriptor returned at the end is the caller's; the failure paths close it
    // first.
    const int fd = ::socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) throw NetworkError::posix(errno);
    // Must come before connect(), so that the connection leaves through this interface. An empty
    // name gives EINVAL, which openLoop() reports as final.
    if (const int e = bindToDevice(fd, interfaceName); e != 0) {
        ::close(fd);
        throw NetworkError::posix(e);
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) == 0) co_return fd;
    if (errno != EINPROGRESS) {
        // Saved first because close() may change errno.
        const int e = errno;
        ::close(fd);
        throw NetworkError::posix(e);
    }
    unsigned source = 0;
    auto writable = suspendWith<void>([fd, &source](Resolver<void> r) {
        auto* held = new Resolver<void>(r);
        source = g_unix_fd_add_full(
            G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP),
            [](int, GIOCondition, gpointer data) -> gboolean {
                // Resolves for an error or a hang-up as well: waking up just means that the
                // connect has ended, and SO_ERROR below says how.
                static_cast<Resolver<void>*>(data)->resolve();
                return G_SOURCE_REMOVE;
            },
            held, [](gpointer data) { delete static_cast<Resolver<void>*>(data); });
    });
    try {
        co_await writable;
    } catch (...) {
        // The watch goes before the descriptor is closed, or the loop would keep polling a number
        // that may soon belong to another file.
        if (source) g_source_remove(source);
        ::close(fd);
        throw;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
        ::close(fd);
        throw NetworkError::posix(error);
    }
    co_return fd;
}

// Errors that another try may cure, such as a server that is not listening yet. Others, such as
// EACCES, end the attempts.
bool isWaitingError(int code) {
    return code == ECONNREFUSED || code == EHOSTUNREACH || code == ENETUNREACH || code == ETIMEDOUT ||
           code == EADDRNOTAVAIL || code == ENETDOWN;
}

// Resolves the endpoint anew in each round, so a changed address is picked up. Success, a final
// failure or a cancel ends the loop; otherwise it reports waiting, sleeps for the retry time and
// tries again.
Task<void> openLoop(std::string interfaceName, TCPOpener::Resolve resolve, std::chrono::milliseconds retry,
                    Report report) {
    for (;;) {
        if (co_await isCancelled()) co_return;
        std::optional<NetworkError> waiting;
        try {
            auto resolving = resolve();
            std::optional<SocketEndpoint> endpoint;
            endpoint = co_await std::move(resolving);
            if (!endpoint) {
                waiting = NetworkError::dns(-65554);
            } else {
                auto connecting = connectOnce(interfaceName, *endpoint);
                const int fd = co_await std::move(connecting);
                GIOStream* stream = streamOf(fd);
                if (!stream) {
                    report(BrowserSocket::State::failed, NetworkError::posix(EBADF), nullptr);
                    co_return;
                }
                // The reference to the stream passes to the receiver of the report.
                report(BrowserSocket::State::ready, std::nullopt, stream);
                co_return;
            }
        } catch (const CancellationError&) {
            co_return;
        } catch (const NetworkError& e) {
            // Only posix errors can be final here; a failed lookup in the dns domain goes on to
            // waiting.
            if (e.domain() == NetworkError::Domain::posix && !isWaitingError(e.code())) {
                report(BrowserSocket::State::failed, e, nullptr);
                co_return;
            }
            waiting = e;
        }
        report(BrowserSocket::State::waiting, waiting, nullptr);
        co_await sleepFor(retry);
    }
}

// The TLS layer over a connected stream, handshaken; Domain::tls when it cannot be made or agreed.
Task<GIOStream*> secured(GIOStream* connection, DialOptions options) {
    GSocketConnectable* identity = g_network_address_new(options.serverName.c_str(), options.serverPort);
    GError* error = nullptr;
    // The trust goes in at construction: a connection built without it reads the system's whole
    // authority bundle first, even when it is then given another database.
    GTlsBackend* backend = g_tls_backend_get_default();
    auto* tls = static_cast<GIOStream*>(
        options.trust
            ? g_initable_new(g_tls_backend_get_client_connection_type(backend), nullptr, &error, "base-io-stream",
                             connection, "server-identity", identity, "database", options.trust, nullptr)
            : g_initable_new(g_tls_backend_get_client_connection_type(backend), nullptr, &error, "base-io-stream",
                             connection, "server-identity", identity, nullptr));
    g_object_unref(identity);
    if (!tls) {
        const int code = error ? error->code : 0;
        if (error) g_error_free(error);
        throw NetworkError(NetworkError::Domain::tls, code);
    }
    // Offers HTTP/1.1 alone through ALPN, so that the server does not choose HTTP/2.
    const gchar* protocols[] = {"http/1.1", nullptr};
    g_tls_connection_set_advertised_protocols(G_TLS_CONNECTION(tls), protocols);
    auto handshake = gioAsync(
        [tls](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
            g_tls_connection_handshake_async(G_TLS_CONNECTION(tls), G_PRIORITY_DEFAULT, c, done, data);
        },
        +[](GObject* source, GAsyncResult* result, GError** error) -> gpointer {
            if (!g_tls_connection_handshake_finish(G_TLS_CONNECTION(source), result, error)) return nullptr;
            // gioAsync() needs an owned object as its result, so success returns one more
            // reference to the connection, which is dropped again after the wait.
            return g_object_ref(source);
        });
    std::exception_ptr failure;
    try {
        gpointer done = co_await std::move(handshake);
        g_object_unref(done);
    } catch (const CancellationError&) {
        failure = std::current_exception();
    } catch (const NetworkError& e) {
        // Marks the failure as TLS. The code here is the errno chosen by failureOf(), while a
        // connection that could not be built carries the GError's own code.
        failure = std::make_exception_ptr(NetworkError(NetworkError::Domain::tls, e.code()));
    }
    if (failure) {
        g_io_stream_close_async(tls, G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
        g_object_unref(tls);
        std::rethrow_exception(failure);
    }
    // The caller gets this reference and still owns the one to the plain connection, as it does
    // after a failure.
    co_return tls;
}

// Makes one attempt and reports ready, failed or cancelled at its end; unlike openLoop() it does
// not report waiting or try again.
Task<void> dialOnce(GSocketConnectable* target, DialOptions options, Report report) {
    GSocketClient* client = g_socket_client_new();
    // GIO reads this count as seconds.
    g_socket_client_set_timeout(client, static_cast<guint>(options.connectTimeout.count()));
    // The caller checked what it dials: a proxy of the environment must not dial in its place.
    g_socket_client_set_enable_proxy(client, FALSE);
    auto connecting =
        gioAsync([client, target](GCancellable* c, GAsyncReadyCallback done,
                                  gpointer data) { g_socket_client_connect_async(client, target, c, done, data); },
                 +[](GObject* source, GAsyncResult* result, GError** error) -> gpointer {
                     return g_socket_client_connect_finish(G_SOCKET_CLIENT(source), result, error);
                 });
    gpointer connected = nullptr;
    std::exception_ptr failure;
    try {
        connected = co_await std::move(connecting);
    } catch (...) {
        failure = std::current_exception();
    }
    g_object_unref(client);
    GIOStream* stream = nullptr;
    if (!failure) {
        auto* connection = G_SOCKET_CONNECTION(connected);
        // The client's time-out bounds the connect only; an idle connection stays open.
        g_socket_set_timeout(g_socket_connection_get_socket(connection), 0);
        stream = G_IO_STREAM(connection);
        if (options.tls) {
            auto securing = secured(stream, options);
            try {
                GIOStream* tls = co_await std::move(securing);
                // The TLS stream holds its own reference to the one below it, so ours can go.
                g_object_unref(stream);
                stream = tls;
            } catch (...) {
                failure = std::current_exception();
                g_object_unref(stream);
                stream = nullptr;
            }
        }
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const CancellationError&) {
            report(BrowserSocket::State::cancelled, std::nullopt, nullptr);
        } catch (const NetworkError& e) {
            report(BrowserSocket::State::failed, e, nullptr);
        } catch (...) {
            report(BrowserSocket::State::failed, NetworkError(NetworkError::Domain::other, 0), nullptr);
        }
        co_return;
    }
    report(BrowserSocket::State::ready, std::nullopt, stream);
}

}  // namespace

void TCPOpener::open(Report report) {
    // A new attempt replaces one that is still running.
    cancel();
    attempt_ = std::make_shared<OpenAttempt>();
    attempt_->task = spawn(openLoop(interface_, resolve_, retry_, std::move(report)));
}

void TCPOpener::cancel() {
    if (attempt_) attempt_->task.cancel();
    attempt_.reset();
}

ClientOpener::ClientOpener(GSocketConnectable* target, DialOptions options)
    : target_(G_SOCKET_CONNECTABLE(g_object_ref(target))), options_(std::move(options)) {
    // The options hold a bare pointer; this reference, given back in the destructor, keeps the
    // trust database alive for as long as the opener lives.
    if (options_.trust) g_object_ref(options_.trust);
}

ClientOpener::~ClientOpener() {
    attempt_.cancel();
    g_object_unref(target_);
    if (options_.trust) g_object_unref(options_.trust);
}

void ClientOpener::open(Report report) {
    cancel();
    attempt_ = spawn(dialOnce(target_, options_, std::move(report)));
}

void ClientOpener::cancel() { attempt_.cancel(); }

}  // namespace vexa::platform::net
