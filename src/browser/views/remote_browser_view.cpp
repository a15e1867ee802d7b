/*
 * Builds the page's widgets once and then moves them together to whichever tab is selected. A
 * selection change runs selectionChanged(), which hands the tab to the parts, replaces the dialog
 * presenter and rebuilds the find bar. Menu, sheet, workspace and mapping changes call
 * updateDialogs(), which derives from their shared flags whether the tab's site dialogs may
 * appear. Searches go through a PageFinder kept per tab, which pairs WebKit's signals with queued
 * callbacks.
 */
#include "browser/views/remote_browser_view.h"

#include <webkit/webkit.h>

#include <any>
#include <deque>
#include <map>

#include "base/notification_center.h"
#include "base/strings.h"
#include "browser/views/browser_sheets.h"
#include "browser/views/remote_browser_parts.h"
#include "platform/webview/webkit_browsing_view.h"
#include "ui/widgets.h"

namespace vexa::browser::views {

namespace {

// WebKit's answers name no search, so each one answers the oldest search still waiting.
class WebKitPageFinder final : public PageFinder {
public:
    // The view is held weakly, so a finder kept for a tab does not keep its page alive. The
    // controller belongs to the view, so controller_ may be used only after view_ has yielded a
    // live one.
    explicit WebKitPageFinder(WebKitWebView* view) {
        g_weak_ref_init(&view_, view);
        controller_ = webkit_web_view_get_find_controller(view);
        // The handlers get this finder as a raw pointer, which is why the destructor must
        // disconnect them while the view lives.
        found_ = g_signal_connect(controller_, "found-text", G_CALLBACK(+[](WebKitFindController*, guint, gpointer self) {
                                      static_cast<WebKitPageFinder*>(self)->answer(true);
                                  }),
                                  this);
        failed_ = g_signal_connect(controller_, "failed-to-find-text",
                                   G_CALLBACK(+[](WebKitFindController*, gpointer self) {
                                       static_cast<WebKitPageFinder*>(self)->answer(false);
                                   }),
                                   this);
    }
    ~WebKitPageFinder() override {
        if (auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&view_))) {
            g_signal_handler_disconnect(controller_, found_);
            g_signal_handler_disconnect(controller_, failed_);
            g_object_unref(view);
        }
        g_weak_ref_clear(&view_);
    }
    void find(const std::string& text, bool backwards, std::function<void(bool)> done) override {
        // The strong reference only proves that the view is alive. It is dropped at once, so
        // another owner must hold the view through the rest of the call.
        auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&view_));
        if (!view) return;
        g_object_unref(view);
        // Were an empty text queued, its entry would never be answered, and later answers would
        // each go to the wrong callback.
        if (text.empty()) {
            // The engine answers nothing for an empty text.
            webkit_find_controller_search_finish(controller_);
            if (done) done(false);
            return;
        }
        // Queued before the search starts, so its answer finds the entry. After searches for "a"
        // and "ab" two callbacks wait: the first signal answers "a", the second "ab".
        waiting_.push_back(std::move(done));
        guint32 options = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
        if (backwards) options |= WEBKIT_FIND_OPTIONS_BACKWARDS;
        webkit_find_controller_search(controller_, text.c_str(), options, G_MAXUINT);
    }
    // Leaves waiting_ alone, so a search already sent keeps its place in the pairing.
    void clear() override {
        auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&view_));
        if (!view) return;
        g_object_unref(view);
        webkit_find_controller_search_finish(controller_);
    }

private:
    void answer(bool found) {
        if (waiting_.empty()) return;
        // The entry leaves the queue before it runs, so a callback that starts another search
        // finds only the searches still waiting.
        auto done = std::move(waiting_.front());
        waiting_.pop_front();
        if (done) done(found);
    }
    GWeakRef view_;
    WebKitFindController* controller_ = nullptr;
    gulong found_ = 0, failed_ = 0;
    std::deque<std::function<void(bool)>> waiting_;
};

}  // namespace

std::shared_ptr<PageFinder> webKitPageFinder(WebKitWebView* view) {
    if (!view) return nullptr;
    return std::make_shared<WebKitPageFinder>(view);
}

