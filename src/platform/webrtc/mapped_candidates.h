#pragma once
// The router endpoints the bridge planned for this connection ("address:port", IPv4), written into the
// page's own description as server-reflexive candidates before it is handed out: each related to the
// description's first IPv4 UDP host candidate of component 1 and ranked below every candidate of its
// own, so that the peer tries them last. A granted mapping then forwards one of them to the ICE socket.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexa::platform::webrtc {

// None when an endpoint is no IPv4 "address:port" or the description has no such host candidate.
std::optional<std::string> withMappedCandidates(const std::string& description,
                                                const std::vector<std::string>& endpoints);

// A description without its candidate lines, and those candidates ("candidate:…") each with the index
// of its media section, for a peer that is reached only later.
struct CandidateSplit {
    std::string description;
    std::vector<std::pair<unsigned, std::string>> candidates;
};
CandidateSplit withoutCandidates(const std::string& description);

}  // namespace vexa::platform::webrtc
