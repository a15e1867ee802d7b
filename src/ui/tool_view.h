#pragma once
// What a tool tab holds of the view that fills it. No GTK include: the workspace's tabs hold tool views
// without seeing GTK; the views that implement this do.
typedef struct _GtkWidget GtkWidget;

namespace vexa::ui {

class ToolView {
public:
    virtual ~ToolView() = default;
    // The view's root widget; the view keeps it alive as long as itself.
    virtual GtkWidget* widget() = 0;
    // The tab became or stopped being its window's selected tab; told only on a change.
    virtual void setSelected(bool) {}
};

// The tool view of one widget: holds a reference to it (taking a floating one) and takes it from its
// parent when the view goes.
class WidgetToolView : public ToolView {
public:
    explicit WidgetToolView(GtkWidget* widget);
    ~WidgetToolView() override;
    WidgetToolView(const WidgetToolView&) = delete;
    WidgetToolView& operator=(const WidgetToolView&) = delete;

    GtkWidget* widget() override { return widget_; }

private:
    GtkWidget* widget_;
};

}  // namespace vexa::ui
