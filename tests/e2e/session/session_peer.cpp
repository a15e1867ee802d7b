// One paired device of a cloud-signalled connection, in its own process: a session model with a real
// transport on the WebRTC engine (loopback only), its pairing identity, and the private cloud signal
// store on a folder or a WebDAV server.
//   session_peer offer|answer folder|webdav <where> <account or user> <container> <keys file> <peer key text>
// The offering side writes its signed offer into the pair's record, waits for the signed answer, and
// connects; the answering side reads the offer, answers it from a concurrent incoming session and
// connects. Each prints "connected route=<route>" once its model is connected, and exits 0 when done.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/main_loop.h"
#include "platform/cloud/cloud_database.h"
#include "platform/cloud/testing/test_support.h"
#include "platform/keychain/keychain.h"
#include "platform/webrtc/engine_choice.h"
#include "session/session_model.h"
#include "session/transport_bridge.h"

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
};

SessionModel::Configuration configurationOf(const Setup& setup) {
    SessionModel::Configuration c;
    c.role = session::Role::mac;
    auto identity = setup.identity;
    c.identityProvider = [identity] { return identity; };
    c.cloudStore = setup.store;
    c.cloudPreferences = setup.defaults;
    c.pushRouteStore = std::make_shared<signaling::APNSRouteStore>(
        "dev.quenmor.vexa.e2e.apnsRoutes.v1", std::make_shared<platform::keychain::MemoryKeychain>());
    c.makeTransport = []() -> std::shared_ptr<session::SessionTransport> {
        platform::webrtc::PageConfiguration page;
        page.localAddresses = {"127.0.0.1"};
        return session::TransportBridge::create(platform::webrtc::createTransportPage(page));
    };
    return c;
}

Task<void> waitUntil(std::function<bool()> done, std::chrono::seconds limit, const char* what) {
    const auto clock = Clock::system();
    const Duration end = clock->continuousNow() + limit;
    while (!done()) {
        if (clock->continuousNow() > end) throw std::runtime_error(std::string("timed out waiting for ") + what);
        co_await sleepFor(100ms);
    }
}

void reportConnected(const SessionModel& m) {
    std::printf("connected route=%s\n", m.exchange.route.get().c_str());
    std::fflush(stdout);
}

Task<void> offer(Setup setup) {
    auto m = SessionModel::create([&] {
        auto c = configurationOf(setup);
        c.outgoingPeerFingerprint = setup.peerFingerprint;
        return c;
    }());
    const std::string pair = setup.identity->fingerprint() + "-" + setup.peerFingerprint;
    m->exchange.useSTUN.set(false);
    m->exchange.registeredConnectionRoute = transport::ConnectionRoute::icloud;
    m->cloud.cloudBusy.set(true);
    co_await setup.store->checkAvailability();

    co_await SessionModel::prepareOffer(m, std::nullopt);
    if (m->phase.get() != Phase::awaitingAnswer)
        throw std::runtime_error("no offer: " + m->exchange.error.get().value_or("(no error)"));
    const Uuid id = *m->exchange.offerID;
    // A named value: g++ 12 destroys an aggregate temporary of a co_await expression twice.
    const CloudSignal signal{id, m->exchange.outbound.get(), Clock::system()->now() + 300s, std::nullopt};
    co_await setup.store->storeOffer(signal, pair);
    m->cloud.cloudRecord = SessionModel::CloudRecord{setup.store, pair, id};
    std::printf("offer=%s\n", id.string().c_str());
    std::fflush(stdout);

    std::optional<std::string> answer;
    const Duration end = Clock::system()->continuousNow() + 60s;
    while (!answer) {
        auto signal = co_await setup.store->signal(pair);
        if (!signal || signal->id != id) throw std::runtime_error("the offer was replaced");
        answer = signal->answer;
        if (answer) break;
        if (Clock::system()->continuousNow() > end) throw std::runtime_error("no answer");
        co_await sleepFor(150ms);
    }
    const bool taken =
        co_await SessionModel::handlePushAnswerNotification(m, *answer, transport::ConnectionRoute::icloud);
    if (!taken) throw std::runtime_error("answer not taken: " + m->exchange.error.get().value_or("(no error)"));
    auto settled = [&] { return m->phase.get() == Phase::connected || m->phase.get() == Phase::ended; };
    co_await waitUntil(std::move(settled), 30s, "the connection");
    if (m->phase.get() != Phase::connected) throw std::runtime_error("ended: " + m->exchange.error.get().value_or(""));
    reportConnected(*m);
    // The connected viewer deletes the pair's record; the answering side waits for that.
    auto recordGone = [&] { return !m->cloud.cloudRecord && !m->cloud.cloudBusy.get(); };
    co_await waitUntil(std::move(recordGone), 5s, "the end of the cloud exchange");
    for (;;) {
        const auto left = co_await setup.store->signal(pair);
        if (!left) break;
        co_await sleepFor(100ms);
    }
}