RemoteBrowserView::RemoteBrowserView(Options options)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0),
      session_(std::move(options.session)),
      preferences_(options.preferences ? std::move(options.preferences)
                                       : std::make_shared<BrowserPreferences>(UserDefaults::inMemory())),
      application_(std::move(options.application)),
      workspaceSelected_(options.workspaceSelected),
      onBack_(std::move(options.onBack)),
      backTitle_(std::move(options.backTitle)) {
    // Reads session_ because options.session has already been moved from in the initializer list.
    tabs_ = RemoteBrowserTabs::make(std::move(options.tabs), session_, std::move(options.tabFactory),
                                    std::move(options.initialAddress));
    bookmarks_ = session_ ? session_->bookmarks() : BrowserBookmarks::unbound();
    ui::identify(*this, "browser.page");
    set_hexpand(true);
    set_vexpand(true);

    iconButton(menuButton_, "browser.menu.title", "ellipsis", "browser.menu");
    popover_.set_parent(menuButton_);
    popover_.set_position(Gtk::PositionType::BOTTOM);
    // A popover can also close by itself, for instance on a click outside it, and the flag must
    // follow. When setMenuShown(false) closes it, showsMenu_ is already false and this does
    // nothing.
    popover_.signal_closed().connect([this] {
        if (showsMenu_) setMenuShown(false);
    });
    menuButton_.signal_clicked().connect([this] { setMenuShown(!showsMenu_); });

    toolbar_ = std::make_unique<BrowserToolbar>(tabs_);
    strip_ = std::make_unique<BrowserTabStrip>(tabs_, [this](bool shown) { setBookmarksShown(shown); }, menuButton_);
    sidebar_ = std::make_unique<BrowserBookmarksContent>(bookmarks_, [this](std::string address) {
        // The tab is looked up at the click, so a bookmark opens in the tab selected then.
        if (auto tab = selectedTab()) tab->load(address);
    });
    sidebar_->set_size_request(190, -1);
    sidebarFrame_.set_hexpand(false);
    sidebarFrame_.add_css_class("vexa-browser-sidebar");
    sidebarFrame_.append(*sidebar_);
    ui::identify(sidebarFrame_, "browser.bookmarks.sidebar");
    sidebarFrame_.set_visible(false);
    error_ = std::make_unique<BrowserPageErrorBox>();
    notice_ = std::make_unique<BrowserPortNotice>([this] { openPanel(Panel::ports); });
    canvas_ = std::make_unique<BrowserCanvas>(bookmarks_, session_ ? session_->peerName() : std::nullopt);
    menu_ = std::make_unique<BrowserMenu>(backTitle_, BrowserMenu::Actions{
                                                          .close = [this] { setMenuShown(false); },
                                                          .bookmarks =
                                                              [this] {
                                                                  setMenuShown(false);
                                                                  setBookmarksShown(true);
                                                              },
                                                          .find = [this] { showFind(); },
                                                          .ports = [this] { openPanel(Panel::ports); },
                                                          .settings = [this] { openPanel(Panel::settings); },
                                                          .back = [this] { goBack(); },
                                                      });
    popover_.set_child(*menu_);

    top_.append(*error_);
    top_.append(*notice_);
    main_.append(top_);
    main_.append(*canvas_);
    main_.set_hexpand(true);
    main_.set_vexpand(true);
    row_.append(sidebarFrame_);
    row_.append(main_);
    row_.set_vexpand(true);
    content_.append(*toolbar_);
    content_.append(*Gtk::make_managed<Gtk::Separator>());
    content_.append(*strip_);
    content_.append(*Gtk::make_managed<Gtk::Separator>());
    content_.append(row_);
    content_.set_vexpand(true);
    append(content_);

    selection_ = tabs_->observeSelection([this] { selectionChanged(); });
    presented_ = search_->isPresented.observe([this](bool) { rebuildForTab(); });
    if (session_)
        allowed_ = session_->allowed.observe([this](bool allowed) {
            // Leaving may close the window, so it waits for a later turn instead of running inside
            // the notification. The value is read again there: if it went false and then true in
            // between, the page stays.
            if (!allowed) later(*this, [this] {
                if (!session_->allowed.get()) leave();
            });
        });
    // While the view is being constructed it has no window, so selectionChanged() can make no
    // presenter and does not start the tab. Both happen here once the view is mapped.
    signal_map().connect([this] {
        if (!dialogs_)
            if (auto* window = this->window())
                if (auto tab = selectedTab()) dialogs_ = std::make_unique<BrowserSiteDialogPresenter>(tab->siteDialogs(), *window);
        updateDialogs();
        if (auto tab = selectedTab()) tab->start();
    });
    signal_unmap().connect([this] {
        updateDialogs();
        search_->close();
        // Tests whether the optional holds a value, not the value itself: a workspace page holding
        // false is still in a workspace, and its tabs keep running.
        if (!workspaceSelected_) tabs_->stop();
    });
    selectionChanged();
    updateShown();
}

