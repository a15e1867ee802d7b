/*
 * Tells which X11 windows, points and focused widgets belong to the application, which of them
 * refuse injected input, and hands injected text to the focused field or terminal page. Questions
 * about XIDs and points run through each(), which pairs a toplevel with its X11 surface; find()
 * and onWindow() build on it. The marks are kept apart from GtkLocalWindows: window and page marks
 * sit on the GTK objects themselves, refusing widgets in one shared list. Queries read marks,
 * mapping and focus afresh on each call. Nothing here takes a lock.
 */
#include "platform/input/gtk_local_windows.h"

#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace vexa::platform::input {

namespace {

// The widgets given to refuseInjectedInput that still live; main thread only.
std::vector<GtkWidget*>& refusingWidgets() {
    // The list holds bare pointers without references. The weak reference taken in
    // refuseInjectedInput removes an entry as its widget goes, so the loops over the list meet
    // living widgets.
    static std::vector<GtkWidget*> widgets;
    return widgets;
}

// The shown refusing widget that holds `inner`, or is it.
bool insideRefusingWidget(GtkWidget* inner) {
    // The mapped test comes first: a refusing widget on a hidden page or in a closed window does
    // not count, even when the focus still lies inside it.
    for (GtkWidget* w : refusingWidgets())
        if (gtk_widget_get_mapped(w) && (inner == w || gtk_widget_is_ancestor(inner, w))) return true;
    return false;
}

constexpr const char* terminalKey = "vexa-injected-terminal";

// The terminal page that holds the window's focus and takes input; none otherwise.
const InjectedTerminal* focusedTerminal(GtkWindow* window) {
    GtkWidget* focus = window ? gtk_root_get_focus(GTK_ROOT(window)) : nullptr;
    // The focus usually sits on a child deep inside the page, so the walk climbs towards the root.
    // The nearest marked ancestor decides: if it is hidden or takes no input the answer is none,
    // and outer pages are not tried. An empty `takesInput` counts as taking input.
    for (GtkWidget* w = focus; w; w = gtk_widget_get_parent(w)) {
        const auto* terminal = static_cast<const InjectedTerminal*>(g_object_get_data(G_OBJECT(w), terminalKey));
        if (!terminal) continue;
        // Mapped: shown, and so is everything it lies in.
        if (!gtk_widget_get_mapped(w) || (terminal->takesInput && !terminal->takesInput())) return nullptr;
        return terminal;
    }
    return nullptr;
}

class GtkLocalWindows : public LocalWindows {
public:
    bool ownsWindow(std::uint32_t window) override { return find(window) != nullptr; }

    bool containsPoint(Point p) override {
        return onWindow(p, [](GtkWindow*) { return true; });
    }
    bool refusesInjectedInput(std::uint32_t window) override {
        GtkWindow* w = find(window);
        if (!w) return false;
        if (isProtectedWindow(w)) return true;
        GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(w));
        // In an ordinary window only the place of the focus matters: the same window accepts keys
        // again once the focus leaves the refusing widget.
        return focus && insideRefusingWidget(focus);
    }
    bool pointIsOnRefusingWindow(Point p) override {
        if (onWindow(p, isProtectedWindow)) return true;
        bool inside = false;
        // each() cannot be stopped early, so `inside` turns the remaining visits into no-ops.
        each([&](GtkWindow* w, GdkSurface* surface) {
            if (inside || !gtk_widget_get_visible(GTK_WIDGET(w))) return;
            const auto origin = surfaceOrigin(surface);
            double sx = 0, sy = 0;
            gtk_native_get_surface_transform(GTK_NATIVE(w), &sx, &sy);
            const int scale = gdk_surface_get_scale_factor(surface);
            for (GtkWidget* widget : refusingWidgets()) {
                // Bounds are computed relative to `w`, so widgets rooted in another toplevel wait
                // for that window's own visit.
                if (!gtk_widget_get_mapped(widget) || gtk_widget_get_root(widget) != GTK_ROOT(w)) continue;
                graphene_rect_t r;
                if (!gtk_widget_compute_bounds(widget, GTK_WIDGET(w), &r)) continue;
                // Widget bounds are in logical units and the point in root pixels. With the
                // surface at x 100, a transform of 10, a widget at 20 and scale 2, left is 100 +
                // (20 + 10) * 2 = 160; a width of 50 then covers 160 up to, but not including,
                // 260.
                const double left = origin.x + (r.origin.x + sx) * scale, top = origin.y + (r.origin.y + sy) * scale;
                if (p.x >= left && p.x < left + r.size.width * scale && p.y >= top &&
                    p.y < top + r.size.height * scale) {
                    inside = true;
                    return;
                }
            }
        });
        return inside;
    }

