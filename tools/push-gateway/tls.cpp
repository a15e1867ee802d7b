/*
 * Runs server-side TLS on non-blocking sockets and presents a handshaken session as a pollable GIO
 * stream. TlsSession reads from the socket directly, while OpenSSL writes into a memory BIO;
 * collect moves that output into an Outbox, and flush sends what the socket takes. tlsStreamNew
 * puts the session in a Shared that the stream and its two halves hold together. Bytes still
 * queued after a call go out later through a writable source on the default main context. A close
 * queues the alert behind them and gives them two seconds.
 */
#include "tls.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace vexa::pushgateway {

namespace {

// The oldest queued error is reported, and the rest are dropped so that they do not colour a later
// call. Code 0 means that nothing was queued.
std::string takeError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// One record at a time: a larger write is taken in part.
constexpr std::size_t recordSize = 16 * 1024;

}  // namespace

// The chain goes in before the key, because SSL_CTX_check_private_key compares the key with the
// certificate already loaded. A key that does not match is therefore reported under the key's
// path.
std::shared_ptr<TlsContext> TlsContext::load(const std::string& certificate, const std::string& key,
                                             std::string& error) {
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) {
        error = takeError();
        return nullptr;
    }
    // The shared_ptr owns the context from here, so the early returns below free it. The private
    // constructor rules out make_shared.
    std::shared_ptr<TlsContext> loaded(new TlsContext(context));
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // A peer that ends without its close alert has ended, not failed.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // An idle connection keeps no record buffers.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1) {
        error = certificate + ": " + takeError();
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        error = key + ": " + takeError();
        return nullptr;
    }
    return loaded;
}

TlsContext::~TlsContext() { SSL_CTX_free(context_); }

// BIO_NOCLOSE leaves the descriptor to its owner when the session goes. Output goes to memory, so
// OpenSSL does not meet a full socket. If one of the three objects cannot be made, the session
// starts out broken and its calls report failure.
TlsSession::TlsSession(std::shared_ptr<TlsContext> context, int fd) : context_(std::move(context)), fd_(fd) {
    ssl_ = SSL_new(context_->get());
    BIO* input = BIO_new_socket(fd, BIO_NOCLOSE);
    output_ = BIO_new(BIO_s_mem());
    if (!ssl_ || !input || !output_) {
        // No SSL owns the BIOs yet, so they are freed by hand; ssl_, if it was made, is left to
        // the destructor.
        if (input) BIO_free(input);
        if (output_) BIO_free(output_);
        output_ = nullptr;
        broken_ = true;
        return;
    }
    // Both BIOs now belong to ssl_, and SSL_free releases them; output_ is a borrowed pointer from
    // here on.
    SSL_set_bio(ssl_, input, output_);
    SSL_set_accept_state(ssl_);
}

TlsSession::~TlsSession() {
    if (ssl_) SSL_free(ssl_);
    ERR_clear_error();
}

void Outbox::append(const char* data, std::size_t size) {
    if (empty()) clear();
    data_.append(data, size);
}

