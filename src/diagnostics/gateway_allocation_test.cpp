/*
 * Runs defaultAllocate to its end on the main loop with plans and routes that can't give a
 * mapping, and counts how often it asks whether the plan is still current. Both addresses of the
 * usual route are the same loopback address, which the route check refuses before a datagram is
 * sent.
 */
#include "diagnostics/gateway_allocation.h"

#include <gtest/gtest.h>

#include "base/main_loop.h"

namespace vexa::diagnostics {
namespace {

GatewayMappingAttempt allocated(GatewayLANRoute route, std::uint16_t internalPort, GatewayMappingPlan plan,
                                int& currentChecks) {
    MainLoop::adoptCurrentThread();
    std::optional<GatewayMappingAttempt> result;
    // The state goes in as parameters, which the coroutine frame keeps, rather than as captures,
    // which stay in the closure.
    auto run = [](GatewayLANRoute r, std::uint16_t p, GatewayMappingPlan g, int& checks,
                  std::optional<GatewayMappingAttempt>& out) -> Task<void> {
        std::function<bool()> isCurrent = [&checks] { return ++checks, true; };
        out = co_await defaultAllocate(std::move(r), p, std::move(g), std::move(isCurrent));
    };
    spawn(run(std::move(route), internalPort, std::move(plan), currentChecks, result));
    EXPECT_TRUE(MainLoop::runUntil([&] { return result.has_value(); }));
    // If the loop gives up without a result, uncertain makes the caller's isUnavailable() check
    // fail as well.
    return result.value_or(GatewayMappingAttempt::uncertain());
}

// Every refusal that needs no router; the is-current check is asked once, before UPnP would be.
TEST(DefaultAllocate, RefusesPlansAndRoutesThatCannotBeMapped) {
    const GatewayLANRoute offSubnet{"127.0.0.1", "127.0.0.1"};
    struct Case {
        const char* name;
        GatewayLANRoute route;
        std::uint16_t internalPort;
        GatewayMappingPlan plan;
    } cases[] = {
        {"a route off every subnet", offSubnet, 50000, {"81.2.69.160", 40001}},
        {"a gateway that is no IPv4 literal", {"router.lan", "192.168.1.20"}, 50000, {"81.2.69.160", 40001}},
        {"an internal port below 1024", offSubnet, 1023, {"81.2.69.160", 40001}},
        {"external port 0", offSubnet, 50000, {"81.2.69.160", 0}},
        {"an external port below 1024", offSubnet, 50000, {"81.2.69.160", 1000}},
        {"a private plan address", offSubnet, 50000, {"10.1.2.3", 40001}},
        {"a plan address not in canonical form", offSubnet, 50000, {"081.2.69.160", 40001}},
    };
    for (const auto& c : cases) {
        int checks = 0;
        EXPECT_TRUE(allocated(c.route, c.internalPort, c.plan, checks).isUnavailable()) << c.name;
        // One check even for the low ports: the datagram step ends unavailable, and `isCurrent`
        // stands before the port tests.
        EXPECT_EQ(checks, 1) << c.name;
    }
}

}  // namespace
}  // namespace vexa::diagnostics
