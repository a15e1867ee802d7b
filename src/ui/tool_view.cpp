/*
 * Keeps one GTK widget alive by a counted reference and detaches it before dropping that
 * reference.
 */
#include "ui/tool_view.h"

#include <gtk/gtk.h>

namespace vexa::ui {

WidgetToolView::WidgetToolView(GtkWidget* widget) : widget_(widget) { g_object_ref_sink(widget_); }

WidgetToolView::~WidgetToolView() {
    if (gtk_widget_get_parent(widget_)) gtk_widget_unparent(widget_);
    g_object_unref(widget_);
}

}  // namespace vexa::ui
