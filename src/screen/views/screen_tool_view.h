#pragma once
// What fills a peer's screen tool tab: a paired computer's screen page over its session, or the screen
// page of a guest connection. Shown while the tab's pane is on screen.
#include <functional>
#include <memory>

#include "base/user_defaults.h"
#include "ui/tool_view.h"

namespace vexa::workspace {
class MacPeerToolTab;
class TerminalWorkspace;
}  // namespace vexa::workspace

namespace vexa::screen::views {

// None for a tab of another kind or a peer without a session. A paired computer's screen session is kept
// when the page goes while its tab is still open. `openCaptureAccess` backs the bar's capture-access link.
std::shared_ptr<ui::ToolView> makeScreenToolView(const std::shared_ptr<workspace::MacPeerToolTab>& tab,
                                                 std::shared_ptr<UserDefaults> defaults,
                                                 std::function<void()> openCaptureAccess = {});

}  // namespace vexa::screen::views
