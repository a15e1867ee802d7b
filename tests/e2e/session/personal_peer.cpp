// One of two computers of one person that pair through their private cloud
// database, in its own process: the Mac's own session model with personal
// discovery on the real directory (folder or WebDAV), a real transport on the
// WebRTC engine (loopback only), and direct routes off.
//   personal_peer initiate|accept folder|webdav <where> <account or user>
//   <container> <keys file> <peer id>
// "initiate" waits until the peer is listed, connects to it through the
// outgoing connections (which pairs it first, since it is listed and not
// paired), approves the code it shows, and once paired connects again, now on
// the cloud route: it takes the Mac's permission frame and answers with a
// request, then waits until the peer's revocation unpairs it. "accept" approves
// the incoming exchange, answers the connection from its listener, sends its
// permission frame until the request comes, ends the session and unpairs the
// peer with revocation. Each prints, as it goes: "listed", "code=<comparison
// code>", "status=<status text>", "revision=<pairing revision>", "route=<chosen
// route>", "connected route=<route>", "frame=permission" or "frame=request",
// "revoked" and "unpaired".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/main_loop.h"
#include "base/signal.h"
#include "directory/cloud_personal_device_directory.h"
#include "platform/cloud/cloud_database.h"
#include "platform/cloud/testing/backend_settings.h"
#include "platform/cloud/testing/test_support.h"
#include "platform/keychain/keychain.h"
#include "platform/webrtc/engine_choice.h"
#include "protocol/terminal_frame.h"
#include "routes/outgoing_connections.h"
#include "session/session_model.h"
#include "session/terminal_sharing.h"
#include "session/transport_bridge.h"
#include "settings/connection_routes.h"
#include "session/testing/sharing_of.h"
#include "transport/engine_link.h"

using namespace vexa;
using namespace std::chrono_literals;
using session::Phase;
using session::SessionModel;

