#pragma once
// A tab leaving its window's tab list: the rules of where it is held and when it leaves, and the drag
// that carries it to another window with a panel in the tab's look following the pointer. Main thread.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexa::workspace::views {

// The panel's size in points: a little narrower than the tab's slot, one line high.
inline constexpr double kTabDragPanelHeight = 28;
// How much higher than the grab point the panel rides under the pointer.
inline constexpr double kTabDragPanelLift = 4;
double tabDragPanelWidth(double slotWidth);

// Where the pointer holds the panel, from its top-left corner: in a strip as it held the tab (the press
// at `startX`, `startY` in the strip's content, the tab at slot `index`), in the vertical list at the
// press's x and always 10 down.
struct TabGrabPoint {
    double x = 0, y = 0;
    bool operator==(const TabGrabPoint&) const = default;
};
TabGrabPoint tabDragGrabPoint(bool vertical, int index, double slotWidth, double startX, double startY);

// Whether a point (in the list's visible rectangle's coordinates, `width` x `height`) lies beyond that
// rectangle enlarged by 6 points at the list's two ends and 12 on its two sides: a tab dragged there
// leaves its list, and its list neither previews nor scrolls.
bool outsideTabList(double x, double y, double width, double height, bool vertical);

// The drag of a tab out of its list, begun at the pointer `x`, `y` in `from`'s coordinates. The drag
// ends by itself at a drop or when cancelled; destroying it ends it at once. `ended` is called once,
// with true when the drop found no window to take it.
class TabDragPanel {
public:
    struct Look {
        std::string title;
        // The tab's own title view, shown instead of `title` when given (the panel takes it over).
        GtkWidget* content = nullptr;
        double width = 0;
        TabGrabPoint grab;
    };
    // Null when the drag could not begin (no window, or no pointer device).
    static std::unique_ptr<TabDragPanel> begin(GtkWidget* from, GdkDevice* device, double x, double y,
                                               const std::string& payload, const Look& look,
                                               std::function<void(bool noTarget)> ended);
    ~TabDragPanel();
    TabDragPanel(const TabDragPanel&) = delete;
    TabDragPanel& operator=(const TabDragPanel&) = delete;

    GdkDrag* drag() const { return drag_; }
    // The panel shown under the pointer.
    GtkWidget* panel() const { return panel_; }
    // Takes the panel off the screen and lets go of the pointer: the drop that would follow never comes.
    void cancel();
    // Called, after the event, when Escape is pressed in a window of the application or no window of
    // it is active any more while the drag lasts. The key goes no further.
    std::function<void()> onCancelled;

private:
    TabDragPanel() = default;
    void finish(bool noTarget);
    void watchActivation();
    void stopWatching();
    static void onActiveChanged(GObject*, GParamSpec*, gpointer self);

    GdkDrag* drag_ = nullptr;
    GtkWidget* panel_ = nullptr;
    std::function<void(bool)> ended_;
    // The application's windows, watched for the active state and Escape while the drag lasts.
    struct Watched {
        GtkWindow* window;
        gulong handler;
        GtkEventController* keys;
    };
    std::vector<Watched> windows_;
    // On X11 the drag's key grab delivers Escape to the root window, where the toolkit drops it: the
    // display's raw events are watched for it instead.
    GObject* display_ = nullptr;
    gulong rawKeys_ = 0;
    int inputOpcode_ = -1;
    unsigned escapeCode_ = 0;
    void cancelSoon();
    // Gone with the panel: a check queued after a change of the active state then does nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexa::workspace::views
