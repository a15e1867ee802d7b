/*
 * Keeps the list of browser tabs for one tunnel session, with one tab selected, and saves the
 * pinned ones in the session's tab store. User actions change the observable list and selection
 * and then persist. Events from outside arrive through weak callbacks: a trust change rebuilds the
 * tabs, while lost permission or a gateway error stops the list. After stop, the operations that
 * change tabs do nothing.
 */
#include "browser/tab_list.h"

#include <algorithm>

#include "browser/address.h"

namespace vexa::browser {

using Page = BrowserTabSession::Page;

std::shared_ptr<RemoteBrowserTabs> RemoteBrowserTabs::create(std::shared_ptr<BrowserTunnelSession> session,
                                                             TabFactory tabs, std::optional<std::string> initialAddress,
                                                             BrowserLocalGateway::StoreFactory stores) {
    std::shared_ptr<RemoteBrowserTabs> list(
        new RemoteBrowserTabs(std::move(session), std::move(tabs), std::move(stores)));
    // Setup is a separate step because it calls weak_from_this, which works only once a shared_ptr
    // owns the object.
    list->setUp(std::move(initialAddress));
    return list;
}

std::shared_ptr<RemoteBrowserTabs> RemoteBrowserTabs::make(std::shared_ptr<RemoteBrowserTabs> existing,
                                                           std::shared_ptr<BrowserTunnelSession> session,
                                                           TabFactory tabs, std::optional<std::string> initialAddress) {
    // An existing list is returned as it is; the other arguments, including the initial address,
    // are then ignored.
    if (existing) return existing;
    return create(std::move(session), std::move(tabs), std::move(initialAddress));
}

// The gateway and the store are built from session_, as the parameter has been moved from, so
// session_ must be declared before them.
RemoteBrowserTabs::RemoteBrowserTabs(std::shared_ptr<BrowserTunnelSession> session, TabFactory tabs,
                                     BrowserLocalGateway::StoreFactory stores)
    : session_(std::move(session)),
      gateway_(BrowserLocalGateway::forTunnel(session_, std::move(stores))),
      tabStore_(session_->tabStore()),
      makeTab_(std::move(tabs)) {}

void RemoteBrowserTabs::setUp(std::optional<std::string> initialAddress) {
    std::vector<std::shared_ptr<RemoteBrowserTab>> made;
    std::ptrdiff_t selected = 0;
    if (tabStore_) {
        if (auto stored = tabStore_->load()) {
            if (auto kept = BrowserTabSession::forPinnedPages(stored->pages, stored->selectedIndex)) {
                for (const auto& page : kept->pages) made.push_back(makeTab_(page, gateway_));
                selected = kept->selectedIndex;
            }
        }
    }
    // Without usable stored pages there is one blank tab, so the list is not empty and the
    // selected index 0 is valid.
    if (made.empty()) made.push_back(makeTab_(std::nullopt, gateway_));
    for (auto& tab : made) connectTab(*tab);
    // Has to come before the next line, which moves the vector away.
    selectedTab_.set(made[std::size_t(selected)]);
    tabs_.set(std::move(made));

    std::weak_ptr<RemoteBrowserTabs> weak = weak_from_this();
    trustObserver_ = gateway_->trustChanged().connect([weak] {
        if (auto list = weak.lock()) list->rebuildTabs();
    });
    permissionObserver_ = session_->allowed.observe([weak](const bool& allowed) {
        if (auto list = weak.lock(); list && !allowed) list->stop();
    });
    gateway_->addBrowser(browserID_, [weak](std::exception_ptr error) {
        if (auto list = weak.lock()) list->stop(error);
    });
    if (initialAddress) openPage(*initialAddress);
}

void RemoteBrowserTabs::connectTab(RemoteBrowserTab& tab) {
    std::weak_ptr<RemoteBrowserTabs> weak = weak_from_this();
    tab.pageDidChange = [weak] {
        if (auto list = weak.lock()) list->persist();
    };
    tab.openLinkInNewTab = [weak](std::string address) {
        if (auto list = weak.lock()) list->openInNewTab(address);
    };
}

std::ptrdiff_t RemoteBrowserTabs::indexOf(const std::shared_ptr<RemoteBrowserTab>& tab) const {
    const auto& list = tabs_.get();
    auto it = std::find(list.begin(), list.end(), tab);
    return it == list.end() ? -1 : it - list.begin();
}

void RemoteBrowserTabs::openPage(const std::string& address) {
    if (stopped_ || !session_->allowed.get() || !BrowserAddress::isWebURL(address)) return;
    // A blank selected tab is reused, so opening a page does not leave an empty tab behind.
    auto target = selectedTab_.get() && selectedTab_.get()->isBlank() ? selectedTab_.get() : openTab();
    target->load(address);
}

std::shared_ptr<RemoteBrowserTab> RemoteBrowserTabs::openTab() {
    if (stopped_) return selectedTab_.get();
    auto tab = makeTab_(std::nullopt, gateway_);
    connectTab(*tab);
    // The tab must be in the list first, because select ignores tabs it cannot find there.
    tabs_.modify([&](auto& list) { list.push_back(tab); });
    select(tab);
    return tab;
}

void RemoteBrowserTabs::closeTab(const std::shared_ptr<RemoteBrowserTab>& tab) {
    if (stopped_) return;
    const auto index = indexOf(tab);
    if (index < 0) return;
    // If the selected tab was erased, persist does nothing until a new one is selected, because
    // the selection is not in the list.
    tabs_.modify([&](auto& list) { list.erase(list.begin() + index); });
    tab->stop(nullptr);
    if (tabs_.get().empty()) {
        openTab();
        return;
    }
    if (tab == selectedTab_.get()) {
        // The right neighbour takes over, or the new last tab. In A, B, C, closing B gives min(1,
        // 1) and selects C; closing C gives min(1, 2) and selects B.
        const auto next = std::min<std::ptrdiff_t>(std::ptrdiff_t(tabs_.get().size()) - 1, index);
        select(tabs_.get()[std::size_t(next)]);
        return;
    }
    persist();
}

void RemoteBrowserTabs::select(const std::shared_ptr<RemoteBrowserTab>& tab) {
    if (stopped_ || tab == selectedTab_.get() || indexOf(tab) < 0) return;
    // A closed tab that was selected is no longer in the list; its dialogs went with its stop.
    if (auto previous = selectedTab_.get(); previous && indexOf(previous) >= 0) previous->setDialogsAvailable(false);
    selectedTab_.set(tab);
    persist();
    tab->start();
}

void RemoteBrowserTabs::togglePin(const std::shared_ptr<RemoteBrowserTab>& tab) {
    if (stopped_ || !tab->url() || indexOf(tab) < 0) return;
    tab->setPinned(!tab->isPinned());
    persist();
}

// The offset is a gap in the list before the move, from 0 to count. Moving A to 3 in A, B, C, D
// removes A first, so it is inserted at 2, giving B, C, A, D. The gaps on either side of the tab
// change nothing.
void RemoteBrowserTabs::moveTab(const Uuid& id, std::ptrdiff_t offset) {
    const auto count = std::ptrdiff_t(tabs_.get().size());
    if (stopped_ || offset < 0 || offset > count) return;
    const auto& list = tabs_.get();
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& tab) { return tab->id == id; });
    if (it == list.end()) return;
    const auto index = it - list.begin();
    if (offset == index || offset == index + 1) return;
    tabs_.modify([&](auto& tabs) {
        auto moved = tabs[std::size_t(index)];
        tabs.erase(tabs.begin() + index);
        tabs.insert(tabs.begin() + (offset > index ? offset - 1 : offset), std::move(moved));
    });
    persist();
}

