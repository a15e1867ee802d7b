#pragma once
// The tab sidebar: where a main window shows its tabs when the tab layout setting says "sidebar". A
// column at the window's leading edge with the home and settings buttons above one row per tab, and a
// handle along its trailing edge that resizes it; the width is remembered for every window. Main thread.
#include <gtkmm.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/user_defaults.h"
#include "workspace/terminal_workspace.h"
#include "workspace/views/drag_region.h"
#include "workspace/views/workspace_bar.h"

namespace vexa::workspace::views {

inline constexpr const char* kSidebarWidthKey = "mac.workspace.sidebarWidth";
inline constexpr double kSidebarDefaultWidth = 244;

enum class MacWorkspaceTabLayout { top, sidebar };
// The stored layout; any text but "sidebar" (or none) is the top layout.
MacWorkspaceTabLayout storedTabLayout(const UserDefaults& defaults);

// The width the sidebar shows for a width `w` (the drag's, else the stored one) in a window content
// `available` points wide: at most min(available − 360, 0.42 × available, 360), at least 180, rounded.
double sidebarDisplayedWidth(double w, double available);
// What a resize that ended stores: the given width bounded as shown, or the default without one
// (the reset double-click).
double sidebarStoredWidth(std::optional<double> given, double available);
// The shortcut a row shows for its position: Alt and the digit for 1 to 9, the bare number after.
std::string sidebarShortcut(int position);

class MacWorkspaceSidebar : public Gtk::Box {
public:
    // `workspace` must be owned by a shared pointer; the sidebar holds it weakly.
    MacWorkspaceSidebar(TerminalWorkspace& workspace, WorkspaceBarActions actions,
                        std::shared_ptr<UserDefaults> defaults = UserDefaults::standard());
    ~MacWorkspaceSidebar() override;

    void setPage(MacWorkspacePage page);
    // The width of the window content, which bounds the sidebar's.
    void setAvailableWidth(double width);
    double displayedWidth() const;

    // The resize handle's steps: a width while dragging, the width at the end, none to reset.
    void resize(std::optional<double> width, bool ended);

    Gtk::Button& homeButton() { return home_; }
    Gtk::Button& settingsButton() { return settings_; }
    Gtk::Widget& handle() { return handle_; }
    // The tab rows in tab order.
    std::vector<Gtk::Button*> rows() const;

private:
    void refresh();
    void applyWidth();

    std::weak_ptr<TerminalWorkspace> workspace_;
    WorkspaceBarActions actions_;
    std::shared_ptr<UserDefaults> defaults_;
    MacWorkspacePage page_ = MacWorkspacePage::terminal;
    double available_ = 0;
    std::optional<double> liveWidth_;
    Gtk::Box header_;
    Gtk::Button home_, settings_;
    Gtk::Separator headerLine_;
    Gtk::Overlay body_;
    Gtk::ScrolledWindow scroller_;
    Gtk::Box list_;
    Gtk::Box handle_;
    std::optional<double> dragOrigin_;
    std::vector<Gtk::Button*> rows_;
    std::vector<std::unique_ptr<WorkspaceTabTitle>> titles_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace vexa::workspace::views
