#pragma once
// The terminal sharing of a session that a test configured with it.
#include <stdexcept>

#include "session/terminal_sharing.h"

namespace vexa::session::testing {

inline TerminalSharing& sharingOf(const FeatureHost& session) {
    auto* sharing = TerminalSharing::of(session);
    if (!sharing) throw std::logic_error("the session was made without terminal sharing");
    return *sharing;
}

}  // namespace vexa::session::testing