bool Outbox::send(int fd) {
    while (!empty()) {
        const ssize_t n = ::send(fd, data_.data() + sent_, size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // A full socket ends the loop but still counts as success: the rest stays for a later
        // call.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) return false;
        sent_ += static_cast<std::size_t>(n);
    }
    // What went is dropped once it is all, or much, of what is held.
    if (empty()) clear();
    else if (sent_ >= size()) {
        // At least as much has been sent as is left, so the erase moves no more bytes than have
        // gone. With 64 KiB held and 40 KiB sent, 24 KiB moves to the front; with 20 KiB sent, 44
        // KiB is left and the erase waits.
        data_.erase(0, sent_);
        sent_ = 0;
    }
    return true;
}

// Has to follow the OpenSSL calls that may write, failed ones included, or records and alerts
// would stay in the BIO. The bytes are copied before the reset because BIO_get_mem_data lends its
// pointer.
void TlsSession::collect() {
    char* data = nullptr;
    const long size = BIO_get_mem_data(output_, &data);
    if (size <= 0) return;
    queue_.append(data, static_cast<std::size_t>(size));
    (void)BIO_reset(output_);
}

// A failed send is final: the session is broken and the queue emptied, so nothing goes on waiting
// for bytes that cannot leave. True may still mean that bytes are queued.
bool TlsSession::flush() {
    if (broken_) return false;
    if (queue_.send(fd_)) return true;
    broken_ = true;
    queue_.clear();
    return false;
}

// Takes the handshake one step further; after `waiting` it is called again. Bytes may still be
// queued then, so the caller has to look at queued() as well as wait for input.
TlsSession::Step TlsSession::handshake() {
    if (broken_) return Step::failed;
    // SSL_get_error also looks at the thread's error queue, where an error left by another session
    // could turn a plain WANT_READ into a failure. Hence the clearing before and after the OpenSSL
    // calls here.
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
    ERR_clear_error();
    // Also a refusal's alert.
    collect();
    if (!flush()) return Step::failed;
    if (result == 1) return Step::done;
    return error == SSL_ERROR_WANT_READ ? Step::waiting : Step::failed;
}

long TlsSession::read(void* buffer, std::size_t size) {
    if (broken_) return failed;
    if (size == 0) return 0;
    ERR_clear_error();
    const int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    const int error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
    ERR_clear_error();
    // Reading may answer the peer (a key update, an alert).
    collect();
    const bool sending = flush();
    // Decrypted bytes are handed over even when the flush just failed; broken_ is set by then, so
    // the next read reports it.
    if (n > 0) return n;
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    if (error == SSL_ERROR_WANT_READ && sending) return wouldBlock;
    broken_ = true;
    return failed;
}

// Takes at most one record and returns how much it took, so the caller repeats with the rest: 40
// KiB goes as 16, 16 and 8 KiB. The count is of bytes accepted, not of bytes sent.
long TlsSession::write(const void* data, std::size_t size) {
    if (broken_) return failed;
    if (size == 0) return 0;
    // The limit is tested before the record is added, so the queue can pass it by one record: 63
    // KiB queued still leaves room, and a 16 KiB write then brings it to a little over 79 KiB.
    if (!roomToWrite()) {
        if (!flush()) return failed;
        if (!roomToWrite()) return wouldBlock;
    }
    ERR_clear_error();
    const int n = SSL_write(ssl_, data, static_cast<int>(std::min(size, recordSize)));
    ERR_clear_error();
    collect();
    if (n <= 0) {
        broken_ = true;
        return failed;
    }
    if (!flush()) return failed;
    return n;
}

// Queues our half of the shutdown without waiting for the peer's. A flush has to follow, as in
// Shared::sendClose.
void TlsSession::close() {
    if (broken_) return;
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
    collect();
}

namespace {

constexpr guint lingerMilliseconds = 2000;

// What the stream and its two halves share: the socket, the session, and the sending of what is queued.
struct Shared : std::enable_shared_from_this<Shared> {
    // Referenced here and released in the destructor; `socket` is borrowed from it.
    GSocketConnection* connection;
    GSocket* socket;
    std::unique_ptr<TlsSession> session;
    // This source and the linger timer carry a bare pointer to the object, so stopFlushing must
    // remove both before it is destroyed.
    GSource* flusher = nullptr;
    guint lingerTimer = 0;
    std::vector<GTask*> flushed;   // closes of the output waiting for the queue to go
    std::shared_ptr<Shared> keep;  // itself, while its last bytes go after the stream closed
    bool closeSent = false;
    bool closed = false;

    Shared(GSocketConnection* c, std::unique_ptr<TlsSession> s)
        : connection(G_SOCKET_CONNECTION(g_object_ref(c))),
          socket(g_socket_connection_get_socket(c)),
          session(std::move(s)) {}
    ~Shared() {
        stopFlushing();
        finishWaiting();
        g_socket_close(socket, nullptr);
        g_object_unref(connection);
    }

    // Once the socket is closed its descriptor may be another connection's: the session is never used again.
    bool usable() const { return !g_socket_is_closed(socket) && !session->broken(); }

    void sendClose() {
        if (closeSent || !usable()) return;
        // Set before the alert is queued: however the output and the stream are closed, one alert
        // goes out, and writeNow refuses data after it.
        closeSent = true;
        session->close();
        session->flush();
    }

    // Sends the queue as the socket takes it.
    void watch() {
        // With nothing to send and no flusher running, no writable event will come to complete the
        // parked closes, so that happens here.
        if (flusher || !usable() || !session->queued()) {
            if (!flusher) finishWaiting();
            return;
        }
        flusher = g_socket_create_source(socket, G_IO_OUT, nullptr);
        g_source_set_callback(flusher, G_SOURCE_FUNC(+[](GSocket*, GIOCondition, gpointer data) {
                                  static_cast<Shared*>(data)->onWritable();
                                  return G_SOURCE_CONTINUE;
                              }),
                              this, nullptr);
        g_source_attach(flusher, nullptr);
    }

    void onWritable() {
        // The source stays while bytes remain. After that a writable socket would fire it without
        // end, so it is stopped.
        if (usable() && session->flush() && session->queued()) return;
        stopFlushing();
        finishWaiting();
        // This may release the last reference, so no member may be touched after it.
        if (closed) finishClose();
    }

    void stopFlushing() {
        if (flusher) {
            g_source_destroy(flusher);
            g_source_unref(flusher);
            flusher = nullptr;
        }
        if (lingerTimer) g_source_remove(lingerTimer);
        lingerTimer = 0;
    }

    void finishWaiting() {
        // Moved out first, so that a callback which gets back here finds the list empty and no
        // task is completed twice.
        auto tasks = std::move(flushed);
        flushed.clear();
        for (GTask* task : tasks) {
            // The close succeeds even when the last bytes were given up on.
            g_task_return_boolean(task, TRUE);
            g_object_unref(task);
        }
    }

    // What is still queued gets a moment before the close.
    void linger() {
        // One timer serves both closes: closing the stream after its output does not lengthen the
        // wait.
        if (lingerTimer) return;
        lingerTimer = g_timeout_add(
            lingerMilliseconds,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Shared*>(data);
                // The return value removes this source, so the id is cleared before stopFlushing
                // would remove it.
                self->lingerTimer = 0;
                self->stopFlushing();
                self->finishWaiting();
                if (self->closed) self->finishClose();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void closeAll() {
        if (closed) return;
        closed = true;
        sendClose();
        if (usable() && session->queued()) {
            // The streams may drop their references right after the close while bytes are still
            // queued. This reference to itself keeps the object until the flusher or the timer
            // reaches finishClose.
            keep = shared_from_this();
            watch();
            linger();
            return;
        }
        finishClose();
    }

    void finishClose() {
        stopFlushing();
        finishWaiting();
        g_socket_close(socket, nullptr);
        auto self = std::move(keep);  // may be the last reference: goes at the end of this scope
    }

    GError* lost() const { return g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "connection lost"); }
};

using SharedRef = std::shared_ptr<Shared>;

}  // namespace

extern "C" {
// GObject allocates instances zeroed and runs no C++ constructors, so the shared_ptr sits behind a
// plain pointer that tlsStreamNew allocates and the finalizer deletes. parent_instance must stay
// first for GObject's casts.
struct VexaTlsStream {
    GIOStream parent_instance;
    SharedRef* shared;
    GInputStream* input;
    GOutputStream* output;
};
struct VexaTlsStreamClass {
    GIOStreamClass parent_class;
};
struct VexaTlsInput {
    GInputStream parent_instance;
    SharedRef* shared;
};
struct VexaTlsInputClass {
    GInputStreamClass parent_class;
};
struct VexaTlsOutput {
    GOutputStream parent_instance;
    SharedRef* shared;
};
struct VexaTlsOutputClass {
    GOutputStreamClass parent_class;
};
}

namespace {

void vexa_tls_input_pollable_init(GPollableInputStreamInterface* iface);
void vexa_tls_output_pollable_init(GPollableOutputStreamInterface* iface);

G_DEFINE_TYPE(VexaTlsStream, vexa_tls_stream, G_TYPE_IO_STREAM)
G_DEFINE_TYPE_WITH_CODE(VexaTlsInput, vexa_tls_input, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, vexa_tls_input_pollable_init))
G_DEFINE_TYPE_WITH_CODE(VexaTlsOutput, vexa_tls_output, G_TYPE_OUTPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_OUTPUT_STREAM, vexa_tls_output_pollable_init))

Shared& sharedOf(gpointer object, bool input) {
    // The casts are unchecked: `input` has to match the object's real type.
    return input ? **reinterpret_cast<VexaTlsInput*>(object)->shared
                 : **reinterpret_cast<VexaTlsOutput*>(object)->shared;
}

// Closing needs no thread: nothing here waits.
void returnAtOnce(gpointer object, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    GTask* task = g_task_new(object, cancellable, callback, data);
    g_task_return_boolean(task, TRUE);
    g_object_unref(task);
}

gboolean finishTask(GAsyncResult* result, GError** error) { return g_task_propagate_boolean(G_TASK(result), error); }

// What a non-blocking call of the session says to the stream's caller: bytes, or why there are none.
gssize outcome(Shared& s, long n, const char* waiting, GError** error) {
    // Needed after reads too, since a read may queue an answer for the peer.
    s.watch();
    if (n >= 0) return n;
    if (n == TlsSession::wouldBlock) g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, waiting);
    else g_propagate_error(error, s.lost());
    return -1;
}