RemoteBrowserView::~RemoteBrowserView() {
    // The popover was attached with set_parent(), so it must be detached by hand before the menu
    // button is destroyed.
    popover_.unparent();
    findCommands_ = Subscription();
    if (!workspaceSelected_ && !left_) tabs_->stop();
}

Gtk::Window* RemoteBrowserView::window() { return dynamic_cast<Gtk::Window*>(get_root()); }

// Null when nothing is selected or the selected tab is of another type, so callers check the
// result.
std::shared_ptr<RemoteBrowserWebTab> RemoteBrowserView::selectedTab() const {
    return std::dynamic_pointer_cast<RemoteBrowserWebTab>(tabs_->selectedTab());
}

void RemoteBrowserView::selectionChanged() {
    auto tab = selectedTab();
    const std::optional<Uuid> id = tab ? std::optional(tab->id) : std::nullopt;
    // The same tab again, or still none, leaves the parts as they are, including an open search.
    if (id == shownTab_ && toolbar_) return;
    shownTab_ = id;
    // A new tab: the find bar closes and every part starts fresh for it.
    search_->close();
    toolbar_->setTab(tab);
    notice_->setTab(tab);
    error_->setTab(tab);
    canvas_->setTab(tab);
    sidebar_->setTab(tab);
    menu_->setTab(tab);
    // A presenter is tied to one tab's site dialogs, so it is never carried over to the next tab.
    dialogs_.reset();
    if (tab) {
        if (auto* window = this->window()) dialogs_ = std::make_unique<BrowserSiteDialogPresenter>(tab->siteDialogs(), *window);
        tabChanged_ = tab->changed.connect([this] { canvas_->refresh(); });
        // A tab selected while the page is unmapped is started later by the map handler.
        if (get_mapped()) tab->start();
        canvas_->refresh();
    }
    updateDialogs();
    rebuildForTab();
}

// A find bar is bound to one tab at construction, so it is replaced rather than redirected. It is
// taken out of top_ before it is destroyed.
void RemoteBrowserView::rebuildForTab() {
    if (findBar_) {
        top_.remove(*findBar_);
        findBar_.reset();
    }
    if (search_->isPresented.get()) {
        findBar_ = std::make_unique<BrowserPageFindBar>(search_, selectedTab());
        top_.append(*findBar_);
    }
}

void RemoteBrowserView::showFind() {
    setMenuShown(false);
    auto tab = selectedTab();
    if (!tab || !tab->url() || !tab->view()) return;
    GtkWidget* widget = platform::webview::widgetOf(*tab->view());
    if (!widget || !WEBKIT_IS_WEB_VIEW(widget)) return;
    // One finder per tab is reused: a second on the same controller would receive the same signals
    // and answer its own queue with the other's results.
    auto& finder = finders_[tab->id];
    if (!finder) finder = webKitPageFinder(WEBKIT_WEB_VIEW(widget));
    search_->present(finder);
}

void RemoteBrowserView::findCommand(const void* tabs, const std::string& action) {
    // The list pointer is compared only for identity. An open sheet or menu, or a workspace page
    // not in front, ignores the command; a page outside a workspace passes, since an empty
    // optional does not equal false.
    if (tabs != tabs_.get() || panel_ || showsMenu_ || workspaceSelected_ == false) return;
    // With no find bar up, "next" and "previous" open it instead of stepping.
    if (action == "show" || !search_->isPresented.get()) {
        showFind();
        return;
    }
    search_->findNext(action == "previous");
}

