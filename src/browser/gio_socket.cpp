/*
 * Turns GIO's callback-style stream operations into awaitable reads, sends and half-closes. Each
 * operation takes its own references to the stream half and the cancellable, then lets go of the
 * socket while it waits, so a waiting operation does not keep the socket alive. A heap record
 * holds the buffer and the resolver until GIO's callback takes it over. `close` cancels whatever
 * waits, and operations started later end with CancellationError. End of input and read errors are
 * remembered, so later reads repeat them without asking GIO.
 */
#include "browser/gio_socket.h"

#include <gio/gio.h>

#include <cerrno>

#include "base/error.h"

namespace vexa::browser {
namespace {

// Error codes are unique only within their domain, so the domain is checked before the code is
// looked at. Errors of other domains, such as TLS ones, and codes not listed become EIO.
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

// A GIO failure travels in `error` as a value instead of rejecting the wait. That lets the reader
// tell a failed stream, which it remembers, from an interrupted wait, which it does not.
struct ReadResult {
    gssize count = 0;
    Bytes data;
    std::exception_ptr error;
};

// Lives on the heap from the start of the read until its callback: GIO writes into `buffer` after
// the starting function has returned, even if the waiting coroutine has gone by then.
struct ReadCall {
    Resolver<ReadResult> resolver;
    Bytes buffer;
    GInputStream* input;
};

// Keeps the bytes alive until GIO has written them all or failed; GIO does not copy them.
struct WriteCall {
    Resolver<void> resolver;
    Bytes data;
    GOutputStream* output;
};

}  // namespace

// Cancellation is tested first, because `errnoOf` would turn it into a plain EIO and callers could
// not tell a closed socket from a broken one. The caller still owns and frees `error`.
std::exception_ptr failureOf(const GError* error) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return std::make_exception_ptr(CancellationError());
    return std::make_exception_ptr(SystemError(errnoOf(error), error->message));
}

std::shared_ptr<GioBrowserSocket> GioBrowserSocket::create(GIOStream* stream) {
    return std::make_shared<GioBrowserSocket>(stream);
}

GioBrowserSocket::GioBrowserSocket(GIOStream* stream)
    : stream_(G_IO_STREAM(g_object_ref(stream))), cancellable_(g_cancellable_new()) {}

// `close` comes first because it uses both objects. The background close holds its own reference
// to the stream, so the stream may be released here while that is still running.
GioBrowserSocket::~GioBrowserSocket() {
    close();
    g_object_unref(cancellable_);
    g_object_unref(stream_);
}

Task<std::optional<Bytes>> GioBrowserSocket::read(std::size_t maximum) { return readSteps(weak_from_this(), maximum); }

// Ends with nothing at the end of input, with bytes otherwise. The order of the checks matters: a
// stopped socket reports cancellation even if it had reached its end or failed before.
Task<std::optional<Bytes>> GioBrowserSocket::readSteps(std::weak_ptr<GioBrowserSocket> weak, std::size_t maximum) {
    GInputStream* input = nullptr;
    GCancellable* cancellable = nullptr;
    {
        auto self = weak.lock();
        if (!self || self->stopped_) throw CancellationError();
        if (self->eof_) co_return std::nullopt;
        if (self->readError_) std::rethrow_exception(self->readError_);
        // References of its own, because the socket may be destroyed while the read waits; the
        // block then drops the strong pointer before that wait.
        input = G_INPUT_STREAM(g_object_ref(g_io_stream_get_input_stream(self->stream_)));
        cancellable = G_CANCELLABLE(g_object_ref(self->cancellable_));
    }
    auto wait = suspendWith<ReadResult>([input, cancellable, maximum](Resolver<ReadResult> resolver) {
        // Ownership passes to GIO as user data, and the callback takes it back in a unique_ptr, so
        // the record is freed once on either outcome.
        auto* call = new ReadCall{resolver, Bytes(maximum), input};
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
                    // A read may return fewer bytes than asked for, so the buffer is cut to what
                    // came: 100 bytes into a buffer of 16384 leave 100.
                    call->buffer.resize(static_cast<std::size_t>(out.count));
                    out.data = std::move(call->buffer);
                }
                call->resolver.resolve(std::move(out));
            },
            call);
    });
    ReadResult result;
    std::exception_ptr interrupted;
    // The exception is held back so that both references are released on each path before it goes
    // on.
    try {
        result = co_await wait;
    } catch (...) {
        interrupted = std::current_exception();
    }
    g_object_unref(input);
    g_object_unref(cancellable);
    if (interrupted) std::rethrow_exception(interrupted);
    // The socket may have been closed or destroyed during the wait, so it is looked up again;
    // bytes that arrived meanwhile are then dropped.
    auto self = weak.lock();
    if (!self || self->stopped_) throw CancellationError();
    if (result.error) {
        self->readError_ = result.error;
        std::rethrow_exception(result.error);
    }
    // A count of zero means the end of input to GIO. A `maximum` of zero would look the same, so
    // callers have to ask for at least one byte.
    if (result.count == 0) {
        self->eof_ = true;
        co_return std::nullopt;
    }
    co_return std::move(result.data);
}

