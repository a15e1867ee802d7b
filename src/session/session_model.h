#pragma once
// The central model of one connection to a peer: its phase, its peers, and the hooks through which it
// reaches the user interface. This first cut holds the fields and hooks the application shell uses;
// the connection lifecycle and the signalling exchanges fill it in later.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "session/push_progress.h"
#include "transport/connection_route.h"

namespace vexa::pairing {
class PairingIdentity;
}
namespace vexa::directory {
class CloudPersonalDeviceDirectory;
}
namespace vexa::notifications {
struct TerminalNotice;
}

namespace vexa::session {

// The bundle identifier followed by ".apnsRoutes.v1".
std::string apnsRouteStoreKey();

class SessionModel : public std::enable_shared_from_this<SessionModel> {
public:
    enum class Role { phone, mac };
    enum class Phase { idle, preparingOffer, awaitingAnswer, preparingAnswer, connecting, connected, ended, resetting };

    using IdentityLoader = std::function<std::shared_ptr<pairing::PairingIdentity>()>;
    using PersonalDirectoryFactory = std::function<std::shared_ptr<directory::CloudPersonalDeviceDirectory>()>;

    SessionModel(Role role, IdentityLoader identityLoader, std::shared_ptr<UserDefaults> defaults,
                 PersonalDirectoryFactory personalDirectory, std::shared_ptr<APNSRouteStore> routeStore);

    const Role role;
    bool isGuestTerminal = false;
    std::optional<std::string> outgoingPeerFingerprint;
    std::optional<std::string> incomingPeerFingerprint;
    std::optional<Uuid> offerID;
    std::optional<transport::ConnectionRoute> registeredConnectionRoute;
    // When true, several incoming sessions of registered peers are accepted at once, each in its own model.
    bool concurrentRegisteredReception = false;
    bool automaticCloudListeningEnabled = false;
    PushProgressStore& pushProgress() { return pushProgress_; }

    Published<std::string> ownFingerprint;
    Published<Phase> phase{Phase::idle};
    Published<std::vector<std::shared_ptr<SessionModel>>> incomingRegisteredSessions;
    Published<std::optional<std::string>> peerDisplayName;
    Uuid liveAlertChannel = Uuid::random();
    std::optional<Date> connectedAt;

    // Hooks, empty until a client installs them.
    std::function<Task<void>(const notifications::TerminalNotice&)> onLocalTerminalAlert;
    std::function<void()> onIncomingPersonalPairing;
    std::function<void()> onPrepareLocalTerminal;
    std::function<std::optional<Uuid>()> onCreateLocalTerminal;
    std::function<void(const Uuid&)> onCloseLocalTerminal;

    // Cloud signals: listens while allowed and the own fingerprint is known.
    void refreshCloudListening();
    void stopCloudListening();
    Published<bool> cloudListening{false};

    // Publishes that a push token is available and logs "push.device.token.changed".
    void updatePushDeviceToken(const Bytes& token, const std::string& environment);
    Published<bool> pushTokenAvailable{false};

    // Direct routes: the concurrent incoming session for a direct signal, and answering a direct offer.
    std::shared_ptr<SessionModel> incomingSessionForOffer(const std::string& signal) const;
    static Task<std::string> receiveRegisteredOffer(std::weak_ptr<SessionModel> weak, std::string offer);

    // Personal device directory: the name this device publishes there.
    void refreshPersonalDiscovery(const std::string& displayName);
    void stopPersonalDiscovery();
    Published<std::optional<std::string>> personalDiscoveryName;
    bool personalDiscoveryStopped() const { return personalDiscoveryStopped_; }

    const std::shared_ptr<UserDefaults>& cloudPreferences() const { return defaults_; }

private:
    IdentityLoader identityLoader_;
    std::shared_ptr<UserDefaults> defaults_;
    PersonalDirectoryFactory personalDirectoryFactory_;
    std::shared_ptr<APNSRouteStore> routeStore_;
    PushProgressStore pushProgress_;
    bool personalDiscoveryStopped_ = false;
    bool personalDirectoryPublished_ = false;
};

}  // namespace vexa::session
