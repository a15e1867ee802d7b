// One paired device of a cloud-signalled connection, in its own process: a session model with a real
// transport on the WebRTC engine (loopback only), its pairing identity, and the private cloud signal
// store on a folder or a WebDAV server.
//   session_peer offer|offer-unlisted|answer|view|host-viewers folder|webdav <where> <account or user>
//                <container> <keys file> <peer key text>...
// The offering side chooses the cloud route for the Mac in its roster, writes its signed offer into the
// pair's record, waits for the signed answer and connects; the answering side listens for the offer,
// answers it from a concurrent incoming session and connects. Each prints "connected route=<route>" once
// its model is connected, and exits 0 when done. "offer-unlisted" has the Mac missing from the roster:
// it prints "route=none" and writes nothing. The offering side also prints "elapsed=<ms>" from its
// offer to its connection.
// "view" offers as "offer" does, then trades terminal frames: once the Mac's permission frame has arrived
// ("frame=permission") it asks for the Mac's alert tabs (again each second), and it stays connected until the Mac ends
// the session ("ended"). "host-viewers" is a Mac paired with every peer key given: it prints "all connected" once each
// peer's incoming session is connected at the same time, then per peer sends its permission frame (again each second
// until heard), prints "frame=request peer=<fingerprint>" when that peer's request has come, and ends the sessions once
// every peer has been heard.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "base/main_loop.h"
#include "platform/cloud/cloud_database.h"
#include "platform/cloud/testing/backend_settings.h"
#include "platform/cloud/testing/test_support.h"
#include "platform/keychain/keychain.h"
#include "platform/webrtc/engine_choice.h"
#include "protocol/terminal_frame.h"
#include "session/session_model.h"
#include "session/terminal_sharing.h"
#include "session/transport_bridge.h"
#include "session/testing/sharing_of.h"
#include "transport/engine_link.h"

using namespace vexa;
using namespace std::chrono_literals;
using session::Phase;
using session::SessionModel;

namespace {

struct Setup {
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<CloudSignalStore> store;
    std::shared_ptr<pairing::PairingIdentity> identity;
    std::string peerFingerprint;
    std::vector<std::string> peerFingerprints;
};

SessionModel::Configuration configurationOf(const Setup& setup) {
    SessionModel::Configuration c;
    c.features.push_back(session::TerminalSharing::factory());
    c.role = session::Role::mac;
    auto identity = setup.identity;
    c.identityProvider = [identity] { return identity; };
    c.cloudStore = setup.store;
    c.cloudPreferences = setup.defaults;
    c.pushRouteStore = std::make_shared<signaling::APNSRouteStore>(
        "dev.quenmor.vexa.e2e.apnsRoutes.v1", std::make_shared<platform::keychain::MemoryKeychain>());
    // SESSION_PEER_POLL_MS: a fixed wait between the listener's passes, for quick runs.
    if (const char* poll = std::getenv("SESSION_PEER_POLL_MS"))
        c.cloudPollInterval = std::chrono::milliseconds(std::atoi(poll));
    c.makeTransport = []() -> std::shared_ptr<session::SessionTransport> {
        platform::webrtc::EngineConfiguration page;
        page.localAddresses = {"127.0.0.1"};
        return session::TransportBridge::create(transport::createEngineLink(page));
    };
    return c;
}

Task<void> waitUntil(std::function<bool()> done, std::chrono::seconds limit, const char* what) {
    const auto clock = Clock::system();
    const Duration end = clock->continuousNow() + limit;
    while (!done()) {
        if (clock->continuousNow() > end) throw std::runtime_error(std::string("timed out waiting for ") + what);
        co_await sleepFor(10ms);
    }
}

void reportConnected(const SessionModel& m) {
    std::printf("connected route=%s\n", m.connectedRoute().c_str());
    std::fflush(stdout);
}

// The viewer's own model chooses the route from its roster, makes the link and connects through cloud.
// With `listed` false the Mac is not in the roster, and no route is found. With `trade` the viewer takes
// the Mac's permission frame, answers with a request, and holds the session until the Mac ends it.
Task<void> offer(Setup setup, bool listed, bool trade) {
    auto own = SessionModel::create(configurationOf(setup));
    if (listed)
        own->personalDirectory().setDevices({{setup.peerFingerprint, "host", session::PersonalDevice::Kind::mac}});
    const auto method = own->outgoingSignalingMethod(setup.peerFingerprint);
    if (!method) {
        std::printf("route=none\n");
        std::fflush(stdout);
        co_return;
    }
    if (*method != session::OutgoingSignalingMethod::cloud()) throw std::runtime_error("not the cloud route");
    auto m = own->makeOutgoingSession(setup.peerFingerprint);
    if (!m) throw std::runtime_error("no link");
    m->setUsesSTUN(false);
    const Duration started = Clock::system()->continuousNow();
    m->cloudExchange().connect(std::nullopt);
    if (!m->cloudExchange().busy().get()) throw std::runtime_error("the cloud exchange did not start");
    auto settled = [&] { return m->phase.get() == Phase::connected || m->phase.get() == Phase::ended; };
    co_await waitUntil(std::move(settled), 60s, "the connection");
    if (m->phase.get() != Phase::connected) throw std::runtime_error("ended: " + m->exchangeError().value_or(""));
    reportConnected(*m);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::system()->continuousNow() - started);
    std::printf("elapsed=%.3f\n", double(elapsed.count()) / 1000.0);
    std::fflush(stdout);
    if (trade) {
        // The Mac's grant of the terminal, which the viewer reads as its attachment limit.
        auto permitted = [&] { return session::testing::sharingOf(*m).remoteAttachmentLimit() == 20; };
        try {
            co_await waitUntil(std::move(permitted), 30s, "the permission frame");
        } catch (...) {
            std::printf("terminal ready=%s limit=%d\n",
                        session::testing::sharingOf(*m).terminalChannelReady().get() ? "yes" : "no",
                        session::testing::sharingOf(*m).remoteAttachmentLimit());
            std::fflush(stdout);
            throw;
        }
        std::printf("frame=permission\n");
        std::fflush(stdout);
        // Asked again each second until the Mac, having heard it, ends the session.
        const auto clock = Clock::system();
        const Duration end = clock->continuousNow() + 60s;
        while (m->phase.get() == Phase::connected) {
            if (clock->continuousNow() > end)
                throw std::runtime_error("timed out waiting for the Mac to end the session");
            session::testing::sharingOf(*m).sendTerminalFrame(protocol::TerminalFrame(protocol::frames::RequestAlertTabs{}));
            for (int i = 0; i < 50 && m->phase.get() == Phase::connected; ++i) co_await sleepFor(20ms);
        }
        std::printf("ended\n");
        std::fflush(stdout);
        co_return;
    }
    // The connected viewer deletes the pair's record; the answering side waits for that.
    auto recordGone = [&] { return !m->cloudExchange().record() && !m->cloudExchange().busy().get(); };
    co_await waitUntil(std::move(recordGone), 5s, "the end of the cloud exchange");
    const std::string pair = setup.identity->fingerprint() + "-" + setup.peerFingerprint;
    for (;;) {
        const auto left = co_await setup.store->signal(pair);
        if (!left) break;
        co_await sleepFor(100ms);
    }
}

