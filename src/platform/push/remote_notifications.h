#pragma once
// Push delivery on Linux: this device's token and broker account, registered once at the push gateway,
// and the MQTT subscription that brings each message to the main thread.
//
// Per environment one keychain item holds the device token (32 random bytes, lower-case hex) and the
// broker secret. The gateway's registration answer names the broker; the device then keeps a persistent
// MQTT 5 session (clean start off, a session expiry) subscribed at QoS 1 to
// "vexa/v1/<environment>/<token>", so messages published while it is away arrive when it returns.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/keychain/keychain.h"

namespace vexa::platform::push {

using Bytes = std::vector<std::uint8_t>;

// The largest message handed on; larger ones are dropped.
constexpr std::size_t maximumMessageSize = 8 * 1024;

struct Configuration {
    std::string environment;                        // "sandbox" or "production"
    std::string registrationURL;                    // the gateway's "/device/register" address
    std::string keychainService;                    // the bundle identifier followed by ".pushRegistration.v1"
    std::optional<std::string> trustedAuthorities;  // PEM file replacing system trust for gateway and broker
    std::shared_ptr<keychain::Keychain> keychain;
    std::chrono::seconds sessionExpiry{7 * 24 * 3600};
    std::chrono::milliseconds firstRetry{500};
    std::chrono::milliseconds longestRetry{30'000};
    // The longest a registration request may go unanswered (connecting included) before it fails.
    std::chrono::seconds requestTimeout{30};
};

// Every handler runs on the main thread.
struct Delegate {
    std::function<void(const Bytes& token)> didRegister;
    // Registration cannot go on (another secret holds the token, or the keychain refuses).
    std::function<void(const std::string& reason)> didFailToRegister;
    // An attempt found the gateway out of reach (no such host, refused, TLS failure, an HTTP error, no
    // answer in time); registration goes on trying. Once per failed attempt, until one succeeds.
    std::function<void(const std::string& reason)> cannotReachGateway;
    std::function<void(const nlohmann::json& message)> didReceive;
};

class RemoteNotifications {
public:
    RemoteNotifications(Configuration configuration, Delegate delegate);
    ~RemoteNotifications();
    RemoteNotifications(const RemoteNotifications&) = delete;
    RemoteNotifications& operator=(const RemoteNotifications&) = delete;

    // Call on the main thread. Reads or creates the keychain item, then registers and subscribes in the
    // background, retrying with back-off while the gateway or the broker cannot be reached.
    void registerForRemoteNotifications();
    // Tries to register at once instead of after the back-off; starts over when registration had
    // stopped (refused). Does nothing once registered.
    void retryNow();
    // Disconnects; the broker keeps the session and queues what arrives meanwhile.
    void stop();

    bool isSubscribed() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The MQTT topic of a device's messages.
std::string deviceTopic(const std::string& environment, const std::string& tokenHex);

}  // namespace vexa::platform::push