std::vector<Page> RemoteBrowserTabs::pages(bool displayed) const {
    std::vector<Page> out;
    for (const auto& tab : tabs_.get())
        out.emplace_back(displayed ? tab->displayedAddress() : tab->url(), tab->title(), tab->isPinned());
    return out;
}

void RemoteBrowserTabs::persist() {
    if (stopped_ || !tabStore_) return;
    const auto selected = indexOf(selectedTab_.get());
    if (selected < 0) return;
    // When there is nothing to keep, the stored entry is removed, so old pages do not return at
    // the next setup.
    if (auto kept = BrowserTabSession::forPinnedPages(pages(false), selected)) tabStore_->save(*kept);
    else tabStore_->remove();
}

void RemoteBrowserTabs::rebuildTabs() {
    if (stopped_) return;
    const auto selected = indexOf(selectedTab_.get());
    if (selected < 0) return;
    const auto old = tabs_.get();
    // Pages are read before any tab is stopped, using displayed addresses where persist uses url.
    // Order is kept, so the selected index still fits the new list.
    const auto kept = pages(true);
    std::vector<std::shared_ptr<RemoteBrowserTab>> made;
    for (std::size_t i = 0; i < old.size(); ++i) {
        old[i]->stop(nullptr);
        auto tab = makeTab_(kept[i], gateway_);
        connectTab(*tab);
        made.push_back(std::move(tab));
    }
    auto chosen = made[std::size_t(selected)];
    tabs_.set(std::move(made));
    selectedTab_.set(chosen);
    chosen->start();
}

void RemoteBrowserTabs::openInNewTab(const std::string& address) {
    if (stopped_) return;
    openTab()->loadRequest(address);
}

void RemoteBrowserTabs::stop(std::exception_ptr error) {
    if (stopped_) return;
    // Set before the tabs are stopped, so a page change reported meanwhile cannot overwrite the
    // saved pages, and a nested stop returns at once.
    stopped_ = true;
    trustObserver_.cancel();
    permissionObserver_.cancel();
    for (const auto& tab : tabs_.get()) tab->stop(error);
    gateway_->removeBrowser(browserID_);
}

}  // namespace vexa::browser
