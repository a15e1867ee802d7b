/*
 * Runs the same-network lookup against real loopback sockets, with interfaces, name resolution and
 * time under the test's control. The fixture offers two Wi-Fi interfaces, 1 and 7, and its
 * resolver sends the one in reachableIndex to a listening port and the other to a port that
 * refuses. Tests start a lookup as a task, turn the main loop until it has got far enough, then
 * advance the test clock by hand. Besides the result they check the order of resolver calls and
 * the log lines written after mark.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "lan/lan_connection_monitor.h"
#include "platform/net/network_facts.h"
#include "routes/hotspot_connection.h"
#include "routes/local_discovery.h"

namespace vexa::routes {
namespace {

using namespace HotspotSignaling;
using platform::net::InterfaceFacts;
using platform::net::InterfaceKind;
using platform::net::SocketEndpoint;

struct FakeFacts : platform::net::NetworkFacts {
    std::vector<InterfaceFacts> list;
    std::vector<InterfaceFacts> interfaces() override { return list; }
    std::vector<platform::net::Neighbour> neighbours(const std::set<std::string>&, unsigned) override { return {}; }
};

InterfaceFacts wifiOnLoopback(unsigned index) {
    // Every test interface is loopback under another index: the sockets bind to "lo".
    InterfaceFacts f;
    // The index is what tells the interfaces apart, in the resolver as well as in the logs.
    f.interface = {"lo", index, InterfaceKind::wifi};
    f.broadcast = f.up = true;
    // Matches the name in the fixture's rules, which makes the interface an allowed one.
    const std::string ssid = "Home";
    f.ssid = Bytes(ssid.begin(), ssid.end());
    return f;
}

// Used with port 0 to bind to a free port, and with a real port as the resolver's answer.
SocketEndpoint loopback(std::uint16_t port) {
    SocketEndpoint e;
    auto* in = reinterpret_cast<sockaddr_in*>(&e.address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    e.length = sizeof(sockaddr_in);
    return e;
}

struct LookupTest : ::testing::Test {
    // Sets up the two ports before anything can resolve to them, then the monitor with its rules.
    // The refresh runs to its end so that the allowed interfaces are known when a test begins.
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        auto a = loopback(0);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a.address), a.length);
        ::listen(listener, 8);
        socklen_t length = sizeof a.address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a.address), &length);
        port = ntohs(reinterpret_cast<sockaddr_in*>(&a.address)->sin_port);
        // A port nobody listens on.
        refused = ::socket(AF_INET, SOCK_STREAM, 0);
        // Bound but never put into the listening state, so connecting to it is refused. The socket
        // stays open until TearDown, which keeps another program from taking the port.
        auto r = loopback(0);
        ::bind(refused, reinterpret_cast<sockaddr*>(&r.address), r.length);
        ::getsockname(refused, reinterpret_cast<sockaddr*>(&r.address), &length);
        refusedPort = ntohs(reinterpret_cast<sockaddr_in*>(&r.address)->sin_port);

        facts->list = {wifiOnLoopback(1), wifiOnLoopback(7)};
        env.monitor = lan::LANConnectionMonitor::make(facts, defaults, clock);
        lan::LANConnectionRules rules;
        rules.isEnabled = true;
        rules.ssids = {"Home"};
        env.monitor->setRules(rules);
        runToCompletion(env.monitor->refresh());
        env.clock = clock;
        env.addressTable = [this] { return table; };
        env.resolve = [this](NetworkInterface interface, int version,
                             std::string name) -> Task<std::optional<SocketEndpoint>> {
            // Keeps the order and the exact form of each query, such as "7 v4 vexa-abcd".
            asked.push_back(std::to_string(interface.index) + " v" + std::to_string(version) + " " + name);
            // The index is compared at the time of the call, so a test may change reachableIndex
            // before its lookup.
            co_return loopback(interface.index == reachableIndex ? port : refusedPort);
        };
        env.prepareConnection = [this](Connection& c) {
            const auto index = c.interface.index;
            c.addressSource = [this, index](const Connection&) -> std::optional<lan::HotspotICEAddresses> {
                // Just the reachable interface has a pair of addresses to report.
                if (index != reachableIndex) return std::nullopt;
                return lan::HotspotICEAddresses{"192.168.1.5", "192.168.1.9"};
            };
        };
        // Comes last, so whatever the setup logged is left out of lines().
        mark = lastLog();
    }
    void TearDown() override {
        ::close(listener);
        ::close(refused);
    }
    static std::uint64_t lastLog() {
        auto e = DebugLogStore::shared().entries();
        // 0 stands for an empty log; lines() takes entries with a greater id.
        return e.empty() ? 0 : e.back().id;
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto& e : DebugLogStore::shared().entries())
            if (e.id > mark) {
                // Cuts off whatever precedes "direct.", so the tests can compare the text from
                // there on.
                auto at = e.line.find("direct.");
                if (at != std::string::npos) out.push_back(e.line.substr(at));
            }
        return out;
    }

    std::shared_ptr<FakeFacts> facts = std::make_shared<FakeFacts>();
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    Connection::LookupEnvironment env;
    // The interfaces are named "lo", so a table without that key leaves them with no address.
    std::map<std::string, std::set<std::string>> table{{"lo", {"127.0.0.1", "::1"}}};
    std::vector<std::string> asked;
    // 0 matches neither interface, which makes both of them refuse.
    unsigned reachableIndex = 7;
    int listener = -1, refused = -1;
    std::uint16_t port = 0, refusedPort = 0;
    std::uint64_t mark = 0;
};

TEST_F(LookupTest, EveryAllowedInterfaceIsTriedAndTheReachableOneWins) {
    auto looking = startTask(Connection::lookup("ABCD", LocalDirectRoute::sameNetwork, env));
    // Waits on real time for the first two log lines, because the sockets are real. The test clock
    // stands still meanwhile, so the lookup can't time out.
    MainLoop::runUntil([&] { return lines().size() >= 2; }, std::chrono::seconds(2));
    clock->advance(std::chrono::milliseconds(1500));
    ASSERT_TRUE(looking->waitFor());
    ASSERT_FALSE(looking->error);
    EXPECT_EQ((*looking->value)->interface.index, 7u);
    // The table also holds "::1", yet the queries are for IPv4: IPv6 isn't asked for when an IPv4
    // address is there. The fingerprint is in lower case, as serviceName makes it.
    EXPECT_EQ(asked, (std::vector<std::string>{"1 v4 vexa-abcd", "7 v4 vexa-abcd"}));
    const auto logged = lines();
    ASSERT_GE(logged.size(), 2u);
    EXPECT_EQ(logged.front(), "direct.lookup.started route=sameNetwork interfaces=2");
    // The refusal on interface 1 is logged as waiting and doesn't end the lookup, which goes on to
    // succeed on interface 7.
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& l) {
        return l.starts_with("direct.lookup.waiting ifindex=1 error=posix:" + std::to_string(ECONNREFUSED));
    }));
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& l) {
        return l.starts_with("direct.lookup.ready route=sameNetwork ifindex=7 ");
    }));
}

TEST_F(LookupTest, AnAbsentServiceTimesOutAfterOneAndAHalfSeconds) {
    reachableIndex = 0;
    auto looking = startTask(Connection::lookup("ABCD", LocalDirectRoute::sameNetwork, env));
    // Both queries must be out before the clock moves, so the full 1500 ms are measured with the
    // connections under way.
    MainLoop::runUntil([&] { return asked.size() == 2; }, std::chrono::seconds(2));
    // 1499 ms leave the lookup pending and one more ends it, which pins the limit to the
    // millisecond.
    clock->advance(std::chrono::milliseconds(1499));
    MainLoop::drain();
    EXPECT_FALSE(looking->done);
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(looking->waitFor());
    try {
        // The task keeps its failure as an exception pointer; throwing it again is how its type
        // and code are read.
        std::rethrow_exception(looking->error);
    } catch (const URLError& e) {
        EXPECT_EQ(e.code(), URLErrorCode::timedOut);
    } catch (...) {
        ADD_FAILURE() << "not a URL error";
    }
    const auto logged = lines();
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& l) {
        // -1001 is codeNumber's value for timedOut, although the connections themselves were
        // refused.
        return l.starts_with(
            "direct.lookup.failed stage=resolve-and-connect route=sameNetwork ifindex=1 error=url:-1001 "
            "elapsed_ms=1500");
    }));
}

TEST_F(LookupTest, NoCandidatesAndTheHotspotRouteAreRefused) {
    auto hotspot = startTask(Connection::lookup("ABCD", LocalDirectRoute::hotspot, env));
    ASSERT_TRUE(hotspot->waitFor());
    EXPECT_TRUE(hotspot->error);
    // The hotspot route is turned down before the line that announces a lookup.
    EXPECT_TRUE(lines().empty());

    table = {{"lo6", {"::1"}}};  // the allowed interfaces hold no address
    auto none = startTask(Connection::lookup("ABCD", LocalDirectRoute::sameNetwork, env));
    // Ends without any move of the clock: with no candidates there is nothing to wait for.
    ASSERT_TRUE(none->waitFor());
    EXPECT_EQ(lines(), std::vector<std::string>{"direct.lookup.started route=sameNetwork interfaces=0"});

    table = {{"lo", {"::1"}}};  // only IPv6: looked up with IPv6
    mark = lastLog();
    reachableIndex = 0;
    auto v6 = startTask(Connection::lookup("ABCD", LocalDirectRoute::sameNetwork, env));
    // The two lookups above never reached the resolver, so asked holds this lookup's queries
    // alone.
    MainLoop::runUntil([&] { return asked.size() == 2; }, std::chrono::seconds(2));
    EXPECT_EQ(asked, (std::vector<std::string>{"1 v6 vexa-abcd", "7 v6 vexa-abcd"}));
    // Two seconds pass the 1.5 s limit, so the task ends before the fixture goes away.
    clock->advance(std::chrono::seconds(2));
    ASSERT_TRUE(v6->waitFor());
}

TEST_F(LookupTest, TheDiscoveryOffersTheRouteOnlyWhileAnInterfaceIsAllowed) {
    LocalDiscovery discovery(env);
    EXPECT_EQ(discovery.availableRoutes(), std::vector<LocalDirectRoute>{LocalDirectRoute::sameNetwork});
    EXPECT_TRUE(discovery.shouldRecheckLAN());
    // Works on a copy; the monitor sees the change once setRules gets it, and the same discovery
    // object then answers differently.
    auto off = env.monitor->rules.get();
    off.isEnabled = false;
    env.monitor->setRules(off);
    EXPECT_TRUE(discovery.availableRoutes().empty());
    EXPECT_FALSE(discovery.shouldRecheckLAN());
}

TEST_F(LookupTest, LeavingTheAllowedListClosesTheConnection) {
    auto looking = startTask(Connection::lookup("ABCD", LocalDirectRoute::sameNetwork, env));
    clock->advance(std::chrono::milliseconds(1500));
    ASSERT_TRUE(looking->waitFor());
    ASSERT_FALSE(looking->error);
    auto connection = *looking->value;
    // Nothing accepts or answers on the listener, so the connection stands in its backlog and the
    // exchange stays pending.
    auto exchanging = startTask(connection->exchange("OFFER", nullptr));
    MainLoop::drain();
    EXPECT_FALSE(exchanging->done);
    // Entry 1 of the list is interface 7. The change takes effect through the signal on the next
    // line, which makes the monitor look at the facts again.
    facts->list[1].ssid = Bytes{'X'};  // the winner's network is no longer an allowed one
    facts->changed.emit();
    ASSERT_TRUE(exchanging->waitFor());
    EXPECT_TRUE(exchanging->error);
    EXPECT_TRUE(connection->socket->stopped());
}

}  // namespace
}  // namespace vexa::routes
