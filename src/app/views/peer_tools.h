#pragma once
// What the peer tool tabs of one application's windows show. Each application hands its own to its
// windows' terminal areas, so that two in one process build their tools on their own services.
#include <functional>

#include "app/services.h"
#include "dashboard/views/peer_tool_pane.h"
#include "workspace/views/terminal_area.h"

namespace vexa::app::views {

// The terminal area's tool panes, each kind's content built by `contents`.
workspace::views::TerminalWorkspaceView::ToolPaneFactory peerToolPanes(dashboard::views::PeerToolContents contents);

// An application's contents: the screen page on its settings, the remote browser on its preferences and
// content rules, the remote file browser.
dashboard::views::PeerToolContents applicationToolContents(const Services& services);

// What a screen page's capture-access link opens: the desktop's page for this application's permission to
// hold off the desktop's shortcuts.
std::function<void()> captureAccessOpener();

}  // namespace vexa::app::views
