// One paired device of a push-signalled connection, in its own process: a session model with the
// identity, registry and push routes a pairing left in the keyring under its bundle identifier
// (VEXA_BUNDLE_IDENTIFIER), push delivery from the real broker through the real gateway, and a real
// transport on the WebRTC engine (loopback only).
//   push_peer offer|answer <gateway URL> <authority file> <folder>
//             [roster|switch-off|pipe|no-routes|broken-route]
// The answering Mac takes offers that come by push and answers each from a concurrent incoming session;
// the offering side chooses its route (the roster is empty unless "roster" is given, which also prefers
// push), offers by push and takes the answer that comes back by push. Each side prints "ready" once it
// can receive, "route=<method>" (offering side), and per connection "connected route=<route>" and
// "frame=permission" once the peer's terminal permission frame arrived.
// With "switch-off" the offering side, once connected, waits for <folder>/off, switches the push route
// off and prints "ended"; the answering side prints "ended" when its session is gone. Each then checks
// that nothing is left busy ("idle"); the offering side switches push back on and offers again.
// With "pipe" the offer and the answer cross through named pipes in <folder> in place of the gateway.
// "no-routes" lists the Mac in the roster and switches both the cloud and the push route off;
// "broken-route" reads the Mac's outgoing push route from a store whose record names another device. With
// either the offering side finds no route, prints "route=none" and "error=<the model's error text>", and
// exits without offering.
// The Mac writes <folder>/served-<n> once it has sent its permission on its n-th connection (from 0), and
// the offering side holds that connection until it finds the file.
// PUSH_PEER_ROUNDS (1) connections are made one after another; the offering side prints
// "elapsed=<ms>" from each offer to its connection.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "common/keyring_peer.h"
#include "pairing/pairing_identity.h"
#include "platform/keychain/keychain.h"
#include "platform/push/remote_notifications.h"
#include "platform/webrtc/engine_choice.h"
#include "session/session_model.h"
#include "session/transport_bridge.h"
#include "settings/connection_routes.h"
#include "signaling/client.h"
#include "session/testing/sharing_of.h"
#include "transport/engine_link.h"

using namespace vexa;
using namespace std::chrono_literals;
using session::Phase;
using session::PushExchange;
using session::SessionModel;

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

struct Peer {
    bool offering = false;
    std::string variant;
    std::filesystem::path folder;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<SessionModel> model;
    std::shared_ptr<SessionModel> link;
    std::unique_ptr<platform::push::RemoteNotifications> push;
    std::optional<Bytes> token;
    int connections = 0;  // made so far: the n of the Mac's "served-<n>" word for each
};
Peer peer;

Task<void> waitUntil(const std::function<bool()>& done, Duration limit, const char* what) {
    const Duration end = Clock::system()->continuousNow() + limit;
    while (!done()) {
        if (Clock::system()->continuousNow() > end)
            throw std::runtime_error(std::string("timed out waiting for ") + what);
        co_await sleepFor(20ms);
    }
}

// An offer goes to the Mac's own model, an answer to the link that awaits it.
void handlePush(const nlohmann::json& payload) {
    if (!peer.model || !settings::isEnabled(settings::ConnectionRoute::apns, *peer.defaults)) return;
    if (!peer.offering) {
        spawn(PushExchange::handlePayload(peer.model, payload));
        return;
    }
    if (!payload.is_object() || payload.value("kind", "") != "answer" || !peer.link) return;
    const auto offer = Uuid::parse(payload.value("session", ""));
    if (!offer || !peer.link->pushExchange().isAwaitingBilateralAnswer(*offer)) return;
    spawn(PushExchange::receiveAnswer(peer.link, payload.value("s", ""), *offer));
}

const char* signalledBy(const SessionModel& m) {
    const auto route = m.registeredConnectionRoute();
    if (route == settings::ConnectionRoute::apns) return "apns";
    if (route == settings::ConnectionRoute::icloud) return "icloud";
    return route ? "other" : "none";
}

bool settled(const SessionModel& m) { return m.phase.get() == Phase::connected || m.phase.get() == Phase::ended; }

