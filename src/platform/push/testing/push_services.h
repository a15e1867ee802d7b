#pragma once
// A private MQTT broker (mosquitto with dynamic security, TLS, persistence) and the built push gateway on
// 127.0.0.1 (or where asked) with free ports, both under a certificate authority made for the run. Stopped by PID.
#include <sys/types.h>

#include <optional>
#include <string>

#include "base/testing/reserved_port.h"
#include "platform/net/testing/test_certificates.h"

namespace vexa::platform::push::testing {

class PushServices {
public:
    struct Options {
        // Where the gateway listens ("::" for both families).
        std::string gatewayListen = "127.0.0.1";
        // The broker on a socket of its own, which devices reach through the gateway on the broker's port.
        bool brokerBehindGateway = false;
    };
    PushServices() : PushServices(Options{}) {}
    explicit PushServices(Options options);  // starts both
    ~PushServices();
    PushServices(const PushServices&) = delete;
    PushServices& operator=(const PushServices&) = delete;

    void startBroker();
    void stopBroker();
    void startGateway();
    void stopGateway();

    const std::string& authorityFile() const { return certificates_.authorityFile(); }
    std::string gatewayURL() const { return "https://localhost:" + std::to_string(gatewayPort_); }
    std::string registrationURL() const { return gatewayURL() + "/device/register"; }
    int gatewayPort() const { return gatewayPort_; }
    int brokerPort() const { return brokerPort_; }
    // The running gateway's process; -1 while it is stopped.
    pid_t gatewayProcess() const { return gateway_; }
    // The gateway's accounts (its --state file).
    std::string accountsFile() const { return folder_ + "/accounts.json"; }
    std::string brokerSocket() const { return folder_ + "/broker.sock"; }

    // An account outside the gateway that may publish on every device topic, for raw publishes.
    static constexpr const char* publisherName = "test-publisher";
    const std::string& publisherPassword() const { return adminPassword_; }

    // What an operator does to free a token whose account the gateway lost: deletes its broker client.
    void deleteBrokerClient(const std::string& name);

    // Publishes at QoS 1 with a message expiry and waits for the broker's acknowledgement.
    // Returns the acknowledgement's reason code, or none when the publish did not complete.
    std::optional<int> publish(const std::string& user, const std::string& password, const std::string& topic,
                               const std::string& payload, int expirySeconds = 300);

private:
    Options options_;
    net::testing::TestCertificates certificates_;
    std::string folder_;
    std::string adminPassword_;
    // Kept for the services' whole life: they are restarted on the same ports.
    ::vexa::testing::ReservedPort brokerPortKept_, gatewayPortKept_;
    int brokerPort_ = brokerPortKept_.port();
    int gatewayPort_ = gatewayPortKept_.port();
    pid_t broker_ = -1;
    pid_t gateway_ = -1;
};

// Waits until a TLS handshake with localhost:port succeeds (any certificate); false after the timeout.
bool waitForTLS(int port, int timeoutMilliseconds = 10'000);

}  // namespace vexa::platform::push::testing
