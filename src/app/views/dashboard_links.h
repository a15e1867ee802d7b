#pragma once
// The dashboard views' interfaces over the sessions and the guest models: what the composer hands the
// panes it builds.
#include "dashboard/views/peer_tool_pane.h"

namespace vexa::app::views {

// A tool tab's peer's screen: a guest's connection, or the registered screen its session's viewer shows.
dashboard::views::PeerScreenControls peerScreenControls();

}  // namespace vexa::app::views
