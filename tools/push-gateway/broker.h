#pragma once
// The gateway's one connection to the MQTT broker: publishes at QoS 1 and runs dynamic-security
// commands, each answered on the main thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <mosquitto.h>
#include <nlohmann/json.hpp>

namespace vexa::pushgateway {

struct BrokerOptions {
    std::string host;  // or the path of the broker's socket, with port 0
    int port = 0;
    std::optional<std::string> authorities;  // PEM file; system trust when absent
    std::string username;
    std::string password;
};

class Broker {
public:
    explicit Broker(BrokerOptions options);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    bool isConnected() const;
    // `done` runs on the main thread with true once the broker acknowledged the message; false when the
    // broker refused it, is down or did not answer in time.
    void publish(const std::string& topic, const std::string& payload, std::uint32_t expirySeconds,
                 std::function<void(bool)> done);
    // Runs dynamic-security commands; `done` gets the "responses" array, or none on failure.
    void control(const nlohmann::json& commands, std::function<void(std::optional<nlohmann::json>)> done);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vexa::pushgateway
