#include "platform/net/browser_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/main_loop.h"
#include "base/task_outcome.h"

namespace vexa::platform::net {
namespace {

struct Pair {
    std::shared_ptr<BrowserSocket> socket;
    int other = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        socket = BrowserSocket::accepted(fds[0]);
        other = fds[1];
    }
    ~Pair() {
        if (other >= 0) ::close(other);
    }
};

TEST(BrowserSocket, ReadsInBoundedPiecesThenTheEnd) {
    MainLoop::adoptCurrentThread();
    Pair p;
    runToCompletion(p.socket->start());
    ASSERT_EQ(::write(p.other, "abcdef", 6), 6);
    auto first = runToCompletion(p.socket->read(4));
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string(first->begin(), first->end()), "abcd");
    auto rest = runToCompletion(p.socket->read(16));
    EXPECT_EQ(std::string(rest->begin(), rest->end()), "ef");

    // A read that waits is woken by data.
    auto waiting = startTask(p.socket->read(16));
    MainLoop::drain();
    EXPECT_FALSE(waiting->done);
    ASSERT_EQ(::write(p.other, "g", 1), 1);
    ASSERT_TRUE(waiting->waitFor());
    EXPECT_EQ(waiting->value->value(), Bytes{'g'});

    ::close(p.other);
    p.other = -1;
    EXPECT_FALSE(runToCompletion(p.socket->read(16)));
    EXPECT_TRUE(p.socket->eof());
    EXPECT_FALSE(runToCompletion(p.socket->read(16)));
}

TEST(BrowserSocket, CloseFailsPendingAndLaterOperations) {
    MainLoop::adoptCurrentThread();
    Pair p;
    auto waiting = startTask(p.socket->read(16));
    MainLoop::drain();
    p.socket->close();
    ASSERT_TRUE(waiting->waitFor());
    EXPECT_TRUE(waiting->error);
    EXPECT_TRUE(p.socket->stopped());
    EXPECT_THROW(runToCompletion(p.socket->read(1)), CancellationError);
    EXPECT_THROW(runToCompletion(p.socket->send(Bytes{1})), CancellationError);
    EXPECT_THROW(runToCompletion(p.socket->start()), CancellationError);
    p.socket->close();  // a second close does nothing
}

TEST(BrowserSocket, SendWaitsUntilTheWholeBufferIsTaken) {
    MainLoop::adoptCurrentThread();
    Pair p;
    const Bytes big(4 * 1024 * 1024, 0x5A);
    auto sending = startTask(p.socket->send(big));
    std::size_t received = 0;
    std::thread reader([&] {
        std::vector<std::uint8_t> buffer(65536);
        while (received < big.size()) {
            const auto n = ::recv(p.other, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            received += static_cast<std::size_t>(n);
        }
    });
    EXPECT_TRUE(sending->waitFor(std::chrono::seconds(10)));
    reader.join();
    EXPECT_FALSE(sending->error);
    EXPECT_EQ(received, big.size());
}

TEST(BrowserSocket, FinishingSendingHalfClosesAndReadingGoesOn) {
    MainLoop::adoptCurrentThread();
    Pair p;
    runToCompletion(p.socket->start());
    runToCompletion(p.socket->send(Bytes{'a', 'b'}));
    runToCompletion(p.socket->finishSending());
    char buffer[8];
    ASSERT_EQ(::recv(p.other, buffer, sizeof buffer, 0), 2);
    EXPECT_EQ(::recv(p.other, buffer, sizeof buffer, 0), 0) << "the peer sees the end of this direction";
    ASSERT_EQ(::write(p.other, "back", 4), 4);
    auto back = runToCompletion(p.socket->read(16));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), "back");
    EXPECT_GE(p.socket->descriptor(), 0);
    p.socket->close();
    EXPECT_THROW(runToCompletion(p.socket->finishSending()), CancellationError);
}

