// The ICE port proof against the engines' own agents: a Transport's local description names the UDP port
// its agent answers on, a description with another ice-pwd names none, and the probing leaves the
// connection free to complete.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/task_outcome.h"
#include "diagnostics/candidate_inspection.h"
#include "diagnostics/gateway_mapping_plan.h"
#include "platform/net/lan_interface_addresses.h"
#include "platform/webrtc/engine_choice.h"
#include "transport/transport.h"
#include "transport/engine_link.h"

namespace vexa::transport {
namespace {

using namespace std::chrono_literals;
using Kind = TransportEvent::Kind;

// The interfaces a default route leaves through. Other tests add links of their own and take them away
// again; these stay while the test runs.
std::set<std::string> defaultRouteInterfaces() {
    std::set<std::string> names;
    std::ifstream v4("/proc/net/route");
    std::string line;
    std::getline(v4, line);
    while (std::getline(v4, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refs, use, metric, mask;
        if (fields >> name >> destination >> gateway >> flags >> refs >> use >> metric >> mask &&
            destination == "00000000" && mask == "00000000")
            names.insert(name);
    }
    std::ifstream v6("/proc/net/ipv6_route");
    while (std::getline(v6, line)) {
        std::istringstream fields(line);
        std::string destination, length, source, sourceLength, next, metric, refs, use, flags, name;
        if (fields >> destination >> length >> source >> sourceLength >> next >> metric >> refs >> use >> flags >>
                name &&
            length == "00" && name != "lo")
            names.insert(name);
    }
    return names;
}

// One of this machine's addresses off loopback that a route may name (canonical, not a reserved
// range), on an interface of a default route when one has such, IPv4 first.
std::optional<std::string> ownAddress() {
    const auto routed = defaultRouteInterfaces();
    for (const bool onRoute : {true, false}) {
        std::optional<std::string> found;
        for (const auto& [name, addresses] : platform::net::interfaceAddressTable())
            for (const auto& address : addresses) {
                const auto parsed = platform::net::LANInterfaceAddresses::parseAddress(address);
                if (name == "lo" || routed.contains(name) != onRoute || !parsed || parsed->literal != address) continue;
                if (address.find(':') == std::string::npos) return address;
                if (!found) found = address;
            }
        if (found) return found;
    }
    return std::nullopt;
}

int run(const std::vector<std::string>& command) {
    std::vector<gchar*> argv;
    for (const auto& a : command) argv.push_back(const_cast<gchar*>(a.c_str()));
    argv.push_back(nullptr);
    gint status = -1;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr,
                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, nullptr, nullptr, &status, nullptr))
        return -1;
    return g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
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

    // The proof on one address, then the connection over it.
    void proveAndConnect(const std::string& own) {
        platform::webrtc::EngineConfiguration configuration;
        configuration.localAddresses = {own};
        auto offering = Transport::create(transport::createEngineLink(GetParam(), configuration));
        auto answering = Transport::create(transport::createEngineLink(GetParam(), configuration));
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
            proved = runToCompletion(diagnostics::inspectSDPCandidates(offer, own, false), 10s);
        ASSERT_TRUE(proved) << offer;
        EXPECT_TRUE(ports.contains(*proved)) << *proved << " is none of the offer's host ports\n" << offer;
        EXPECT_EQ(
            runToCompletion(
                diagnostics::inspectSDPCandidates(withPassword(offer, "another-password-0123456789"), own, false), 10s),
            std::nullopt);

        const auto answer =
            runToCompletion(answering->createSessionDescription(offer, std::nullopt, std::nullopt), 30s);
        runToCompletion(offering->acceptAnswer(answer), 10s);
        EXPECT_TRUE(MainLoop::runUntil([&] { return offerHeard->connected && answerHeard->connected; }, 20s));
        runToCompletion(answering->close(), 10s);
        runToCompletion(offering->close(), 10s);
    }
};

TEST_P(PortProofOnTheEngine, TheLocalDescriptionProvesItsAgentsPortAndTheConnectionStillCompletes) {
    const auto own = ownAddress();
    if (!own) GTEST_SKIP() << "this machine has no address off loopback that a route may name";
    proveAndConnect(*own);
}

// A private IPv4 address on a second link of this machine: the check leaves through loopback, yet from
// the agent's own address, not from the other link's.
TEST_P(PortProofOnTheEngine, AnAddressOnASecondLinkIsProvedToo) {
    if (geteuid() != 0) GTEST_SKIP() << "adding a link needs root";
    const auto id = std::to_string(getpid() % 100000);
    const std::string a = "vq" + id + "a", b = "vq" + id + "b";
    const std::string here = "10.233." + std::to_string(10 + getpid() % 200) + ".1";
    if (run({"ip", "link", "add", a, "type", "veth", "peer", "name", b}) != 0) GTEST_SKIP() << "no veth links";
    struct Cleanup {
        std::string link;
        ~Cleanup() { run({"ip", "link", "del", link}); }
    } cleanup{a};
    ASSERT_EQ(run({"ip", "addr", "add", here + "/24", "dev", a}), 0);
    ASSERT_EQ(run({"ip", "link", "set", a, "up"}), 0);
    ASSERT_EQ(run({"ip", "link", "set", b, "up"}), 0);
    ASSERT_TRUE(MainLoop::runUntil(
        [&] {
            const auto table = platform::net::interfaceAddressTable();
            const auto link = table.find(a);
            return link != table.end() && link->second.contains(here);
        },
        10s));
    proveAndConnect(here);
}

INSTANTIATE_TEST_SUITE_P(Engines, PortProofOnTheEngine,
                         ::testing::Values(platform::webrtc::Engine::native, platform::webrtc::Engine::gst),
                         [](const auto& info) { return std::string(platform::webrtc::engineName(info.param)); });

}  // namespace
}  // namespace vexa::transport
