#pragma once
// The model of one remote-browser window: its tabs in strip order, the selected tab, the connection's
// tunnel and a gateway of its own. It restores the peer's pinned tabs when made, stores them after
// every change of a page, a pin, the order or the selection, re-creates every tab when the gateway
// moves to another store, and shuts every tab down when browsing is withdrawn, the gateway stops with
// an error, or its owner stops it. Main thread.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/signal.h"
#include "browser/local_gateway.h"
#include "browser/tab_store.h"
#include "browser/tunnel_session.h"

namespace vexa::browser {

// What the list asks of a tab; the tab itself (its web view and navigation) lives elsewhere.
class RemoteBrowserTab {
public:
    virtual ~RemoteBrowserTab() = default;

    const Uuid id = Uuid::random();
    // Set by the list; hold the list weakly.
    std::function<void()> pageDidChange;
    std::function<void(std::string)> openLinkInNewTab;

    virtual std::optional<std::string> url() const = 0;
    virtual std::optional<std::string> title() const = 0;
    // The address being loaded while a load runs, else `url`.
    virtual std::optional<std::string> displayedAddress() const = 0;
    virtual bool isPinned() const = 0;
    virtual void setPinned(bool pinned) = 0;
    virtual bool isBlank() const = 0;
    virtual void start() = 0;
    // With an error the tab shows it as its page error.
    virtual void stop(std::exception_ptr error) = 0;
    virtual void load(const std::string& address) = 0;
    virtual void loadRequest(const std::string& address) = 0;
    // When the site's dialogs may show; a pending one is dismissed.
    virtual void setDialogsAvailable(bool available) = 0;
};

class RemoteBrowserTabs : public std::enable_shared_from_this<RemoteBrowserTabs> {
public:
    // A tab from a stored page, or a blank one.
    using TabFactory = std::function<std::shared_ptr<RemoteBrowserTab>(std::optional<BrowserTabSession::Page>,
                                                                       const std::shared_ptr<BrowserLocalGateway>&)>;

    static std::shared_ptr<RemoteBrowserTabs> create(
        std::shared_ptr<BrowserTunnelSession> session, TabFactory tabs,
        std::optional<std::string> initialAddress = std::nullopt,
        BrowserLocalGateway::StoreFactory stores = BrowserWebsiteData::dataStore);
    // The list given, or a new one.
    static std::shared_ptr<RemoteBrowserTabs> make(std::shared_ptr<RemoteBrowserTabs> existing,
                                                   std::shared_ptr<BrowserTunnelSession> session, TabFactory tabs,
                                                   std::optional<std::string> initialAddress = std::nullopt);

    const std::vector<std::shared_ptr<RemoteBrowserTab>>& tabs() const { return tabs_.get(); }
    const Published<std::vector<std::shared_ptr<RemoteBrowserTab>>>& publishedTabs() const { return tabs_; }
    const std::shared_ptr<RemoteBrowserTab>& selectedTab() const { return selectedTab_.get(); }
    [[nodiscard]] Subscription observeTabs(std::function<void()> handler) {
        return tabs_.observe([handler = std::move(handler)](const auto&) { handler(); });
    }
    [[nodiscard]] Subscription observeSelection(std::function<void()> handler) {
        return selectedTab_.observe([handler = std::move(handler)](const auto&) { handler(); });
    }
    const std::shared_ptr<BrowserLocalGateway>& gateway() const { return gateway_; }
    const std::optional<BrowserTabStore>& tabStore() const { return tabStore_; }
    const Uuid& browserID() const { return browserID_; }
    bool stopped() const { return stopped_; }

    // In the selected tab while it is blank, else in a new tab; only a web address, while browsing is allowed.
    void openPage(const std::string& address);
    std::shared_ptr<RemoteBrowserTab> openTab();
    void closeTab(const std::shared_ptr<RemoteBrowserTab>& tab);
    void select(const std::shared_ptr<RemoteBrowserTab>& tab);
    void togglePin(const std::shared_ptr<RemoteBrowserTab>& tab);
    // Moves the tab in front of the one at `offset` (the end for the count of tabs).
    void moveTab(const Uuid& id, std::ptrdiff_t offset);
    void persist();
    void rebuildTabs();
    void openInNewTab(const std::string& address);
    // Once: every tab stops with the error, and the list leaves its gateway.
    void stop(std::exception_ptr error = nullptr);

private:
    RemoteBrowserTabs(std::shared_ptr<BrowserTunnelSession> session, TabFactory tabs,
                      BrowserLocalGateway::StoreFactory stores);
    void setUp(std::optional<std::string> initialAddress);
    void connectTab(RemoteBrowserTab& tab);
    std::vector<BrowserTabSession::Page> pages(bool displayed) const;
    std::ptrdiff_t indexOf(const std::shared_ptr<RemoteBrowserTab>& tab) const;

    Published<std::vector<std::shared_ptr<RemoteBrowserTab>>> tabs_;
    Published<std::shared_ptr<RemoteBrowserTab>> selectedTab_;
    std::shared_ptr<BrowserTunnelSession> session_;
    std::shared_ptr<BrowserLocalGateway> gateway_;
    std::optional<BrowserTabStore> tabStore_;
    TabFactory makeTab_;
    Uuid browserID_ = Uuid::random();
    Subscription trustObserver_;
    Subscription permissionObserver_;
    bool stopped_ = false;
};

}  // namespace vexa::browser
