// One of a person's computers running personal discovery, in its own process: a session model whose
// directory store is the private cloud database on a folder or a WebDAV server, paired with the other
// computer under a given revision.
//   discovery_peer folder|webdav <where> <account or user> <container> <keys file> <name>
//                  <peer key text> <pairing revision> <go file> <stop file>
// Starts discovery once the go file exists, prints "listed <fingerprint> <name>" when the other computer
// shows in `personalDevices`, and at the stop file prints "paired=yes|no" for the other computer and exits.
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/main_loop.h"
#include "common/peer_fixture.h"
#include "directory/cloud_personal_device_directory.h"
#include "platform/cloud/cloud_database.h"
#include "platform/cloud/testing/backend_settings.h"
#include "platform/cloud/testing/test_support.h"
#include "platform/keychain/keychain.h"
#include "platform/webrtc/engine_choice.h"
#include "session/session_model.h"
#include "session/terminal_sharing.h"
#include "session/transport_bridge.h"
#include "signaling/cloud_signal_store.h"
#include "transport/engine_link.h"

using namespace vexa;
using namespace std::chrono_literals;
using session::SessionModel;

namespace {

Task<void> run(std::shared_ptr<SessionModel> m, std::string name, std::string peer, std::string go, std::string stop) {
    while (!std::filesystem::exists(go)) co_await sleepFor(20ms);
    m->personalDirectory().refresh(name);
    bool listed = false;
    const auto end = Clock::system()->continuousNow() + Duration(90s);
    while (!std::filesystem::exists(stop)) {
        if (Clock::system()->continuousNow() > end) throw std::runtime_error("timed out");
        if (!listed)
            for (const auto& device : m->personalDirectory().devices().get())
                if (device.id == peer) {
                    std::printf("listed %s %s\n", device.id.c_str(), device.name.c_str());
                    std::fflush(stdout);
                    listed = true;
                }
        co_await sleepFor(50ms);
    }
    const auto paired = m->registeredFingerprints();
    std::printf("paired=%s\n", paired.contains(peer) ? "yes" : "no");
    std::fflush(stdout);
    m->personalDirectory().stop();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 11) {
        std::fprintf(stderr,
                     "usage: discovery_peer folder|webdav <where> <account> <container> <keys> <name> "
                     "<peer key text> <revision> <go file> <stop file>\n");
        return 2;
    }
    MainLoop::adoptCurrentThread();
    auto defaults = UserDefaults::inMemory();
    const std::string kind = argv[1];
    ::vexa::testing::setCloudBackend(*defaults, kind, argv[2], argv[3]);
    const std::string container = argv[4];
    const auto keys = e2e::readKeys(argv[5]);
    const auto revision = Uuid::parse(argv[8]);
    if (!keys || !revision) return 2;
    auto identity = e2e::pairedIdentity(*keys, UserDefaults::inMemory(), {});
    identity->registerPeer(argv[7], *revision);
    const std::string peer = protocol::keyFingerprint(*base64Decode(std::string(argv[7]).substr(5)));

    auto open = [defaults, container] { return platform::cloud::openCloudDatabase(container, defaults); };
    SessionModel::Configuration c;
    c.features.push_back(session::TerminalSharing::factory());
    c.role = session::Role::mac;
    c.identityProvider = [identity] { return identity; };
    c.cloudPreferences = defaults;
    c.cloudStore =
        std::make_shared<PrivateCloudSignalStore>(PrivateCloudSignalStore::Environment{open, Clock::system()});
    c.cloudPollInterval = 200ms;
    c.personalDirectory = [open] {
        return std::make_shared<directory::CloudPersonalDeviceDirectory>(
            directory::CloudPersonalDeviceDirectory::Environment{open, Clock::system()});
    };
    c.pushRouteStore = std::make_shared<signaling::APNSRouteStore>(
        "dev.quenmor.vexa.e2e.apnsRoutes.v1", std::make_shared<platform::keychain::MemoryKeychain>());
    c.makeTransport = []() -> std::shared_ptr<session::SessionTransport> {
        platform::webrtc::EngineConfiguration page;
        page.localAddresses = {"127.0.0.1"};
        return session::TransportBridge::create(transport::createEngineLink(page));
    };
    auto m = SessionModel::create(std::move(c));
    try {
        vexa::testing::await(run(m, argv[6], peer, argv[9], argv[10]), 120s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "discovery_peer: %s\n", e.what());
        return 1;
    }
    return 0;
}
