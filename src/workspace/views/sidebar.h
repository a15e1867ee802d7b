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

#include "base/setting_key.h"
#include "base/signal.h"
#include "base/user_defaults.h"
#include "terminal/views/terminal_status_view.h"
#include "workspace/terminal_workspace.h"
#include "workspace/views/drag_region.h"
#include "workspace/views/tab_drag_panel.h"
#include "workspace/views/workspace_bar.h"

namespace vexa::workspace::views {

// The sidebar width in points that every window shows, written only by the sidebar itself.
inline constexpr SettingKey<double> kSidebarWidthKey{"mac.workspace.sidebarWidth", 244};
inline constexpr double kSidebarDefaultWidth = kSidebarWidthKey.defaultValue;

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

// What a sidebar row shows of its tab: the title line, where the shell is (or whose peer the tab is),
// and for terminals the program with its status.
struct MacSidebarTab {
    int position = 0;
    std::string icon;
    std::string title;
    std::string detail;
    std::optional<std::string> program;
    std::optional<terminal::TerminalProgramStatus> status;
    std::optional<double> statusStartedAt;
    bool completionViewed = false;
    // The full directory of a local shell or the peer's name.
    std::optional<std::string> location;
    bool operator==(const MacSidebarTab&) const = default;
};
// One row per tab in tab order. A local shell is where its latest directory report says, else in its
// start directory.
std::vector<MacSidebarTab> sidebarRows(const TerminalWorkspace& workspace);
// The row's accessible label and tooltip.
std::string sidebarSpokenText(const MacSidebarTab& row);
class MacWorkspaceSidebar : public Gtk::Box {
public:
    // `workspace` must be owned by a shared pointer; the sidebar holds it weakly.
    MacWorkspaceSidebar(TerminalWorkspace& workspace, WorkspaceBarActions actions,
                        std::shared_ptr<UserDefaults> defaults);
    ~MacWorkspaceSidebar() override;

    void setPage(MacWorkspacePage page);
    // The width of the window content, which bounds the sidebar's.
    void setAvailableWidth(double width);
    double displayedWidth() const;

    // The resize handle's steps: a width while dragging, the width at the end, none to reset.
    void resize(std::optional<double> width, bool ended);
    // The handle's keyboard and accessibility adjustment: 16 points a step from the displayed width.
    void adjustWidth(int steps);

    // A row pulled out of the sidebar leaves its window as a drag carrying this text; none set, rows
    // only reorder.
    std::function<std::string(const Uuid&)> externalDragPayload;
    // That drag ended where no window took it.
    std::function<void(const Uuid&)> onDroppedOnNoWindow;
    // Another window's tab dropped on the list, with the slot it lands at: whether it was taken.
    std::function<bool(const TabDragPayload&, int index)> onTabDrop;
    // The slot that a tab dropped at `y` (in the list's coordinates) lands at: the number of rows whose
    // middle lies above the point.
    int dropSlotAt(double y) const;
    // Where the mark of a tab hovering from another window is drawn, from the list's visible top edge;
    // none without one.
    std::optional<double> markerOffset() const;
    // Drives a row's reorder drag as its gesture does: `y` in the list's coordinates.
    void dragRow(const Uuid& tab, double y);
    void dragRowEnded();
    std::optional<Uuid> draggedRow() const { return dragged_ ? std::optional<Uuid>(dragged_->tab) : std::nullopt; }
    // The tabs in the order their rows stand in the list now.
    std::vector<Uuid> shownOrder() const;
    GdkDrag* externalDrag() const { return panel_ ? panel_->drag() : nullptr; }
    const TabDragPanel* dragPanel() const { return panel_.get(); }
    // True from the moment the dragged row's tab vanished while its drag panel was up until its gesture
    // ends: the rest of the gesture is ignored.
    bool dragCancelled() const { return dragCancelled_; }

    Gtk::Button& homeButton() { return home_; }
    Gtk::Button& settingsButton() { return settings_; }
    Gtk::Widget& handle() { return *handle_; }
    // The menu that a secondary click on a row opens, built as it would be now.
    Glib::RefPtr<Gio::MenuModel> rowMenu(const Uuid& tab) const;
    // The tab rows in tab order, and their close buttons (drawn only while the pointer is over the row).
    std::vector<Gtk::Button*> rows() const;
    std::vector<Gtk::Button*> closeButtons() const { return closes_; }
    // Whether the line under each row shows, in the tabs' order.
    std::vector<bool> separatorsShown() const;
    // The list's last row: the new-tab button.
    MacNewTabButton& newTabButton() { return *newTab_; }
    // The height every row takes now, its outer padding included, and whether the rows are compact.
    double rowHeight() const { return slot_; }
    bool compactRows() const { return slot_ < 60; }

private:
    void refresh();
    void applyWidth();
    void observeShells();
    void attachRowDrag(Gtk::Button& row, const Uuid& id);
    void markLifted();
    void setHovered(std::optional<Uuid> tab);
    void beginExternalDrag(Gtk::Button& row, Gtk::GestureDrag& gesture, const Uuid& id, double x, double y);
    void endExternalDrag();
    void cancelDrag();
    // While a row is dragged within the list: brings the row half a row ahead of the pointer into view.
    void autoScroll(double y, double dy);
    void revoke(const Uuid& shell);
    void installDropTarget();
    void placeMarker();
    // The rows share the list's height within their bounds; the height is worked out again when the
    // list's height or the number of tabs changes.
    void sizeRows();
    // Brings the selected row into view with the least movement, for the last row the new-tab row
    // after it; it holds until the list has been laid out to the length it needs.
    void scrollToSelection();
    void applyReveal();
    // The line under each row but the last, left out beside the selected row and under a lifted one.
    void placeSeparators();
    // The order the rows show in: while a row is dragged within the list, the order a release there
    // would give; the tabs' own order otherwise.
    std::vector<Uuid> displayedOrder() const;
    void placePreview();
    // Where a release at `y` in the list's coordinates puts a row: by the row slot under it and whether
    // it lies past that slot's middle.
    std::optional<TabDropPosition> dropAt(double y) const;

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
    MacNewTabButton* newTab_ = nullptr;
    double slot_ = 78;
    double pageHeight_ = -1;
    bool revealPending_ = false;
    sigc::connection resized_;
    std::size_t shownCount_ = 0;
    Gtk::Box marker_;
    Gtk::Box* handle_ = nullptr;
    std::optional<double> dragOrigin_;
    std::vector<Gtk::Widget*> cells_;
    std::vector<Gtk::Button*> closes_;
    std::vector<Gtk::Widget*> separators_;
    std::optional<Uuid> hovered_;
    std::vector<Gtk::Button*> rows_;
    std::vector<Uuid> rowIDs_;
    std::vector<std::unique_ptr<terminal::TerminalTitledStatusView>> statusLines_;
    struct RowDrag {
        Uuid tab;
        double y = 0;
    };
    std::optional<RowDrag> dragged_;
    double startX_ = 0;
    std::unique_ptr<TabDragPanel> panel_;
    Uuid externalTab_;
    bool dragCancelled_ = false;
    std::vector<Uuid> observedShells_;
    std::vector<Subscription> shellSubscriptions_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace vexa::workspace::views
