/*
 * Carries a dragged tab between windows as a GDK drag, with small geometry rules beside it.
 * begin() starts the drag, builds the widget under the pointer and connects the drag's signals,
 * which lead to finish(). Meanwhile watchActivation() looks for Escape and for loss of the active
 * window; either one posts a check to the main loop that calls onCancelled, and ending the drag is
 * left to that callback. Taking ended_ out before calling it keeps the end from being reported
 * twice, and stopWatching() runs on each way out.
 */
#include "workspace/views/tab_drag_panel.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/main_loop.h"

// Xlib's macros clash with other headers: X11 comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/x11/gdkx.h>

namespace vexa::workspace::views {

// A slot of 120 gives 112; slots of 9 or less give 1, so the width never reaches zero or below.
double tabDragPanelWidth(double slotWidth) { return std::max(1.0, slotWidth - 8); }

// The 4 taken from x is half of what tabDragPanelWidth removes. In a strip with slots of 100, a
// press at (230, 14) on index 2 gives (26, 12). A press within 4 points of the slot's start gives
// a negative x.
TabGrabPoint tabDragGrabPoint(bool vertical, int index, double slotWidth, double startX, double startY) {
    if (vertical) return {startX - 4, 10};
    return {startX - index * slotWidth - 4, startY - 2};
}

// Distances are measured along and across the list, so one test serves both directions. The limits
// themselves count as inside: for a strip 36 high, y = 48 is still in and y = 49 is out.
bool outsideTabList(double x, double y, double width, double height, bool vertical) {
    const double along = vertical ? y : x, across = vertical ? x : y;
    const double length = vertical ? height : width, breadth = vertical ? width : height;
    return along < -6 || along > length + 6 || across < -12 || across > breadth + 12;
}

std::unique_ptr<TabDragPanel> TabDragPanel::begin(GtkWidget* from, GdkDevice* device, double x, double y,
                                                  const std::string& payload, const Look& look,
                                                  std::function<void(bool)> ended) {
    // Held until the panel has it, so that a drag that cannot begin leaves nothing behind.
    GObject* held = look.content ? G_OBJECT(g_object_ref_sink(look.content)) : nullptr;
    // Runs on every return. After success the box holds its own reference to the content, so
    // dropping this one leaves the widget alive.
    struct Release {
        GObject* held;
        ~Release() {
            if (held) g_object_unref(held);
        }
    } release{held};
    GtkNative* native = gtk_widget_get_native(from);
    if (!native || !device) return nullptr;
    graphene_point_t at = GRAPHENE_POINT_INIT(float(x), float(y)), inNative;
    if (!gtk_widget_compute_point(from, GTK_WIDGET(native), &at, &inNative)) return nullptr;
    double originX = 0, originY = 0;
    // The drag starts in surface coordinates, and the widget's origin may sit inside the surface,
    // for example past a window shadow. A point at 100 with an origin of 12 becomes 112.
    gtk_native_get_surface_transform(native, &originX, &originY);
    GdkContentProvider* content = gdk_content_provider_new_typed(G_TYPE_STRING, payload.c_str());
    GdkDrag* drag = gdk_drag_begin(gtk_native_get_surface(native), device, content, GDK_ACTION_MOVE,
                                   inNative.x + originX, inNative.y + originY);
    g_object_unref(content);
    if (!drag) return nullptr;
    std::unique_ptr<TabDragPanel> panel(new TabDragPanel());
    // The reference returned by gdk_drag_begin now belongs to the panel; cancel() or the
    // destructor releases it.
    panel->drag_ = drag;
    panel->ended_ = std::move(ended);
    // The tab's title in the tab's look, under the pointer where the tab was held; not an element of its
    // own for assistive technologies.
    GtkWidget* frame = look.content;
    if (frame) {
        // The box takes the panel's style class and size, so the tab's own view keeps its styling
        // and is only centred and stretched inside.
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_widget_set_valign(frame, GTK_ALIGN_CENTER);
        gtk_widget_set_hexpand(frame, TRUE);
        gtk_box_append(GTK_BOX(box), frame);
        frame = box;
    } else {
        frame = gtk_label_new(look.title.c_str());
        gtk_label_set_ellipsize(GTK_LABEL(frame), PANGO_ELLIPSIZE_END);
        gtk_label_set_xalign(GTK_LABEL(frame), 0);
    }
    gtk_widget_add_css_class(frame, "workspace-tab-drag-panel");
    gtk_widget_set_overflow(frame, GTK_OVERFLOW_HIDDEN);
    gtk_widget_set_size_request(frame, int(std::lround(look.width)), int(kTabDragPanelHeight));
    gtk_accessible_update_state(GTK_ACCESSIBLE(frame), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
    panel->panel_ = frame;
    gtk_drag_icon_set_child(GTK_DRAG_ICON(gtk_drag_icon_get_for_drag(drag)), frame);
    // Held where the tab was, lifted a little higher.
    gdk_drag_set_hotspot(drag, int(std::lround(look.grab.x)), int(std::lround(look.grab.y + kTabDragPanelLift)));
    g_signal_connect(drag, "dnd-finished", G_CALLBACK(+[](GdkDrag*, gpointer self) {
                         static_cast<TabDragPanel*>(self)->finish(false);
                     }),
                     panel.get());
    g_signal_connect(drag, "cancel", G_CALLBACK(+[](GdkDrag*, GdkDragCancelReason reason, gpointer self) {
                         static_cast<TabDragPanel*>(self)->finish(reason == GDK_DRAG_CANCEL_NO_TARGET);
                     }),
                     panel.get());
    panel->watchActivation();
    return panel;
}

// Does not call ended_: an owner that destroys the panel gets no callback. Signals are
// disconnected before the drag is closed, so none can reach a half-destroyed panel.
TabDragPanel::~TabDragPanel() {
    *alive_ = false;
    stopWatching();
    if (drag_) {
        g_signal_handlers_disconnect_by_data(drag_, this);
        // Handled: the panel goes at once instead of flying back.
        gdk_drag_drop_done(drag_, TRUE);
        g_object_unref(std::exchange(drag_, nullptr));
    }
}

// Does nothing once the drag has been released. The panel's own handlers come off before the
// signal is emitted, otherwise finish() would run inside it and the owner could destroy the panel
// midway. By the time ended is called, no member is needed any more.
void TabDragPanel::cancel() {
    if (!drag_) return;
    stopWatching();
    g_signal_handlers_disconnect_by_data(drag_, this);
    // The toolkit's own cancel, as Escape does it: the pointer is let go and no drop follows.
    g_signal_emit_by_name(drag_, "cancel", GDK_DRAG_CANCEL_USER_CANCELLED);
    g_object_unref(std::exchange(drag_, nullptr));
    if (auto ended = std::exchange(ended_, nullptr)) ended(false);
}

// Leaves drag_ set; the destructor releases it.
void TabDragPanel::finish(bool noTarget) {
    stopWatching();
    // Last: the owner may destroy this panel, and a drop on no window may close the owner's window.
    if (auto ended = std::exchange(ended_, nullptr)) ended(noTarget);
}

void TabDragPanel::watchActivation() {
    GdkDisplay* display = gdk_drag_get_display(drag_);
    int firstEvent = 0, firstError = 0;
    if (display && GDK_IS_X11_DISPLAY(display) &&
        XQueryExtension(gdk_x11_display_get_xdisplay(display), "XInputExtension", &inputOpcode_, &firstEvent,
                        &firstError)) {
        // The raw events carry keycodes, not key symbols, so Escape is translated once here.
        escapeCode_ = XKeysymToKeycode(gdk_x11_display_get_xdisplay(display), XK_Escape);
        display_ = G_OBJECT(g_object_ref(display));
        rawKeys_ = g_signal_connect(
            display, "xevent", G_CALLBACK(+[](GdkDisplay*, gpointer event, gpointer data) {
                auto* self = static_cast<TabDragPanel*>(data);
                const auto& cookie = static_cast<const XEvent*>(event)->xcookie;
                // The order matters: the data may be read as a device event only after the
                // extension, the event type and the presence of data are confirmed.
                if (cookie.type == GenericEvent && cookie.extension == self->inputOpcode_ &&
                    cookie.evtype == XI_KeyPress && cookie.data &&
                    unsigned(static_cast<const XIDeviceEvent*>(cookie.data)->detail) == self->escapeCode_)
                    self->cancelSoon();
                // The toolkit still handles the event as usual.
                return gboolean(FALSE);
            }),
            this);
    }
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint k = 0; k < g_list_model_get_n_items(toplevels); ++k) {
        // The list hands out a reference, which is kept in windows_ until stopWatching() drops it.
        auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, k));
        // Escape before any widget of the window sees it, the terminal included.
        GtkEventController* keys = gtk_event_controller_key_new();
        gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
        g_signal_connect(keys, "key-pressed",
                         G_CALLBACK(+[](GtkEventControllerKey*, guint key, guint, GdkModifierType, gpointer self) {
                             if (key != GDK_KEY_Escape) return gboolean(FALSE);
                             static_cast<TabDragPanel*>(self)->cancelSoon();
                             return gboolean(TRUE);
                         }),
                         this);
        // The window now owns the controller; the pointer is stored only so that it can be removed
        // later.
        gtk_widget_add_controller(GTK_WIDGET(window), keys);
        windows_.push_back(
            {window, g_signal_connect(window, "notify::is-active", G_CALLBACK(onActiveChanged), this), keys});
    }
}

