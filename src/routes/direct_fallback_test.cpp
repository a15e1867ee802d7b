// A viewer's start over the same-network route, on the real discovery and TCP connection to a scripted
// host on loopback, and what it falls back to when the route gives nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <glib.h>

#include "lan/lan_connection_monitor.h"
#include "platform/cloud/cloud_database.h"
#include "platform/net/network_facts.h"
#include "routes/hotspot_connection.h"
#include "routes/local_discovery.h"
#include "routes/outgoing_connections.h"
#include "session/testing/test_support.h"
#include "settings/connection_routes.h"

namespace vexa::routes {
namespace {

using HotspotSignaling::Connection;
using platform::net::InterfaceFacts;
using platform::net::InterfaceKind;
using platform::net::SocketEndpoint;
using session::LocalDirectRoute;
using session::PersonalDevice;
using session::SessionModel;
using Method = OutgoingConnections::Method;

// Reports whatever interfaces the test puts in the list, and no neighbours, so the real machine's
// network has no say in which routes are offered.
struct LoopbackFacts : platform::net::NetworkFacts {
    std::vector<InterfaceFacts> list;
    std::vector<InterfaceFacts> interfaces() override { return list; }
    std::vector<platform::net::Neighbour> neighbours(const std::set<std::string>&, unsigned) override { return {}; }
};

// Port 0 is meant for bind, which then picks a free port; any other value names a port to connect
// to. Port and address are stored in network byte order, and the length covers just the IPv4
// structure filled in here.
SocketEndpoint loopback(std::uint16_t port) {
    SocketEndpoint e;
    auto* in = reinterpret_cast<sockaddr_in*>(&e.address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    e.length = sizeof(sockaddr_in);
    return e;
}

// Puts a four-byte big-endian length before the text, the layout that ScriptedHost::offer() reads
// back. "ANSWER" has 6 bytes, so the frame is 00 00 00 06 followed by those six characters.
std::string framed(const std::string& text) {
    std::string frame;
    const auto length = static_cast<std::uint32_t>(text.size());
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(length >> shift));
    return frame + text;
}

// The host's end: a listener on loopback that the test serves by hand.
struct ScriptedHost {
    int listener = -1;
    // Negative while no connection is held; accept() fills it in.
    int client = -1;
    std::uint16_t port = 0;
    std::string received;

    // The listener doesn't block, because the test polls it from the same thread that turns the
    // main loop. Binding to port 0 lets the system choose, and getsockname then tells which port
    // the resolver has to hand out.
    ScriptedHost() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        auto a = loopback(0);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a.address), a.length);
        ::listen(listener, 8);
        socklen_t length = sizeof a.address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a.address), &length);
        port = ntohs(reinterpret_cast<sockaddr_in*>(&a.address)->sin_port);
    }
    ~ScriptedHost() {
        if (client >= 0) ::close(client);
        ::close(listener);
    }
    // Can be called on every turn: it keeps a connection it already has, and gives false while
    // nobody has connected.
    bool accept() {
        if (client < 0) client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        return client >= 0;
    }
    // The offer's frame, once it has come in whole.
    std::optional<std::string> offer() {
        if (!accept()) return std::nullopt;
        char buffer[4096];
        // The loop stops when nothing more is waiting, at the end of the stream or on an error.
        // What has been read stays in received, so a frame that arrives in pieces is completed
        // over several calls.
        for (ssize_t n; (n = ::read(client, buffer, sizeof buffer)) > 0;) received.append(buffer, std::size_t(n));
        if (received.size() < 4) return std::nullopt;
        std::uint32_t length = 0;
        // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended into
        // the length. Bytes 00 00 01 02 give 258.
        for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(received[std::size_t(i)]);
        if (received.size() < 4 + length) return std::nullopt;
        // The frame isn't taken out of received, so later calls return the same offer until the
        // test clears the buffer or the connection goes.
        return received.substr(4, length);
    }
    // Writes the text as it is; the caller adds the length with framed(). The result of the write
    // is dropped on purpose.
    void send(const std::string& text) { (void)!::write(client, text.data(), text.size()); }
    void hangUp() {
        ::close(client);
        // Still negative, so the destructor won't close the descriptor a second time and accept()
        // will look for a new connection.
        client = -2;
    }
};

