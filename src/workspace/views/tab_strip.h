#pragma once
// The horizontal strip of a window's tabs: every tab in one slot size, scrolled (without scroll bars)
// when they do not fit, the selected tab kept in view, a live preview of the new order while a tab is
// dragged along it, and the marker where a tab dragged in from another window would land. Main thread.
#include <gtkmm.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/signal.h"
#include "workspace/terminal_workspace.h"
#include "workspace/views/workspace_tab.h"

namespace vexa::workspace::views {

class MacWorkspaceTabList : public Gtk::Widget {
public:
    MacWorkspaceTabList(std::weak_ptr<TerminalWorkspace> workspace, std::function<void(const Uuid&)> openTab);
    ~MacWorkspaceTabList() override;

    void setPage(MacWorkspacePage page);
    // The slot width; the tab region sets it before it allocates the strip.
    void setTabWidth(double width);
    double tabWidth() const { return tabWidth_; }
    double scrollOffset() const { return offset_; }
    void scrollBy(double delta);
    // The tab views in displayed order.
    std::vector<MacWorkspaceTab*> tabViews() const;
    MacWorkspaceTab* tabView(const Uuid& id) const;
    // The dragged tab and the pointer in the strip's content coordinates (x from the first tab).
    struct TabDrag {
        Uuid source;
        double x = 0, y = 0;
    };
    const std::optional<TabDrag>& tabDrag() const { return tabDrag_; }
    // Drives the reorder drag as the tab's gesture does.
    void dragTo(const Uuid& source, double x, double y);
    void dragEnded();
    std::vector<Uuid> displayedOrder() const;
    // The marker's x within the strip, none while no tab from elsewhere hovers.
    std::optional<double> markerOffset() const;

    // Rebuilds from the workspace.
    void refresh();

    // A tab pulled away from the strip leaves its window as a drag carrying this text; none set, tabs
    // only reorder.
    std::function<std::string(const Uuid&)> externalDragPayload;
    // That drag ended where no window took it (on the desktop, or on a window without a tab drop target).
    std::function<void(const Uuid&)> onDroppedOnNoWindow;
    // The external drag under way, if any.
    GdkDrag* externalDrag() const { return externalDrag_; }

protected:
    Gtk::SizeRequestMode get_request_mode_vfunc() const override;
    void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                       int& naturalBaseline) const override;
    void size_allocate_vfunc(int width, int height, int baseline) override;

private:
    void scrollToSelection();
    void clampOffset();
    void attachDrag(MacWorkspaceTab& tab);
    void beginExternalDrag(MacWorkspaceTab& tab, Gtk::GestureDrag& gesture, double x, double y);
    void endExternalDrag();

    std::weak_ptr<TerminalWorkspace> workspace_;
    std::function<void(const Uuid&)> openTab_;
    MacWorkspacePage page_ = MacWorkspacePage::terminal;
    double tabWidth_ = 0;
    double offset_ = 0;
    int width_ = 0, height_ = 0;
    std::size_t count_ = 0;
    std::map<Uuid, std::unique_ptr<MacWorkspaceTab>> views_;
    std::vector<Uuid> order_;
    std::optional<TabDrag> tabDrag_;
    Gtk::Box marker_;
    GdkDrag* externalDrag_ = nullptr;
    Uuid externalTab_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace vexa::workspace::views