void RemoteBrowserView::goBack() {
    setMenuShown(false);
    tabs_->stop();
    if (onBack_) onBack_();
    else if (auto* window = this->window()) window->close();
}

void RemoteBrowserView::leave() {
    // Several withdrawals may each queue a call, but only the first acts. The flag also tells the
    // destructor that the tabs are already stopped.
    if (left_) return;
    left_ = true;
    setMenuShown(false);
    tabs_->stop();
    if (onBack_) onBack_();
    else if (auto* window = this->window()) window->close();
}

void RemoteBrowserView::openPanel(Panel panel) {
    setMenuShown(false);
    sheet_.reset();
    panel_ = panel;
    auto* parent = window();
    if (panel == Panel::ports) {
        if (auto tab = selectedTab()) sheet_ = std::make_unique<BrowserPortSettingsView>(tab, parent);
    } else {
        auto gateway = tabs_->gateway();
        sheet_ = std::make_unique<BrowserSettingsView>(gateway ? gateway->authorities() : nullptr,
                                                       session_ ? session_->peerName() : std::nullopt,
                                                       BrowserSettingsView::clearingThrough(gateway),
                                                       *preferences_, parent);
    }
    // The ports sheet needs a tab. Without one, panel_ is cleared again, or it would keep site
    // dialogs and find commands blocked.
    if (!sheet_) {
        panel_.reset();
        return;
    }
    // closePanel() destroys the sheet, which must not happen inside the sheet's own hide signal,
    // so it runs on a later turn.
    sheet_->signal_hide().connect([this] { later(*this, [this] { closePanel(); }); });
    sheet_->present();
    updateDialogs();
}

void RemoteBrowserView::closePanel() {
    if (sheet_) sheet_->hide();
    sheet_.reset();
    panel_.reset();
    updateDialogs();
}

void RemoteBrowserView::setMenuShown(bool shown) {
    if (shown == showsMenu_) return;
    showsMenu_ = shown;
    if (shown) {
        menu_->refresh();
        popover_.popup();
    } else {
        popover_.popdown();
    }
    updateDialogs();
}

// The strip is told as well, because the change may come from the menu and not from its own
// toggle.
void RemoteBrowserView::setBookmarksShown(bool shown) {
    showsBookmarks_ = shown;
    sidebarFrame_.set_visible(shown);
    strip_->setBookmarksShown(shown);
}

void RemoteBrowserView::updateDialogs() {
    // A site's dialogs wait while the menu or a sheet is up, and while the page is off screen (another
    // page of the workspace in front, or the view out of its window): what they hold is cancelled.
    const bool available = get_mapped() && workspaceSelected_ != false && !panel_ && !showsMenu_;
    if (dialogs_) dialogs_->setAvailable(available);
}

// Once a value is set here, even false, the page counts as inside a workspace, so unmapping or
// destroying it no longer stops the tab list.
void RemoteBrowserView::setWorkspaceSelected(bool selected) {
    workspaceSelected_ = selected;
    updateShown();
}

void RemoteBrowserView::updateShown() {
    // Only an explicit false hides the content; an empty optional, outside a workspace, counts as
    // shown.
    const bool shown = workspaceSelected_ != false;
    content_.set_visible(shown);
    updateDialogs();
    if (!shown) {
        // A page that is not in front stops listening, and observes again when it is next shown.
        findCommands_ = Subscription();
        return;
    }
    if (!application_) return;
    findCommands_ =
        application_->notifications().observe(browserFindAction, tabs_.get(), [this](const Notification& notification) {
            // The pointer form of any_cast gives null for another payload type instead of
            // throwing, so such a notification is ignored.
            const auto* info = std::any_cast<std::map<std::string, std::string>>(&notification.userInfo);
            if (!info) return;
            auto action = info->find("action");
            if (action == info->end()) return;
            findCommand(notification.object, action->second);
        });
}

}  // namespace vexa::browser::views
