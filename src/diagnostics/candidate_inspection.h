#pragma once
// Which local UDP port the engine's ICE agent listens on for one connection. The description's own
// candidates are probed with a genuine ICE connectivity check over loopback; the port whose answer is
// signed with the description's own ice-pwd is the connection's.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/task.h"

namespace vexa::diagnostics {

// A host candidate's port, or with `forGatewayMapping` a server-reflexive one's rport; 1024 and above.
std::optional<std::uint16_t> candidatePort(std::string_view line, bool forGatewayMapping);
// The value of the last line with the prefix, when it is 4 to 256 printable ASCII bytes without ':'.
std::optional<std::string> iceCredential(std::string_view prefix, const std::vector<std::string>& lines);

// What one inspection probes, read from the description.
struct ProbeTargets {
    std::string userFragment;
    std::string password;
    bool controlled = false;            // the description offers actpass: we present as the controlled agent
    std::vector<std::uint16_t> ports;   // distinct, in the order of the lines, 1 to 16 of them
    bool operator==(const ProbeTargets&) const = default;

    static constexpr std::size_t maximumPorts = 16;
    static constexpr std::size_t maximumDescriptionBytes = 65536;
    static std::optional<ProbeTargets> of(std::string_view description, bool forGatewayMapping);
};

// The ICE connectivity check sent to the local agent, and the test of its answer.
struct ConnectivityCheck {
    using TransactionID = std::array<std::uint8_t, 12>;

    // `probeFragment` stands for our own user fragment (32 upper-case hex digits of a fresh UUID).
    static Bytes request(std::string_view userFragment, std::string_view password, const TransactionID& id,
                         std::string_view probeFragment, const std::array<std::uint8_t, 8>& tieBreaker,
                         bool controlled);
    // A Binding success or error response to `id` whose MESSAGE-INTEGRITY is made with the password.
    static bool isAuthenticBindingResponse(const Bytes& reply, const TransactionID& id, std::string_view password);

    static constexpr std::uint32_t magicCookie = 0x2112A442;
    static constexpr std::size_t minimumReply = 44;
};

// Sends one check to each port from a socket pinned to loopback (the check never leaves the machine) and
// waits once, at most `waitMilliseconds`, for the first authentic answer. Blocking.
std::optional<std::uint16_t> probeCandidatePorts(const std::string& address, const ProbeTargets& targets,
                                                 int waitMilliseconds = 180);

// The local UDP port of the connection whose own description this is, proved by its ICE agent, on one of
// this machine's addresses written in canonical form. Runs its probes off the main thread.
Task<std::optional<std::uint16_t>> inspectSDPCandidates(std::string description, std::string address,
                                                        bool forGatewayMapping);

// CRC-32 as STUN's FINGERPRINT uses it (reflected polynomial 0xEDB88320, inverted in and out).
std::uint32_t crc32(const std::uint8_t* data, std::size_t size);

}  // namespace vexa::diagnostics
