// The ICE port proof against the engines' own agents: a Transport's local description names the UDP port
// its agent answers on, a description with another ice-pwd names none, and the probing leaves the
// connection free to complete.
#include <gtest/gtest.h>

#include <set>

#include "base/task_outcome.h"
#include "diagnostics/candidate_inspection.h"
#include "diagnostics/gateway_mapping_plan.h"
#include "platform/net/lan_interface_addresses.h"
#include "platform/webrtc/engine_choice.h"
#include "transport/transport.h"

namespace vexa::transport {
namespace {

using namespace std::chrono_literals;
using Kind = TransportEvent::Kind;

// One of this machine's addresses off loopback that a route may name (canonical, not a reserved
// range), IPv4 first: the proof's checks go to it over loopback.
std::optional<std::string> ownAddress() {
    std::optional<std::string> found;
    for (const auto& [name, addresses] : platform::net::interfaceAddressTable())
        for (const auto& address : addresses) {
            const auto parsed = platform::net::LANInterfaceAddresses::parseAddress(address);
            if (name == "lo" || !parsed || parsed->literal != address) continue;
            if (address.find(':') == std::string::npos) return address;
            if (!found) found = address;
        }
    return found;
}

std::set<std::uint16_t> hostPorts(const std::string& description) {
    std::set<std::uint16_t> ports;
    for (const auto& line : diagnostics::splitLines(description))
        if (auto port = diagnostics::candidatePort(line, false)) ports.insert(*port);
    return ports;
}

std::string withPassword(const std::string& description, const std::string& password) {
    std::string out;
    for (const auto& line : diagnostics::splitLines(description))
        out += (line.starts_with("a=ice-pwd:") ? "a=ice-pwd:" + password : line) + "\r\n";
    return out;
}

struct Connected : TransportObserver {
    bool connected = false;
    void transportEvent(const TransportEvent& e) override { connected = connected || e.kind == Kind::connected; }
};

class PortProofOnTheEngine : public ::testing::TestWithParam<platform::webrtc::Engine> {
protected:
    static void SetUpTestSuite() { MainLoop::adoptCurrentThread(); }
};

TEST_P(PortProofOnTheEngine, TheLocalDescriptionProvesItsAgentsPortAndTheConnectionStillCompletes) {
    const auto own = ownAddress();
    if (!own) GTEST_SKIP() << "this machine has no address off loopback that a route may name";
    platform::webrtc::PageConfiguration configuration;
    configuration.localAddresses = {*own};
    auto offering = Transport::create(platform::webrtc::createTransportPage(GetParam(), configuration));
    auto answering = Transport::create(platform::webrtc::createTransportPage(GetParam(), configuration));
    auto offerHeard = std::make_shared<Connected>(), answerHeard = std::make_shared<Connected>();
    offering->setObserver(offerHeard);
    answering->setObserver(answerHeard);

    const auto offer =
        runToCompletion(offering->createSessionDescription(std::nullopt, std::nullopt, std::nullopt), 30s);
    const auto ports = hostPorts(offer);
    ASSERT_FALSE(ports.empty()) << offer;
    // The proof waits a fifth of a second for the agent's answer, which a loaded machine can miss: a few tries.
    std::optional<std::uint16_t> proved;
    for (int attempt = 0; attempt < 5 && !proved; ++attempt)
        proved = runToCompletion(diagnostics::inspectSDPCandidates(offer, *own, false), 10s);
    ASSERT_TRUE(proved) << offer;
    EXPECT_TRUE(ports.contains(*proved)) << *proved << " is none of the offer's host ports\n" << offer;
    EXPECT_EQ(runToCompletion(diagnostics::inspectSDPCandidates(withPassword(offer, "another-password-0123456789"),
                                                                *own, false),
                              10s),
              std::nullopt);

    const auto answer = runToCompletion(answering->createSessionDescription(offer, std::nullopt, std::nullopt), 30s);
    runToCompletion(offering->acceptAnswer(answer), 10s);
    EXPECT_TRUE(MainLoop::runUntil([&] { return offerHeard->connected && answerHeard->connected; }, 20s));
    runToCompletion(answering->close(), 10s);
    runToCompletion(offering->close(), 10s);
}

INSTANTIATE_TEST_SUITE_P(Engines, PortProofOnTheEngine,
                         ::testing::Values(platform::webrtc::Engine::native, platform::webrtc::Engine::gst),
                         [](const auto& info) { return std::string(platform::webrtc::engineName(info.param)); });

}  // namespace
}  // namespace vexa::transport
