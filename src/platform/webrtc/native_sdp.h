#pragma once
// The descriptions of a data-channel-only connection, written and read the way webrtcbin writes and
// reads them: one bundled m=application section over UDP/DTLS/SCTP with its ICE credentials, DTLS
// fingerprint and role, SCTP port and every gathered candidate.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::platform::webrtc::native {

// What a peer assumes when a description has no a=max-message-size.
inline constexpr std::uint64_t defaultMaximumMessageSize = 65'536;

struct SessionDescription {
    std::string iceUfrag, icePwd;
    std::string fingerprint;  // "sha-256 AB:CD:…"
    std::string setup;        // "actpass", "active" or "passive"
    std::string mid = "application0";
    std::uint16_t sctpPort = 5000;
    std::optional<std::uint64_t> maximumMessageSize;
    std::vector<std::string> candidates;  // "a=candidate:…" lines
};

// Nothing unless the text holds an m=application section with ICE credentials and a fingerprint.
std::optional<SessionDescription> parseDescription(std::string_view text);
std::string writeDescription(const SessionDescription& description, std::uint64_t sessionId);

}  // namespace vexa::platform::webrtc::native
