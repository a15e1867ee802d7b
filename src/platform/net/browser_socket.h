#pragma once
// An asynchronous TCP connection on the main loop: started once, read in bounded pieces, written in
// whole messages, closed explicitly. Closing fails a pending start, read or send.

#include <sys/socket.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/task.h"

namespace vexa::platform::net {

// A failure reported by the network: a POSIX error number, a name-resolution error, a TLS error or
// anything else.
class NetworkError : public std::exception {
public:
    enum class Domain { posix, dns, tls, other };
    NetworkError(Domain domain, int code);
    static NetworkError posix(int code) { return {Domain::posix, code}; }
    static NetworkError dns(int code) { return {Domain::dns, code}; }
    Domain domain() const { return domain_; }
    int code() const { return code_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Domain domain_;
    int code_;
    std::string text_;
};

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
    using StateHandler = std::function<void(State, std::optional<NetworkError>)>;

    // How the connection comes to exist; `open` reports its states through `report` until ready,
    // failed or cancelled, and hands over the connected descriptor when ready.
    class Opener {
    public:
        virtual ~Opener() = default;
        virtual void open(std::function<void(State, std::optional<NetworkError>, int fd)> report) = 0;
        virtual void cancel() = 0;
    };

    // Over an accepted, connected descriptor (taken over).
    static std::shared_ptr<BrowserSocket> accepted(int fd);
    static std::shared_ptr<BrowserSocket> outgoing(std::shared_ptr<Opener> opener);
    ~BrowserSocket();
    BrowserSocket(const BrowserSocket&) = delete;
    BrowserSocket& operator=(const BrowserSocket&) = delete;

    using WaitingHandler = std::function<void(const NetworkError&)>;
    // Without a waiting handler, waiting counts as failed.
    Task<void> start(WaitingHandler onWaiting = {});
    // At least 1 and at most `maximum` bytes; none at the end of the stream.
    Task<std::optional<Bytes>> read(std::size_t maximum);
    // The whole buffer, once the system has taken it.
    Task<void> send(Bytes data);
    void close();

    bool eof() const { return eof_; }
    bool stopped() const { return stopped_; }
    std::exception_ptr readError() const { return readError_; }
    bool isOpen() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }

private:
    BrowserSocket() = default;
    struct SocketWait;
    void watch(int condition, std::shared_ptr<SocketWait> pending);
    void failPending();

    int fd_ = -1;
    bool eof_ = false;
    bool stopped_ = false;
    std::exception_ptr readError_;
    std::shared_ptr<Opener> opener_;
    std::optional<Resolver<void>> opening_;
    std::vector<std::weak_ptr<SocketWait>> pending_;
};

// Opens a TCP connection to the endpoint that `resolve` gives, bound to one interface. A failed
// resolution and a refused or unreachable connect count as waiting, tried again every `retry`, until
// the socket is closed.
class TCPOpener : public BrowserSocket::Opener {
public:
    using Resolve = std::function<Task<std::optional<SocketEndpoint>>()>;
    TCPOpener(std::string interfaceName, Resolve resolve,
              std::chrono::milliseconds retry = std::chrono::milliseconds(250));
    void open(std::function<void(BrowserSocket::State, std::optional<NetworkError>, int)> report) override;
    void cancel() override;

private:
    struct OpenAttempt;
    std::string interface_;
    Resolve resolve_;
    std::chrono::milliseconds retry_;
    std::shared_ptr<OpenAttempt> attempt_;
};

// Binds a socket to its interface (SO_BINDTODEVICE); errno on failure.
int bindToDevice(int fd, const std::string& interfaceName);

}  // namespace vexa::platform::net
