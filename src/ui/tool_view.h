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

}  // namespace vexa::ui
