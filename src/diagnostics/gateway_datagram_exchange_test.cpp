/*
 * Plays the router with a small Python process on loopback and checks which answers transact takes
 * and how often it sends. It calls transact directly, because the route check would refuse
 * loopback; that refusal has its own test.
 */
#include "diagnostics/gateway_datagram_exchange.h"

#include <gtest/gtest.h>

#include "diagnostics/testing/python_responder.h"

namespace vexa::diagnostics {
namespace {

// A router on loopback: it answers the n-th request with a datagram of the n-th size (0: no answer),
// then says how many requests it saw.
constexpr const char* kResponder = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
s.settimeout(10)
for size in [int(x) for x in sys.argv[1:]]:
    data, peer = s.recvfrom(2048)
    if size:
        s.sendto(bytes([size % 256]) * size, peer)
print("requests", len(sys.argv) - 1)
)";

TEST(GatewayDatagramExchange, TakesAnswersUpTo1100BytesAndSendsAgainAtEachTimeOut) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        std::optional<std::size_t> taken;
    } cases[] = {
        {"1100 bytes", {"1100"}, 1100},
        {"1101 bytes are ignored and the request sent again", {"1101", "12"}, 12},
        {"silent", {"0", "0"}, std::nullopt},
        {"answered at the second time-out", {"0", "16"}, 16},
    };
    // The responder doesn't look at the content, so two bytes will do.
    const Bytes request{0, 0};
    for (const auto& c : cases) {
        testing::PythonResponder router(kResponder, c.answers);
        ASSERT_NE(router.port, 0) << c.name;
        const auto local = *GatewayDatagramExchange::socketAddress("127.0.0.1", 0);
        const auto gateway = *GatewayDatagramExchange::socketAddress("127.0.0.1", router.port);
        // One time-out for each scripted answer, so the sends can't outnumber the answers. For
        // {"1101", "12"} the first is ignored and the second send brings the 12 bytes.
        const std::vector<std::uint32_t> timeouts(c.answers.size(), 300);
        const auto answer = GatewayDatagramExchange::transact(request, timeouts, local, gateway);
        EXPECT_EQ(answer ? std::optional(answer->size()) : std::nullopt, c.taken) << c.name;
        // The responder prints this after it has received a request for each scripted answer, so
        // it also proves that the second send took place.
        EXPECT_EQ(router.finish(), "requests " + std::to_string(c.answers.size()) + "\n") << c.name;
    }
}

TEST(GatewayDatagramExchange, SendsNothingOffTheRoutersSubnet) {
    EXPECT_FALSE(GatewayDatagramExchange::routeHolds("127.0.0.1", "127.0.0.1"));
    EXPECT_FALSE(GatewayDatagramExchange::routeHolds("127.0.0.1", "127.0.0.2")) << "loopback is no router's subnet";
    // A host name is refused, not resolved.
    EXPECT_FALSE(GatewayDatagramExchange::socketAddress("router.lan", 5351));
    const auto address = GatewayDatagramExchange::socketAddress("192.168.1.1", 5351);
    ASSERT_TRUE(address);
    // The port is stored in network byte order, so it is turned back before comparing.
    EXPECT_EQ(ntohs(address->sin_port), 5351);
}

}  // namespace
}  // namespace vexa::diagnostics