SocketEndpoint loopback(std::uint16_t port) {
    SocketEndpoint e;
    auto* in = reinterpret_cast<sockaddr_in*>(&e.address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    e.length = sizeof(sockaddr_in);
    return e;
}

TEST(BrowserSocket, OutgoingWaitsWhileRefusedAndOpensOnceListening) {
    MainLoop::adoptCurrentThread();
    // A port nobody listens on yet.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    auto address = loopback(0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address.address), address.length), 0);
    socklen_t length = sizeof address.address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address.address), &length);
    const auto port = ntohs(reinterpret_cast<sockaddr_in*>(&address.address)->sin_port);

    auto resolve = [port]() -> Task<std::optional<SocketEndpoint>> { co_return loopback(port); };
    auto opener = std::make_shared<TCPOpener>("lo", resolve, std::chrono::milliseconds(20));
    auto socket = BrowserSocket::outgoing(opener);
    std::vector<std::string> waits;
    auto starting = startTask(socket->start([&](const NetworkError& e) { waits.push_back(e.what()); }));
    MainLoop::runUntil([&] { return waits.size() >= 2; }, std::chrono::seconds(3));
    ASSERT_GE(waits.size(), 2u);
    EXPECT_EQ(waits.front(), "posix:" + std::to_string(ECONNREFUSED));
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_TRUE(starting->waitFor());
    EXPECT_FALSE(starting->error);
    EXPECT_TRUE(socket->isOpen());
    ::close(listener);

    // Without a waiting handler a refused connect fails the start and closes the socket.
    auto refused = BrowserSocket::outgoing(std::make_shared<TCPOpener>("lo", resolve, std::chrono::milliseconds(20)));
    EXPECT_THROW(runToCompletion(refused->start()), NetworkError);
    EXPECT_TRUE(refused->stopped());

    // Closing fails a pending start with cancellation.
    auto pending = BrowserSocket::outgoing(std::make_shared<TCPOpener>("lo", resolve, std::chrono::milliseconds(20)));
    auto opening = startTask(pending->start([](const NetworkError&) {}));
    MainLoop::drain();
    pending->close();
    ASSERT_TRUE(opening->waitFor());
    EXPECT_TRUE(opening->failedWith<CancellationError>());
}

}  // namespace
}  // namespace vexa::platform::net

#include "platform/net/tcp_listener.h"

namespace vexa::platform::net {
namespace {

sockaddr_storage peerAt(const char* text) {
    sockaddr_storage s{};
    if (auto* in = reinterpret_cast<sockaddr_in*>(&s); inet_pton(AF_INET, text, &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        return s;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
    in6->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
    return s;
}

TEST(TCPListener, OnlyPeersOnTheInterfacesOwnLinkAreLocal) {
    struct Row {
        const char* peer;
        bool local;
    };
    const Row rows[] = {
        {"127.0.0.9", true},         // inside loopback's own subnet
        {"::ffff:127.0.0.9", true},  // the same, as a dual-stack socket reports it
        {"169.254.7.7", true},       // link-local
        {"fe80::7", true},          {"10.1.2.3", false}, {"8.8.8.8", false}, {"2a01::1", false},
    };
    for (const auto& row : rows) EXPECT_EQ(TCPListener::isLocalPeer("lo", peerAt(row.peer)), row.local) << row.peer;
}

TEST(TCPListener, ListenersOfOneInterfaceShareNoPortButTakeTheOneAsked) {
    MainLoop::adoptCurrentThread();
    auto first = TCPListener::create("lo", 0);
    ASSERT_TRUE(first->port());
    EXPECT_THROW(TCPListener::create("lo", *first->port()), NetworkError);  // same interface, same port
    EXPECT_THROW(TCPListener::create("no-such-if0", 0), NetworkError);
    bool ready = false;
    first->start([&](TCPListener::State s, std::optional<NetworkError>) { ready = s == TCPListener::State::ready; },
                 [](int fd) { ::close(fd); });
    MainLoop::runUntil([&] { return ready; }, std::chrono::seconds(1));
    EXPECT_TRUE(ready);
}

}  // namespace
}  // namespace vexa::platform::net
