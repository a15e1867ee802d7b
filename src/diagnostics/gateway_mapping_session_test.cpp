#include "diagnostics/gateway_mapping_session.h"

#include <gtest/gtest.h>

#include <list>

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "diagnostics/stun_port_observation.h"

namespace vexa::diagnostics {
namespace {

using namespace std::chrono_literals;
const std::string kPublic = "81.2.69.160";

std::string description(int port = 40000) {
    return "v=0\r\na=candidate:1 1 udp 1686052607 " + kPublic + " " + std::to_string(port) +
           " typ srflx raddr 192.168.1.20 rport 50000\r\n";
}

// The router, the route and the proved port as the session's functions see them.
struct Router {
    std::optional<GatewayLANRoute> route = GatewayLANRoute{"192.168.1.1", "192.168.1.20"};
    std::optional<std::uint16_t> port = 50000;
    // The answer to each plan; by default the plan granted for 120 s.
    std::function<GatewayMappingAttempt(const GatewayMappingPlan&)> answer;
    bool renewAnswer = true;
    int allocations = 0, renewals = 0, removals = 0;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();

    static Task<std::optional<GatewayLANRoute>> routeOf(Router* r) { co_return r->route; }
    static Task<std::optional<std::uint16_t>> portOf(Router* r) { co_return r->port; }
    static Task<bool> renewOn(Router* r) { co_return ++r->renewals, r->renewAnswer; }
    static Task<void> removeOn(Router* r) {
        ++r->removals;
        co_return;
    }
    static Task<GatewayMappingAttempt> allocateOn(Router* r, GatewayMappingPlan plan) {
        ++r->allocations;
        co_return r->answer ? r->answer(plan) : r->lease(plan.address, plan.externalPort, 120);
    }
    GatewayMappingAttempt lease(const std::string& address, std::uint16_t port, std::uint32_t lifetime) {
        return GatewayMappingAttempt::granted(
            {address, port, lifetime, "PCP", [this] { return renewOn(this); }, [this] { return removeOn(this); }});
    }
    std::shared_ptr<GatewayMappingSession> session() {
        return GatewayMappingSession::create(
            [this](std::string) { return routeOf(this); }, [this](std::string, std::string) { return portOf(this); },
            [this](GatewayLANRoute, std::uint16_t, GatewayMappingPlan plan, std::function<bool()>) {
                return allocateOn(this, std::move(plan));
            },
            clock);
    }
};

class GatewayMappingSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        GatewayMappingSession::blockedSockets().clear();
        GatewayMappingSession::activeSockets().clear();
        mark_ = lastLogID();
    }
    // A session that goes away with its test removes its mapping on the next turns of the loop.
    void TearDown() override { MainLoop::drain(); }
    static std::uint64_t lastLogID() {
        const auto entries = DebugLogStore::shared().entries();
        return entries.empty() ? 0 : entries.back().id;
    }
    // The gateway mapping lines logged since the last call.
    std::vector<std::string> logged() {
        std::vector<std::string> lines;
        for (const auto& e : DebugLogStore::shared().entries())
            if (e.id > mark_ && e.line.find("gateway.mapping.") != std::string::npos)
                lines.push_back(e.line.substr(e.line.find("gateway.mapping.")));
        mark_ = lastLogID();
        return lines;
    }
    static std::optional<bool> opened(const std::shared_ptr<GatewayMappingSession>& session, int count) {
        std::optional<bool> result;
        auto run = [](std::weak_ptr<GatewayMappingSession> weak, int n, std::optional<bool>& out) -> Task<void> {
            out = co_await GatewayMappingSession::open(std::move(weak), n);
        };
        spawn(run(session, count, result));
        MainLoop::runUntil([&] { return result.has_value(); }, 5s);
        return result;
    }
    // Routers outlive their sessions' last removals, which run after the test body.
    Router& newRouter() { return routers_.emplace_back(); }
    std::uint64_t mark_ = 0;
    std::list<Router> routers_;
};

TEST_F(GatewayMappingSessionTest, PreparesAndOpensOnceWhileChecking) {
    Router& router = newRouter();
    auto session = router.session();
    EXPECT_TRUE(session->prepare("v=0\r\na=candidate:1 1 udp 1 192.168.1.20 50000 typ host\r\n").empty());
    EXPECT_EQ(opened(session, 1), false);
    EXPECT_EQ(session->prepare(description()),
              (std::vector<std::string>{kPublic + ":40001", kPublic + ":40002", kPublic + ":40003"}));
    EXPECT_EQ(opened(session, 4), false);
    EXPECT_EQ(opened(session, 0), false);
    EXPECT_EQ(session->firstPreparedAddress(), kPublic) << "a count above the plans keeps them";
    EXPECT_EQ(router.allocations, 0);
    EXPECT_EQ(opened(session, 2), true);
    EXPECT_EQ(logged(), (std::vector<std::string>{"gateway.mapping.open PCP candidate=1/2"}));
    EXPECT_EQ(opened(session, 1), false) << "a second open";
    EXPECT_TRUE(session->prepare(description()).empty());

    auto connected = router.session();
    connected->markICEConnected();
    EXPECT_TRUE(connected->prepare(description()).empty());
    EXPECT_EQ(connected->connectionState(), GatewayMappingSession::ConnectionState::iceConnected);
}

