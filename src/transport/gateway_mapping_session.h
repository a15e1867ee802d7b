#pragma once
// The router port-mapping session of one peer connection, as far as the transport drives it: begun
// with the connection's STUN URL, verified when the connection is up, stopped with the connection.
// No router is asked for a mapping: the session only keeps the state the transport reports.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexa::transport {

struct GatewayMappingPlan {
    std::string address;
    std::uint16_t externalPort = 0;
};

class GatewayMappingSession {
public:
    enum class ConnectionState { checking, iceConnected, verified };

    // The default STUN server of the settings; only connections through it start a mapping.
    static constexpr const char* defaultStunURL = "stun:stun.vexa.example:3478";

    std::vector<GatewayMappingPlan> prepared;
    std::optional<std::string> differingPortsAddress;
    ConnectionState connectionState = ConnectionState::checking;

    void begin(const std::optional<std::string>& stunURL);
    std::vector<std::string> candidateLines(const std::string& description);
    bool open(int count);
    void markVerified() { connectionState = ConnectionState::verified; }
    void stop() {
        stopped_ = true;
        prepared.clear();
    }

    bool isStopped() const { return stopped_; }
    bool hasBegun() const { return begun_; }

private:
    bool stopped_ = false;
    bool begun_ = false;
};

}  // namespace vexa::transport
