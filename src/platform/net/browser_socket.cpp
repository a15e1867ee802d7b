#include "platform/net/browser_socket.h"

#include <fcntl.h>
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

void setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

NetworkError::NetworkError(Domain domain, int code)
    : domain_(domain), code_(code), text_(std::string(domainName(domain)) + ":" + std::to_string(code)) {}

int bindToDevice(int fd, const std::string& interfaceName) {
    if (interfaceName.empty() || interfaceName.size() >= IFNAMSIZ) return EINVAL;
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interfaceName.c_str(),
                   static_cast<socklen_t>(interfaceName.size() + 1)) != 0)
        return errno;
    return 0;
}

// A read or send waiting for the descriptor; closing the socket fails it.
struct BrowserSocket::SocketWait {
    std::optional<Resolver<void>> resolver;
    unsigned source = 0;
    void finish(std::exception_ptr error) {
        if (source) g_source_remove(source);
        source = 0;
        if (!resolver) return;
        auto r = std::move(*resolver);
        resolver.reset();
        if (error) r.reject(error);
        else r.resolve();
    }
};

std::shared_ptr<BrowserSocket> BrowserSocket::accepted(int fd) {
    std::shared_ptr<BrowserSocket> socket(new BrowserSocket());
    socket->fd_ = fd;
    setNonBlocking(fd);
    return socket;
}

std::shared_ptr<BrowserSocket> BrowserSocket::outgoing(std::shared_ptr<Opener> opener) {
    std::shared_ptr<BrowserSocket> socket(new BrowserSocket());
    socket->opener_ = std::move(opener);
    return socket;
}

BrowserSocket::~BrowserSocket() {
    if (opener_) opener_->cancel();
    for (auto& w : pending_)
        if (auto p = w.lock(); p && p->source) g_source_remove(p->source);
    if (fd_ >= 0) ::close(fd_);
}

Task<void> BrowserSocket::start(WaitingHandler onWaiting) {
    if (stopped_) throw CancellationError();
    if (co_await isCancelled()) throw CancellationError();
    if (!opener_) co_return;  // an accepted connection is ready at once
    std::weak_ptr<BrowserSocket> weak = weak_from_this();
    auto opener = opener_;
    auto begin = [weak, opener, onWaiting](Resolver<void> r) {
        auto self = weak.lock();
        if (!self) return r.fail(CancellationError()), void();
        self->opening_.emplace(r);
        opener->open([weak, onWaiting, r](State state, std::optional<NetworkError> error, int fd) {
            auto self = weak.lock();
            if (r.isSettled()) {
                if (fd >= 0) ::close(fd);
                return;
            }
            switch (state) {
                case State::ready:
                    if (!self) {
                        if (fd >= 0) ::close(fd);
                        r.fail(CancellationError());
                        return;
                    }
                    self->fd_ = fd;
                    setNonBlocking(fd);
                    self->opening_.reset();
                    r.resolve();
                    return;
                case State::waiting:
                    if (onWaiting) {
                        onWaiting(error.value_or(NetworkError(NetworkError::Domain::other, 0)));
                        return;
                    }
                    [[fallthrough]];
                case State::failed:
                    r.fail(error.value_or(NetworkError(NetworkError::Domain::other, 0)));
                    if (self) self->close();
                    return;
                case State::cancelled:
                    r.fail(CancellationError());
                    return;
            }
        });
    };
    auto opening = suspendWith<void>(begin);
    co_await opening;
}

void BrowserSocket::watch(int condition, std::shared_ptr<SocketWait> pending) {
    struct Context {
        std::weak_ptr<SocketWait> pending;
    };
    auto* context = new Context{pending};
    pending->source = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, fd_, static_cast<GIOCondition>(condition),
        [](int, GIOCondition, gpointer data) -> gboolean {
            auto* c = static_cast<Context*>(data);
            if (auto p = c->pending.lock()) {
                p->source = 0;
                p->finish(nullptr);
            }
            return G_SOURCE_REMOVE;
        },
        context, [](gpointer data) { delete static_cast<Context*>(data); });
}

