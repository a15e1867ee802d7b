#pragma once
// The parts of the remote browser page: the toolbar, the tab strip, the canvas with its start page, the
// page error box, the port notice, the find bar, the bookmarks pane and the window menu. Each reads the
// observed tab, tab list or bookmark list and rebuilds on their changes. Main thread.
#include <gtkmm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/task.h"
#include "browser/bookmarks.h"
#include "browser/page_find.h"
#include "browser/tab_list.h"
#include "browser/web_tab.h"
#include "browser/window_layout.h"
#include "ui/viewer_menu_panel.h"
#include "ui/width_clamp.h"

namespace vexa::browser::views {

// Runs `work` on a later main-loop turn unless `owner` is gone by then.
template <class F>
void later(sigc::trackable& owner, F work) {
    Glib::signal_idle().connect_once(sigc::track_object(std::move(work), owner));
}

// An icon-only button 28 by 24 whose title is its accessible name and help.
void iconButton(Gtk::Button& button, const std::string& titleKey, const std::string& symbol,
                const std::string& identifier);

// The host with its security symbol, or the whole address when it has no display form.
class BrowserAddressLabel : public Gtk::Box {
public:
    BrowserAddressLabel();
    void set(const std::optional<std::string>& address, bool securePage);
    Gtk::Image& symbol() { return symbol_; }
    Gtk::Label& text() { return text_; }
    std::optional<BrowserAddress::Display::Connection> connection() const { return connection_; }

private:
    Gtk::Image symbol_;
    Gtk::Label text_;
    std::optional<BrowserAddress::Display::Connection> connection_;
};

class BrowserToolbar : public Gtk::Overlay {
public:
    BrowserToolbar(std::shared_ptr<RemoteBrowserTabs> tabs);
    // The toolbar acts on this tab from now on, with fresh editing state.
    void setTab(std::shared_ptr<RemoteBrowserWebTab> tab);

    void beginEditing();
    void commit();
    void cancelEditing();
    void selectNeighbor(int step);
    void reloadOrNothing();

    bool editing() const { return editing_; }
    const std::string& draft() const { return draft_; }
    Gtk::Button& back() { return back_; }
    Gtk::Button& forward() { return forward_; }
    Gtk::Button& newTab() { return newTab_; }
    Gtk::Button& display() { return display_; }
    Gtk::Entry& editor() { return editor_; }
    Gtk::Button& stop() { return stop_; }
    Gtk::Button& reload() { return reload_; }
    Gtk::Box& field() { return field_; }
    BrowserAddressLabel& addressLabel() { return label_; }
    Gtk::Label& placeholder() { return placeholderText_; }

private:
    void refresh();

    std::shared_ptr<RemoteBrowserTabs> tabs_;
    std::shared_ptr<RemoteBrowserWebTab> tab_;
    bool editing_ = false;
    bool refreshing_ = false;
    std::string draft_;
    BrowserSwipeTracker swipe_;
    bool dragClaimed_ = false;
    Gtk::Box row_{Gtk::Orientation::HORIZONTAL, 2};
    Gtk::Button back_, forward_, newTab_;
    Gtk::Box spacer_;
    Gtk::Overlay fieldOverlay_;
    Gtk::Box field_{Gtk::Orientation::HORIZONTAL, 0};
    Gtk::Box balance_;
    Gtk::Button display_;
    Gtk::Stack displayContent_;
    Gtk::Box placeholderRow_{Gtk::Orientation::HORIZONTAL, 5};
    Gtk::Image placeholderIcon_;
    Gtk::Label placeholderText_;
    BrowserAddressLabel label_;
    Gtk::Entry editor_;
    Gtk::Button stop_, reload_;
    Gtk::ProgressBar progress_;
    Subscription changed_;
};

class SlidingRowLayout;

class BrowserTabStrip : public Gtk::Box {
public:
    static constexpr double spacing = 4;

    BrowserTabStrip(std::shared_ptr<RemoteBrowserTabs> tabs, std::function<void(bool)> setBookmarksShown,
                    Gtk::Widget& trailing);
    void setBookmarksShown(bool shown);
    void rebuild();
    void scrollSelectionIntoView();
    // A drag of `tab`'s select button from `start` by (dx, dy), in the strip's coordinates; `ended` drops it.
    void dragTab(const Uuid& tab, double startX, double startY, double dx, double dy, bool ended);

