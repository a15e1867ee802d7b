// One host of the direct-route lab: "host <fingerprint> <interface>" advertises and answers one offer;
// "client <fingerprint> <interface>" finds that host's service and runs the exchange. With
// "session-host a|b <interface> <address>" and "session-client a|b <interface> <address>" the two are
// paired Macs whose session models connect over the real WebRTC engine through that exchange; "pair a|b"
// writes the device's registry, holding the other device, into the keyring of the session bus, where the
// session modes read it. Both treat the interface as a Wi-Fi network the rules allow; everything else
// (Avahi, sockets, addresses, the keyring, the peer connection) is real.
#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "base/bytes.h"
#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "lab_status.h"
#include "lan/lan_connection_monitor.h"
#include "notifications/terminal_person.h"
#include "platform/crypto/crypto.h"
#include "platform/keychain/keychain.h"
#include "platform/mdns/direct_service.h"
#include "platform/net/network_facts.h"
#include "platform/net/tcp_listener.h"
#include "platform/webrtc/engine_choice.h"
#include "routes/hotspot_connection.h"
#include "routes/hotspot_signaling.h"
#include "routes/local_discovery.h"
#include "routes/outgoing_connections.h"
#include "session/session_model.h"
#include "session/terminal_sharing.h"
#include "session/transport_bridge.h"
#include "signaling/grants.h"
#include "session/testing/sharing_of.h"
#include "transport/engine_link.h"

using namespace vexa;
using namespace vexa::routes::HotspotSignaling;
using vexa::routes::LocalDirectRoute;