Task<std::optional<Bytes>> BrowserSocket::read(std::size_t maximum) {
    for (;;) {
        if (stopped_) throw CancellationError();
        if (eof_) co_return std::nullopt;
        if (readError_) std::rethrow_exception(readError_);
        if (fd_ < 0) throw CancellationError();
        Bytes buffer(std::max<std::size_t>(maximum, 1));
        const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n > 0) {
            buffer.resize(static_cast<std::size_t>(n));
            co_return buffer;
        }
        if (n == 0) {
            eof_ = true;
            co_return std::nullopt;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            readError_ = std::make_exception_ptr(NetworkError::posix(errno));
            std::rethrow_exception(readError_);
        }
        auto pending = std::make_shared<SocketWait>();
        pending_.push_back(pending);
        std::weak_ptr<BrowserSocket> weak = weak_from_this();
        auto wait = suspendWith<void>([this, pending](Resolver<void> r) {
            pending->resolver.emplace(r);
            watch(G_IO_IN | G_IO_HUP | G_IO_ERR, pending);
        });
        std::exception_ptr failure;
        try {
            co_await wait;
        } catch (...) {
            failure = std::current_exception();
        }
        if (pending->source) g_source_remove(pending->source);
        pending->source = 0;
        if (!weak.lock()) throw CancellationError();
        std::erase_if(pending_, [](const std::weak_ptr<SocketWait>& w) { return w.expired(); });
        if (failure) std::rethrow_exception(failure);
    }
}

Task<void> BrowserSocket::send(Bytes data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        if (stopped_ || fd_ < 0) throw CancellationError();
        const auto n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) throw NetworkError::posix(errno);
        auto pending = std::make_shared<SocketWait>();
        pending_.push_back(pending);
        std::weak_ptr<BrowserSocket> weak = weak_from_this();
        auto wait = suspendWith<void>([this, pending](Resolver<void> r) {
            pending->resolver.emplace(r);
            watch(G_IO_OUT | G_IO_HUP | G_IO_ERR, pending);
        });
        std::exception_ptr failure;
        try {
            co_await wait;
        } catch (...) {
            failure = std::current_exception();
        }
        if (pending->source) g_source_remove(pending->source);
        pending->source = 0;
        if (!weak.lock()) throw CancellationError();
        std::erase_if(pending_, [](const std::weak_ptr<SocketWait>& w) { return w.expired(); });
        if (failure) std::rethrow_exception(failure);
    }
}

void BrowserSocket::close() {
    if (stopped_) return;
    stopped_ = true;
    if (opening_) {
        auto r = std::move(*opening_);
        opening_.reset();
        r.fail(CancellationError());
    }
    if (opener_) opener_->cancel();
    failPending();
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }
}

void BrowserSocket::failPending() {
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& w : pending)
        if (auto p = w.lock()) p->finish(std::make_exception_ptr(NetworkError::posix(ECANCELED)));
}

// --- outgoing TCP ------------------------------------------------------------------------------------

struct TCPOpener::OpenAttempt {
    TaskHandle task;
    bool cancelled = false;
};

TCPOpener::TCPOpener(std::string interfaceName, Resolve resolve, std::chrono::milliseconds retry)
    : interface_(std::move(interfaceName)), resolve_(std::move(resolve)), retry_(retry) {}

namespace {

using Report = std::function<void(BrowserSocket::State, std::optional<NetworkError>, int)>;

// Connects once; the descriptor when connected, else the error.
Task<int> connectOnce(std::string interfaceName, SocketEndpoint endpoint) {
    const int fd = ::socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) throw NetworkError::posix(errno);
    if (const int e = bindToDevice(fd, interfaceName); e != 0) {
        ::close(fd);
        throw NetworkError::posix(e);
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) == 0) co_return fd;
    if (errno != EINPROGRESS) {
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
                static_cast<Resolver<void>*>(data)->resolve();
                return G_SOURCE_REMOVE;
            },
            held, [](gpointer data) { delete static_cast<Resolver<void>*>(data); });
    });
    try {
        co_await writable;
    } catch (...) {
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

bool isWaitingError(int code) {
    return code == ECONNREFUSED || code == EHOSTUNREACH || code == ENETUNREACH || code == ETIMEDOUT ||
           code == EADDRNOTAVAIL || code == ENETDOWN;
}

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
                report(BrowserSocket::State::ready, std::nullopt, fd);
                co_return;
            }
        } catch (const CancellationError&) {
            co_return;
        } catch (const NetworkError& e) {
            if (e.domain() == NetworkError::Domain::posix && !isWaitingError(e.code())) {
                report(BrowserSocket::State::failed, e, -1);
                co_return;
            }
            waiting = e;
        }
        report(BrowserSocket::State::waiting, waiting, -1);
        co_await sleepFor(retry);
    }
}

}  // namespace

void TCPOpener::open(std::function<void(BrowserSocket::State, std::optional<NetworkError>, int)> report) {
    cancel();
    attempt_ = std::make_shared<OpenAttempt>();
    attempt_->task = spawn(openLoop(interface_, resolve_, retry_, std::move(report)));
}

void TCPOpener::cancel() {
    if (attempt_) attempt_->task.cancel();
    attempt_.reset();
}

}  // namespace vexa::platform::net