    double tabWidth() const;
    Gtk::Button& bookmarksToggle() { return toggle_; }
    Gtk::ScrolledWindow& scroller() { return scroller_; }
    Gtk::Box& row() { return row_; }
    // The slots in display order.
    std::vector<Gtk::Widget*> slots();
    Gtk::Widget* preview() { return preview_.get(); }
    // Where the slots' slides take their time from (monotonic microseconds); tests hold it still.
    void setSlideClock(std::function<std::int64_t()> now);
    // How far the slot is drawn from its place while it slides there.
    double slideOffset(const Gtk::Widget& slot) const;

private:
    void layoutWidths();
    void applyOrder();

    std::shared_ptr<RemoteBrowserTabs> tabs_;
    std::function<void(bool)> setBookmarksShown_;
    Gtk::Button toggle_;
    Gtk::Separator divider_{Gtk::Orientation::VERTICAL};
    Gtk::ScrolledWindow scroller_;
    Gtk::Overlay rowOverlay_;
    Gtk::Box row_{Gtk::Orientation::HORIZONTAL, 0};
    Glib::RefPtr<SlidingRowLayout> rowLayout_;
    std::vector<std::unique_ptr<Gtk::Widget>> owned_;
    std::vector<std::pair<Uuid, Gtk::Widget*>> slots_;
    std::unique_ptr<Gtk::Box> preview_;
    struct Drag {
        Uuid source;
        double x = 0, y = 0, grabOffset = 0;
    };
    std::optional<Drag> drag_;
    guint slideTick_ = 0;
    double lastWidth_ = 0;
    Subscription tabsChanged_, selection_;
    std::vector<Subscription> tabWatches_;
};

// Shows the page of the tab, or the start page while it has no address.
class BrowserCanvas : public Gtk::Overlay {
public:
    BrowserCanvas(std::shared_ptr<BrowserBookmarks> bookmarks, std::optional<std::string> macName);
    ~BrowserCanvas() override;
    void setTab(std::shared_ptr<RemoteBrowserWebTab> tab);
    void refresh();
    Gtk::Widget* startPage() { return start_.get(); }
    GtkWidget* pageWidget() const { return page_; }

private:
    void buildStartPage();
    void setPage(GtkWidget* view);

    std::shared_ptr<BrowserBookmarks> bookmarks_;
    std::optional<std::string> macName_;
    std::shared_ptr<RemoteBrowserWebTab> tab_;
    Gtk::Box background_;
    GtkWidget* page_ = nullptr;
    std::unique_ptr<Gtk::Widget> start_;
    std::vector<std::unique_ptr<Gtk::Widget>> owned_;
    bool startWithBookmarks_ = false;
    Subscription changed_, items_;
};

class BrowserPageErrorBox : public Gtk::Box {
public:
    BrowserPageErrorBox();
    void setTab(std::shared_ptr<RemoteBrowserWebTab> tab);
    Gtk::Label& message() { return message_; }
    Gtk::Button& certificateButton() { return certificate_; }
    Gtk::Window* certificateSheet() { return sheet_.get(); }
    void showCertificate();

private:
    void refresh();
    std::shared_ptr<RemoteBrowserWebTab> tab_;
    std::optional<Uuid> shownError_;
    Gtk::Box box_{Gtk::Orientation::VERTICAL, 8};
    ui::WidthClamp clamp_{box_, 470};  // at most 470 wide
    Gtk::Label message_;
    Gtk::Button certificate_;
    std::unique_ptr<Gtk::Window> sheet_;
    Subscription changed_;
};

class BrowserPortNotice : public Gtk::Box {
public:
    BrowserPortNotice(std::function<void()> show);
    void setTab(std::shared_ptr<RemoteBrowserWebTab> tab);
    void dismissAll();
    void allow(std::uint16_t port);

