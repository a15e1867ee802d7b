#pragma once
// Where a command-line request comes from: the trusted tab the tool runs in, if any, and what the kernel
// said of the tool's process at accept (shown with every question the request asks).
#include <optional>
#include <utility>
#include <vector>

#include "agent/command_approval.h"
#include "base/bytes.h"

namespace vexa::agent {

struct CommandOrigin {
    CommandOrigin() = default;
    CommandOrigin(std::nullopt_t) {}                                  // NOLINT: implicit on purpose
    CommandOrigin(std::optional<Uuid> tab) : tab(std::move(tab)) {}   // NOLINT: implicit on purpose
    CommandOrigin(std::optional<Uuid> tab, std::vector<CommandApprovalRequest::Row> requester)
        : tab(std::move(tab)), requester(std::move(requester)) {}

    std::optional<Uuid> tab;
    std::vector<CommandApprovalRequest::Row> requester;
};

}  // namespace vexa::agent
