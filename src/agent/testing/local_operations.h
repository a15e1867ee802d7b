#pragma once
// For the tests of the tools that act on this computer alone: a session model and the operations on it,
// both made by the test's SetUp, and a tool's call performed directly.
#include <memory>
#include <string>
#include <variant>

#include "agent/mcp_service.h"
#include "agent/testing/perform_tool.h"
#include "session/testing/test_support.h"

namespace vexa::agent::testing {

struct LocalOperations : session::testing::SessionTest {
    void TearDown() override {
        operations.reset();
        model.reset();
        SessionTest::TearDown();
    }
    // The call's content items, or its failure's text ("another error" for one that is no MCPFailure).
    std::variant<nlohmann::json, std::string> perform(MCPTool tool,
                                                      nlohmann::json arguments = nlohmann::json::object()) {
        const auto outcome = std::make_shared<ToolOutcome>(performTool(operations, tool, std::move(arguments)));
        if (!outcome->has_value()) return std::string("not ended");
        if (!**outcome) {
            try {
                std::rethrow_exception((*outcome)->error);
            } catch (const MCPFailure& failure) {
                return std::string(failure.what());
            } catch (...) {
                return std::string("another error");
            }
        }
        return ***outcome;
    }

    std::shared_ptr<session::SessionModel> model;
    std::shared_ptr<MCPCommonOperations> operations;
};

}  // namespace vexa::agent::testing