void expectIdle(const SessionModel& m) {
    if (m.pushExchange().busy().get() || m.cloudExchange().busy().get() || !m.acceptsNewExchange())
        throw std::runtime_error("left busy");
}

void setPush(bool on) {
    peer.defaults->set("connection.apns", on);
    peer.model->applyRouteSettings();
    if (peer.link) peer.link->applyRouteSettings();
    if (on && peer.token) peer.model->pushExchange().updateDeviceToken(*peer.token, "sandbox");
}

Task<void> offerOnce(std::string host) {
    const auto method = peer.model->outgoingSignalingMethod(host);
    if (!method && (peer.variant == "no-routes" || peer.variant == "broken-route")) {
        say("route=none");
        say("error=" + peer.model->exchangeError().value_or(""));
        co_return;
    }
    if (!method) throw std::runtime_error("no route: " + peer.model->exchangeError().value_or(""));
    say(std::string("route=") + (*method == session::OutgoingSignalingMethod::push() ? "push" : "other"));
    if (*method != session::OutgoingSignalingMethod::push()) throw std::runtime_error("not the push route");
    peer.link = peer.model->makeOutgoingSession(host);
    if (!peer.link) throw std::runtime_error("no link");
    peer.link->setUsesSTUN(false);
    const auto clock = Clock::system();
    const Duration started = clock->continuousNow();
    auto connecting = PushExchange::connect(peer.link, host, started, {}, std::nullopt);
    co_await std::move(connecting);
    if (!peer.link->pushExchange().busy().get()) throw std::runtime_error("the push exchange did not start");
    auto link = peer.link;
    std::function<bool()> done = [link] { return settled(*link); };
    co_await waitUntil(done, 60s, "the connection");
    if (link->phase.get() != Phase::connected) throw std::runtime_error("ended: " + link->exchangeError().value_or(""));
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(clock->continuousNow() - started);
    say(std::string("connected route=") + signalledBy(*link));
    say("elapsed=" + std::to_string(double(elapsed.count()) / 1000.0));
    std::function<bool()> framed = [link] { return session::testing::sharingOf(*link).remoteAttachmentLimit() == 20; };
    try {
        co_await waitUntil(framed, 20s, "the permission frame");
    } catch (...) {
        say(std::string("terminal ready=") + (session::testing::sharingOf(*link).terminalChannelReady().get() ? "yes" : "no"));
        say(std::string("terminal allowed=") + (session::testing::sharingOf(*link).remoteTerminalAllowed().get() ? "yes" : "no"));
        throw;
    }
    say("frame=permission");
    // Held until the Mac has seen the connection too: its permission can arrive before the Mac's own
    // session reads as connected, and a viewer that left at once would end it unseen.
    const auto served = peer.folder / ("served-" + std::to_string(peer.connections++));
    std::function<bool()> seen = [served] { return std::filesystem::exists(served); };
    co_await waitUntil(seen, 20s, "the Mac's word that it served the connection");
}

Task<void> offer() {
    const auto host = peer.model->identity->registeredFingerprints().at(0);
    if (peer.variant == "roster" || peer.variant == "no-routes")
        peer.model->personalDirectory().setDevices({{host, "host", session::PersonalDevice::Kind::mac}});
    if (peer.variant == "roster") peer.model->setPreferPush(true);
    if (peer.variant == "no-routes") {
        peer.defaults->set("connection.iCloud", false);
        setPush(false);
    }
    const char* roundsText = std::getenv("PUSH_PEER_ROUNDS");
    const int rounds = roundsText ? std::max(1, std::atoi(roundsText)) : 1;
    for (int round = 0; round < rounds; ++round) {
        co_await offerOnce(host);
        if (!peer.link) co_return;
        if (peer.variant == "switch-off") {
            const auto off = peer.folder / "off";
            std::function<bool()> switched = [off] { return std::filesystem::exists(off); };
            co_await waitUntil(switched, 60s, "the switch");
            setPush(false);
            auto link = peer.link;
            std::function<bool()> ended = [link] {
                return link->phase.get() == Phase::ended || link->phase.get() == Phase::idle;
            };
            co_await waitUntil(ended, 20s, "the end");
            say("ended");
            expectIdle(*peer.model);
            if (link->pushExchange().busy().get() || link->registeredConnectionRoute())
                throw std::runtime_error("the link is left busy");
            say("idle");
            setPush(true);
            co_await offerOnce(host);
        }
        auto link = std::move(peer.link);
        link->cancelExchange();
        auto disconnecting = SessionModel::disconnect(link);
        co_await std::move(disconnecting);
        link.reset();
        co_await sleepFor(200ms);
    }
}

