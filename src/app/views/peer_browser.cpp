/*
 * Builds remote browser views that load pages through a connection's browser tunnel, one kind for
 * tool tabs and one for presented addresses. Both first resolve the connection to a tunnel session
 * and give null when there is none. For a tool tab the list of web tabs is made here and shared
 * between the view and its wrapper, while the tool tab's callbacks hold it weakly. The lookup at
 * the end goes the other way, from a tool tab's id through the window family's pane to that
 * wrapper and its list.
 */
#include "app/views/peer_browser.h"

#include "app/links/workspace_link.h"
#include "browser/tunnel_session.h"
#include "browser/views/remote_browser_view.h"
#include "browser/web_tab.h"
#include "dashboard/views/peer_tool_pane.h"

namespace vexa::app::views {

namespace {

// The page of a browser tool tab and the tab list it shows.
class PeerBrowserToolView final : public ui::WidgetToolView {
public:
    PeerBrowserToolView(browser::views::RemoteBrowserView& view, std::shared_ptr<browser::RemoteBrowserTabs> tabs)
        : WidgetToolView(GTK_WIDGET(view.gobj())), view_(view), tabs_(std::move(tabs)) {}

    void setSelected(bool selected) override { view_.setWorkspaceSelected(selected); }
    const std::shared_ptr<browser::RemoteBrowserTabs>& tabs() const { return tabs_; }

private:
    browser::views::RemoteBrowserView& view_;  // alive while the view holds its widget
    // A strong reference: the list stays reachable for the tool tab's weak callbacks at least as
    // long as this wrapper exists.
    std::shared_ptr<browser::RemoteBrowserTabs> tabs_;
};

}  // namespace

std::shared_ptr<ui::ToolView> makePeerBrowserView(const std::shared_ptr<workspace::MacPeerToolTab>& tab,
                                                  std::function<void()> close,
                                                  std::shared_ptr<browser::BrowserPreferences> preferences,
                                                  std::shared_ptr<platform::webview::DeferredContentRuleStore> rules,
                                                  std::shared_ptr<UserDefaults> application) {
    // Each step passes null on, so a missing tab, host or tunnel all end at the one check below,
    // before anything is built or set on the tab. A session also proves that `tab` is set, which
    // is why it is used unchecked further down.
    auto host = tab ? links::WorkspaceLink::hostOf(tab->peer.session.get()) : nullptr;
    auto session = host ? browser::tunnelOf(*host) : nullptr;
    if (!session) return nullptr;
    auto tabs = browser::RemoteBrowserTabs::make(
        nullptr, session,
        browser::webTabs(session, browser::RemoteBrowserWebTab::Environment::standard(preferences, rules)));
    browser::views::RemoteBrowserView::Options options;
    options.session = session;
    options.tabs = tabs;
    options.preferences = std::move(preferences);
    options.application = std::move(application);
    // The page starts as not shown; `setSelected` on the wrapper changes this later.
    options.workspaceSelected = false;
    // Back leaves the tool as closing its tab does: the workspace takes the tab away.
    options.onBack = std::move(close);
    options.backTitle = "action.close";
    auto* view = Gtk::make_managed<browser::views::RemoteBrowserView>(std::move(options));
    // The tool tab stores the two callbacks below. Held strongly there, the list would outlive its
    // page for as long as the tab kept them; held weakly, a late call finds no list and does
    // nothing.
    std::weak_ptr<browser::RemoteBrowserTabs> weakTabs = tabs;
    tab->onClose = [weakTabs] {
        if (auto list = weakTabs.lock()) list->stop();
    };
    tab->openPage = [weakTabs](const std::string& address) {
        if (auto list = weakTabs.lock()) list->openPage(address);
    };
    return std::make_shared<PeerBrowserToolView>(*view, std::move(tabs));
}

files::views::PeerPresentationView::PageBuilder presentedBrowserPages(
    std::shared_ptr<browser::BrowserPreferences> preferences,
    std::shared_ptr<platform::webview::DeferredContentRuleStore> rules) {
    // The builder can run many times, once for each presented page, so it keeps its own
    // `preferences` and `rules` and hands out copies instead of moving them on.
    return [preferences = std::move(preferences), rules = std::move(rules)](
               const files::PeerPresentationRequest& request, const std::string& address,
               std::function<void()> close) -> Gtk::Widget* {
        // The connection is held only during this call. One that has already ended gives null,
        // just as one without a tunnel does.
        auto model = request.model.lock();
        auto session = model ? browser::tunnelOf(*model) : nullptr;
        if (!session) return nullptr;
        browser::views::RemoteBrowserView::Options options;
        options.session = session;
        options.initialAddress = address;
        // The view gets a factory here, not a finished list as in the tool tab, so there is no
        // list to wire to callbacks.
        options.tabFactory =
            browser::webTabs(session, browser::RemoteBrowserWebTab::Environment::standard(preferences, rules));
        options.onBack = std::move(close);
        options.backTitle = "action.close";
        options.preferences = preferences;
        return Gtk::make_managed<browser::views::RemoteBrowserView>(std::move(options));
    };
}

std::shared_ptr<browser::RemoteBrowserTabs> browserTabsOfTool(const workspace::TerminalWorkspace& workspace,
                                                              const workspace::MacPeerToolTab& tab) {
    const auto& family = workspace.family();
    if (!family) return nullptr;
    auto found = family->toolViews.find(tab.id);
    if (found == family->toolViews.end()) return nullptr;
    // Both casts must succeed: the stored view has to be a tool pane and its content the wrapper
    // above. The id of a files tab, for example, finds a pane whose content is another type, and
    // the result is null.
    auto* pane = dynamic_cast<dashboard::views::MacPeerToolPane*>(found->second.get());
    auto* page = pane ? dynamic_cast<PeerBrowserToolView*>(pane->content()) : nullptr;
    return page ? page->tabs() : nullptr;
}

}  // namespace vexa::app::views
