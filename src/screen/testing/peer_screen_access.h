#pragma once
// The paired screens' features as their tests set them up and look into them.
#include <cstdint>
#include <optional>
#include <string>

#include "screen/peer_screen_hosting.h"
#include "screen/peer_screen_viewer.h"

namespace vexa::screen {

struct PeerScreenViewerAccess {
    static std::optional<session::PeerToolReturnPermission>& pendingScreenReturn(PeerScreenViewer& v) {
        return v.pendingScreenReturn_;
    }
};

struct PeerScreenHostingAccess {
    static std::optional<Uuid>& localScreenGrant(PeerScreenHosting& h) { return h.localScreenGrant_; }
    static Published<std::optional<std::uint32_t>>& registeredScreenDisplayID(PeerScreenHosting& h) {
        return h.registeredScreenDisplayID_;
    }
    static Published<std::optional<std::string>>& registeredScreenError(PeerScreenHosting& h) {
        return h.registeredScreenError_;
    }
};

}  // namespace vexa::screen