Task<void> answer() {
    peer.model->receiveRegisteredSessionsConcurrently();
    const auto viewer = peer.model->identity->registeredFingerprints().at(0);
    // Granted in the Mac's own permissions, as its settings do: a grant set on the session alone is taken
    // back whenever they are read again (the viewer's name arriving renames its device), and the viewer is
    // then told it may not.
    if (!peer.model->updateTerminalPeople(viewer, notifications::deviceChanges::terminalAccess(true, false)))
        throw std::runtime_error("the terminal could not be granted");
    const char* roundsText = std::getenv("PUSH_PEER_ROUNDS");
    int connections = roundsText ? std::max(1, std::atoi(roundsText)) : 1;
    if (peer.variant == "switch-off") connections = 2;
    // The session before, held so that a new one is never mistaken for it.
    std::shared_ptr<SessionModel> previous;
    for (int n = 0; n < connections; ++n) {
        std::shared_ptr<SessionModel> s;
        auto connected = [&] {
            s = peer.model->incomingRegisteredSession(viewer);
            return s && s != previous && settled(*s);
        };
        std::function<bool()> connectedCheck = connected;
        co_await waitUntil(connectedCheck, 90s, "the connection");
        if (s->phase.get() != Phase::connected) throw std::runtime_error("ended: " + s->exchangeError().value_or(""));
        say(std::string("connected route=") + signalledBy(*s));
        if (s->authenticatedTerminalPeer() != viewer) throw std::runtime_error("peer not authenticated");
        // The Mac sends its permission frame once the terminal channel is open.
        std::function<bool()> framed = [s] { return session::testing::sharingOf(*s).terminalChannelReady().get(); };
        co_await waitUntil(framed, 20s, "the terminal channel");
        // The grant of the terminal (stored above), which the viewer reads as its attachment limit.
        if (!session::testing::sharingOf(*s).allowRemoteTerminal().get()) throw std::runtime_error("the terminal is not granted");
        session::testing::sharingOf(*s).sendTerminalPermission();
        std::weak_ptr<SessionModel> weak = s;
        say("frame=permission");
        std::ofstream(peer.folder / ("served-" + std::to_string(n))).close();
        previous = std::move(s);
        auto gone = [weak] {
            auto current = peer.model->incomingRegisteredSession(peer.model->identity->registeredFingerprints().at(0));
            auto held = weak.lock();
            return !held || held->phase.get() == Phase::ended || current != held;
        };
        std::function<bool()> goneCheck = gone;
        co_await waitUntil(goneCheck, 60s, "the end of the session");
        say("ended");
        std::function<bool()> idle = [] {
            return peer.model->acceptsNewExchange() && !peer.model->pushExchange().busy().get();
        };
        co_await waitUntil(idle, 20s, "nothing busy");
        say("idle");
    }
}

// --- the pipe carrier -----------------------------------------------------------------------------------
// With "pipe" the offer and the answer go through two named pipes in <folder> instead of the gateway: the
// same payloads, taken by the same handler, so that only the carrier differs.

std::filesystem::path inbound() { return peer.folder / (peer.offering ? "to-viewer" : "to-host"); }
std::filesystem::path outbound() { return peer.folder / (peer.offering ? "to-host" : "to-viewer"); }

int openPipe(const std::filesystem::path& path) {
    if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) throw std::runtime_error("no pipe " + path.string());
    // Read and write, so that opening never waits for the other end.
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    return fd;
}

void writeLine(const std::string& line) {
    static const int fd = openPipe(outbound());
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) throw std::runtime_error("pipe write failed");
        done += std::size_t(n);
    }
}