    bool refusingWindowOfUnknownPlace() override {
        // This walks the toplevels itself because each() passes over the very surfaces that matter
        // here, those that are not X11 and so have no root position to compare with.
        GListModel* toplevels = gtk_window_get_toplevels();
        bool found = false;
        for (guint i = 0, n = g_list_model_get_n_items(toplevels); i < n && !found; ++i) {
            auto* w = GTK_WINDOW(g_list_model_get_item(toplevels, i));
            GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w));
            if (surface && !GDK_IS_X11_SURFACE(surface) && gtk_widget_get_mapped(GTK_WIDGET(w))) {
                // A window remembers its focus widget while inactive, so the focus counts only in
                // the active window. A protected window counts as soon as it is mapped.
                GtkWidget* focus = gtk_window_is_active(w) ? gtk_root_get_focus(GTK_ROOT(w)) : nullptr;
                found = isProtectedWindow(w) || (focus && insideRefusingWidget(focus));
            }
            g_object_unref(w);
        }
        return found;
    }

    bool insertText(std::uint32_t window, const std::string& text) override {
        GtkWindow* w = find(window);
        if (!w) return false;
        GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(w));
        if (!focus || !GTK_IS_EDITABLE(focus) || !gtk_editable_get_editable(GTK_EDITABLE(focus))) return false;
        auto* editable = GTK_EDITABLE(focus);
        gtk_editable_delete_selection(editable);
        // Read after the selection is deleted, since the deletion moves the cursor. The insertion
        // advances `position` past the new text: "xy" inserted at 2 leaves 4, where the cursor is
        // then put.
        int position = gtk_editable_get_position(editable);
        gtk_editable_insert_text(editable, text.c_str(), -1, &position);
        gtk_editable_set_position(editable, position);
        return true;
    }

    bool hasFocusedTerminal(std::uint32_t window) override { return focusedTerminal(find(window)) != nullptr; }
    bool insertTerminalText(std::uint32_t window, const std::string& text) override {
        const auto* terminal = focusedTerminal(find(window));
        if (!terminal || !terminal->insertText) return false;
        terminal->insertText(text);
        return true;
    }
    bool performTerminalAction(std::uint32_t window, TerminalAction action) override {
        const auto* terminal = focusedTerminal(find(window));
        if (!terminal) return false;
        const auto& run = action == TerminalAction::paste ? terminal->paste : terminal->copySelection;
        if (run) run();
        // True even when the callback is empty: the focused terminal has taken the action, and
        // there was nothing to run.
        return true;
    }

