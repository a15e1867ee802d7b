/*
 * Runs an Advertiser against scripted network facts, a fake service registrar and a test clock,
 * while real TCP clients on loopback speak to it byte by byte. A test sets the facts or the
 * monitor's rules, calls start(), connects to the port of the first binding and then checks the
 * bytes, the client count, the offers handed to the answer handler, the undelivered reports and
 * the log lines. Apart from one forked child everything shares one thread, so the client helpers
 * and runUntil turn the main loop to let the advertiser work. The last test checks the
 * AdvertisementLog by itself.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "lan/lan_connection_monitor.h"
#include "platform/mdns/direct_service.h"
#include "platform/net/network_facts.h"
#include "platform/net/tcp_listener.h"
#include "routes/hotspot_signaling.h"

namespace vexa::routes {
namespace {

using namespace HotspotSignaling;
using platform::net::InterfaceFacts;
using platform::net::InterfaceKind;
using R = LocalDirectRoute;

// Hands out `list` as it is at the time of the question. Changing the list tells nobody; a test
// emits `changed` afterwards when a running advertiser has to notice.
struct FakeFacts : platform::net::NetworkFacts {
    std::vector<InterfaceFacts> list;
    std::vector<InterfaceFacts> interfaces() override { return list; }
    std::vector<platform::net::Neighbour> neighbours(const std::set<std::string>&, unsigned) override { return {}; }
};

// Destroying the registration is how a service is withdrawn, and onEnd lets the registrar's record
// show it.
struct FakeRegistration : platform::mdns::ServiceRegistration {
    std::function<void()> onEnd;
    ~FakeRegistration() override {
        if (onEnd) onEnd();
    }
};

struct FakeRegistrar : platform::mdns::ServiceRegistrar {
    struct Entry {
        unsigned index;
        std::string name;
        std::uint16_t port;
        // Called by the test to give the result of the registration, which does not come with the
        // return of registerService.
        std::function<void(int)> finished;
        bool live = true;
    };
    std::vector<std::shared_ptr<Entry>> entries;
    int failCalls = 0;  // the next calls fail at once
    int calls = 0;
    Outcome registerService(unsigned index, const std::string& name, const std::string& type, const std::string&,
                            std::uint16_t port, std::function<void(int)> finished) override {
        EXPECT_EQ(type, "_vexa._tcp");
        ++calls;
        // A failure at once returns no registration and leaves no entry, but it still counts in
        // `calls`, which the back-off test relies on.
        if (failCalls > 0) {
            --failCalls;
            return {nullptr, -65548};
        }
        auto entry = std::make_shared<Entry>(Entry{index, name, port, std::move(finished)});
        entries.push_back(entry);
        auto registration = std::make_unique<FakeRegistration>();
        // The callback shares ownership of the entry, so the record can be marked as ended
        // whichever of the two goes first.
        registration->onEnd = [entry] { entry->live = false; };
        return {std::move(registration), 0};
    }
    // Returns a list of its own, so a caller can go through it while the callbacks it makes add or
    // end entries.
    std::vector<std::shared_ptr<Entry>> live() const {
        std::vector<std::shared_ptr<Entry>> out;
        for (auto& e : entries)
            if (e->live) out.push_back(e);
        return out;
    }
};

InterfaceFacts hotspotWifi() {
    InterfaceFacts f;
    f.interface = {"lo", 1, InterfaceKind::wifi};
    f.broadcast = f.up = f.metered = true;
    f.ipv4Routers = {"172.20.10.1"};
    const std::string ssid = "Phone";
    f.ssid = Bytes(ssid.begin(), ssid.end());
    return f;
}

// A client on the test's side of a direct connection, scripted byte by byte.
struct Client {
    int fd = -1;
    // From `from` (a loopback address) when given.
    explicit Client(std::uint16_t port, const char* from = nullptr) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Only the source address is set; port 0 lets the system choose the port. Tests that hold
        // many connections need different addresses because the advertiser limits waiting
        // connections per address. Without `from` the client comes from 127.0.0.1.
        if (from) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &source.sin_addr);
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0) << from;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes the connection in the listener's queue, so this returns without the
        // main loop having accepted it. A test that depends on the acceptance waits for
        // clientCount() afterwards.
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Client() {
        if (fd >= 0) ::close(fd);
    }
    void write(const std::string& bytes) {
        // With MSG_NOSIGNAL a connection the advertiser has closed makes the send fail; a SIGPIPE
        // would end the whole test process.
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    void writeFrame(const std::string& text) {
        const auto n = static_cast<std::uint32_t>(text.size());
        write(std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + text);
    }
    // Turns the main loop until `count` bytes can be read or the peer closed; false on neither.
    bool await(std::size_t count, bool* closed = nullptr) {
        // At most 300 rounds of 10 ms, about 3 seconds of real time. The test clock does not move
        // here.
        for (int i = 0; i < 300; ++i) {
            MainLoop::drain();
            int available = 0;
            ::ioctl(fd, FIONREAD, &available);
            if (std::size_t(available) >= count) return true;
            char probe;
            // Peeking leaves the data in place. A result of 0 means the stream has ended with
            // nothing left to read; while nothing has arrived the call returns -1 and the loop
            // goes on.
            if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
                if (closed) *closed = true;
                return false;
            }
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 10);
        }
        return false;
    }
    std::string readFrame() {
        if (!await(4)) return "<none>";
        unsigned char header[4];
        ::recv(fd, header, 4, 0);
        const std::uint32_t n = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                                (std::uint32_t(header[2]) << 8) | header[3];
        if (!await(n)) return "<short>";
        std::string body(n, '\0');
        ::recv(fd, body.data(), n, 0);
        return body;
    }
    // await(1) returns false both for a close and for running out of time, and only the flag tells
    // them apart. Had a byte come first, await would return true and leave the flag unset, so this
    // gives false.
    bool closedWithoutAByte() {
        bool closed = false;
        await(1, &closed);
        int available = 0;
        ::ioctl(fd, FIONREAD, &available);
        return closed && available == 0;
    }
};

struct AdvertiserTest : ::testing::Test {
    // The environment is complete before the advertiser is built from it, and the facts are filled
    // before the monitor is made on them.
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        facts->list = {hotspotWifi()};
        env.monitor = lan::LANConnectionMonitor::make(facts, defaults, clock);
        env.facts = facts;
        env.registrar = registrar;
        env.clock = clock;
        env.listen = [this](const std::string& interface, std::uint16_t port) {
            // Each listener really gets a port of the system's choice, so two bindings never
            // compete for one port on loopback. What the advertiser asked for is therefore checked
            // in requestedPorts and not by the port a listener has.
            requestedPorts.push_back(port);
            // Every listener of the test listens on loopback; the port it asks for is what counts.
            (void)interface;
            return platform::net::TCPListener::create("lo", 0);
        };
        env.prepareConnection = [this](Connection& c) {
            // Every client really comes over loopback, which would not look like a hotspot. The
            // connection is told `addresses` instead, read at the time of the call, so a test can
            // change them after start().
            c.addressSource = [this](const Connection&) { return addresses; };
        };
        advertiser = std::make_unique<Advertiser>(env);
        // The log store is shared by the whole process, so lines from earlier tests are skipped by
        // their id.
        logMark = lastLogId();
    }
    // The advertiser goes first, while everything its callbacks use is still there. Left to the
    // destructor, `offers`, `undelivered` and `addresses` would be gone before it, as members are
    // destroyed in reverse order.
    void TearDown() override { advertiser.reset(); }

    static std::uint64_t lastLogId() {
        auto entries = DebugLogStore::shared().entries();
        return entries.empty() ? 0 : entries.back().id;
    }
    // The direct-route lines logged since the last call.
    std::vector<std::string> logLines() {
        // Turns the loop first so that lines from work still queued are included. Each line is
        // returned once, because the mark then moves to the newest entry; some tests call this
        // only to discard lines.
        MainLoop::drain();
        std::vector<std::string> out;
        for (const auto& e : DebugLogStore::shared().entries()) {
            if (e.id <= logMark) continue;
            // Drops whatever the log puts in front of the message, so that expected texts start at
            // "direct.".
            const auto at = e.line.find("direct.");
            if (at != std::string::npos) out.push_back(e.line.substr(at));
        }
        logMark = lastLogId();
        return out;
    }

    // The final drain lets the bindings come up before the test looks at them. An offer handed to
    // the third callback is one whose answer did not reach the client.
    void start(bool hotspotOn = true) {
        advertiser->start(
            "ABCDEF0123456789ABCDEF0123456789", [hotspotOn] { return hotspotOn; },
            [this](const std::string& offer) { undelivered.push_back(offer); }, answerHandler());
        MainLoop::drain();
    }
    Advertiser::Answer answerHandler() {
        // The arguments are taken by value because the coroutine still uses them after it has been
        // suspended.
        return [this](std::string offer, lan::HotspotICEAddresses a, R route) -> Task<std::string> {
            offers.push_back(offer + "@" + std::string(session::rawValue(route)) + "@" + a.peer);
            if (answerDelay) {
                auto sleeping = sleepFor(*clock, *answerDelay);
                try {
                    co_await sleeping;
                } catch (const CancellationError&) {
                    // When the wait is cancelled the handler either passes the cancellation on or
                    // carries on and returns its answer, which gives the two cases an ended
                    // exchange must tell apart.
                    if (!answerWhenCancelled) throw;
                }
            }
            if (refuse) throw std::runtime_error("refused");
            co_return "ANSWER:" + offer;
        };
    }
    std::uint16_t port() {
        auto b = advertiser->bindings();
        // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT.
        // Without a binding the port is 0 and the client's connect then fails as well.
        EXPECT_FALSE(b.empty());
        return b.empty() ? 0 : b.front().port.value_or(0);
    }
    // Reports the result for each registration still live; 0 means success.
    void confirmRegistrations(int code = 0) {
        for (auto& e : registrar->live()) e->finished(code);
        MainLoop::drain();
    }

    std::shared_ptr<FakeFacts> facts = std::make_shared<FakeFacts>();
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<FakeRegistrar> registrar = std::make_shared<FakeRegistrar>();
    Advertiser::Environment env;
    std::unique_ptr<Advertiser> advertiser;
    std::vector<std::uint16_t> requestedPorts;
    // Local address first, then the peer's. The peer is the hotspot's router by default, so
    // clients are served on the hotspot route without a probe unless a test changes this.
    std::optional<lan::HotspotICEAddresses> addresses = lan::HotspotICEAddresses{"172.20.10.2", "172.20.10.1"};
    std::vector<std::string> undelivered, offers;
    // Measured on the test clock. When unset the handler answers at once.
    std::optional<Duration> answerDelay;
    // A delayed model finishes its answer even when the exchange is cancelled meanwhile; otherwise it throws.
    bool answerWhenCancelled = false;
    bool refuse = false;
    std::uint64_t logMark = 0;
};

TEST_F(AdvertiserTest, AMeteredWifiWithTheHotspotRouterGetsAHotspotBinding) {
    struct Row {
        const char* name;
        bool metered;
        std::string router;
        bool hotspotOn;
        bool bound;
    };
    // The first row meets all three conditions and each other row breaks exactly one, so a missing
    // check shows up as a binding too many.
    const Row rows[] = {
        {"personal hotspot", true, "172.20.10.1", true, true},
        {"not metered", false, "172.20.10.1", true, false},
        {"another router", true, "192.168.1.1", true, false},
        {"hotspot route off", true, "172.20.10.1", false, false},
    };
    for (const auto& row : rows) {
        facts->list[0].metered = row.metered;
        facts->list[0].ipv4Routers = {row.router};
        start(row.hotspotOn);
        const auto b = advertiser->bindings();
        ASSERT_EQ(b.size(), row.bound ? 1u : 0u) << row.name;
        if (row.bound) {
            EXPECT_EQ(b[0].route, R::hotspot);
            ASSERT_EQ(registrar->live().size(), 1u);
            EXPECT_EQ(registrar->live()[0]->name, "vexa-abcdef0123456789abcdef0123456789");
            EXPECT_EQ(registrar->live()[0]->port, *b[0].port);
            // The binding and its registration exist before this, but the ready line is expected
            // once the registrar has confirmed.
            confirmRegistrations();
            EXPECT_EQ(logLines(), std::vector<std::string>{"direct.advertisement.ready ifindex=1 route=hotspot"});
        }
        // The same advertiser is started again for the next row, so stop() has to leave nothing
        // behind. An interface that was never advertised gets no stopped line.
        advertiser->stop();
        EXPECT_EQ(logLines(), row.bound ? std::vector<std::string>{"direct.advertisement.stopped ifindex=1"}
                                        : std::vector<std::string>{})
            << row.name;
        EXPECT_TRUE(registrar->live().empty());
    }
}

// The peer's address is the router's, which settles the route on its own. The first frame back is
// therefore the answer and not the probe, and the exchange ends with the 0x01 acknowledgement.
TEST_F(AdvertiserTest, TheHotspotRouterIsAnsweredWithoutTheProbe) {
    start();
    Client client(port());
    client.writeFrame("OFFER");
    EXPECT_EQ(client.readFrame(), "ANSWER:OFFER");
    client.write("\x01");
    MainLoop::runUntil([&] { return advertiser->clientCount() == 0; }, std::chrono::seconds(2));
    EXPECT_EQ(offers, std::vector<std::string>{"OFFER@hotspot@172.20.10.1"});
    EXPECT_TRUE(undelivered.empty());
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{"direct.incoming.offer ifindex=1", "direct.incoming.answer ifindex=1"}));
}

TEST_F(AdvertiserTest, OtherHotspotClientsAreProbedAndOnlyTheirOwnRouteIsTaken) {
    struct Row {
        std::string token;
        bool answered;
    };
    const Row rows[] = {
        {"VEXA-LOCAL/1 sameNetwork", true}, {"VEXA-LOCAL/1 hotspot", false}, {"VEXA-LOCAL/1 Hotspot", false}};
    // The hotspot's network is also an allowed one, so a same-network client may be served on it.
    lan::LANConnectionRules rules;
    rules.isEnabled = true;
    rules.ssids = {"Phone"};
    env.monitor->setRules(rules);
    // The allowed interfaces must be known before start(), as the same-network claims below depend
    // on them.
    runToCompletion(env.monitor->refresh());
    start();
    ASSERT_EQ(advertiser->bindings().size(), 1u);
    // An interface that is both the hotspot and an allowed network gets one binding, and the
    // hotspot route wins.
    EXPECT_EQ(advertiser->bindings()[0].route, R::hotspot);
    addresses = lan::HotspotICEAddresses{"172.20.10.2", "172.20.10.7"};
    for (const auto& row : rows) {
        offers.clear();
        Client client(port());
        client.writeFrame("OFFER");
        EXPECT_EQ(client.readFrame(), "VEXA-LOCAL/1?") << row.token;
        client.writeFrame(row.token);
        if (row.answered) {
            EXPECT_EQ(client.readFrame(), "ANSWER:OFFER");
            EXPECT_EQ(offers, std::vector<std::string>{"OFFER@sameNetwork@172.20.10.7"});
            client.write("\x01");
        } else {
            // After a refused token the client gets nothing more, and the offer it sent earlier
            // never reaches the handler. The log puts this failure in the receive-offer stage.
            EXPECT_TRUE(client.closedWithoutAByte()) << row.token;
            EXPECT_TRUE(offers.empty());
        }
        MainLoop::runUntil([&] { return advertiser->clientCount() == 0; }, std::chrono::seconds(2));
    }
    const auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "direct.incoming.failed stage=receive-offer error=url:-1011"),
              lines.end());
}

TEST_F(AdvertiserTest, BadInputIsRefusedAndARealPeerIsServedAfterwards) {
    start();
    struct Row {
        const char* name;
        std::string bytes;
        const char* line;
    };
    // The same three malformed inputs as in the connection's own tests, seen from outside: the
    // client is closed without a reply and exactly one line gives the error's number.
    const Row rows[] = {
        {"length 0", std::string("\0\0\0\0", 4), "direct.incoming.failed stage=receive-offer error=url:-1103"},
        {"length 196,609", std::string("\0\x03\0\x01", 4),
         "direct.incoming.failed stage=receive-offer error=url:-1103"},
        {"invalid UTF-8", std::string("\0\0\0\x02\xC3\x28", 6),
         "direct.incoming.failed stage=receive-offer error=url:-1016"},
    };
    for (const auto& row : rows) {
        Client client(port());
        client.write(row.bytes);
        EXPECT_TRUE(client.closedWithoutAByte()) << row.name;
        MainLoop::runUntil([&] { return advertiser->clientCount() == 0; }, std::chrono::seconds(2));
        EXPECT_EQ(logLines(), std::vector<std::string>{row.line}) << row.name;
    }
    {  // a slow writer: the offer does not complete within 20 seconds
        Client client(port());
        // The header announces nine bytes and three follow, so the offer stays incomplete.
        client.write(std::string("\0\0\0\x09OFF", 7));
        // The clock may move only once the client has been accepted; time advanced earlier would
        // not count towards its 20 seconds.
        MainLoop::runUntil([&] { return advertiser->clientCount() == 1; }, std::chrono::seconds(2));
        clock->advance(std::chrono::seconds(19));
        EXPECT_EQ(advertiser->clientCount(), 1u);
        clock->advance(std::chrono::seconds(1));
        EXPECT_TRUE(client.closedWithoutAByte());
        EXPECT_EQ(logLines(), std::vector<std::string>{"direct.incoming.failed stage=receive-offer error=url:-1001"});
    }
    {  // a connecting side that prepares its offer once connected: its first byte may come late in the 20 seconds
        Client client(port());
        MainLoop::runUntil([&] { return advertiser->clientCount() == 1; }, std::chrono::seconds(2));
        // A client that has sent nothing for 19 seconds is still served, so there is no shorter
        // limit for the first byte.
        clock->advance(std::chrono::seconds(19));
        EXPECT_EQ(advertiser->clientCount(), 1u);
        client.writeFrame("LATE");
        EXPECT_EQ(client.readFrame(), "ANSWER:LATE");
        client.write("\x01");
        MainLoop::runUntil([&] { return advertiser->clientCount() == 0; }, std::chrono::seconds(2));
        EXPECT_EQ(logLines(), (std::vector<std::string>{"direct.incoming.offer ifindex=1",
                                                        "direct.incoming.answer ifindex=1"}));
        offers.clear();
    }
    {  // eight exchanges whose offers are being answered: the ninth client is closed without a byte
        answerDelay = std::chrono::seconds(5);
        std::vector<std::unique_ptr<Client>> waiting;
        for (int i = 0; i < 8; ++i) {
            const std::string from = "127.0.0." + std::to_string(10 + i);
            waiting.push_back(std::make_unique<Client>(port(), from.c_str()));
            waiting.back()->writeFrame("WAIT");
        }
        MainLoop::runUntil([&] { return offers.size() == 8; }, std::chrono::seconds(2));
        ASSERT_EQ(advertiser->clientCount(), 8u);
        // These eight have delivered their offers, so none is given up for a newcomer. A waiting
        // connection without an offer would be, as the next test shows.
        Client ninth(port());
        EXPECT_TRUE(ninth.closedWithoutAByte());
        EXPECT_EQ(advertiser->clientCount(), 8u);
        clock->advance(std::chrono::seconds(5));
        for (auto& client : waiting) {
            EXPECT_EQ(client->readFrame(), "ANSWER:WAIT");
            client->write("\x01");
        }
        MainLoop::runUntil([&] { return advertiser->clientCount() == 0; }, std::chrono::seconds(2));
        answerDelay.reset();
        offers.clear();
        logLines();
    }
    // The failures above must not have kept any places or left the listener closed.
    Client real(port());
    real.writeFrame("OFFER");
    EXPECT_EQ(real.readFrame(), "ANSWER:OFFER");
    real.write("\x01");
    MainLoop::runUntil([&] { return advertiser->clientCount() == 0; }, std::chrono::seconds(2));
    EXPECT_TRUE(undelivered.empty());
}

// Connections that never send an offer, here from another local user, cannot keep a paired peer out: each
// address holds at most two of them, a full table gives up its oldest for a newcomer, and each is closed
// when its offer has not come within 20 seconds.
TEST_F(AdvertiserTest, IdleConnectionsDoNotKeepAPairedPeerOut) {
    start();
    // Taken before the fork, since the child must not call into the advertiser.
    const auto listening = port();
    // `ready` tells the parent that the child has all its connections, and `done` keeps the child
    // alive until the parent has finished checking.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const bool asRoot = ::geteuid() == 0;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        // The group is changed first, because after giving up root's user id the process could no
        // longer change it. The child leaves through _exit so that exit handlers and buffered
        // output copied from the parent do not run twice.
        if (asRoot && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
        // Nothing that allocates: the test process has other threads.
        for (int i = 0; i < 8; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in source{}, target{};
            source.sin_family = target.sin_family = AF_INET;
            // i / 2 gives each address two connections, as many as it may hold. The eight together
            // fill the table without any being refused.
            source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + std::uint32_t(i / 2));  // two from .2 to .5
            target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            target.sin_port = htons(listening);
            // Each failure has its own exit status, which the parent reports if the connections do
            // not come about.
            if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
                ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
                ::_exit(2);
        }
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
        char end;
        (void)!::read(done[0], &end, 1);  // held until the parent is done
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char byte = 0;
    // Blocks without turning the main loop; the child's connects still complete in the listener's
    // queue. The parent has closed its own copy of the write end, so a child that dies early ends
    // this read with 0 bytes and does not hang it.
    const bool connected = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // Closing the pipe ends the child's read and lets it exit, and waitpid collects it. The result
    // is the raw wait status, 0 for a normal exit with code 0. It has to run on the failure path
    // too, or the child would be left behind.
    auto release = [&] {
        ::close(done[1]);
        int status = 0;
        ::waitpid(child, &status, 0);
        return status;
    };
    if (!connected) {
        ADD_FAILURE() << "the idle client failed: " << release();
        return;
    }
    if (!asRoot) std::cout << "not root: the idle connections come from this user\n";
    MainLoop::runUntil([&] { return advertiser->clientCount() == 8; }, std::chrono::seconds(2));
    EXPECT_EQ(advertiser->clientCount(), 8u);

    Client third(listening, "127.0.0.2");
    EXPECT_TRUE(third.closedWithoutAByte()) << "a third pending connection from one address";

    Client peer(listening);
    peer.writeFrame("OFFER");
    EXPECT_EQ(peer.readFrame(), "ANSWER:OFFER");
    peer.write("\x01");
    MainLoop::runUntil([&] { return advertiser->clientCount() == 7; }, std::chrono::seconds(2));
    EXPECT_EQ(advertiser->clientCount(), 7u) << "the oldest idle connection made room";
    EXPECT_EQ(offers, std::vector<std::string>{"OFFER@hotspot@172.20.10.1"});

    // The clock has not moved since the idle connections were accepted, so the seven that are left
    // all reach their 20 seconds together.
    clock->advance(std::chrono::seconds(19));
    EXPECT_EQ(advertiser->clientCount(), 7u);
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(advertiser->clientCount(), 0u);
    const auto lines = logLines();
    // Seven and not nine: the connection that made room and the refused third one do not log a
    // timeout.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "direct.incoming.failed stage=receive-offer error=url:-1001"), 7);
    EXPECT_EQ(release(), 0);
    EXPECT_TRUE(undelivered.empty());
}

// An offer is reported as undelivered when its answer was prepared but not acknowledged, or when
// the time ran out. It is reported once, whatever comes later.
TEST_F(AdvertiserTest, PreparedAnswersThatDoNotArriveAreReportedOnce) {
    start();
    {  // wrong acknowledgement byte
        Client client(port());
        client.writeFrame("ONE");
        EXPECT_EQ(client.readFrame(), "ANSWER:ONE");
        // Built with a count because the literal "\0" would convert to an empty string and send
        // nothing.
        client.write(std::string(1, '\0'));
        MainLoop::runUntil([&] { return advertiser->clientCount() == 0; }, std::chrono::seconds(2));
        EXPECT_EQ(undelivered, std::vector<std::string>{"ONE"});
    }
    {  // the model refuses: no undelivered report
        // The handler throws, so no answer exists that could have been lost.
        refuse = true;
        Client client(port());
        client.writeFrame("TWO");
        EXPECT_TRUE(client.closedWithoutAByte());
        MainLoop::runUntil([&] { return advertiser->clientCount() == 0; }, std::chrono::seconds(2));
        EXPECT_EQ(undelivered, std::vector<std::string>{"ONE"});
        refuse = false;
    }
    {  // the model takes longer than 20 seconds
        // Longer than the 20 seconds an exchange may take, so the exchange ends while the handler
        // is still waiting.
        answerDelay = std::chrono::seconds(25);
        Client client(port());
        client.writeFrame("THREE");
        // Three, because the refused offer TWO was recorded as well.
        MainLoop::runUntil([&] { return offers.size() == 3; }, std::chrono::seconds(2));
        clock->advance(std::chrono::seconds(20));
        MainLoop::drain();
        EXPECT_EQ(advertiser->clientCount(), 0u);
        EXPECT_EQ(undelivered, (std::vector<std::string>{"ONE", "THREE"}));
        // Takes the handler past its 25 seconds. The answer that would be ready now must neither
        // be sent nor cause a second report.
        clock->advance(std::chrono::seconds(5));
        EXPECT_TRUE(client.closedWithoutAByte());  // the late answer is not sent
        EXPECT_EQ(undelivered, (std::vector<std::string>{"ONE", "THREE"}));
    }
}

TEST_F(AdvertiserTest, AllowedInterfacesShareOnePortAndRulesOffStopAdvertising) {
    // Two allowed Wi-Fi networks; no hotspot.
    InterfaceFacts a = hotspotWifi(), b = hotspotWifi();
    // Without metering neither interface counts as a hotspot, although both still have its router.
    // Both carry the name "Phone", so a single rule allows the two of them.
    a.metered = b.metered = false;
    a.interface = {"wlan0", 3, InterfaceKind::wifi};
    b.interface = {"wlan1", 4, InterfaceKind::wifi};
    facts->list = {a, b};
    lan::LANConnectionRules rules;
    rules.isEnabled = true;
    rules.ssids = {"Phone"};
    env.monitor->setRules(rules);
    runToCompletion(env.monitor->refresh());
    ASSERT_EQ(env.monitor->allowedInterfaces->size(), 2u);
    start(false);
    MainLoop::drain();
    ASSERT_EQ(advertiser->bindings().size(), 2u);
    ASSERT_EQ(requestedPorts.size(), 2u);
    EXPECT_EQ(requestedPorts[0], 0);                                // the system chooses
    EXPECT_EQ(requestedPorts[1], *advertiser->bindings()[0].port);  // the second takes the first's port
    for (const auto& binding : advertiser->bindings()) EXPECT_EQ(binding.route, R::sameNetwork);

    // Only the switch changes and the network name stays in the rules, so this shows that
    // isEnabled alone takes the bindings and registrations away.
    auto off = rules;
    off.isEnabled = false;
    env.monitor->setRules(off);
    MainLoop::drain();
    EXPECT_TRUE(advertiser->bindings().empty());
    EXPECT_TRUE(registrar->live().empty());
}

TEST_F(AdvertiserTest, FailedRegistrationsBackOffAndReturnsAreCounted) {
    // More failures than the test makes attempts, so every try fails until the count is set back
    // to 0.
    registrar->failCalls = 100;
    start();
    ASSERT_EQ(registrar->calls, 1);
    std::vector<int> delays;
    for (int attempt = 0; attempt < 8; ++attempt) {
        // The next attempt comes exactly when the delay has passed, not a second earlier.
        int waited = 0;
        const int before = registrar->calls;
        // Moves one second at a time, so the number of steps is the exact delay. The bound of 120
        // ends the loop if no further attempt comes.
        while (registrar->calls == before && waited < 120) {
            clock->advance(std::chrono::seconds(1));
            MainLoop::drain();
            ++waited;
        }
        delays.push_back(waited);
    }
    // The delay doubles from 2 seconds and stops at 60, where doubling 32 would have given 64.
    EXPECT_EQ(delays, (std::vector<int>{2, 4, 8, 16, 32, 60, 60, 60}));
    const auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "direct.advertisement.failed ifindex=1 error=dns:-65548");

    registrar->failCalls = 0;
    // The retry after the last failure is due 60 seconds later, so this one step brings the
    // attempt that succeeds.
    clock->advance(std::chrono::seconds(60));
    MainLoop::drain();
    confirmRegistrations();
    EXPECT_EQ(advertiser->bindings()[0].retrySeconds, 2);  // one success resets the back-off
    EXPECT_EQ(logLines().back(), "direct.advertisement.ready ifindex=1 route=hotspot");

    // The hotspot goes away and comes back within 30 seconds: no new line, one return counted.
    facts->list[0].metered = false;
    facts->changed.emit();
    // Ten seconds is within the 30 for which a withdrawal passes as a short gap. The return is not
    // logged by itself but shows as readvertised=1 in the stopped line.
    clock->advance(std::chrono::seconds(10));
    facts->list[0].metered = true;
    facts->changed.emit();
    MainLoop::drain();
    confirmRegistrations();
    EXPECT_TRUE(logLines().empty());
    advertiser->stop();
    EXPECT_EQ(logLines(), std::vector<std::string>{"direct.advertisement.stopped ifindex=1 readvertised=1"});
}

TEST_F(AdvertiserTest, AnInterfaceLeavingTheAllowedListEndsItsExchanges) {
    InterfaceFacts home = hotspotWifi();
    home.metered = false;  // an allowed network, not a hotspot
    facts->list = {home};
    lan::LANConnectionRules rules;
    rules.isEnabled = true;
    rules.ssids = {"Phone"};
    env.monitor->setRules(rules);
    runToCompletion(env.monitor->refresh());
    // An ordinary IPv4 pair settles the sameNetwork route by itself, so the offer goes to the
    // handler without a probe.
    addresses = lan::HotspotICEAddresses{"192.168.1.5", "192.168.1.9"};
    // Keeps the exchange waiting in the handler at the moment the interface leaves.
    answerDelay = std::chrono::seconds(5);
    struct Row {
        const char* name;
        bool answerWhenCancelled;
        std::vector<std::string> undelivered;
    };
    const Row rows[] = {
        {"the model finishes its answer: never sent but reported", true, {"OFFER"}},
        {"the model throws: nothing prepared, nothing reported", false, {}},
    };
    for (const auto& row : rows) {
        answerWhenCancelled = row.answerWhenCancelled;
        undelivered.clear();
        offers.clear();
        // The previous row left the interface on "Cafe", so it is put back on the allowed network
        // before the advertiser starts again.
        facts->list[0].ssid = Bytes{'P', 'h', 'o', 'n', 'e'};
        facts->changed.emit();
        runToCompletion(env.monitor->refresh());
        start(false);
        ASSERT_EQ(advertiser->bindings().size(), 1u) << row.name;
        Client client(port());
        client.writeFrame("OFFER");
        // The handler must have the offer before the network changes; otherwise there would be no
        // answer in progress to cancel.
        MainLoop::runUntil([&] { return offers.size() == 1; }, std::chrono::seconds(2));
        ASSERT_EQ(advertiser->clientCount(), 1u) << row.name;

        facts->list[0].ssid = Bytes{'C', 'a', 'f', 'e'};  // joined another network
        facts->changed.emit();
        MainLoop::drain();
        EXPECT_TRUE(advertiser->bindings().empty()) << row.name;
        EXPECT_EQ(advertiser->clientCount(), 0u) << row.name;
        EXPECT_TRUE(client.closedWithoutAByte()) << row.name;
        // Passes the time at which the answer would have been ready, to show that no report comes
        // late or twice.
        clock->advance(std::chrono::seconds(5));
        EXPECT_EQ(undelivered, row.undelivered) << row.name;
        advertiser->stop();
    }
}

// Times are passed in, so each gap is exact. A gap of 30 seconds, from 0 to 30, gives no line and
// is counted; the gap of 31, from 30 to 61, gives a new ready line that carries the one return
// counted before it.
TEST(AdvertisementLog, WithdrawalsLongerThanThirtySecondsStartAfresh) {
    AdvertisementLog log;
    const Date t0{std::chrono::seconds(1000)};
    EXPECT_EQ(log.advertise(5, R::sameNetwork, t0), "direct.advertisement.ready ifindex=5 route=sameNetwork");
    log.withdraw(5, t0);
    EXPECT_FALSE(log.advertise(5, R::sameNetwork, t0 + std::chrono::seconds(30)));
    log.withdraw(5, t0 + std::chrono::seconds(30));
    EXPECT_EQ(log.advertise(5, R::sameNetwork, t0 + std::chrono::seconds(61)),
              "direct.advertisement.ready ifindex=5 route=sameNetwork readvertised=1");
    EXPECT_EQ(log.advertise(7, R::hotspot, t0), "direct.advertisement.ready ifindex=7 route=hotspot");
    log.withdraw(7, t0);
    // Interface 5 is still advertised and gets its stopped line, without a count because the line
    // at 61 seconds has already given it. Interface 7 was withdrawn 31 seconds before, beyond the
    // 30, and adds nothing here.
    EXPECT_EQ(log.drain(t0 + std::chrono::seconds(31)),
              std::vector<std::string>{"direct.advertisement.stopped ifindex=5"});
    EXPECT_TRUE(log.advertised.empty());
}

}  // namespace
}  // namespace vexa::routes
