#pragma once
// The agent service's failure: one plain English text meant for the agent, shown as it is.
#include <stdexcept>
#include <string>

namespace vexa::agent {

class MCPFailure : public std::runtime_error {
public:
    explicit MCPFailure(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

}  // namespace vexa::agent