TEST_F(GatewayMappingSessionTest, NamesThePlanTheLeaseMapsAndTriesTheNextOnUnavailable) {
    Router& router = newRouter();
    router.answer = [&](const GatewayMappingPlan& plan) {
        return plan.externalPort == 40001 ? GatewayMappingAttempt::unavailable()
                                          : router.lease(plan.address, plan.externalPort, 120);
    };
    auto session = router.session();
    session->prepare(description());
    EXPECT_EQ(opened(session, 3), true);
    EXPECT_EQ(router.allocations, 2);
    EXPECT_EQ(logged(), (std::vector<std::string>{"gateway.mapping.open PCP candidate=2/3"}));
}

TEST_F(GatewayMappingSessionTest, SaysWhyNothingWasMapped) {
    struct Case {
        const char* name;
        std::function<void(Router&)> setUp;
        std::string line;
    } cases[] = {
        {"no route", [](Router& r) { r.route.reset(); }, "gateway.mapping.no-verified-socket"},
        {"no proved port", [](Router& r) { r.port.reset(); }, "gateway.mapping.no-verified-socket"},
        {"every plan unavailable",
         [](Router& r) { r.answer = [](const GatewayMappingPlan&) { return GatewayMappingAttempt::unavailable(); }; },
         "gateway.mapping.unavailable"},
        {"an uncertain answer",
         [](Router& r) { r.answer = [](const GatewayMappingPlan&) { return GatewayMappingAttempt::uncertain(); }; },
         "gateway.mapping.uncertain"},
    };
    for (const auto& c : cases) {
        GatewayMappingSession::blockedSockets().clear();
        Router& router = newRouter();
        c.setUp(router);
        auto session = router.session();
        session->prepare(description());
        EXPECT_EQ(opened(session, 1), false) << c.name;
        EXPECT_EQ(logged(), std::vector<std::string>{c.line}) << c.name;
        EXPECT_TRUE(GatewayMappingSession::activeSockets().empty()) << c.name;
    }
}

TEST_F(GatewayMappingSessionTest, RemovesAnUntrustedLeaseAndBlocksTheSocketFor120Seconds) {
    struct Case {
        const char* name;
        std::uint16_t port;
        std::uint32_t lifetime;
    } cases[] = {{"a port no plan has", 40009, 120}, {"lifetime 0", 40001, 0}, {"lifetime 121", 40001, 121}};
    for (const auto& c : cases) {
        GatewayMappingSession::blockedSockets().clear();
        Router& router = newRouter();
        router.answer = [&](const GatewayMappingPlan& plan) { return router.lease(plan.address, c.port, c.lifetime); };
        auto session = router.session();
        session->prepare(description());
        EXPECT_EQ(opened(session, 1), false) << c.name;
        MainLoop::drain();
        EXPECT_EQ(router.removals, 1) << c.name;
        EXPECT_EQ(logged(), std::vector<std::string>{"gateway.mapping.uncertain"}) << c.name;

        router.clock->advance(119s);
        auto again = router.session();
        again->prepare(description());
        EXPECT_EQ(opened(again, 1), false) << c.name;
        EXPECT_EQ(router.allocations, 1) << c.name << ": no router traffic while blocked";
        EXPECT_TRUE(logged().empty()) << c.name;

        router.clock->advance(1s);
        router.answer = nullptr;
        auto later = router.session();
        later->prepare(description());
        EXPECT_EQ(opened(later, 1), true) << c.name;
        EXPECT_EQ(router.allocations, 2) << c.name;
        later->stop();
        MainLoop::drain();
        EXPECT_EQ(logged(), (std::vector<std::string>{"gateway.mapping.open PCP candidate=1/1",
                                                      "gateway.mapping.release PCP"}))
            << c.name;
    }
}

TEST_F(GatewayMappingSessionTest, RenewsAtHalfTheLifetimeOnlyWhileVerified) {
    Router& router = newRouter();
    auto session = router.session();
    session->prepare(description());
    ASSERT_EQ(opened(session, 1), true);
    session->markVerified();
    router.clock->advance(59s);
    EXPECT_EQ(router.renewals, 0);
    router.clock->advance(1s);
    EXPECT_EQ(router.renewals, 1);
    router.clock->advance(60s);
    EXPECT_EQ(router.renewals, 2);
    router.renewAnswer = false;
    router.clock->advance(60s);
    MainLoop::drain();
    EXPECT_EQ(router.removals, 1) << "a failed renewal removes the mapping";
    logged();

    Router& unverified = newRouter();
    auto never = unverified.session();
    never->prepare(description());
    ASSERT_EQ(opened(never, 1), true);
    never->markICEConnected();
    unverified.clock->advance(60s);
    MainLoop::drain();
    EXPECT_EQ(unverified.renewals, 0);
    EXPECT_EQ(unverified.removals, 1);
    EXPECT_EQ(logged(), (std::vector<std::string>{"gateway.mapping.open PCP candidate=1/1",
                                                  "gateway.mapping.release PCP"}));
    EXPECT_TRUE(GatewayMappingSession::activeSockets().empty());
}