// Wires a viewer to the real discovery while replacing what surrounds it: network facts, clock,
// address table and name lookup. The lambdas in env capture this and read the fixture's fields
// when called, so a test can change serviceListed or addresses after SetUp.
class DirectFallbackTest : public session::testing::SessionTest {
public:
    void SetUp() override {
        SessionTest::SetUp();
        own = session::testing::identityOn(clock);
        host = session::testing::identityOn(clock);
        session::testing::pair(*own, *host);
        InterfaceFacts wifi;
        wifi.interface = {"lo", 7, InterfaceKind::wifi};
        wifi.broadcast = wifi.up = true;
        // Has to match the name in the rules below, or the interface isn't an allowed one and the
        // route isn't offered.
        wifi.ssid = Bytes{'H', 'o', 'm', 'e'};
        facts->list = {wifi};
        env.monitor = lan::LANConnectionMonitor::make(facts, UserDefaults::inMemory(), clock);
        lan::LANConnectionRules rules;
        rules.isEnabled = true;
        rules.ssids = {"Home"};
        env.monitor->setRules(rules);
        // The rules live in two places: the monitor works from its own, while switchLANOff() and
        // the case loop load them from the preferences. Both have to be kept in step.
        rules.save(*preferences);
        runToCompletion(env.monitor->refresh());
        env.clock = clock;
        env.addressTable = [] { return std::map<std::string, std::set<std::string>>{{"lo", {"127.0.0.1"}}}; };
        env.resolve = [this](platform::net::NetworkInterface, int, std::string) -> Task<std::optional<SocketEndpoint>> {
            // An unlisted service resolves to nothing. The lookup then ends in the timeout that
            // the log shows as code=-1001.
            if (!serviceListed) co_return std::nullopt;
            co_return loopback(service.port);
        };
        env.prepareConnection = [this](Connection& c) {
            c.addressSource = [this](const Connection&) { return addresses; };
        };
    }
    void TearDown() override {
        // The pointer is null when the test body has already reset it. Otherwise running exchanges
        // are cancelled while their models are still reachable, before the connections and then
        // the setup model are dropped.
        if (connections)
            for (const auto& l : connections->links.get()) l.model->cancelExchange();
        connections.reset();
        setup.reset();
        SessionTest::TearDown();
    }
    void switchLANOff() {
        auto rules = lan::LANConnectionRules::load(*preferences);
        // A case calls this on every turn after the attempt begins; the early return makes the
        // change happen once.
        if (!rules.isEnabled) return;
        rules.isEnabled = false;
        rules.save(*preferences);
        env.monitor->setRules(rules);
    }
    // Builds the setup model and the connections on it from the current env. With a null store the
    // signals go where the cloud settings in the preferences point, which the folder test relies
    // on.
    void makeViewer(std::shared_ptr<CloudSignalStore> store) {
        auto c = configuration(own);
        c.cloudStore = std::move(store);
        setup = SessionModel::create(c);
        setup->setUsesSTUN(false);
        setup->personalDirectory().setDevices({{host->fingerprint(), "Studio", PersonalDevice::Kind::mac}});
        connections =
            OutgoingConnections::create(setup, LocalDiscovery::operations(std::make_shared<LocalDiscovery>(env)));
    }
    // Starts the viewer's link and turns the loop and the test clock until `done` holds.
    std::shared_ptr<SessionModel> start(const std::function<void(SessionModel&)>& serve,
                                        const std::function<bool(SessionModel&)>& done) {
        // The tests are about leaving this route, so it has to be the one chosen at the start.
        const auto method = connections->signalingMethod(host->fingerprint());
        EXPECT_EQ(method, Method::local(LocalDirectRoute::sameNetwork));
        auto l = connections->startBackgroundLink(host->fingerprint(), *method, std::nullopt);
        if (!l) return nullptr;
        // Gives the transports a description to offer without a real media stack behind them.
        for (const auto& t : transports) t->autoDescription = "v=0\r\ns=offer\r\n";
        // Each turn runs the loop for 5 ms of real time and moves the test clock by 10 ms, so 400
        // turns cover 4 s of test time, enough for the 1.5 s lookup limit. Running out of turns
        // isn't reported here: the model is returned all the same, and the caller's expectations
        // have to notice.
        for (int turn = 0; turn < 400 && !done(*l->model); ++turn) {
            MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(5));
            serve(*l->model);
            clock->advance(std::chrono::milliseconds(10));
        }
        return l->model;
    }
    // Collects the route decisions logged after mark, in log order. The prefix " direct.attempt"
    // also matches "direct.attempt.failed".
    std::vector<std::string> startLines() const {
        std::vector<std::string> lines;
        for (const auto& e : DebugLogStore::shared().entries()) {
            if (e.id <= mark) continue;
            for (const char* prefix : {" direct.attempt", " direct.fallback", " direct.skipped"})
                if (auto at = e.line.find(prefix); at != std::string::npos) lines.push_back(e.line.substr(at + 1));
        }
        return lines;
    }

    std::shared_ptr<LoopbackFacts> facts = std::make_shared<LoopbackFacts>();
    Connection::LookupEnvironment env;
    ScriptedHost service;
    bool serviceListed = true;
    // routeForAddresses gives sameNetwork for this pair, in either order, so an answer isn't
    // turned down because of its addresses.
    std::optional<lan::HotspotICEAddresses> addresses = lan::HotspotICEAddresses{"192.168.1.5", "192.168.1.9"};
    std::shared_ptr<pairing::PairingIdentity> own, host;
    std::shared_ptr<SessionModel> setup;
    std::shared_ptr<OutgoingConnections> connections;
};