namespace {

struct Setup {
    std::shared_ptr<UserDefaults> defaults;
    std::string container;
    std::shared_ptr<CloudSignalStore> store;
    std::shared_ptr<pairing::PairingIdentity> identity;
    std::string peer;
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::shared_ptr<SessionModel> makeModel(const Setup& setup) {
    SessionModel::Configuration c;
    c.features.push_back(session::TerminalSharing::factory());
    c.role = session::Role::mac;
    auto identity = setup.identity;
    c.identityProvider = [identity] { return identity; };
    c.cloudStore = setup.store;
    c.cloudPreferences = setup.defaults;
    c.cloudPollInterval = 500ms;
    c.pushRouteStore = std::make_shared<signaling::APNSRouteStore>(
        "dev.quenmor.vexa.e2e.apnsRoutes.v1", std::make_shared<platform::keychain::MemoryKeychain>());
    auto defaults = setup.defaults;
    auto container = setup.container;
    c.personalDirectory = [defaults, container]() -> std::shared_ptr<directory::PersonalDeviceDirectoryStore> {
        directory::CloudPersonalDeviceDirectory::Environment environment;
        environment.openContainer = [defaults, container] {
            return platform::cloud::openCloudDatabase(container, defaults);
        };
        environment.clock = Clock::system();
        return std::make_shared<directory::CloudPersonalDeviceDirectory>(std::move(environment));
    };
    c.makeTransport = []() -> std::shared_ptr<session::SessionTransport> {
        platform::webrtc::EngineConfiguration page;
        page.localAddresses = {"127.0.0.1"};
        return session::TransportBridge::create(transport::createEngineLink(page));
    };
    auto model = SessionModel::create(std::move(c));
    model->setUsesSTUN(false);
    return model;
}

Task<void> waitUntil(std::function<bool()> done, std::chrono::seconds limit, std::string what) {
    const auto clock = Clock::system();
    const Duration end = clock->continuousNow() + limit;
    while (!done()) {
        if (clock->continuousNow() > end) throw std::runtime_error("timed out waiting for " + what);
        co_await sleepFor(10ms);
    }
}

bool lists(const SessionModel& m, const std::string& peer) {
    for (const auto& device : m.personalDirectory().devices().get())
        if (device.id == peer) return true;
    return false;
}

bool paired(const SessionModel& m, const std::string& peer) { return m.registeredFingerprints().contains(peer); }

// Shows the code once the prompt has one, approves it and waits until the peer
// is paired and the exchange is over on this side.
Task<void> pairThroughPrompt(std::shared_ptr<SessionModel> m, std::string peer) {
    auto shown = [m] {
        const auto& prompt = m->personalDirectory().pairing().get();
        return prompt && !prompt->comparisonCode.empty();
    };
    {
        Task<void> waiting = waitUntil(shown, 60s, "the comparison code");
        co_await std::move(waiting);
    }
    say("code=" + m->personalDirectory().pairing().get()->comparisonCode);
    const Uuid revision = m->personalDirectory().discoveryForTesting().exchange->id;
    // The outcome shows until the next successful pass clears it: keep the last one shown.
    auto last = std::make_shared<std::string>();
    Subscription statuses = m->objectWillChange().connect([m, last] {
        if (const auto& status = m->personalDirectory().status().get()) *last = *status;
    });
    m->personalDirectory().approvePairing();
    auto over = [m, peer] { return paired(*m, peer) && !m->personalDirectory().pairing().get(); };
    {
        Task<void> waiting = waitUntil(over, 60s, "the end of the exchange");
        co_await std::move(waiting);
    }
    statuses.cancel();
    say("status=" + *last);
    if (!m->identity->matchesPairingRevision(revision, peer)) throw std::runtime_error("another pairing revision");
    say("revision=" + revision.string());
}

Task<void> initiate(Setup setup) {
    auto own = makeModel(setup);
    own->refreshIdentity();
    own->personalDirectory().refresh("Mac 2");
    const std::string peer = setup.peer;
    {
        Task<void> waiting = waitUntil([own, peer] { return lists(*own, peer); }, 60s, "the peer in the list");
        co_await std::move(waiting);
    }
    say("listed");
    auto connections = routes::OutgoingConnections::create(own);
    if (connections->activeModel(peer)) throw std::runtime_error("connected before pairing");
    if (!own->personalDirectory().busy().get()) throw std::runtime_error("no exchange begun");
    Task<void> pairing = pairThroughPrompt(own, peer);
    co_await std::move(pairing);

    const auto method = own->outgoingSignalingMethod(peer);
    say(std::string("route=") + (method && *method == session::OutgoingSignalingMethod::cloud() ? "cloud" : "other"));
    auto link = connections->activeModel(peer);
    if (!link) throw std::runtime_error("no link");
    auto m = link->model;
    m->setUsesSTUN(false);
    auto settled = [m] { return m->phase.get() == Phase::connected || m->phase.get() == Phase::ended; };
    {
        Task<void> waiting = waitUntil(settled, 60s, "the connection");
        co_await std::move(waiting);
    }
    if (m->phase.get() != Phase::connected) throw std::runtime_error("ended: " + m->exchangeError().value_or(""));
    say("connected route=" + m->connectedRoute());
    auto permitted = [m] { return session::testing::sharingOf(*m).remoteAttachmentLimit() == 20; };
    {
        Task<void> waiting = waitUntil(permitted, 30s, "the permission frame");
        co_await std::move(waiting);
    }
    say("frame=permission");
    const auto clock = Clock::system();
    const Duration end = clock->continuousNow() + 60s;
    while (m->phase.get() == Phase::connected) {
        if (clock->continuousNow() > end) throw std::runtime_error("timed out waiting for the Mac to end the session");
        session::testing::sharingOf(*m).sendTerminalFrame(protocol::TerminalFrame(protocol::frames::RequestAlertTabs{}));
        for (int i = 0; i < 50 && m->phase.get() == Phase::connected; ++i) co_await sleepFor(20ms);
    }
    m.reset();
    link.reset();
    // The peer's revocation reaches this device at its next merge of the roster.
    {
        Task<void> waiting = waitUntil([own, peer] { return !paired(*own, peer); }, 60s, "the revocation");
        co_await std::move(waiting);
    }
    say("unpaired");
    own->personalDirectory().stop();
}

Task<void> accept(Setup setup) {
    auto owner = makeModel(setup);
    owner->refreshIdentity();
    owner->receiveRegisteredSessionsConcurrently();
    owner->cloudExchange().setAutomaticListening(true);
    owner->personalDirectory().refresh("Mac 10");
    const std::string peer = setup.peer;
    {
        Task<void> waiting = waitUntil([owner, peer] { return lists(*owner, peer); }, 60s, "the peer in the list");
        co_await std::move(waiting);
    }
    say("listed");
    Task<void> pairing = pairThroughPrompt(owner, peer);
    co_await std::move(pairing);
    owner->cloudExchange().refreshListening();

    std::shared_ptr<SessionModel> s;
    auto connected = [&] {
        s = owner->incomingRegisteredSession(peer);
        return s && (s->phase.get() == Phase::connected || s->phase.get() == Phase::ended);
    };
    {
        Task<void> waiting = waitUntil(connected, 60s, "the connection");
        co_await std::move(waiting);
    }
    if (s->phase.get() != Phase::connected) throw std::runtime_error("ended: " + s->exchangeError().value_or(""));
    say("connected route=" + s->connectedRoute());
    {
        Task<void> waiting =
            waitUntil([s] { return session::testing::sharingOf(*s).terminalChannelReady().get(); }, 30s, "the terminal channel");
        co_await std::move(waiting);
    }
    const auto clock = Clock::system();
    const Duration end = clock->continuousNow() + 30s;
    while (!session::testing::sharingOf(*s).remoteRequestedTerminalTabs()) {
        if (clock->continuousNow() > end) throw std::runtime_error("timed out waiting for the request");
        session::testing::sharingOf(*s).allowRemoteTerminal().set(true);
        session::testing::sharingOf(*s).sendTerminalPermission();
        for (int i = 0; i < 50 && !session::testing::sharingOf(*s).remoteRequestedTerminalTabs(); ++i) co_await sleepFor(20ms);
    }
    say("frame=request");
    s->cancelExchange();
    auto ending = SessionModel::disconnect(s);
    co_await std::move(ending);
    s.reset();

    auto unpairing = SessionModel::unpairDevice(owner, peer, true);
    const auto failure = co_await std::move(unpairing);
    if (failure) throw std::runtime_error("unpairing: " + *failure);
    // The next pass publishes this device's entry with the revocation.
    {
        Task<void> waiting = waitUntil([owner] { return owner->personalDirectory().discoveryForTesting().published; },
                                       60s, "the publication");
        co_await std::move(waiting);
    }
    say("revoked");
    // The other device merges it at its next pass: stay until the test ends this
    // process.
    co_await sleepFor(15s);
    owner->personalDirectory().stop();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr,
                     "usage: personal_peer initiate|accept folder|webdav "
                     "<where> <account> <container> <keys file> "
                     "<peer id>\n");
        return 2;
    }
    MainLoop::adoptCurrentThread();
    const std::string role = argv[1], kind = argv[2];
    Setup setup;
    setup.defaults = UserDefaults::inMemory();
    ::vexa::testing::setCloudBackend(*setup.defaults, kind, argv[3], argv[4]);
    // Only the cloud route: no direct route to fall back from.
    settings::setEnabled(settings::ConnectionRoute::lan, false, *setup.defaults);
    settings::setEnabled(settings::ConnectionRoute::hotspot, false, *setup.defaults);
    settings::setEnabled(settings::ConnectionRoute::apns, false, *setup.defaults);
    setup.container = argv[5];
    auto defaults = setup.defaults;
    auto container = setup.container;
    setup.store = std::make_shared<PrivateCloudSignalStore>(PrivateCloudSignalStore::Environment{
        [defaults, container] { return platform::cloud::openCloudDatabase(container, defaults); }, Clock::system()});
    std::ifstream keysFile(argv[6]);
    std::stringstream hex;
    hex << keysFile.rdbuf();
    auto keys = hexDecode(hex.str());
    if (!keys || keys->size() != 64) {
        std::fprintf(stderr, "personal_peer: unreadable keys\n");
        return 2;
    }
    setup.peer = argv[7];
    try {
        setup.identity = std::make_shared<pairing::PairingIdentity>(
            *keys, setup.defaults, [] { return Clock::system()->now(); }, pairing::ProtocolVersionList{1},
            "dev.quenmor.vexa.e2e.deviceIdentity.v1", ".trust.",
            std::make_shared<pairing::ProtectedTrustStore::Memory>());
        if (role == "initiate") testing::await(initiate(setup), 240s);
        else testing::await(accept(setup), 240s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "personal_peer %s: %s\n", role.c_str(), e.what());
        return 1;
    }
    return 0;
}