// The blocking form of a non-blocking call: waits for the socket while the call would block.
template <typename Now>
gssize waitingFor(Shared& s, GIOCondition condition, GCancellable* cancellable, GError** error, Now now) {
    // WOULD_BLOCK is swallowed and the call repeated; other results go to the caller. It can take
    // several rounds, as a readable socket may hold just part of a record.
    for (;;) {
        GError* waiting = nullptr;
        const gssize n = now(&waiting);
        if (n >= 0 || !g_error_matches(waiting, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
            if (waiting) g_propagate_error(error, waiting);
            return n;
        }
        g_clear_error(&waiting);
        if (!g_socket_condition_wait(s.socket, condition, cancellable, error)) return -1;
    }
}

// Ready at once when `ready` (or the session is done with), else once the socket is.
GSource* sourceFor(gpointer stream, Shared& s, bool ready, GIOCondition condition, GCancellable* cancellable) {
    // A zero timeout fires on the next turn of the loop. A 16 KiB record read into a 4 KiB buffer
    // leaves 12 KiB inside OpenSSL, and the socket may not turn readable again for it. A lost
    // session is ready too, so that the caller comes back for the error.
    GSource* child =
        !s.usable() || ready ? g_timeout_source_new(0) : g_socket_create_source(s.socket, condition, nullptr);
    GSource* source = g_pollable_source_new_full(stream, child, cancellable);
    g_source_unref(child);
    return source;
}

// ---- input

gssize readNow(Shared& s, void* buffer, gsize count, GError** error) {
    if (!s.usable()) {
        g_propagate_error(error, s.lost());
        return -1;
    }
    return outcome(s, s.session->read(buffer, count), "nothing to read yet", error);
}

gssize inputReadNonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error) {
    return readNow(sharedOf(stream, true), buffer, count, error);
}