private:
    // Where the surface's top-left corner lies, in root pixels.
    static Point surfaceOrigin(GdkSurface* surface) {
        // Asks the server to translate the surface's own corner, because a window manager may have
        // put the window inside a frame, which makes its own x and y relative to that frame.
        Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display, gdk_x11_surface_get_xid(surface), DefaultRootWindow(display), 0, 0, &x, &y,
                              &child);
        return {double(x), double(y)};
    }

    // The point lies on a shown window of ours that `accepts`.
    template <class F>
    static bool onWindow(Point p, F&& accepts) {
        bool inside = false;
        each([&](GtkWindow* w, GdkSurface* surface) {
            if (inside || !gtk_widget_get_visible(GTK_WIDGET(w)) || !accepts(w)) return;
            const auto origin = surfaceOrigin(surface);
            const int width = gdk_surface_get_width(surface), height = gdk_surface_get_height(surface);
            inside = p.x >= origin.x && p.x < origin.x + width && p.y >= origin.y && p.y < origin.y + height;
        });
        return inside;
    }

    template <class F>
    static void each(F&& visit) {
        GListModel* toplevels = gtk_window_get_toplevels();
        const guint n = g_list_model_get_n_items(toplevels);
        // g_list_model_get_item gives a reference, held for the length of the visit and dropped
        // after it. Toplevels without a surface yet are passed over.
        for (guint i = 0; i < n; ++i) {
            auto* w = GTK_WINDOW(g_list_model_get_item(toplevels, i));
            GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w));
            if (surface && GDK_IS_X11_SURFACE(surface)) visit(w, surface);
            g_object_unref(w);
        }
    }

    static GtkWindow* find(std::uint32_t window) {
        GtkWindow* found = nullptr;
        each([&](GtkWindow* w, GdkSurface* surface) {
            if (gdk_x11_surface_get_xid(surface) == window) found = w;
        });
        // The result carries no reference of its own, so it is for immediate use and not for
        // keeping.
        return found;
    }
};

constexpr const char* protectedKey = "vexa-refuses-injected-input";

// A request to the window manager (EWMH): GDK writes the state property itself at the first map,
// replacing whatever stood there, so the state is asked for once the window is mapped.
void keepAbove(GtkWindow* window) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface || !GDK_IS_X11_SURFACE(surface)) return;
    Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = gdk_x11_surface_get_xid(surface);
    event.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1;  // _NET_WM_STATE_ADD
    event.xclient.data.l[1] = long(XInternAtom(display, "_NET_WM_STATE_ABOVE", False));
    event.xclient.data.l[3] = 1;  // from a normal application
    // EWMH wants the request sent to the root window with both substructure masks, which is how
    // the window manager gets to see it. The flush below pushes it out of Xlib's buffer at once.
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
}

}  // namespace

void protectWindow(GtkWindow* window) {
    g_object_set_data(G_OBJECT(window), protectedKey, GINT_TO_POINTER(1));
    g_signal_connect(window, "map", G_CALLBACK(+[](GtkWidget* w, gpointer) { keepAbove(GTK_WINDOW(w)); }), nullptr);
    // A window already on screen sends no "map" signal until it is next shown, so it is asked for
    // here.
    if (gtk_widget_get_mapped(GTK_WIDGET(window))) keepAbove(window);
}

bool isProtectedWindow(GtkWindow* window) { return g_object_get_data(G_OBJECT(window), protectedKey) != nullptr; }

void refuseInjectedInput(GtkWidget* widget) {
    auto& widgets = refusingWidgets();
    // A second call for the same widget adds neither an entry nor another weak reference.
    if (std::find(widgets.begin(), widgets.end(), widget) != widgets.end()) return;
    widgets.push_back(widget);
    g_object_weak_ref(
        G_OBJECT(widget),
        +[](gpointer, GObject* gone) { std::erase(refusingWidgets(), reinterpret_cast<GtkWidget*>(gone)); }, nullptr);
}

void routeInjectedInputToTerminal(GtkWidget* page, InjectedTerminal terminal) {
    // The page owns this heap copy. The deleter runs when the page is finalized or the key is set
    // again, and from then on a pointer got from focusedTerminal is dangling.
    g_object_set_data_full(G_OBJECT(page), terminalKey, new InjectedTerminal(std::move(terminal)),
                           +[](gpointer data) { delete static_cast<InjectedTerminal*>(data); });
}

std::shared_ptr<LocalWindows> gtkLocalWindows() { return std::make_shared<GtkLocalWindows>(); }

}  // namespace vexa::platform::input
