#pragma once
// The horizontal strip of a window's tabs: every tab in one slot size, scrolled (without scroll bars)
// when they do not fit, the selected tab kept in view, a live preview of the new order while a tab is
// dragged along it (the tabs slide to their places unless animations are off), and the marker where a
// tab dragged in from another window would land. Main thread.
#include <gtkmm.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/signal.h"
#include "workspace/terminal_workspace.h"
#include "workspace/views/tab_drag_panel.h"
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
    // Where the tab is drawn along the content now (its slot, or on its way there), none when not shown.
    std::optional<double> tabPosition(const Uuid& id) const;
    // Whether a tab is still sliding to its place in the preview.
    bool sliding() const { return !slides_.empty(); }
    // True from the moment the dragged tab vanished while its drag panel was up until its gesture ends:
    // the rest of the gesture is ignored.
    bool dragCancelled() const { return dragCancelled_; }
    // The marker's x within the strip, none while no tab from elsewhere hovers.
    std::optional<double> markerOffset() const;

    // Rebuilds from the workspace.
    void refresh();

    // A tab pulled away from the strip leaves its window as a drag carrying this text; none set, tabs
    // only reorder.
    std::function<std::string(const Uuid&)> externalDragPayload;
    // That drag ended where no window took it (on the desktop, or on a window without a tab drop target).
    std::function<void(const Uuid&)> onDroppedOnNoWindow;
    // The external drag under way, if any, and its panel.
    GdkDrag* externalDrag() const { return panel_ ? panel_->drag() : nullptr; }
    const TabDragPanel* dragPanel() const { return panel_.get(); }
    // One of this strip's tabs that left it, dropped back on it at `x`, `y` (the strip's coordinates):
    // it moves as a release inside the strip would. False when the tab is not this strip's.
    bool dropOwnTab(const Uuid& source, double x, double y);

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
    void cancelDrag();
    // While a tab is dragged within the strip: brings the slot half a tab ahead of the pointer into view.
    void autoScroll(double x, double y, double dx);
    void placeTabs(const std::vector<Uuid>& displayed);
    bool animationsEnabled();
    static gboolean onTick(GtkWidget* widget, GdkFrameClock* clock, gpointer self);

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
    bool dragCancelled_ = false;
    // The displayed order last laid out, each tab's slot in it, and the tabs on their way to their slot
    // (in slots, so that a change of the slot width moves them along).
    std::vector<Uuid> displayed_;
    std::map<Uuid, double> slots_;
    struct Slide {
        double from = 0, to = 0;
        gint64 start = -1;  // frame time of its first frame
        double progress = 0;
    };
    std::map<Uuid, Slide> slides_;
    guint tick_ = 0;
    Gtk::Box marker_;
    // Where the drag began, in the content, and the dragged tab's slot then.
    double startX_ = 0, startY_ = 0;
    int startIndex_ = 0;
    std::unique_ptr<TabDragPanel> panel_;
    Uuid externalTab_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace vexa::workspace::views