gssize inputRead(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    Shared& s = sharedOf(stream, true);
    return waitingFor(s, G_IO_IN, cancellable, error, [&](GError** e) { return readNow(s, buffer, count, e); });
}

gboolean inputCanPoll(GPollableInputStream*) { return TRUE; }

gboolean inputIsReadable(GPollableInputStream* stream) {
    Shared& s = sharedOf(stream, true);
    // May be a false alarm when part of a record has come; the read then says WOULD_BLOCK.
    return !s.usable() || s.session->buffered() || g_socket_condition_check(s.socket, G_IO_IN) != 0;
}

GSource* inputCreateSource(GPollableInputStream* stream, GCancellable* cancellable) {
    Shared& s = sharedOf(stream, true);
    return sourceFor(stream, s, s.session->buffered(), G_IO_IN, cancellable);
}

// Leaves the shared state alone, as the output may still be sending on the same socket.
gboolean inputClose(GInputStream*, GCancellable*, GError**) { return TRUE; }

void inputCloseAsync(GInputStream* stream, int, GCancellable* cancellable, GAsyncReadyCallback callback,
                     gpointer data) {
    returnAtOnce(stream, cancellable, callback, data);
}

gboolean inputCloseFinish(GInputStream*, GAsyncResult* result, GError** error) { return finishTask(result, error); }

