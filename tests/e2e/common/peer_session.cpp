/*
 * Assembles what a peer process needs to run a session model without the system keyring or a real
 * cloud account. The in-memory settings name a folder as the cloud backend; the signal store opens
 * its database on those settings, and the session configuration takes both along with the paired
 * identity. Processes given the same folder, account and container can therefore signal to each
 * other.
 */
#include "common/peer_session.h"

#include "platform/cloud/cloud_database.h"
#include "platform/keychain/keychain.h"
#include "platform/webrtc/engine_choice.h"
#include "session/terminal_sharing.h"
#include "session/transport_bridge.h"
#include "transport/engine_link.h"

namespace vexa::e2e {

std::shared_ptr<UserDefaults> cloudFolderSettings(const std::string& folder, const std::string& account) {
    auto settings = UserDefaults::inMemory();
    // These three settings are what points openCloudDatabase at the folder, so they must be in
    // place before the store opens its database.
    platform::cloud::settings::backend.set(*settings, "folder");
    platform::cloud::settings::folderPath.set(*settings, folder);
    platform::cloud::settings::folderAccount.set(*settings, account);
    return settings;
}

std::shared_ptr<CloudSignalStore> cloudSignalStore(std::shared_ptr<UserDefaults> settings,
                                                   const std::string& container) {
    // The database is opened by this callback when the store calls it, not here; the captured
    // settings stay alive as long as the callback does.
    return std::make_shared<PrivateCloudSignalStore>(PrivateCloudSignalStore::Environment{
        [settings, container] { return platform::cloud::openCloudDatabase(container, settings); }, Clock::system()});
}

session::SessionModel::Configuration loopbackConfiguration(std::shared_ptr<pairing::PairingIdentity> identity,
                                                           std::shared_ptr<CloudSignalStore> store,
                                                           std::shared_ptr<UserDefaults> settings,
                                                           std::chrono::milliseconds cloudPollInterval,
                                                           std::string address) {
    session::SessionModel::Configuration c;
    c.features.push_back(session::TerminalSharing::factory());
    c.role = session::Role::mac;
    c.identityProvider = [identity] { return identity; };
    c.cloudStore = std::move(store);
    c.cloudPreferences = std::move(settings);
    c.cloudPollInterval = cloudPollInterval;
    // A memory keychain keeps the push routes inside this process, so parallel peers do not share
    // them.
    c.pushRouteStore = std::make_shared<signaling::APNSRouteStore>(
        "dev.quenmor.vexa.e2e.apnsRoutes.v1", std::make_shared<platform::keychain::MemoryKeychain>());
    // Each call builds a new transport with its own engine link, limited to the one address given,
    // which the callback owns.
    c.makeTransport = [address = std::move(address)]() -> std::shared_ptr<session::SessionTransport> {
        platform::webrtc::EngineConfiguration page;
        page.localAddresses = {address};
        return session::TransportBridge::create(transport::createEngineLink(page));
    };
    return c;
}

}  // namespace vexa::e2e
