#pragma once
// The remote browser window's page: the toolbar with the address field, the tab strip, an optional
// bookmarks sidebar, and the main column of page error, port notice, find bar and the page itself, with
// the window menu and one sheet at a time. It answers the main menu's find commands aimed at its own
// tab list, leaves when the host withdraws browsing, and stops its tab list when it goes away outside
// a workspace (inside one, the workspace tab's owner stops it). Widget names are the accessibility
// identifiers. Peer texts are plain text, never markup. Main thread.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "browser/bookmarks.h"
#include "browser/page_find.h"
#include "browser/tab_list.h"
#include "browser/tunnel_session.h"
#include "browser/web_tab.h"

typedef struct _WebKitWebView WebKitWebView;

namespace vexa::browser::views {

class BrowserToolbar;
class BrowserTabStrip;
class BrowserBookmarksContent;
class BrowserCanvas;
class BrowserPageErrorBox;
class BrowserPortNotice;
class BrowserPageFindBar;
class BrowserMenu;

// The search of one WebKit page; answers come in the order of the searches, so they are paired by count.
std::shared_ptr<PageFinder> webKitPageFinder(WebKitWebView* view);

class RemoteBrowserView : public Gtk::Box {
public:
    enum class Panel { settings, ports };

    struct Options {
        std::shared_ptr<BrowserTunnelSession> session;
        // The workspace tab's list; none: the page makes one for `initialAddress`.
        std::shared_ptr<RemoteBrowserTabs> tabs;
        std::optional<std::string> initialAddress;
        RemoteBrowserTabs::TabFactory tabFactory;
        // None outside a workspace.
        std::optional<bool> workspaceSelected;
        std::function<void()> onBack;
        std::string backTitle = "action.close";
        // What the settings sheet's user agent changes; none: a choice of the page's own, in memory.
        std::shared_ptr<BrowserPreferences> preferences;
        // The application's store: the main menu's find commands reach the page on its centre; none: they do not.
        std::shared_ptr<UserDefaults> application;
    };
    explicit RemoteBrowserView(Options options);
    ~RemoteBrowserView() override;

    void setWorkspaceSelected(bool selected);
    void showFind();
    void goBack();
    void openPanel(Panel panel);
    void closePanel();
    void setMenuShown(bool shown);
    void setBookmarksShown(bool shown);
    // A find command as the main menu posts it.
    void findCommand(const void* tabs, const std::string& action);

    const std::shared_ptr<RemoteBrowserTabs>& tabs() const { return tabs_; }
    const std::shared_ptr<BrowserBookmarks>& bookmarks() const { return bookmarks_; }
    const std::shared_ptr<BrowserPageFind>& search() const { return search_; }
    std::shared_ptr<RemoteBrowserWebTab> selectedTab() const;
    std::optional<Panel> panel() const { return panel_; }
    bool menuShown() const { return showsMenu_; }
    bool bookmarksShown() const { return showsBookmarks_; }
    bool left() const { return left_; }

    BrowserToolbar& toolbar() { return *toolbar_; }
    BrowserTabStrip& tabStrip() { return *strip_; }
    BrowserCanvas& canvas() { return *canvas_; }
    BrowserPortNotice& portNotice() { return *notice_; }
    BrowserPageErrorBox& pageError() { return *error_; }
    BrowserPageFindBar* findBar() { return findBar_.get(); }
    BrowserBookmarksContent* sidebar() { return sidebar_.get(); }
    BrowserMenu* menu() { return menu_.get(); }
    Gtk::Window* sheet() { return sheet_.get(); }
    Gtk::Button& menuButton() { return menuButton_; }
    Gtk::Popover& menuPopover() { return popover_; }

private:
    void selectionChanged();
    void rebuildForTab();
    void leave();
    void updateDialogs();
    void updateShown();
    Gtk::Window* window();

    std::shared_ptr<BrowserTunnelSession> session_;
    std::shared_ptr<RemoteBrowserTabs> tabs_;
    std::shared_ptr<BrowserBookmarks> bookmarks_;
    std::shared_ptr<BrowserPageFind> search_ = BrowserPageFind::create();
    std::shared_ptr<BrowserPreferences> preferences_;
    std::shared_ptr<UserDefaults> application_;
    std::optional<bool> workspaceSelected_;
    std::function<void()> onBack_;
    std::string backTitle_;
    std::optional<Panel> panel_;
    bool showsMenu_ = false;
    bool showsBookmarks_ = false;
    bool left_ = false;
    std::optional<Uuid> shownTab_;

    Gtk::Box content_{Gtk::Orientation::VERTICAL, 0};
    Gtk::Box row_{Gtk::Orientation::HORIZONTAL, 0};
    Gtk::Box main_{Gtk::Orientation::VERTICAL, 0};
    Gtk::Box top_{Gtk::Orientation::VERTICAL, 0};
    Gtk::Button menuButton_;
    Gtk::Popover popover_;
    std::unique_ptr<BrowserToolbar> toolbar_;
    std::unique_ptr<BrowserTabStrip> strip_;
    std::unique_ptr<BrowserBookmarksContent> sidebar_;
    Gtk::Box sidebarFrame_{Gtk::Orientation::HORIZONTAL, 0};
    std::unique_ptr<BrowserPageErrorBox> error_;
    std::unique_ptr<BrowserPortNotice> notice_;
    std::unique_ptr<BrowserPageFindBar> findBar_;
    std::unique_ptr<BrowserCanvas> canvas_;
    std::unique_ptr<BrowserMenu> menu_;
    std::unique_ptr<Gtk::Window> sheet_;
    std::unique_ptr<class BrowserSiteDialogPresenter> dialogs_;
    std::map<Uuid, std::shared_ptr<PageFinder>> finders_;
    Subscription selection_, tabList_, allowed_, findCommands_, presented_, tabChanged_;
};

}  // namespace vexa::browser::views
