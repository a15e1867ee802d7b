#pragma once
// Which of this machine's addresses stands behind one of its own mDNS ICE host names
// ("<version-4 UUID>.local"), asked of the local responder only, never of the network.

#include <optional>
#include <string>
#include <string_view>

#include "base/task.h"

namespace vexa::transport {

// The fully qualified lower-case query name, or none when `host` is no such candidate name.
std::optional<std::string> mdnsCandidateName(std::string_view host);

// "ethernet-or-wifi", "bridge", "cellular", "tunnel", "other", "unassigned" or "unknown".
std::string interfaceKind(std::string_view address);

struct SelectedICEHostLookup {
    // `expected` when the name stands for exactly that one address; logs the check.
    static Task<std::optional<std::string>> confirm(std::string host, std::string expected);
    // The one address behind the name when it is assigned to this machine.
    static Task<std::optional<std::string>> resolve(std::string host);
};

}  // namespace vexa::transport
