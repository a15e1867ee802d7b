#pragma once
// The dashboard's faces of the sessions' features and of the guest models.
#include <memory>

#include "dashboard/peer_uses.h"

namespace vexa::app::links {

// Terminal sharing, the shared screens and the guest connections as the connections aggregate reads them.
std::shared_ptr<dashboard::PeerUses> dashboardUses();

}  // namespace vexa::app::links
