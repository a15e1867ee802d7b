#include "session/session_model.h"

#include <stdexcept>

#include "base/app_identity.h"
#include "base/debug_log.h"

namespace vexa::session {

std::string apnsRouteStoreKey() { return bundleIdentifier() + ".apnsRoutes.v1"; }

PushProgressStore::PushProgressStore(RegistrationRecorder recorder) : recorder_(std::move(recorder)) {}

void PushProgressStore::recordRegistration(const std::string& stage, const std::optional<std::string>& token) {
    if (recorder_) {
        recorder_(stage, token);
        return;
    }
    DebugLogStore::log("push.registration." + stage);
}

SessionModel::SessionModel(Role role, IdentityLoader identityLoader, std::shared_ptr<UserDefaults> defaults,
                           PersonalDirectoryFactory personalDirectory, std::shared_ptr<APNSRouteStore> routeStore)
    : role(role),
      identityLoader_(std::move(identityLoader)),
      defaults_(std::move(defaults)),
      personalDirectoryFactory_(std::move(personalDirectory)),
      routeStore_(std::move(routeStore)) {}

void SessionModel::refreshCloudListening() {
    if (!automaticCloudListeningEnabled || ownFingerprint->empty()) return;
    if (!transport::isEnabled(transport::ConnectionRoute::icloud, *defaults_)) return;
    cloudListening.setIfChanged(true);
}

void SessionModel::stopCloudListening() { cloudListening.setIfChanged(false); }

void SessionModel::updatePushDeviceToken(const Bytes& token, const std::string& environment) {
    (void)token;
    pushTokenAvailable.set(true);
    DebugLogStore::log("push.device.token.changed environment=" + environment);
}

std::shared_ptr<SessionModel> SessionModel::incomingSessionForOffer(const std::string& signal) const {
    (void)signal;
    return nullptr;
}

Task<std::string> SessionModel::receiveRegisteredOffer(std::weak_ptr<SessionModel> weak, std::string offer) {
    (void)weak;
    (void)offer;
    throw std::runtime_error("direct offers are not answered yet");
    co_return std::string();
}

void SessionModel::refreshPersonalDiscovery(const std::string& displayName) {
    personalDiscoveryStopped_ = false;
    if (personalDiscoveryName.get() != displayName) personalDirectoryPublished_ = false;
    personalDiscoveryName.setIfChanged(displayName);
}

void SessionModel::stopPersonalDiscovery() { personalDiscoveryStopped_ = true; }

}  // namespace vexa::session
