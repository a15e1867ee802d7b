/*
 * Builds the pieces from which an end-to-end peer with its identity in the system keychain is put
 * together. A loaded device supplies the keychain, identity, bundle name and gateway that the
 * session configuration and the push registration both draw on, so the two work with the same
 * stored state. Session and key exchange links are confined to the loopback address. Push messages
 * that arrive are sorted by their content and passed to the model's registration exchange.
 */
#include "common/keyring_peer.h"

#include "base/app_identity.h"
#include "keyexchange/channel.h"
#include "keyexchange/connection.h"
#include "platform/webrtc/engine_choice.h"
#include "session/terminal_sharing.h"
#include "session/transport_bridge.h"
#include "settings/connection_routes.h"
#include "signaling/client.h"
#include "transport/engine_link.h"

namespace vexa::e2e {

using namespace std::chrono_literals;

namespace {
platform::webrtc::EngineConfiguration loopbackPage() {
    platform::webrtc::EngineConfiguration page;
    page.localAddresses = {"127.0.0.1"};
    return page;
}
}  // namespace

KeyringDevice loadKeyringDevice(const std::string& gatewayURL, const std::string& authorities,
                                std::shared_ptr<UserDefaults> defaults) {
    KeyringDevice device;
    // Names under .invalid are reserved and never resolve, so of these addresses only `gatewayURL`
    // can be reached.
    device.gateway = std::make_shared<signaling::PushGateway>(signaling::GatewaySettings{
        "https://production.invalid", gatewayURL, "https://fallback.invalid/push", authorities});
    device.bundle = bundleIdentifier();
    device.keychain = platform::keychain::systemKeychain();
    pairing::PairingIdentity::LoadOptions load;
    // The identity is loaded through the same keychain that the device hands on to the route store
    // and the push registration.
    load.keychain = device.keychain;
    load.defaults = std::move(defaults);
    device.identity = pairing::PairingIdentity::load(load);
    return device;
}

session::SessionModel::Configuration keyringConfiguration(const KeyringDevice& device,
                                                          std::shared_ptr<UserDefaults> defaults) {
    session::SessionModel::Configuration c;
    c.features.push_back(session::TerminalSharing::factory());
    c.role = session::Role::mac;
    // The lambda holds its own copy of the identity member, as `device` is only a reference and
    // may be gone when the provider is called.
    c.identityProvider = [identity = device.identity] { return identity; };
    c.cloudPreferences = std::move(defaults);
    c.pushRouteStore = std::make_shared<signaling::APNSRouteStore>(device.bundle + ".apnsRoutes.v1", device.keychain);
    c.gateway = device.gateway;
    // Each call makes a new engine link and bridge, so no two sessions share one.
    c.makeTransport = []() -> std::shared_ptr<session::SessionTransport> {
        return session::TransportBridge::create(transport::createEngineLink(platform::webrtc::Engine::gst, loopbackPage()));
    };
    return c;
}

void useLoopbackKeyExchange(session::SessionModel& model,
                            std::function<std::optional<keyexchange::KeyExchangeBridge::PushRegistration>()> local) {
    // Taken by reference, so the assignments below change the model's own services and not a copy.
    auto& services = model.registrationExchange().keyExchangeServices();
    services.localPushRegistration = std::move(local);
    services.makeConnection = [] {
        return keyexchange::transportConnection(
            transport::Transport::create(transport::createEngineLink(platform::webrtc::Engine::gst, loopbackPage())));
    };
}

// The delegate keeps references to the caller's `token` and `model` variables, so both must
// outlive it. This lets the caller fill `model` after making the delegate, but it must be set by
// the time a registration arrives, because the callback uses it without a check.
platform::push::Delegate tokenDelegate(std::optional<std::string>& token,
                                       const std::shared_ptr<session::SessionModel>& model,
                                       std::function<void(const nlohmann::json&)> receive) {
    platform::push::Delegate delegate;
    delegate.didRegister = [&token, &model](const platform::push::Bytes& bytes) {
        token = hexEncode(bytes);
        model->pushExchange().updateDeviceToken(bytes, "sandbox");
    };
    delegate.didReceive = std::move(receive);
    return delegate;
}

// Registration has already been started when the object is returned, so whatever the delegate
// refers to must be in place before this call.
std::unique_ptr<platform::push::RemoteNotifications> registerForPush(const KeyringDevice& device,
                                                                     const std::string& gatewayURL,
                                                                     const std::string& authorities,
                                                                     platform::push::Delegate delegate) {
    platform::push::Configuration configuration;
    // The same environment name that tokenDelegate passes on with the device token; the two have
    // to agree.
    configuration.environment = "sandbox";
    configuration.registrationURL = gatewayURL + "/device/register";
    configuration.keychainService = device.bundle + ".pushRegistration.v1";
    configuration.trustedAuthorities = authorities;
    configuration.keychain = device.keychain;
    // Short delays, from 200 ms up to one second, keep a failed first attempt from holding up a
    // test for long.
    configuration.firstRetry = 200ms;
    configuration.longestRetry = 1000ms;
    auto push = std::make_unique<platform::push::RemoteNotifications>(configuration, std::move(delegate));
    push->registerForRemoteNotifications();
    return push;
}

// Tries the possible receivers in order and stops at the first that fits. Without a model, or with
// the push route switched off in the settings, the message is dropped.
void routeRegistrationPush(const std::shared_ptr<session::SessionModel>& model, const UserDefaults& defaults,
                           const nlohmann::json& payload) {
    if (!model || !settings::isEnabled(settings::ConnectionRoute::apns, defaults)) return;
    // Comes first, so that a payload taken here is not also handled as an enrollment below.
    if (keyexchange::KeyExchangeNotice::deliver(payload)) return;
    // A payload that is not an object counts as having no "kind", and the end iterator stands for
    // both cases.
    const auto kind = payload.is_object() ? payload.find("kind") : payload.end();
    if (kind != payload.end() && kind->is_string() && *kind == "enrollment-reply") {
        spawn(session::RegistrationExchange::receiveEnrollmentReply(model, payload));
        return;
    }
    // Only a payload without "kind" is read as a notice, and only one in registration mode is
    // acted on. A payload such as {"kind": "other"} passes both branches and is ignored.
    if (kind == payload.end())
        if (auto notice = keyexchange::KeyExchangeNotice::fromPushPayload(payload))
            if (notice->mode == keyexchange::KeyExchangeMode::registration)
                spawn(session::RegistrationExchange::handleEnrollmentPush(model, std::move(*notice)));
}

}  // namespace vexa::e2e
