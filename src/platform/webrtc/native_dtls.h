#pragma once
// DTLS 1.2 for the native engine, on OpenSSL with memory transport: datagrams in through `receive`,
// datagrams out through the `send` function, one record batch per datagram. Each connection has its
// own self-signed ECDSA P-256 certificate; the peer's certificate is checked against the fingerprint
// of its description once the handshake ends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vexa::platform::webrtc::native {

class DtlsIdentity {
public:
    // Nothing when OpenSSL cannot make a key or certificate.
    static std::shared_ptr<DtlsIdentity> generate();
    ~DtlsIdentity();
    DtlsIdentity(const DtlsIdentity&) = delete;
    DtlsIdentity& operator=(const DtlsIdentity&) = delete;

    // "sha-256 AB:CD:…", as a=fingerprint carries it.
    const std::string& fingerprint() const { return fingerprint_; }
    void* context() const { return context_; }  // the SSL_CTX

private:
    DtlsIdentity() = default;
    void* context_ = nullptr;
    std::string fingerprint_;
};

// "sha-256 AB:CD:…" compared without regard to case of the hash name and hex digits.
bool sameFingerprint(const std::string& a, const std::string& b);

class DtlsSession {
public:
    using Send = std::function<void(const std::uint8_t*, std::size_t)>;
    using Deliver = std::function<void(const std::uint8_t*, std::size_t)>;
    enum class State { connecting, connected, failed, closed };

    DtlsSession(std::shared_ptr<DtlsIdentity> identity, bool client, std::string peerFingerprint, Send send);
    ~DtlsSession();
    DtlsSession(const DtlsSession&) = delete;
    DtlsSession& operator=(const DtlsSession&) = delete;

    bool client() const { return client_; }
    State state() const { return state_; }
    // Starts the handshake (the client sends its hello; the server waits for one).
    void start();
    // A datagram from the peer, or several the kernel joined; application data goes to `deliver`, one record
    // at a time.
    void receive(const std::uint8_t* data, std::size_t size, const Deliver& deliver);
    // The negotiated suite's OpenSSL name; empty before the handshake ends.
    std::string cipher() const;
    // The most application data one record carries within a datagram of `datagram` bytes; 0 before the
    // handshake ends.
    std::size_t plaintextWithin(std::size_t datagram) const;
    // Application data as one record. False once the session is not connected.
    bool send(const std::uint8_t* data, std::size_t size);
    // When the handshake wants its retransmission timer, and the timer itself.
    std::optional<std::chrono::microseconds> timeout() const;
    void handleTimeout();
    void close();

private:
    void handshake();
    void receiveRecords(const std::uint8_t* data, std::size_t size, const Deliver& deliver);
    void flush();

    std::shared_ptr<DtlsIdentity> identity_;
    const bool client_;
    const std::string peerFingerprint_;
    Send send_;
    void* ssl_ = nullptr;
    void* incoming_ = nullptr;  // memory BIO
    State state_ = State::connecting;
    bool started_ = false;
};

}  // namespace vexa::platform::webrtc::native