namespace {

struct LabFacts : platform::net::NetworkFacts {
    platform::net::InterfaceFacts facts;
    std::vector<platform::net::InterfaceFacts> interfaces() override { return {facts}; }
    std::vector<platform::net::Neighbour> neighbours(const std::set<std::string>&, unsigned) override { return {}; }
};

// With VEXA_LAB_FACTS=system the interface facts are the system's own, NetworkManager's read through
// libnm from the host's mock; otherwise the interface is taken for a Wi-Fi network named "Lab".
std::shared_ptr<platform::net::NetworkFacts> labFacts(const std::string& name) {
    const char* source = std::getenv("VEXA_LAB_FACTS");
    if (!source || std::string(source) != "system") {
        auto facts = std::make_shared<LabFacts>();
        facts->facts.interface = {name, if_nametoindex(name.c_str()), platform::net::InterfaceKind::wifi};
        facts->facts.broadcast = facts->facts.up = true;
        facts->facts.ssid = Bytes{'L', 'a', 'b'};
        return facts;
    }
    auto facts = platform::net::NetworkFacts::system();
    std::optional<platform::net::InterfaceFacts> seen;
    MainLoop::runUntil(
        [&] {
            for (const auto& f : facts->interfaces())
                if (f.interface.name == name && f.ssid) seen = f;
            return seen.has_value();
        },
        std::chrono::seconds(10));
    if (seen)
        std::cout << "facts " << name
                  << " kind=" << (seen->interface.kind == platform::net::InterfaceKind::wifi ? "wifi" : "other")
                  << " ssid=" << std::string(seen->ssid->begin(), seen->ssid->end()) << " metered=" << seen->metered
                  << std::endl;
    else std::cout << "facts " << name << " without a network name" << std::endl;
    return facts;
}

std::shared_ptr<lan::LANConnectionMonitor> labMonitor(const std::string& name) {
    auto facts = labFacts(name);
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
    auto env = Connection::systemLookup(labMonitor(name));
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

// Fixed keys per lab device, so that each side knows the other's public key.
Bytes labKeys(const std::string& device) {
    const std::string a = "vexa-lab-signing-" + device, b = "vexa-lab-agreement-" + device;
    Bytes keys =
        platform::crypto::sha256(platform::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()));
    const Bytes agreement =
        platform::crypto::sha256(platform::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
    keys.insert(keys.end(), agreement.begin(), agreement.end());
    return keys;
}

// The device's identity; its registry of paired peers lives in the session's keyring. The other
// device's identity is only its keys, so it keeps its registry in memory.
std::shared_ptr<pairing::PairingIdentity> labIdentity(const std::string& device, bool inKeyring = false) {
    pairing::ProtectedTrustStore::Backing backing = std::make_shared<pairing::ProtectedTrustStore::Memory>();
    if (inKeyring) backing = platform::keychain::systemKeychain();
    return std::make_shared<pairing::PairingIdentity>(
        labKeys(device), UserDefaults::inMemory(), [] { return Clock::system()->now(); },
        pairing::ProtocolVersionList{1}, "dev.quenmor.vexa.lab.deviceIdentity." + device, ".trust.", backing);
}

std::string otherDevice(const std::string& device) { return device == "a" ? "b" : "a"; }

int pair(const std::string& device) {
    auto identity = labIdentity(device, true);
    identity->registerPeer(labIdentity(otherDevice(device))->publicKeyText());
    std::cout << "paired " << device << " with " << otherDevice(device) << " in the keyring" << std::endl;
    return 0;
}

// The identity whose registry, read back from the keyring, holds the other device; none when it does not.
std::shared_ptr<pairing::PairingIdentity> pairedIdentity(const std::string& device) {
    auto identity = labIdentity(device, true);
    const std::string peer = labIdentity(otherDevice(device))->fingerprint();
    for (const auto& fingerprint : identity->registeredFingerprints())
        if (fingerprint == peer) return identity;
    std::cout << "the keyring's registry of " << device << " does not hold " << otherDevice(device) << std::endl;
    return nullptr;
}

std::shared_ptr<session::SessionModel> labModel(const std::string& device, const std::string& address,
                                                std::optional<std::string> outgoingPeer) {
    auto identity = pairedIdentity(device);
    if (!identity) return nullptr;
    session::SessionModel::Configuration c;
    c.features.push_back(session::TerminalSharing::factory());
    c.role = session::Role::mac;
    c.identityProvider = [identity] { return identity; };
    c.cloudPreferences = UserDefaults::inMemory();
    settings::setEnabled(settings::ConnectionRoute::lan, true, *c.cloudPreferences);
    c.pushRouteStore = std::make_shared<signaling::APNSRouteStore>("dev.quenmor.vexa.lab.apnsRoutes.v1",
                                                                   platform::keychain::systemKeychain());
    c.outgoingPeerFingerprint = outgoingPeer;
    c.makeTransport = [address]() -> std::shared_ptr<session::SessionTransport> {
        platform::webrtc::EngineConfiguration page;
        page.localAddresses = {address};
        return session::TransportBridge::create(transport::createEngineLink(platform::webrtc::Engine::gst, page));
    };
    return session::SessionModel::create(c);
}

int sessionHost(const std::string& device, const std::string& name, const std::string& address) {
    auto owner = labModel(device, address, std::nullopt);
    if (!owner) return 9;
    owner->receiveRegisteredSessionsConcurrently();
    const std::string peer = labIdentity(otherDevice(device))->fingerprint();
    // The viewer may use this Mac's terminals, granted in the keyring as the settings would: every
    // permission the host sends then carries it, also the answer to the viewer's own request, which
    // reaches it when frames sent before its side of the channel was ready did not.
    if (!owner->updateTerminalPeople(peer, notifications::deviceChanges::terminalAccess(true, false))) return 12;
    Advertiser::Environment env;
    env.monitor = labMonitor(name);
    env.facts = env.monitor->facts();
    env.registrar = platform::mdns::ServiceRegistrar::avahi();
    env.listen = [](const std::string& interface, std::uint16_t port) {
        return platform::net::TCPListener::create(interface, port);
    };
    env.clock = Clock::system();
    Advertiser advertiser(env);
    std::weak_ptr<session::SessionModel> weak = owner;
    advertiser.start(
        owner->identity->fingerprint(), [] { return false; },
        [owner](const std::string& offer) { owner->abandonUndeliveredAnswer(offer); },
        [weak](std::string offer, lan::HotspotICEAddresses a, LocalDirectRoute route) {
            return session::SessionModel::receiveRegisteredOffer(weak, std::move(offer),
                                                                 session::HotspotICEAddresses{a.local, a.peer}, route);
        });
    std::cout << "advertising" << std::endl;
    auto connected = [&] {
        auto s = owner->incomingRegisteredSession(peer);
        return s && s->phase.get() == session::Phase::connected;
    };
    MainLoop::runUntil(connected, std::chrono::seconds(60));
    if (!connected()) return 1;
    auto session = owner->incomingRegisteredSession(peer);
    std::cout << "connected route=" << session->connectedRoute() << std::endl;
    // The host's terminal grant is the frame that crosses: the viewer reads it as its attachment limit.
    MainLoop::runUntil([&] { return session::testing::sharingOf(*session).terminalChannelReady().get(); },
                       std::chrono::seconds(60));
    if (!session::testing::sharingOf(*session).terminalChannelReady().get()) return 5;
    session::testing::sharingOf(*session).sendTerminalPermission();
    std::cout << "frame=permission sent" << std::endl;
    // Stay until the viewer, having seen the frame, ends the link: a fixed stay can end before a busy
    // machine delivered it.
    const auto ended = [&] { return session->phase.get() != session::Phase::connected; };
    MainLoop::runUntil(ended, std::chrono::seconds(90));
    advertiser.stop();
    if (!ended()) return 10;
    std::cout << "viewer ended the link" << std::endl;
    return 0;
}

// The viewer as the application runs it: this Mac's own model and its outgoing connections with the
// same-network discovery, which choose the route, find the host and connect the link.
int sessionClient(const std::string& device, const std::string& name, const std::string& address) {
    const std::string peer = labIdentity(otherDevice(device))->fingerprint();
    auto own = labModel(device, address, std::nullopt);
    if (!own) return 9;
    own->setUsesSTUN(false);
    auto env = Connection::systemLookup(labMonitor(name));
    auto connections = routes::OutgoingConnections::create(
        own, routes::LocalDiscovery::operations(std::make_shared<routes::LocalDiscovery>(env)), env.monitor.get());
    for (int attempt = 0; attempt < 30; ++attempt) {
        const auto method = connections->signalingMethod(peer);
        if (!method || method->kind != session::OutgoingSignalingMethod::Kind::local) return 6;
        auto link = connections->startBackgroundLink(peer, *method, std::nullopt);
        if (!link) return 7;
        auto model = link->model;
        MainLoop::runUntil([&] { return !connections->hasScheduledStart(peer); }, std::chrono::seconds(40));
        if (model->phase.get() == session::Phase::connected) {
            std::cout << "connected route=" << model->connectedRoute() << std::endl;
            MainLoop::runUntil([&] { return session::testing::sharingOf(*model).remoteAttachmentLimit() == 20; },
                               std::chrono::seconds(60));
            if (session::testing::sharingOf(*model).remoteAttachmentLimit() != 20) return 8;
            std::cout << "frame=permission received" << std::endl;
            if (const int shown = e2e::reportLabStatus(*model); shown != 0) return shown;
            // The host waits for this end before it leaves.
            auto ending = startTask(session::SessionModel::disconnect(model));
            if (!ending->waitFor(std::chrono::seconds(30))) return 11;
            return 0;
        }
        // The host may still be registering its service: the start ended without a route; again.
        model->cancelExchange();
        auto reset = startTask(session::SessionModel::disconnect(model));
        reset->waitFor(std::chrono::seconds(5));
        MainLoop::runUntil([] { return false; }, std::chrono::seconds(1));
    }
    return 4;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::cerr << "usage: direct_route_lab_peer host|client <fingerprint> <interface>\n"
                     "       direct_route_lab_peer pair a|b\n"
                     "       direct_route_lab_peer session-host|session-client a|b <interface> <address>\n";
        return 64;
    }
    MainLoop::adoptCurrentThread();
    const std::string mode = argv[1];
    int status = 64;
    // A keyring that cannot be read (none on the bus, or a locked one whose prompt cannot show) is a
    // failure to report, not an abort.
    try {
        if (mode == "pair" && argc == 3) status = pair(argv[2]);
        if (mode == "host" && argc == 4) status = host(argv[2], argv[3]);
        if (mode == "client" && argc == 4) status = client(argv[2], argv[3]);
        if (mode == "session-host" && argc == 5) status = sessionHost(argv[2], argv[3], argv[4]);
        if (mode == "session-client" && argc == 5) status = sessionClient(argv[2], argv[3], argv[4]);
    } catch (const std::exception& e) {
        std::cout << "failed: " << e.what() << std::endl;
        status = 70;
    }
    // The direct-route lines of the debug log tell what happened on the way.
    for (const auto& entry : DebugLogStore::shared().entries())
        if (entry.line.find("direct.") != std::string::npos) std::cout << entry.line << "\n";
    return status;
}