// Each case runs a whole start with a fresh viewer and compares the logged decisions exactly, so
// an extra or repeated line fails too. A busy cloud exchange at the end is the sign that the
// fallback took over.
TEST_F(DirectFallbackTest, WhatTheSameNetworkRouteFallsBackFrom) {
    // arrange runs once, just before the start; serve plays the host's part on every turn of the
    // loop.
    struct Case {
        const char* name;
        std::function<void(DirectFallbackTest&)> arrange;
        std::function<void(DirectFallbackTest&, SessionModel&)> serve;
        std::vector<std::string> lines;
        bool fellBack;
    };
    const std::vector<Case> cases = {
        {"no service",
         [](DirectFallbackTest& t) { t.serviceListed = false; },
         [](DirectFallbackTest&, SessionModel&) {},
         {"direct.attempt route=sameNetwork", "direct.attempt.failed route=sameNetwork code=-1001",
          "direct.fallback from=sameNetwork to=icloud"},
         true},
        {"closed mid-exchange",
         [](DirectFallbackTest&) {},
         [](DirectFallbackTest& t, SessionModel&) {
             // Waiting for the whole offer puts the hang-up inside the exchange instead of before
             // it.
             if (t.service.offer()) t.service.hangUp();
         },
         {"direct.attempt route=sameNetwork", "direct.fallback from=sameNetwork to=icloud"},
         true},
        {"an answer over another route's addresses",
         [](DirectFallbackTest& t) {
             t.addresses = lan::HotspotICEAddresses{"172.20.10.2", "172.20.10.1"};
         },
         [](DirectFallbackTest& t, SessionModel&) {
             if (t.service.offer() && t.service.client >= 0) t.service.send(framed("ANSWER"));
         },
         {"direct.attempt route=sameNetwork", "direct.fallback from=sameNetwork to=icloud"},
         true},
        {"a forged answer",
         [](DirectFallbackTest&) {},
         [](DirectFallbackTest& t, SessionModel&) {
             auto offer = t.service.offer();
             if (!offer || t.service.client < 0 || t.service.received.empty()) return;
             // The host's own answer with one character changed on the way.
             auto copy = t.host->sessionCopy(true);
             // The answer is signed for the offer's own id, so the changed character is what sets
             // it apart from a genuine one.
             const auto verified = copy->verifyOffer(*offer);
             auto forged = copy->signAnswer("v=0\r\ns=answer\r\n", verified.id);
             // Flips the lowest bit of the middle character. The size stays the same, so the frame
             // is still well formed.
             forged[forged.size() / 2] ^= 1;
             t.service.send(framed(forged));
             // Without its bytes offer() finds nothing on the next turn, so the forged answer goes
             // out once.
             t.service.received.clear();
         },
         {"direct.attempt route=sameNetwork", "direct.fallback from=sameNetwork to=icloud"},
         true},
        {"the route switched off mid-start",
         [](DirectFallbackTest& t) { t.serviceListed = false; },
         // Once the attempt is under way: before it, the start would end without one.
         [](DirectFallbackTest& t, SessionModel&) {
             if (!t.startLines().empty()) t.switchLANOff();
         },
         {"direct.attempt route=sameNetwork"},
         false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        DirectFallbackTest& t = *this;
        // The cases share one fixture, so what an earlier one changed is put back first: the
        // listing, the addresses, the host's connection and the rules. arrange must come after
        // this, or its changes would be lost.
        serviceListed = true;
        addresses = lan::HotspotICEAddresses{"192.168.1.5", "192.168.1.9"};
        if (service.client >= 0) ::close(service.client);
        service.client = -1;
        service.received.clear();
        auto rules = lan::LANConnectionRules::load(*preferences);
        rules.isEnabled = true;
        rules.ssids = {"Home"};
        rules.save(*preferences);
        env.monitor->setRules(rules);
        runToCompletion(env.monitor->refresh());
        makeViewer(std::make_shared<session::testing::MemorySignalStore>());
        // Taken after the viewer is made, so lines from earlier cases and from the setup aren't
        // counted.
        mark = session::testing::logMark();
        k.arrange(t);
        auto model = start([&](SessionModel& m) { k.serve(t, m); },
                           [&](SessionModel&) { return !connections->hasScheduledStart(host->fingerprint()); });
        ASSERT_TRUE(model);
        EXPECT_EQ(startLines(), k.lines);
        EXPECT_EQ(model->cloudExchange().busy().get(), k.fellBack);
        EXPECT_FALSE(connections->hasScheduledStart(host->fingerprint()));
        model->cancelExchange();
        connections.reset();
        setup.reset();
        // Lets work left over from the cancelled exchange finish before the next case reuses the
        // fixture.
        MainLoop::drain();
    }
}

TEST_F(DirectFallbackTest, TheCloudRouteOnTheFolderBackendTakesOver) {
    // The random part keeps runs at the same time out of each other's folder.
    const auto folder = std::filesystem::path(g_get_user_runtime_dir()) / ("vexa-fallback-" + Uuid::random().string());
    std::filesystem::create_directories(folder);
    platform::cloud::settings::backend.set(*preferences, std::string("folder"));
    platform::cloud::settings::folderPath.set(*preferences, folder.string());
    platform::cloud::settings::folderAccount.set(*preferences, std::string("tester"));
    serviceListed = false;
    makeViewer(nullptr);
    mark = session::testing::logMark();
    // Counts regular files at any depth, each adding one; directories add nothing.
    auto records = [&] {
        std::size_t files = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            files += entry.is_regular_file();
        return files;
    };
    std::size_t files = 0;
    // The condition also stores the count, so files holds the number seen when the first record
    // appeared. The last check compares against it.
    auto model = start([](SessionModel&) {}, [&](SessionModel&) { return (files = records()) > 0; });
    ASSERT_TRUE(model);
    EXPECT_TRUE(session::testing::logged(mark, "direct.fallback from=sameNetwork to=icloud"));
    EXPECT_TRUE(model->cloudExchange().busy().get());
    EXPECT_EQ(model->connectionProgress()->fallbackFrom, LocalDirectRoute::sameNetwork);
    EXPECT_GT(files, 0u) << "the offer's record is in the folder";
    // The live signal of the offer's record, read through a store of its own on the same folder.
    const std::string pair = own->fingerprint() + "-" + host->fingerprint();
    auto liveSignal = [&] {
        auto reading = startTask(model->cloudExchange().store()->signal(pair));
        // The store works on the main loop, and may wait on the test clock too, so both are moved
        // until the reading is done.
        for (int turn = 0; turn < 400 && !reading->done; ++turn) {
            MainLoop::runUntil([&] { return reading->done; }, std::chrono::milliseconds(5));
            if (!reading->done) clock->advance(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(reading->done && !reading->error) << "the record reads";
        // No result and an empty result both become nullopt. The expectation above is what keeps a
        // failed reading from passing for a cleared offer.
        return reading->value.value_or(std::nullopt);
    };
    const auto offered = liveSignal();
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->id, model->offerID());
    model->cancelExchange();
    connections.reset();
    setup.reset();
    // The cancelled start clears its offer in the record (rewritten, not removed), on the model's clock;
    // the folder goes only after that write.
    bool cleared = false;
    // Gives the write up to 100 turns of 100 ms, 10 s of test time, besides what the readings
    // themselves add.
    for (int turn = 0; turn < 100 && !cleared; ++turn) {
        MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(5));
        clock->advance(std::chrono::milliseconds(100));
        cleared = !liveSignal();
    }
    EXPECT_TRUE(cleared) << "the cancelled offer is cleared from its record";
    EXPECT_EQ(records(), files) << "the record is kept";
    // Remaining tasks run while the folder still exists; it is removed after them.
    MainLoop::drain();
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vexa::routes
