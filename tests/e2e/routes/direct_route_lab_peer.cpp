// One host of the direct-route lab: "host <fingerprint> <interface>" advertises and answers one offer;
// "client <fingerprint> <interface>" finds that host's service and runs the exchange. Both treat the
// interface as a Wi-Fi network the rules allow; everything else (Avahi, sockets, addresses) is real.
#include <net/if.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "lan/lan_connection_monitor.h"
#include "platform/mdns/direct_service.h"
#include "platform/net/network_facts.h"
#include "platform/net/tcp_listener.h"
#include "routes/hotspot_connection.h"
#include "routes/hotspot_signaling.h"

using namespace vexa;
using namespace vexa::routes::HotspotSignaling;
using vexa::routes::LocalDirectRoute;

namespace {

struct LabFacts : platform::net::NetworkFacts {
    platform::net::InterfaceFacts facts;
    std::vector<platform::net::InterfaceFacts> interfaces() override { return {facts}; }
    std::vector<platform::net::Neighbour> neighbours(const std::set<std::string>&, unsigned) override { return {}; }
};

std::shared_ptr<lan::LANConnectionMonitor> labMonitor(const std::string& name) {
    auto facts = std::make_shared<LabFacts>();
    facts->facts.interface = {name, if_nametoindex(name.c_str()), platform::net::InterfaceKind::wifi};
    facts->facts.broadcast = facts->facts.up = true;
    facts->facts.ssid = Bytes{'L', 'a', 'b'};
    auto monitor = lan::LANConnectionMonitor::make(facts, UserDefaults::inMemory());
    lan::LANConnectionRules rules;
    rules.isEnabled = true;
    rules.ssids = {"Lab"};
    monitor->setRules(rules);
    runToCompletion(monitor->refresh());
    return monitor;
}

int host(const std::string& fingerprint, const std::string& name) {
    Advertiser::Environment env;
    env.monitor = labMonitor(name);
    env.facts = env.monitor->facts();
    env.registrar = platform::mdns::ServiceRegistrar::avahi();
    env.listen = [](const std::string& interface, std::uint16_t port) {
        return platform::net::TCPListener::create(interface, port);
    };
    env.clock = Clock::system();
    Advertiser advertiser(env);
    bool answered = false;
    advertiser.start(
        fingerprint, [] { return false; }, [](const std::string&) {},
        [&answered](std::string offer, lan::HotspotICEAddresses addresses,
                    LocalDirectRoute route) -> Task<std::string> {
            std::cout << "offer " << offer << " from " << addresses.peer << " to " << addresses.local << " route "
                      << session::rawValue(route) << std::endl;
            answered = true;
            co_return "ANSWER:" + offer;
        });
    std::cout << "advertising" << std::endl;
    MainLoop::runUntil([&] { return answered && advertiser.clientCount() == 0; }, std::chrono::seconds(60));
    advertiser.stop();
    return answered ? 0 : 1;
}

int client(const std::string& fingerprint, const std::string& name) {
    auto env = Connection::systemLookup();
    env.monitor = labMonitor(name);
    // The host may still be registering: look again until it answers or 30 seconds passed.
    for (int attempt = 0; attempt < 30; ++attempt) {
        auto looking = startTask(Connection::lookup(fingerprint, LocalDirectRoute::sameNetwork, env));
        if (!looking->waitFor(std::chrono::seconds(5)) || looking->error) {
            MainLoop::runUntil([] { return false; }, std::chrono::seconds(1));
            continue;
        }
        auto connection = *looking->value;
        const auto pair = connection->addresses();
        auto exchanging = startTask(connection->exchange("OFFER", nullptr));
        if (!exchanging->waitFor(std::chrono::seconds(25)) || exchanging->error) return 2;
        std::cout << "answer " << *exchanging->value << " from " << pair.peer << std::endl;
        return *exchanging->value == "ANSWER:OFFER" ? 0 : 3;
    }
    return 4;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: direct_route_lab_peer host|client <fingerprint> <interface>\n";
        return 64;
    }
    MainLoop::adoptCurrentThread();
    const std::string mode = argv[1];
    int status = 64;
    if (mode == "host") status = host(argv[2], argv[3]);
    if (mode == "client") status = client(argv[2], argv[3]);
    // The direct-route lines of the debug log tell what happened on the way.
    for (const auto& entry : DebugLogStore::shared().entries())
        if (entry.line.find("direct.") != std::string::npos) std::cout << entry.line << "\n";
    return status;
}