void inputFinalize(GObject* object) {
    delete reinterpret_cast<VexaTlsInput*>(object)->shared;
    G_OBJECT_CLASS(vexa_tls_input_parent_class)->finalize(object);
}

void vexa_tls_input_init(VexaTlsInput*) {}

void vexa_tls_input_class_init(VexaTlsInputClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = inputFinalize;
    auto* input = G_INPUT_STREAM_CLASS(klass);
    input->read_fn = inputRead;
    input->close_fn = inputClose;
    input->close_async = inputCloseAsync;
    input->close_finish = inputCloseFinish;
}

void vexa_tls_input_pollable_init(GPollableInputStreamInterface* iface) {
    iface->can_poll = inputCanPoll;
    iface->is_readable = inputIsReadable;
    iface->create_source = inputCreateSource;
    iface->read_nonblocking = inputReadNonblocking;
}

// ---- output

gssize writeNow(Shared& s, const void* data, gsize count, GError** error) {
    // TLS allows no data after the close alert, so writing ends with it. readNow does not test
    // closeSent, and reading can go on.
    if (!s.usable() || s.closeSent) {
        g_propagate_error(error, s.lost());
        return -1;
    }
    return outcome(s, s.session->write(data, count), "the peer reads slowly", error);
}

gssize outputWriteNonblocking(GPollableOutputStream* stream, const void* data, gsize count, GError** error) {
    return writeNow(sharedOf(stream, false), data, count, error);
}

gssize outputWrite(GOutputStream* stream, const void* data, gsize count, GCancellable* cancellable, GError** error) {
    Shared& s = sharedOf(stream, false);
    return waitingFor(s, G_IO_OUT, cancellable, error, [&](GError** e) { return writeNow(s, data, count, e); });
}

gboolean outputCanPoll(GPollableOutputStream*) { return TRUE; }

gboolean outputIsWritable(GPollableOutputStream* stream) {
    Shared& s = sharedOf(stream, false);
    return !s.usable() || s.session->roomToWrite();
}

GSource* outputCreateSource(GPollableOutputStream* stream, GCancellable* cancellable) {
    Shared& s = sharedOf(stream, false);
    return sourceFor(stream, s, s.session->roomToWrite(), G_IO_OUT, cancellable);
}

// The close alert goes after what is queued; the close is done once they have left.
gboolean outputClose(GOutputStream* stream, GCancellable*, GError**) {
    Shared& s = sharedOf(stream, false);
    s.sendClose();
    s.watch();
    return TRUE;
}

void outputCloseAsync(GOutputStream* stream, int, GCancellable* cancellable, GAsyncReadyCallback callback,
                      gpointer data) {
    Shared& s = sharedOf(stream, false);
    s.sendClose();
    if (!s.usable() || !s.session->queued()) return returnAtOnce(stream, cancellable, callback, data);
    // The task references the output stream, and through it Shared, so both last until
    // finishWaiting. The linger timer bounds that for a peer that has stopped reading.
    s.flushed.push_back(g_task_new(stream, cancellable, callback, data));
    s.watch();
    s.linger();
}

