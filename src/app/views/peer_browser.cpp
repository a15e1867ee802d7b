#include "app/views/peer_browser.h"

#include <map>

#include "browser/tunnel_session.h"
#include "browser/views/remote_browser_view.h"
#include "browser/web_tab.h"
#include "workspace/session_link.h"

namespace vexa::app::views {

namespace {

std::map<Uuid, std::weak_ptr<browser::RemoteBrowserTabs>>& toolLists() {
    static std::map<Uuid, std::weak_ptr<browser::RemoteBrowserTabs>> lists;
    return lists;
}

}  // namespace

PeerBrowserContent makePeerBrowserView(const std::shared_ptr<workspace::MacPeerToolTab>& tab,
                                       std::shared_ptr<browser::BrowserPreferences> preferences,
                                       std::shared_ptr<platform::webview::DeferredContentRuleStore> rules) {
    PeerBrowserContent content;
    auto link = tab ? std::dynamic_pointer_cast<workspace::SessionLink>(tab->peer.session) : nullptr;
    auto model = link ? link->sessionModel() : nullptr;
    auto session = model ? browser::tunnelOf(*model) : nullptr;
    if (!session) return content;
    auto tabs = browser::RemoteBrowserTabs::make(
        nullptr, session,
        browser::webTabs(session, browser::RemoteBrowserWebTab::Environment::standard(preferences, rules)));
    browser::views::RemoteBrowserView::Options options;
    options.session = session;
    options.tabs = tabs;
    options.preferences = std::move(preferences);
    options.workspaceSelected = false;
    std::weak_ptr<workspace::MacPeerToolTab> weakTab = tab;
    options.onBack = [weakTab] {
        if (auto t = weakTab.lock()) t->close();
    };
    auto* view = Gtk::make_managed<browser::views::RemoteBrowserView>(std::move(options));
    toolLists()[tab->id] = tabs;
    std::weak_ptr<browser::RemoteBrowserTabs> weakTabs = tabs;
    const Uuid id = tab->id;
    tab->onClose = [weakTabs, id] {
        toolLists().erase(id);
        if (auto list = weakTabs.lock()) list->stop();
    };
    tab->openPage = [weakTabs](const std::string& address) {
        if (auto list = weakTabs.lock()) list->openPage(address);
    };
    content.widget = GTK_WIDGET(view->gobj());
    content.selected = [view](bool selected) { view->setWorkspaceSelected(selected); };
    return content;
}

files::views::PeerPresentationView::PageBuilder presentedBrowserPages(
    std::shared_ptr<browser::BrowserPreferences> preferences,
    std::shared_ptr<platform::webview::DeferredContentRuleStore> rules) {
    return [preferences = std::move(preferences), rules = std::move(rules)](
               const files::PeerPresentationRequest& request, const std::string& address,
               std::function<void()> close) -> Gtk::Widget* {
        auto model = request.model.lock();
        auto session = model ? browser::tunnelOf(*model) : nullptr;
        if (!session) return nullptr;
        browser::views::RemoteBrowserView::Options options;
        options.session = session;
        options.initialAddress = address;
        options.tabFactory =
            browser::webTabs(session, browser::RemoteBrowserWebTab::Environment::standard(preferences, rules));
        options.onBack = std::move(close);
        options.backTitle = "action.close";
        options.preferences = preferences;
        return Gtk::make_managed<browser::views::RemoteBrowserView>(std::move(options));
    };
}

std::shared_ptr<browser::RemoteBrowserTabs> browserTabsOfTool(const workspace::MacPeerToolTab& tab) {
    auto found = toolLists().find(tab.id);
    return found == toolLists().end() ? nullptr : found->second.lock();
}

}  // namespace vexa::app::views