Task<void> GioBrowserSocket::send(Bytes bytes) { return sendSteps(weak_from_this(), std::move(bytes)); }

Task<void> GioBrowserSocket::sendSteps(std::weak_ptr<GioBrowserSocket> weak, Bytes bytes) {
    GOutputStream* output = nullptr;
    GCancellable* cancellable = nullptr;
    {
        auto self = weak.lock();
        if (!self || self->stopped_) throw CancellationError();
        output = G_OUTPUT_STREAM(g_object_ref(g_io_stream_get_output_stream(self->stream_)));
        cancellable = G_CANCELLABLE(g_object_ref(self->cancellable_));
    }
    // `bytes` is a parameter kept in the coroutine's frame, so the reference holds until the
    // lambda moves the data into the record.
    auto wait = suspendWith<void>([output, cancellable, &bytes](Resolver<void> resolver) {
        auto* call = new WriteCall{resolver, std::move(bytes), output};
        // Writes the whole buffer or fails, so a finished send means that no part is left over.
        // The number of bytes written before a failure is not reported.
        g_output_stream_write_all_async(
            output, call->data.data(), call->data.size(), G_PRIORITY_DEFAULT, cancellable,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<WriteCall> call(static_cast<WriteCall*>(data));
                GError* error = nullptr;
                if (g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &error)) {
                    call->resolver.resolve();
                } else {
                    call->resolver.reject(failureOf(error));
                    g_error_free(error);
                }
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
}

Task<void> GioBrowserSocket::finishSending() { return finishSteps(weak_from_this()); }

// Ends the sending direction while the other side can still be read.
Task<void> GioBrowserSocket::finishSteps(std::weak_ptr<GioBrowserSocket> weak) {
    auto self = weak.lock();
    if (!self || self->stopped_) throw CancellationError();
    if (G_IS_SOCKET_CONNECTION(self->stream_)) {
        GError* error = nullptr;
        // The two flags stand for reading and writing: reading stays open, writing is shut down.
        // This does not wait, so the plain TCP case finishes here.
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
    // From here on the two references are enough, and the socket can be destroyed during the wait.
    self.reset();
    auto wait = suspendWith<void>([output, cancellable](Resolver<void> resolver) {
        auto* held = new Resolver<void>(resolver);
        g_output_stream_close_async(
            output, G_PRIORITY_DEFAULT, cancellable,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Resolver<void>> r(static_cast<Resolver<void>*>(data));
                GError* error = nullptr;
                if (g_output_stream_close_finish(G_OUTPUT_STREAM(source), result, &error)) {
                    r->resolve();
                } else {
                    r->reject(failureOf(error));
                    g_error_free(error);
                }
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

// Calling it again does nothing. `stopped_` is set before the cancel, so operations that wake up
// because of it find the socket stopped. The closing itself gets no cancellable, since the
// socket's own is already cancelled and would end it at once.
void GioBrowserSocket::close() {
    if (stopped_) return;
    stopped_ = true;
    g_cancellable_cancel(cancellable_);
    // In the background: a TLS close may want to send close_notify.
    g_io_stream_close_async(stream_, G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
}

}  // namespace vexa::browser
