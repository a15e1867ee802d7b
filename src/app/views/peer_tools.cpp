/*
 * Ties each kind of peer tool to the code that builds its content. `applicationToolContents` fills
 * a table of builders from the application's services, and `peerToolPanes` turns such a table into
 * the factory that makes a pane for a tool tab, together with the action that closes that tab.
 */
#include "app/views/peer_tools.h"

#include "app/links/workspace_link.h"
#include "app/views/dashboard_links.h"
#include "app/views/peer_browser.h"
#include "app/views/peer_files.h"
#include "screen/views/screen_tool_view.h"
#include "settings/views/service_level.h"

namespace vexa::app::views {

using Kind = workspace::MacPeerToolTab::Kind;

namespace {

std::optional<screen::views::RegisteredScreenRequests> registeredScreenOf(
    const std::shared_ptr<workspace::PeerSession>& peer) {
    // A session without a host yields no requests, and the host is looked up anew at each call.
    auto host = links::WorkspaceLink::hostOf(peer.get());
    if (!host) return std::nullopt;
    return screen::views::RegisteredScreenRequests::of(host);
}

}  // namespace

workspace::views::TerminalWorkspaceView::ToolPaneFactory peerToolPanes(dashboard::views::PeerToolContents contents) {
    // The screen controls are made once, with the factory, and passed to every pane it makes.
    return [contents = std::move(contents), screens = peerScreenControls()](
               const std::shared_ptr<workspace::MacPeerToolTab>& tab,
               const std::shared_ptr<workspace::TerminalWorkspace>& workspace) {
        // The close action needs the tab's id, so without a tab it stays an empty function.
        auto close = tab ? dashboard::views::closingToolTab(workspace, tab->id) : std::function<void()>();
        return dashboard::views::makePeerToolPane(tab, contents, screens, std::move(close));
    };
}

dashboard::views::PeerToolContents applicationToolContents(const Services& services) {
    dashboard::views::PeerToolContents contents;
    contents[Kind::screen] =
        [defaults = services.defaults](const std::shared_ptr<workspace::MacPeerToolTab>& tab,
                                       const std::function<void()>&) -> std::shared_ptr<ui::ToolView> {
        // The tab is checked here, while the browser and files builders check it themselves. The
        // close action goes unused.
        return tab ? screen::views::makeScreenToolView(tab, registeredScreenOf, defaults, captureAccessOpener())
                   : nullptr;
    };
    // The builder captures the members it needs, not `services`, which is only a reference and may
    // be gone when a tab opens.
    contents[Kind::browser] = [preferences = services.browserPreferences, rules = services.contentRules,
                               application = services.defaults](const std::shared_ptr<workspace::MacPeerToolTab>& tab,
                                                                const std::function<void()>& close) {
        return makePeerBrowserView(tab, close, preferences, rules, application);
    };
    contents[Kind::files] = makePeerFilesToolView;
    return contents;
}

std::function<void()> captureAccessOpener() {
    return [] {
        // The page is looked up when the opener runs, and without one nothing opens.
        if (const auto page = settings::views::settingsURL(settings::views::ReceiverPermissionIssue::accessibility))
            settings::views::openSettingsPage(*page);
    };
}

}  // namespace vexa::app::views
