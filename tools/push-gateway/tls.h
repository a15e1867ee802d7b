#pragma once
// The server side of TLS for the gateway's listeners, on OpenSSL, without ever waiting: the handshake and
// every read and write run on the main loop as far as the socket allows, so a client that stalls its
// handshake holds no thread, and many of them cost only their sessions.
#include <gio/gio.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vexa::pushgateway {

// The certificate (with its chain) and key every connection of a listener shares.
class TlsContext {
public:
    // Null, with the reason in `error`, when the files cannot be used.
    static std::shared_ptr<TlsContext> load(const std::string& certificate, const std::string& key, std::string& error);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    SSL_CTX* get() const { return context_; }

private:
    explicit TlsContext(SSL_CTX* context) : context_(context) {}
    SSL_CTX* context_;
};

// Bytes on their way to a socket, sent from the front as it takes them.
class Outbox {
public:
    void append(const char* data, std::size_t size);
    std::size_t size() const { return data_.size() - sent_; }
    bool empty() const { return sent_ == data_.size(); }
    std::string_view view() const { return std::string_view(data_).substr(sent_); }
    void clear() {
        data_.clear();
        sent_ = 0;
    }
    // Sends what `fd` takes now; false when sending failed.
    bool send(int fd);

private:
    std::string data_;
    std::size_t sent_ = 0;
};

// One connection's TLS over its non-blocking socket. What it sends waits in its own queue, bounded, until
// the socket takes it: no call here waits for the peer.
class TlsSession {
public:
    TlsSession(std::shared_ptr<TlsContext> context, int fd);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    enum class Step { done, waiting, failed };
    Step handshake();

    static constexpr long wouldBlock = -1;
    static constexpr long failed = -2;
    // Bytes read; 0 at the peer's end; wouldBlock until more arrives; failed.
    long read(void* buffer, std::size_t size);
    // Bytes taken into the queue (part of `size` at most one record); wouldBlock while the queue is full.
    long write(const void* data, std::size_t size);
    // Queues the close alert.
    void close();
    // Sends what the socket takes now; false once sending failed.
    bool flush();

    bool queued() const { return !queue_.empty(); }
    bool roomToWrite() const { return queue_.size() < maximumQueued; }
    // Read from the socket and decrypted, not yet taken.
    bool buffered() const { return SSL_pending(ssl_) > 0; }
    bool broken() const { return broken_; }
    int fd() const { return fd_; }

private:
    static constexpr std::size_t maximumQueued = 64 * 1024;
    void collect();

    std::shared_ptr<TlsContext> context_;
    SSL* ssl_ = nullptr;
    BIO* output_ = nullptr;  // what OpenSSL writes, moved to the queue
    Outbox queue_;
    int fd_;
    bool broken_ = false;
};

// A stream over a handshaken session, for the HTTP server: pollable, so the server reads and writes it on
// the main loop. It holds `socket` (and takes a reference) until it is gone and its last bytes are sent
// or given up on.
GIOStream* tlsStreamNew(GSocketConnection* socket, std::unique_ptr<TlsSession> session);

}  // namespace vexa::pushgateway