// Each line read from the inbound pipe is handed to the main loop as a push payload.
void readPipe() {
    const int fd = openPipe(inbound());
    std::thread([fd] {
        FILE* in = fdopen(fd, "r");
        char* line = nullptr;
        std::size_t size = 0;
        while (getline(&line, &size, in) > 0) {
            auto payload = nlohmann::json::parse(line, nullptr, false);
            MainLoop::post([payload] { handlePush(payload); });
        }
        std::free(line);
    }).detach();
}

Task<std::optional<std::string>> pipeOffer(std::string signal, Date, signaling::APNSRoute,
                                           std::shared_ptr<pairing::PairingIdentity>) {
    writeLine(nlohmann::json{{"s", signal}}.dump());
    co_return std::nullopt;
}

Task<void> pipeAnswer(std::string signal, Uuid session, Date, signaling::APNSRoute,
                      std::shared_ptr<pairing::PairingIdentity>) {
    writeLine(nlohmann::json{{"kind", "answer"}, {"session", session.string()}, {"s", signal}}.dump());
    co_return;
}

Task<int> run(std::string gatewayURL, std::string authorities) {
    const auto device = e2e::loadKeyringDevice(gatewayURL, authorities, peer.defaults);
    const auto identity = device.identity;
    const std::string& bundle = device.bundle;
    if (identity->registeredFingerprints().empty()) throw std::runtime_error("not paired");

    auto c = e2e::keyringConfiguration(device, peer.defaults);
    if (peer.variant == "broken-route") {
        // A copy of the pairing's route to the Mac that names this device as its peer, in a store of its own
        // so that the keyring keeps the real one.
        const auto host = identity->registeredFingerprints().at(0);
        auto route = c.pushRouteStore->route(host, signaling::RouteDirection::outgoing);
        if (!route) throw std::runtime_error("no outgoing route");
        route->peerFingerprint = identity->fingerprint();
        auto memory = std::make_shared<platform::keychain::MemoryKeychain>();
        memory->add(bundle + ".apnsRoutes.v1", host + ".outgoing", {bytesOf(route->toJson().dump()), std::nullopt});
        c.pushRouteStore = std::make_shared<signaling::APNSRouteStore>(bundle + ".apnsRoutes.v1", memory);
    }
    c.makeTransport = []() -> std::shared_ptr<session::SessionTransport> {
        platform::webrtc::EngineConfiguration page;
        page.localAddresses = {"127.0.0.1"};
        return session::TransportBridge::create(transport::createEngineLink(page));
    };
    if (peer.variant == "pipe") {
        c.sendPushSignal = pipeOffer;
        c.sendPushAnswer = pipeAnswer;
        readPipe();
    }
    peer.model = SessionModel::create(std::move(c));
    peer.model->setUsesSTUN(false);

    platform::push::Delegate delegate;
    delegate.didRegister = [](const platform::push::Bytes& token) {
        peer.token = Bytes(token.begin(), token.end());
        peer.model->pushExchange().updateDeviceToken(*peer.token, "sandbox");
    };
    delegate.didReceive = handlePush;
    peer.push = e2e::registerForPush(device, gatewayURL, authorities, std::move(delegate));
    std::function<bool()> registered = [] { return peer.token && peer.push->isSubscribed(); };
    co_await waitUntil(registered, 20s, "the push registration");
    if (!peer.offering)  // a run before left its words in the shared folder
        for (const auto& entry : std::filesystem::directory_iterator(peer.folder))
            if (entry.path().filename().string().starts_with("served-")) std::filesystem::remove(entry.path());
    say("ready");
    if (peer.offering) co_await offer();
    else co_await answer();
    peer.link.reset();
    peer.push.reset();
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || argc > 6) {
        std::fprintf(stderr,
                     "usage: push_peer offer|answer <gateway URL> <authority file> <folder> "
                     "[roster|switch-off|pipe|no-routes|broken-route]\n");
        return 2;
    }
    MainLoop::adoptCurrentThread();
    peer.offering = std::string(argv[1]) == "offer";
    peer.folder = argv[4];
    if (argc == 6) peer.variant = argv[5];
    try {
        const int status = runToCompletion(run(argv[2], argv[3]), 300s);
        peer.model.reset();
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "push_peer %s: %s\n", argv[1], e.what());
        return 1;
    }
}
