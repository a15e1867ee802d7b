#pragma once
// What fills a peer's screen tool tab: a paired computer's screen page over its session, or the screen
// page of a guest connection. Shown while the tab's pane is on screen.
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/user_defaults.h"
#include "screen/views/registered_peer_screen.h"
#include "ui/tool_view.h"

namespace vexa::workspace {
class MacPeerToolTab;
class PeerSession;
class TerminalWorkspace;
}  // namespace vexa::workspace

namespace vexa::screen::views {

// A paired computer's screen requests for a workspace peer, as the composer finds its session; none for a
// peer without one.
using RegisteredScreenLookup =
    std::function<std::optional<RegisteredScreenRequests>(const std::shared_ptr<workspace::PeerSession>& peer)>;

// None for a tab of another kind or a peer without a session. A paired computer's screen session is kept
// when the page goes while its tab is still open. `openCaptureAccess` backs the bar's capture-access link.
std::shared_ptr<ui::ToolView> makeScreenToolView(const std::shared_ptr<workspace::MacPeerToolTab>& tab,
                                                 const RegisteredScreenLookup& registeredScreen,
                                                 std::shared_ptr<UserDefaults> defaults,
                                                 std::function<void()> openCaptureAccess = {});

// The page of a paired computer's screen tab over `requests` (a managed widget), shown while it is on
// screen. While the tab is open, neither the page going nor a request that ends while the tab is in the
// background stops the session.
RegisteredPeerScreenPage* makeRegisteredScreenTabPage(const std::shared_ptr<workspace::MacPeerToolTab>& tab,
                                                      RegisteredScreenRequests requests,
                                                      std::shared_ptr<UserDefaults> defaults,
                                                      std::function<void()> openCaptureAccess = {},
                                                      std::shared_ptr<Clock> clock = Clock::system());

}  // namespace vexa::screen::views
