#pragma once
// What the link asks its owner while a connection `token` gathers its description (peer_link.h), and the
// answers. The transport answers them itself (reply_channels.cpp).

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/webrtc/connection_requests.h"

namespace vexa::transport {

namespace questions {
// The gathered description of a direct route made fit for it: the scoped description, empty to keep the
// gathered one, or refused; `complete` once gathering ended.
struct ScopedICE {
    std::int64_t token = 0;
    std::string sdp;
    bool complete = false;
};
// The router mapping of the connection's port while a STUN server is in use: plan endpoints for the
// description (a MappingPlan, or false without a mapping), open one of the first `count` (1...3) planned
// (true once one opened), tell that ICE connected, or stop.
struct PrepareMapping {
    std::int64_t token = 0;
    std::string sdp;
};
struct OpenMapping {
    std::int64_t token = 0;
    std::int64_t count = 0;
};
struct MappingConnected {
    std::int64_t token = 0;
};
struct StopMapping {
    std::int64_t token = 0;
};
}  // namespace questions
using Question = std::variant<questions::ScopedICE, questions::PrepareMapping, questions::OpenMapping,
                              questions::MappingConnected, questions::StopMapping>;
// The router endpoints planned for a description, and whether the STUN servers saw differing ports.
struct MappingPlan {
    std::vector<std::string> endpoints;
    bool differentPorts = false;
    bool operator==(const MappingPlan&) const = default;
};
// What a question answered: a description, a plan or a yes or no; or the refusal.
using QuestionAnswer = std::variant<std::string, MappingPlan, bool, platform::webrtc::Refusal>;

}  // namespace vexa::transport