TEST_F(GatewayMappingSessionTest, StopRemovesAHeldMappingAndASecondSessionLeavesTheSocketAlone) {
    Router& router = newRouter();
    auto session = router.session();
    session->prepare(description());
    ASSERT_EQ(opened(session, 1), true);
    auto second = router.session();
    second->prepare(description());
    EXPECT_EQ(opened(second, 1), false) << "the socket is held";
    EXPECT_EQ(router.allocations, 1);
    session->stop();
    MainLoop::drain();
    EXPECT_EQ(router.removals, 1);
    EXPECT_EQ(logged(), (std::vector<std::string>{"gateway.mapping.open PCP candidate=1/1",
                                                  "gateway.mapping.release PCP"}));
    EXPECT_TRUE(session->prepare(description()).empty());
    EXPECT_EQ(opened(session, 1), false);
}

Task<std::optional<std::string>> observeOnce(int* observations) {
    ++*observations;
    co_return kPublic;
}

TEST_F(GatewayMappingSessionTest, ObservesOnlyForTheDefaultServerAndOnce) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> urls;
        int observations;
    } cases[] = {
        {"the default server in capitals", {"STUN:STUN.VEXA.EXAMPLE:3478"}, 1},
        {"without its port", {"stun:stun.vexa.example"}, 1},
        {"another server", {"stun:stun.example.org:3478"}, 0},
        {"another port", {"stun:stun.vexa.example:3479"}, 0},
        {"no URL", {std::nullopt}, 0},
        {"twice", {"stun:stun.vexa.example:3478", "stun:stun.vexa.example:3478"}, 1},
    };
    for (const auto& c : cases) {
        Router& router = newRouter();
        auto session = router.session();
        int observations = 0;
        for (const auto& url : c.urls)
            session->begin(url, "stun.vexa.example", [&observations] { return observeOnce(&observations); });
        MainLoop::drain();
        EXPECT_EQ(observations, c.observations) << c.name;
        EXPECT_EQ(session->differingPortsAddress().has_value(), c.observations > 0) << c.name;
        session->stop();
        EXPECT_FALSE(session->differingPortsAddress()) << c.name;
    }
}

// No server is built in: without one set, connections have no STUN URL; the device line's "--stun" text
// becomes the URL they use, and a refused text leaves what was set.
TEST(DefaultSTUNServer, IsWhatWasSetAndNoneWithoutIt) {
    auto defaults = UserDefaults::inMemory();
    EXPECT_EQ(GatewayMappingSession::defaultSTUNURL(*defaults), "");
    EXPECT_EQ(GatewayMappingSession::defaultSTUNHost(*defaults), "");
    struct Case {
        const char* text;
        const char* url;  // none: refused
    } cases[] = {
        {"stun:gw.example.org:3478", "stun:gw.example.org:3478"},
        {"stun:gw.example.org", "stun:gw.example.org:3478"},
        {"stun:10.1.2.3:5349", "stun:10.1.2.3:5349"},
        {"stun:[2001:db8::1]:3479", "stun:[2001:db8::1]:3479"},
        {"stun:[2001:db8::1]", "stun:[2001:db8::1]:3478"},
        {"turn:gw.example.org:3478", nullptr},
        {"stun:", nullptr},
        {"stun::3478", nullptr},
        {"stun:gw.example.org:", nullptr},
        {"stun:gw.example.org:0", nullptr},
        {"stun:gw.example.org:65536", nullptr},
        {"stun:gw.example.org:34a", nullptr},
        {"stun:2001:db8::1", nullptr},
        {"stun:two words", nullptr},
        {"stun:[2001:db8::1", nullptr},
    };
    for (const auto& c : cases) {
        GatewayMappingSession::setSTUNServer(*defaults, "stun:before.example.org:4000");
        const auto problem = GatewayMappingSession::setSTUNServer(*defaults, c.text);
        EXPECT_EQ(problem.has_value(), c.url == nullptr) << c.text;
        EXPECT_EQ(GatewayMappingSession::defaultSTUNURL(*defaults), c.url ? c.url : "stun:before.example.org:4000")
            << c.text;
    }
    GatewayMappingSession::setSTUNServer(*defaults, "stun:gw.example.org:3478");
    // The port of 3478 is not stored: the setting reads as the default port.
    EXPECT_FALSE(defaults->integer(primarySTUNPort.key));
    EXPECT_EQ(GatewayMappingSession::setSTUNServer(*defaults, ""), std::nullopt);
    EXPECT_EQ(GatewayMappingSession::defaultSTUNURL(*defaults), "");
    EXPECT_FALSE(defaults->string(primarySTUNHost.key));
}

}  // namespace
}  // namespace vexa::diagnostics
