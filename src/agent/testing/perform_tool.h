#pragma once
// Runs one tool of this computer's operations on the main loop and waits for it, for the operations' tests.
#include <chrono>
#include <memory>
#include <optional>

#include "agent/mcp_service.h"
#include "base/main_loop.h"
#include "base/settled.h"

namespace vexa::agent::testing {

using ToolOutcome = std::optional<Settled<nlohmann::json>>;

inline Task<void> performInto(std::shared_ptr<MCPCommonOperations> operations, MCPTool tool, nlohmann::json arguments,
                              std::shared_ptr<ToolOutcome> outcome) {
    auto ended = co_await settled(operations->perform(tool, std::move(arguments)));
    *outcome = std::move(ended);
}

// How the call ended: its content items or its error; none when it did not end within `limit`.
inline ToolOutcome performTool(const std::shared_ptr<MCPCommonOperations>& operations, MCPTool tool,
                               nlohmann::json arguments, std::chrono::seconds limit = std::chrono::seconds(5)) {
    auto outcome = std::make_shared<ToolOutcome>();
    auto handle = spawn(performInto(operations, tool, std::move(arguments), outcome));
    MainLoop::runUntil([&] { return outcome->has_value(); }, limit);
    return std::move(*outcome);
}

}  // namespace vexa::agent::testing
