#pragma once
// The peer's side of the runs through the real push gateway: this process's identity and push routes in
// the keyring under its bundle identifier (VEXA_BUNDLE_IDENTIFIER), a Mac session model on them, key
// exchanges on the GStreamer engine over loopback, and the push registration with the gateway.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/user_defaults.h"
#include "keyexchange/notice.h"
#include "pairing/pairing_identity.h"
#include "platform/keychain/keychain.h"
#include "platform/push/remote_notifications.h"
#include "session/session_model.h"
#include "signaling/post.h"

namespace vexa::e2e {

struct KeyringDevice {
    std::string bundle;
    std::shared_ptr<platform::keychain::Keychain> keychain;
    std::shared_ptr<pairing::PairingIdentity> identity;
    std::shared_ptr<signaling::PushGateway> gateway;
};

// A gateway at `gatewayURL` (its authorities in the file `authorities`) and this bundle's identity from
// the system keyring, with `defaults` as its settings.
KeyringDevice loadKeyringDevice(const std::string& gatewayURL, const std::string& authorities,
                                std::shared_ptr<UserDefaults> defaults);

// A Mac's model on that device: its identity, gateway, `defaults`, its push routes in the keyring, and
// sessions on the GStreamer engine over loopback.
session::SessionModel::Configuration keyringConfiguration(const KeyringDevice& device,
                                                          std::shared_ptr<UserDefaults> defaults);

// The model's key exchanges on the GStreamer engine over loopback, offering the push registration `local`
// gives.
void useLoopbackKeyExchange(session::SessionModel& model,
                            std::function<std::optional<keyexchange::KeyExchangeBridge::PushRegistration>()> local);

// Hands the device's push token, in hex, to `token` and to `model` as the application does, and each
// push to `receive`.
platform::push::Delegate tokenDelegate(std::optional<std::string>& token,
                                       const std::shared_ptr<session::SessionModel>& model,
                                       std::function<void(const nlohmann::json&)> receive);

// Starts the device's sandbox push registration with the gateway, retrying quickly; `delegate` hears
// of the token and of every push.
std::unique_ptr<platform::push::RemoteNotifications> registerForPush(const KeyringDevice& device,
                                                                     const std::string& gatewayURL,
                                                                     const std::string& authorities,
                                                                     platform::push::Delegate delegate);

// A push as the application's handler routes it while a registration may run: nothing while the push
// route is off, key-exchange notices to the exchange, enrolment replies to `receiveEnrollmentReply`, a
// joining device's hello to `handleEnrollmentPush`.
void routeRegistrationPush(const std::shared_ptr<session::SessionModel>& model, const UserDefaults& defaults,
                           const nlohmann::json& payload);

}  // namespace vexa::e2e