    Gtk::Label& message() { return message_; }
    Gtk::Button& action() { return action_; }
    Gtk::Button& closeButton() { return close_; }
    const std::optional<std::uint16_t>& justAllowed() const { return justAllowed_; }
    const std::optional<std::string>& failure() const { return failure_; }

private:
    void refresh();
    static Task<void> runAllow(std::weak_ptr<RemoteBrowserWebTab> tab, std::weak_ptr<bool> alive,
                               BrowserPortNotice* notice, std::uint16_t port, BrowserLoopbackOrigin origin);

    std::function<void()> show_;
    std::shared_ptr<RemoteBrowserWebTab> tab_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::set<std::uint16_t> dismissed_;
    std::optional<std::uint16_t> justAllowed_;
    std::optional<std::string> failure_;
    std::optional<BrowserLoopbackOrigin> origin_;
    std::function<void()> actionRun_;
    TaskHandle allowing_;
    Gtk::Image icon_;
    Gtk::Label message_;
    Gtk::Box spacer_;
    Gtk::Button action_, close_;
    Subscription changed_;
};

class BrowserPageFindBar : public Gtk::Box {
public:
    BrowserPageFindBar(std::shared_ptr<BrowserPageFind> search, std::shared_ptr<RemoteBrowserWebTab> tab);
    Gtk::Entry& field() { return field_; }
    Gtk::Label& noMatches() { return noMatches_; }
    Gtk::Button& previous() { return previous_; }
    Gtk::Button& next() { return next_; }
    Gtk::Button& closeButton() { return close_; }

private:
    void refresh();
    std::shared_ptr<BrowserPageFind> search_;
    std::shared_ptr<RemoteBrowserWebTab> tab_;
    bool wasLoading_ = false;
    bool writing_ = false;
    Gtk::Image icon_;
    Gtk::Entry field_;
    Gtk::Label noMatches_;
    Gtk::Button previous_, next_, close_;
    Subscription query_, match_, focus_, tabChanged_;
};

class BrowserBookmarksContent : public Gtk::Box {
public:
    BrowserBookmarksContent(std::shared_ptr<BrowserBookmarks> bookmarks, std::function<void(std::string)> open);
    void setTab(std::shared_ptr<RemoteBrowserWebTab> tab);
    void addCurrentPage();
    Gtk::Button& addButton() { return add_; }
    Gtk::Box& list() { return list_; }
    Gtk::Label& empty() { return empty_; }
    Gtk::Label& heading() { return heading_; }

private:
    void refresh();
    std::shared_ptr<BrowserBookmarks> bookmarks_;
    std::function<void(std::string)> open_;
    std::shared_ptr<RemoteBrowserWebTab> tab_;
    Gtk::Box header_{Gtk::Orientation::HORIZONTAL, 0};
    Gtk::Label& heading_;  // owned by header_
    Gtk::Button add_;
    Gtk::Separator divider_;
    Gtk::ScrolledWindow scroller_;
    Gtk::Box list_{Gtk::Orientation::VERTICAL, 0};
    Gtk::Label empty_;
    std::vector<std::unique_ptr<Gtk::Widget>> rows_;
    Subscription items_, changed_;
};

// The window menu's panel: a title, a close button, and its rows.
class BrowserMenu : public Gtk::Box {
public:
    struct Actions {
        std::function<void()> close, bookmarks, find, ports, settings, back;
    };
    BrowserMenu(std::string backTitle, Actions actions);
    ~BrowserMenu() override;
    void setTab(std::shared_ptr<RemoteBrowserWebTab> tab);
    void refresh();
    // Copies the address; false (the menu stays) when it is empty or the clipboard refused it.
    bool copyAddress();
    const BrowserMenuContent& content() const { return content_; }
    // The panel's entries as last built.
    Gtk::Box& rows() { return *rows_; }
    ui::ViewerMenuPanel& panel() { return *panel_; }
    // Writes the text; a test may refuse.
    static std::function<bool(const std::string&)>& clipboardWriter();

private:
    std::string backTitle_;
    Actions actions_;
    std::shared_ptr<RemoteBrowserWebTab> tab_;
    BrowserMenuContent content_;
    // Built again with its entries: the panel's height follows them.
    std::unique_ptr<ui::ViewerMenuPanel> panel_;
    Gtk::Box* rows_ = nullptr;
    Subscription changed_;
};

}  // namespace vexa::browser::views
