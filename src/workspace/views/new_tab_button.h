#pragma once
// The workspace's "+" button and the list of where a new tab can come from. The button opens a local
// shell at once, or, while a connected peer or a peer tool can also be opened, shows the destinations
// in a popover that lives exactly as long as the workspace's `showingNewTabDestinations` is true.
// It stands in the workspace bar (top tab layout) and as the last row of the tab sidebar (sidebar layout).
// Identifiers: "terminal.workspace.new" (the button), "terminal.workspace.new.local", the peer rows
// "terminal.workspace.new.R<n>" and the tool rows "terminal.workspace.new.tool.<kind>.<row>".
// Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/signal.h"
#include "workspace/terminal_workspace.h"

namespace vexa::workspace::views {

// Where a main window shows its tabs: across the workspace bar, or listed in the window's sidebar.
enum class MacWorkspaceTabLayout { top, sidebar };

// A destination's label: its symbol, an optional number badge and its name.
class WorkspaceDestinationLabel : public Gtk::Box {
public:
    WorkspaceDestinationLabel(const std::string& name, const std::string& icon, bool accentTint,
                              std::optional<int> number);
    Gtk::Label& name() { return name_; }
    Gtk::Label* number() { return number_; }

private:
    Gtk::Label name_;
    Gtk::Label* number_ = nullptr;
};

class WorkspaceTabDestinations : public Gtk::Box {
public:
    WorkspaceTabDestinations(std::weak_ptr<TerminalWorkspace> workspace, std::function<void()> openLocal,
                             std::function<void(const Uuid&)> openTab, int visibleRemoteRows, double rowSpacing);
    // Rebuilds the rows from the workspace.
    void refresh();
    Gtk::Button& localRow() { return local_; }
    // The peer rows, then the tool rows, in order.
    const std::vector<Gtk::Button*>& rows() const { return rows_; }
    bool scrolls() const { return scroller_.get_visible(); }
    int scrollHeight() const;

private:
    std::weak_ptr<TerminalWorkspace> workspace_;
    std::function<void()> openLocal_;
    std::function<void(const Uuid&)> openTab_;
    int visibleRemoteRows_;
    double rowSpacing_;
    Gtk::Button local_;
    Gtk::Box divider_;
    Gtk::ScrolledWindow scroller_;
    Gtk::Box scrolled_{Gtk::Orientation::VERTICAL};
    Gtk::Box direct_{Gtk::Orientation::VERTICAL};
    std::vector<Gtk::Button*> rows_;
    std::vector<Subscription> peerSubscriptions_;
};

class MacNewTabButton : public Gtk::Button {
public:
    MacNewTabButton(std::weak_ptr<TerminalWorkspace> workspace, MacWorkspaceTabLayout layout,
                    std::function<void(const Uuid&)> openTab, std::function<void()> newTab);
    ~MacNewTabButton() override;
    // Follows the workspace: tooltip, enablement, and the popover.
    void refresh();
    Gtk::Popover& popover() { return popover_; }
    WorkspaceTabDestinations& destinations() { return destinations_; }
    MacWorkspaceTabLayout layout() const { return layout_; }
    // The pointer over the sidebar form, which then shows selected.
    bool hovered() const { return hovered_; }
    void setHovered(bool hovered);

private:
    void clickedButton();

    std::weak_ptr<TerminalWorkspace> workspace_;
    MacWorkspaceTabLayout layout_;
    std::function<void()> newTab_;
    bool hovered_ = false;
    Gtk::Popover popover_;
    WorkspaceTabDestinations destinations_;
    std::vector<Subscription> subscriptions_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexa::workspace::views
