#pragma once
// The content rule lists that keep a tab's web view on its one loopback origin: every address on a
// loopback host is blocked in any frame, except the selected origin and the extra ports the user
// allowed, and those only while the top-level page is on the selected origin. The text is the web
// view's content blocker JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "browser/loopback_origin.h"

namespace vexa::browser::ContentRules {

// The host, then ":port", or "(:port)?" on the scheme's default port, then "/".
std::string originPattern(const BrowserLoopbackOrigin& origin, std::uint16_t port);
// Block rules only without an origin; with one, also the exceptions for its port and `additionalPorts`
// (in that order, both schemes of the origin's security for each).
std::string ruleListJSON(const std::optional<BrowserLoopbackOrigin>& origin,
                         const std::vector<std::uint16_t>& additionalPorts);

// The identifiers of a tab's lists; a new local list never takes the name of the one it replaces.
std::string defaultIdentifier(const std::string& ruleID);
std::string localIdentifier(const std::string& ruleID, const std::optional<std::string>& currentLocal);

// The address with its default port written out when it is on the selected origin and that origin
// uses its scheme's default port; otherwise unchanged.
std::string explicitPortURL(const std::string& address, const std::optional<BrowserLoopbackOrigin>& selected);

}  // namespace vexa::browser::ContentRules