// The Mac listens for its paired peer's offers and answers from a concurrent incoming session.
Task<void> answer(Setup setup) {
    auto owner = SessionModel::create(configurationOf(setup));
    owner->receiveRegisteredSessionsConcurrently();
    owner->setUsesSTUN(false);
    owner->cloudExchange().setAutomaticListening(true);
    owner->cloudExchange().refreshListening();
    if (!owner->cloudExchange().listening().get()) throw std::runtime_error("not listening");
    const std::string pair = setup.peerFingerprint + "-" + setup.identity->fingerprint();

    std::shared_ptr<SessionModel> s;
    auto connected = [&] {
        s = owner->incomingRegisteredSession(setup.peerFingerprint);
        return s && (s->phase.get() == Phase::connected || s->phase.get() == Phase::ended);
    };
    co_await waitUntil(std::move(connected), 60s, "the connection");
    if (s->phase.get() != Phase::connected) throw std::runtime_error("ended: " + s->exchangeError().value_or(""));
    reportConnected(*s);
    if (s->authenticatedTerminalPeer() != setup.peerFingerprint) throw std::runtime_error("peer not authenticated");
    if (!owner->cloudExchange().listening().get()) throw std::runtime_error("the Mac stopped listening");
    // Until the viewer has cleared the record, it may still be reading the answer.
    for (;;) {
        const auto left = co_await setup.store->signal(pair);
        if (!left) break;
        co_await sleepFor(100ms);
    }
}

