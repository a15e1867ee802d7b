#pragma once
// The workspace window's title bar: a 78-point leading inset with the window controls that
// gtk-decoration-layout puts at the start, then in the top tab layout the home and settings buttons, a
// divider, the tab strip, the new-tab button and an empty area that drags the window; in the sidebar
// layout only that area with the page's title centred over it. At the trailing end: a view the window
// supplies (the connected-device badge) and the end window controls. Install it with
// Gtk::Window::set_titlebar. Named controls: "mac.workspace.home", "mac.workspace.settings",
// "terminal.workspace.new", "mac.workspace.drag", the tabs "terminal.workspace.tab.<position>".
// Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/user_defaults.h"
#include "workspace/terminal_workspace.h"
#include "workspace/views/drag_region.h"
#include "workspace/views/new_tab_button.h"
#include "workspace/views/tab_rules.h"
#include "workspace/views/tab_strip.h"
#include "workspace/views/workspace_tab.h"

namespace vexa::workspace::views {

// What the bar's buttons do; the window's navigation decides.
struct WorkspaceBarActions {
    std::function<void()> openHome;
    std::function<void()> openSettings;
    // Selects the tab and shows the terminal page.
    std::function<void(const Uuid&)> openTab;
    // Opens a local shell in the home folder and shows the terminal page.
    std::function<void()> newTab;
};

// What a drag carries between windows: the source window and the tab, as text.
std::string tabDragPayload(int windowID, const Uuid& tab);
struct TabDragPayload {
    int windowID = 0;
    Uuid tab;
    bool operator==(const TabDragPayload&) const = default;
};
std::optional<TabDragPayload> parseTabDragPayload(const std::string& text);

class MacWorkspaceBar : public Gtk::Box {
public:
    // `workspace` must be owned by a shared pointer; the bar holds it weakly.
    MacWorkspaceBar(TerminalWorkspace& workspace, int windowID, WorkspaceBarActions actions,
                    std::shared_ptr<UserDefaults> defaults, double buttonWidth = kBarButtonWidth);
    ~MacWorkspaceBar() override;

    void setPage(MacWorkspacePage page);
    MacWorkspacePage page() const { return page_; }
    // True in the sidebar tab layout while the workspace has tabs.
    void setShowsSidebar(bool showsSidebar);
    bool showsSidebar() const { return showsSidebar_; }
    // The trailing view (the connected-device badge); the bar keeps a reference.
    void setIncoming(Gtk::Widget& view);
    // A tab dropped on this window's bar from another window, with the slot it lands in; answers whether
    // it was taken. Nothing is taken until this is set.
    std::function<bool(const TabDragPayload&, int index)> onTabDrop;
    // One of this bar's tabs dragged out and dropped where no window took it.
    std::function<void(const Uuid&)> onTabDroppedOutside;

    int windowID() const { return windowID_; }
    MacWorkspaceTabList& tabList() { return *strip_; }
    MacNewTabButton& newTabButton() { return *newTab_; }
    MacTitleBarDragRegion& dragRegion() { return *drag_; }
    Gtk::Button& homeButton() { return home_; }
    Gtk::Button& settingsButton() { return settings_; }
    // The sidebar layout's page title, empty when none shows.
    std::string pageTitle() const;
    // The strip's width as last laid out.
    double stripWidth() const;
    // The tab region's width as last laid out (the W of the width rule).
    int regionWidth() const;
    // The slot (0 to the number of tabs) a tab dropped at this point of the bar would land in.
    int dropSlotAt(double x, double y);

private:
    class TabRegion;
    void refresh();
    void installDropTarget();

    std::weak_ptr<TerminalWorkspace> workspace_;
    int windowID_;
    WorkspaceBarActions actions_;
    double buttonWidth_;
    MacWorkspacePage page_ = MacWorkspacePage::terminal;
    bool showsSidebar_ = false;

    Gtk::Box inset_;
    Gtk::WindowControls startControls_{Gtk::PackType::START};
    Gtk::Box top_;
    Gtk::Button home_;
    Gtk::DrawingArea mark_;
    Gtk::Button settings_;
    Gtk::Image gear_;
    Gtk::Box divider_;
    TabRegion* region_ = nullptr;
    MacWorkspaceTabList* strip_ = nullptr;
    MacNewTabButton* newTab_ = nullptr;
    MacTitleBarDragRegion* drag_ = nullptr;
    Gtk::Overlay sidebar_;
    MacTitleBarDragRegion* sidebarDrag_ = nullptr;
    Gtk::Label sidebarTitle_;
    std::unique_ptr<WorkspaceTabTitle> sidebarTabTitle_;
    Gtk::Box incoming_;
    Gtk::WindowControls endControls_{Gtk::PackType::END};
    std::vector<Subscription> subscriptions_;
};

}  // namespace vexa::workspace::views