Task<void> answer(Setup setup) {
    auto owner = SessionModel::create(configurationOf(setup));
    owner->incoming.concurrentRegisteredReception = true;
    const std::string pair = setup.peerFingerprint + "-" + setup.identity->fingerprint();
    co_await setup.store->checkAvailability();

    std::optional<CloudSignal> signal;
    const Duration end = Clock::system()->continuousNow() + 60s;
    for (;;) {
        signal = co_await setup.store->signal(pair);
        if (signal && !signal->answer) break;
        if (Clock::system()->continuousNow() > end) throw std::runtime_error("no offer");
        co_await sleepFor(150ms);
    }
    auto copy = owner->identity->sessionCopy(true);
    const auto verified = copy->verifyOffer(signal->offer);
    const auto peer = copy->currentPeer();
    if (!peer || peer->fingerprint != setup.peerFingerprint) throw std::runtime_error("offer of another device");
    owner->requirePeerAdmitted(peer->fingerprint);
    auto made = owner->makeIncomingRegisteredSession(peer->fingerprint, copy, verified.replacing, true);
    if (!made.session) throw std::runtime_error("refused");
    auto s = made.session;
    s->exchange.registeredConnectionRoute = transport::ConnectionRoute::icloud;
    s->exchange.useSTUN.set(false);
    co_await SessionModel::prepareAnswer(s, verified.sdp, verified.id, copy, std::nullopt, peer->fingerprint,
                                         std::nullopt);
    if (s->phase.get() != Phase::connecting)
        throw std::runtime_error("no answer: " + s->exchange.error.get().value_or(""));
    co_await setup.store->storeAnswer(s->exchange.outbound.get(), signal->id, pair);
    auto settled = [&] { return s->phase.get() == Phase::connected || s->phase.get() == Phase::ended; };
    co_await waitUntil(std::move(settled), 30s, "the connection");
    if (s->phase.get() != Phase::connected) throw std::runtime_error("ended: " + s->exchange.error.get().value_or(""));
    reportConnected(*s);
    if (s->authenticatedTerminalPeer() != setup.peerFingerprint) throw std::runtime_error("peer not authenticated");
    // Until the viewer has cleared the record, it may still be reading the answer.
    for (;;) {
        const auto left = co_await setup.store->signal(pair);
        if (!left) break;
        co_await sleepFor(100ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(
            stderr,
            "usage: session_peer offer|answer folder|webdav <where> <account> <container> <keys file> <peer key>\n");
        return 2;
    }
    MainLoop::adoptCurrentThread();
    const std::string role = argv[1], kind = argv[2];
    Setup setup;
    setup.defaults = UserDefaults::inMemory();
    setup.defaults->set(platform::cloud::settings::backend, kind);
    if (kind == "folder") {
        setup.defaults->set(platform::cloud::settings::folderPath, argv[3]);
        setup.defaults->set(platform::cloud::settings::folderAccount, argv[4]);
    } else {
        setup.defaults->set(platform::cloud::settings::webdavURL, argv[3]);
        setup.defaults->set(platform::cloud::settings::webdavUser, argv[4]);
    }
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
        setup.identity->registerPeer(argv[7]);
        setup.peerFingerprint = setup.identity->registeredFingerprints().at(0);
        testing::await(role == "offer" ? offer(setup) : answer(setup), 120s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "session_peer %s: %s\n", role.c_str(), e.what());
        return 1;
    }
    return 0;
}