// The Mac answers every paired peer at once, each from its own incoming session, and trades a terminal
// frame each way with each of them.
Task<void> hostViewers(Setup setup) {
    auto owner = SessionModel::create(configurationOf(setup));
    owner->receiveRegisteredSessionsConcurrently();
    owner->setUsesSTUN(false);
    owner->cloudExchange().setAutomaticListening(true);
    owner->cloudExchange().refreshListening();
    if (!owner->cloudExchange().listening().get()) throw std::runtime_error("not listening");

    std::vector<std::shared_ptr<SessionModel>> sessions;
    auto allConnected = [&] {
        sessions.clear();
        for (const auto& peer : setup.peerFingerprints) {
            auto s = owner->incomingRegisteredSession(peer);
            if (!s) return false;
            if (s->phase.get() == Phase::ended) throw std::runtime_error("ended: " + s->exchangeError().value_or(""));
            if (s->phase.get() != Phase::connected) return false;
            sessions.push_back(std::move(s));
        }
        return true;
    };
    co_await waitUntil(std::move(allConnected), 90s, "every connection");
    for (std::size_t i = 0; i < sessions.size(); ++i)
        if (sessions[i]->authenticatedTerminalPeer() != setup.peerFingerprints[i])
            throw std::runtime_error("peer not authenticated");
    if (std::set(sessions.begin(), sessions.end()).size() != sessions.size())
        throw std::runtime_error("two peers on one session");
    std::printf("all connected\n");
    for (const auto& s : sessions) reportConnected(*s);

    for (std::size_t i = 0; i < sessions.size(); ++i) {
        auto s = sessions[i];
        auto ready = [s] { return session::testing::sharingOf(*s).terminalChannelReady().get(); };
        co_await waitUntil(std::move(ready), 30s, "the terminal channel");
        session::testing::sharingOf(*s).allowRemoteTerminal().set(true);
    }
    // The permission goes again each second until the viewer's request shows it arrived: the session
    // recomputes its grant from the settings as it settles, and a grant sent before that is withdrawn.
    const auto clock = Clock::system();
    const Duration end = clock->continuousNow() + 30s;
    std::vector<bool> heard(sessions.size(), false);
    Duration nextSend{};
    while (std::ranges::find(heard, false) != heard.end()) {
        if (clock->continuousNow() > end) throw std::runtime_error("timed out waiting for the viewers' requests");
        const bool resend = clock->continuousNow() >= nextSend;
        if (resend) nextSend = clock->continuousNow() + 1s;
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            if (heard[i]) continue;
            if (session::testing::sharingOf(*sessions[i]).remoteRequestedTerminalTabs()) {
                heard[i] = true;
                std::printf("frame=request peer=%s\n", setup.peerFingerprints[i].c_str());
                std::fflush(stdout);
            } else if (resend) {
                // The session may have recomputed its grant from the settings since.
                session::testing::sharingOf(*sessions[i]).allowRemoteTerminal().set(true);
                session::testing::sharingOf(*sessions[i]).sendTerminalPermission();
            }
        }
        co_await sleepFor(20ms);
    }
    // Both sessions are still up now that each viewer has been heard.
    for (const auto& s : sessions)
        if (s->phase.get() != Phase::connected) throw std::runtime_error("a session ended early");
    for (const auto& s : sessions) {
        s->cancelExchange();
        auto ending = SessionModel::disconnect(s);
        co_await std::move(ending);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8) {
        std::fprintf(stderr,
                     "usage: session_peer offer|offer-unlisted|answer|view|host-viewers folder|webdav <where> "
                     "<account> <container> <keys file> <peer key>...\n");
        return 2;
    }
    MainLoop::adoptCurrentThread();
    const std::string role = argv[1], kind = argv[2];
    Setup setup;
    setup.defaults = UserDefaults::inMemory();
    ::vexa::testing::setCloudBackend(*setup.defaults, kind, argv[3], argv[4]);
    const std::string container = argv[5];
    auto defaults = setup.defaults;
    setup.store = std::make_shared<PrivateCloudSignalStore>(PrivateCloudSignalStore::Environment{
        [defaults, container] { return platform::cloud::openCloudDatabase(container, defaults); }, Clock::system()});

    std::ifstream keysFile(argv[6]);
    std::stringstream hex;
    hex << keysFile.rdbuf();
    auto keys = hexDecode(hex.str());
    if (!keys || keys->size() != 64) {
        std::fprintf(stderr, "session_peer: unreadable keys\n");
        return 2;
    }
    try {
        setup.identity = std::make_shared<pairing::PairingIdentity>(
            *keys, setup.defaults, [] { return Clock::system()->now(); }, pairing::ProtocolVersionList{1},
            "dev.quenmor.vexa.e2e.deviceIdentity.v1", ".trust.",
            std::make_shared<pairing::ProtectedTrustStore::Memory>());
        for (int i = 7; i < argc; ++i) {
            const auto before = setup.identity->registeredFingerprints();
            setup.identity->registerPeer(argv[i]);
            for (const auto& fingerprint : setup.identity->registeredFingerprints())
                if (std::ranges::find(before, fingerprint) == before.end())
                    setup.peerFingerprints.push_back(fingerprint);
        }
        setup.peerFingerprint = setup.peerFingerprints.at(0);
        if (role == "answer") testing::await(answer(setup), 120s);
        else if (role == "host-viewers") testing::await(hostViewers(setup), 150s);
        else testing::await(offer(setup, role != "offer-unlisted", role == "view"), 120s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "session_peer %s: %s\n", role.c_str(), e.what());
        return 1;
    }
    return 0;
}