// Can be called repeatedly: the first call clears display_ and windows_, and later ones find
// nothing to undo.
void TabDragPanel::stopWatching() {
    if (display_) {
        g_signal_handler_disconnect(display_, rawKeys_);
        g_object_unref(std::exchange(display_, nullptr));
        rawKeys_ = 0;
    }
    for (auto& watched : windows_) {
        g_signal_handler_disconnect(watched.window, watched.handler);
        gtk_widget_remove_controller(GTK_WIDGET(watched.window), watched.keys);
        // Dropped last, since this may be the reference that keeps the window alive through the
        // two calls above.
        g_object_unref(watched.window);
    }
    windows_.clear();
}

void TabDragPanel::onActiveChanged(GObject* object, GParamSpec*, gpointer data) {
    if (gtk_window_is_active(GTK_WINDOW(object))) return;
    auto* self = static_cast<TabDragPanel*>(data);
    // Focus moving between two of the application's windows passes through neither being active: decide
    // once the change has settled.
    MainLoop::post([self, alive = std::weak_ptr<bool>(self->alive_)] {
        auto still = alive.lock();
        // The panel may have been destroyed, or its drag cancelled, between posting and running.
        if (!still || !*still || !self->drag_) return;
        GListModel* toplevels = gtk_window_get_toplevels();
        for (guint k = 0; k < g_list_model_get_n_items(toplevels); ++k) {
            auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, k));
            const bool active = gtk_window_is_active(window);
            // Released before the early return below, so that neither path leaks it.
            g_object_unref(window);
            if (active) return;
        }
        if (self->onCancelled) self->onCancelled();
    });
}

// Posted because the callers are inside a signal handler that stopWatching() would remove, and
// onCancelled may destroy the panel. If Escape is noticed twice, the second check does nothing
// once the first has ended the drag through cancel() or destruction.
void TabDragPanel::cancelSoon() {
    MainLoop::post([this, alive = std::weak_ptr<bool>(alive_)] {
        auto still = alive.lock();
        if (still && *still && drag_ && onCancelled) onCancelled();
    });
}

}  // namespace vexa::workspace::views