gboolean outputCloseFinish(GOutputStream*, GAsyncResult* result, GError** error) { return finishTask(result, error); }

void outputFinalize(GObject* object) {
    delete reinterpret_cast<VexaTlsOutput*>(object)->shared;
    G_OBJECT_CLASS(vexa_tls_output_parent_class)->finalize(object);
}

void vexa_tls_output_init(VexaTlsOutput*) {}

void vexa_tls_output_class_init(VexaTlsOutputClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = outputFinalize;
    auto* output = G_OUTPUT_STREAM_CLASS(klass);
    output->write_fn = outputWrite;
    output->close_fn = outputClose;
    output->close_async = outputCloseAsync;
    output->close_finish = outputCloseFinish;
}

void vexa_tls_output_pollable_init(GPollableOutputStreamInterface* iface) {
    iface->can_poll = outputCanPoll;
    iface->is_writable = outputIsWritable;
    iface->create_source = outputCreateSource;
    iface->write_nonblocking = outputWriteNonblocking;
}

// ---- the stream

GInputStream* streamInput(GIOStream* stream) { return reinterpret_cast<VexaTlsStream*>(stream)->input; }
GOutputStream* streamOutput(GIOStream* stream) { return reinterpret_cast<VexaTlsStream*>(stream)->output; }

gboolean streamClose(GIOStream* stream, GCancellable*, GError**) {
    (*reinterpret_cast<VexaTlsStream*>(stream)->shared)->closeAll();
    return TRUE;
}

void streamCloseAsync(GIOStream* stream, int, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    // Success is reported while bytes may still be on their way; `keep` sees to those.
    streamClose(stream, cancellable, nullptr);
    returnAtOnce(stream, cancellable, callback, data);
}

gboolean streamCloseFinish(GIOStream*, GAsyncResult* result, GError** error) { return finishTask(result, error); }

void streamFinalize(GObject* object) {
    auto* stream = reinterpret_cast<VexaTlsStream*>(object);
    // A half referenced elsewhere outlives the stream through its own SharedRef.
    g_object_unref(stream->input);
    g_object_unref(stream->output);
    delete stream->shared;
    G_OBJECT_CLASS(vexa_tls_stream_parent_class)->finalize(object);
}

void vexa_tls_stream_init(VexaTlsStream*) {}

void vexa_tls_stream_class_init(VexaTlsStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = streamFinalize;
    auto* stream = G_IO_STREAM_CLASS(klass);
    stream->get_input_stream = streamInput;
    stream->get_output_stream = streamOutput;
    stream->close_fn = streamClose;
    stream->close_async = streamCloseAsync;
    stream->close_finish = streamCloseFinish;
}

}  // namespace

// The session must be handshaken and use the descriptor of `socket`: flushing writes to the one,
// while readiness is watched on the other. The caller owns the returned stream, which owns both
// halves.
GIOStream* tlsStreamNew(GSocketConnection* socket, std::unique_ptr<TlsSession> session) {
    auto shared = std::make_shared<Shared>(socket, std::move(session));
    auto* stream = static_cast<VexaTlsStream*>(g_object_new(vexa_tls_stream_get_type(), nullptr));
    auto* input = static_cast<VexaTlsInput*>(g_object_new(vexa_tls_input_get_type(), nullptr));
    auto* output = static_cast<VexaTlsOutput*>(g_object_new(vexa_tls_output_get_type(), nullptr));
    // Separate holds on one Shared let the three objects be finalized in any order.
    stream->shared = new SharedRef(shared);
    input->shared = new SharedRef(shared);
    output->shared = new SharedRef(shared);
    stream->input = G_INPUT_STREAM(input);
    stream->output = G_OUTPUT_STREAM(output);
    return G_IO_STREAM(stream);
}

}  // namespace vexa::pushgateway
