#pragma once
// The remote browser page of a peer's browser tool tab, over the connection's browser tunnel. The tab
// list lives as long as the tool tab: closing the tab stops it.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>

#include "browser/preferences.h"
#include "browser/tab_list.h"
#include "files/session/presentation_request.h"
#include "files/views/presentation_windows.h"
#include "platform/webview/content_rule_store.h"
#include "ui/tool_view.h"
#include "workspace/terminal_workspace.h"

namespace vexa::app::views {

// None without a browser tunnel on the connection. Its back action, "action.close", is `close`, which
// closes the tab. Its tabs and settings follow `preferences`; their content rules compile in `rules`; the
// find commands reach it on the centre of `application`.
std::shared_ptr<ui::ToolView> makePeerBrowserView(const std::shared_ptr<workspace::MacPeerToolTab>& tab,
                                                  std::function<void()> close,
                                                  std::shared_ptr<browser::BrowserPreferences> preferences,
                                                  std::shared_ptr<platform::webview::DeferredContentRuleStore> rules,
                                                  std::shared_ptr<UserDefaults> application);

// The pages presentation windows show for a presented web address, over the presenting connection's
// tunnel; none without one. A page's back action, "action.close", is the builder's `close`.
files::views::PeerPresentationView::PageBuilder presentedBrowserPages(
    std::shared_ptr<browser::BrowserPreferences> preferences,
    std::shared_ptr<platform::webview::DeferredContentRuleStore> rules);

// The tab list of a browser tool tab while its page exists in the workspace's window family.
std::shared_ptr<browser::RemoteBrowserTabs> browserTabsOfTool(const workspace::TerminalWorkspace& workspace,
                                                              const workspace::MacPeerToolTab& tab);

}  // namespace vexa::app::views
