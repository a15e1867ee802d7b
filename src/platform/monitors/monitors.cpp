/*
 * Works out where windows stand and may be placed: rectangle rules first, then the X11 and GDK
 * queries that feed them. layoutOf() takes a snapshot of the display: it reads the desktop's work
 * area once, builds the monitors from it and notes which is primary and which holds the pointer.
 * The lookups by role or by window take such a snapshot and pick a monitor by index. Nothing is
 * cached between calls, so an answer reflects the display at that moment.
 */
#include "platform/monitors/monitors.h"

#include <algorithm>
#include <cmath>

// Xlib's macros clash with names above: X11 comes last.
#include <X11/Xatom.h>
#include <gdk/x11/gdkx.h>

namespace vexa::platform::monitors {

Rect intersection(const Rect& a, const Rect& b) {
    const int left = std::max(a.x, b.x), top = std::max(a.y, b.y);
    const int right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
    // Rectangles that merely share an edge do not meet: one ending at x 1600 and one starting
    // there give right equal to left, and the result is the empty {}.
    if (right <= left || bottom <= top) return {};
    return {left, top, right - left, bottom - top};
}

Rect workAreaOf(const Rect& frame, const Rect& reported, const std::optional<Rect>& desktop) {
    // The window system's area counts only when it differs from the frame and lies wholly inside
    // it, which equality with its own cut proves. Otherwise a desktop area such as {0, 30, 2880,
    // 1170} cut to the frame {1600, 0, 1280, 720} gives {1600, 30, 1280, 690}.
    if (reported != frame && !reported.empty() && intersection(reported, frame) == reported) return reported;
    if (desktop)
        if (const auto cut = intersection(frame, *desktop); !cut.empty()) return cut;
    return frame;
}

std::optional<std::size_t> monitorHolding(const std::vector<Monitor>& monitors, const Rect& frame) {
    std::optional<std::size_t> best;
    long bestArea = 0;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const auto cut = intersection(monitors[i].frame, frame);
        const long area = long(cut.width) * long(cut.height);
        // Starting from 0 with a strict comparison leaves a monitor without overlap unpicked and
        // gives a tie to the earlier one.
        if (area > bestArea) {
            best = i;
            bestArea = area;
        }
    }
    return best;
}

std::optional<std::size_t> monitorAt(const std::vector<Monitor>& monitors, int x, int y) {
    for (std::size_t i = 0; i < monitors.size(); ++i)
        if (monitors[i].frame.contains(x, y)) return i;
    return std::nullopt;
}

Rect constrained(const Rect& frame, const Rect& area) {
    Rect out = frame;
    // Shrinking comes first: it keeps the upper bound of the clamps below from falling under the
    // lower one, which std::clamp requires. A frame at x 2500, 800 wide, in an area from 1600 to
    // 2880 gets the upper bound 2080 and moves there.
    out.width = std::min(frame.width, area.width);
    out.height = std::min(frame.height, area.height);
    out.x = std::clamp(frame.x, area.x, area.x + area.width - out.width);
    out.y = std::clamp(frame.y, area.y, area.y + area.height - out.height);
    return out;
}

std::pair<int, int> centredIn(const Rect& area, int width, int height) {
    return {int(std::round(area.x + area.width / 2.0 - width / 2.0)),
            int(std::round(area.y + area.height / 2.0 - height / 2.0))};
}

namespace {

Rect rectOf(const GdkRectangle& r) { return {r.x, r.y, r.width, r.height}; }

// The work area of the current desktop as the window manager publishes it.
std::optional<Rect> desktopWorkArea(GdkDisplay* display) {
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    const auto cardinals = [&](const char* name, long count) -> std::vector<long> {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<long> values;
        // XGetWindowProperty also succeeds for a property that is absent or of another type, so
        // type and format are checked before the data is read. Xlib hands out 32-bit items as C
        // longs, hence the cast to long and not to a 32-bit type.
        if (XGetWindowProperty(xdisplay, DefaultRootWindow(xdisplay),
                               gdk_x11_get_xatom_by_name_for_display(display, name), 0, count, False, XA_CARDINAL,
                               &type, &format, &items, &after, &data) == Success &&
            type == XA_CARDINAL && format == 32 && data)
            values.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + items);
        if (data) XFree(data);
        return values;
    };
    const auto current = cardinals("_NET_CURRENT_DESKTOP", 1);
    const long desktop = current.empty() ? 0 : current[0];
    // A desktop has four values, x, y, width and height, stored in desktop order: desktop 2 needs
    // a list of 12 and uses the indexes 8 to 11. A shorter list gives none.
    const auto areas = cardinals("_NET_WORKAREA", 4 * (desktop + 1));
    if (desktop < 0 || long(areas.size()) < 4 * (desktop + 1)) return std::nullopt;
    const Rect area{int(areas[4 * desktop]), int(areas[4 * desktop + 1]), int(areas[4 * desktop + 2]),
                    int(areas[4 * desktop + 3])};
    if (area.empty()) return std::nullopt;
    return area;
}

Monitor monitorFrom(GdkMonitor* monitor, const std::optional<Rect>& desktop) {
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    const Rect frame = rectOf(geometry);
    // A value equal to the frame tells workAreaOf() that the window system has no answer of its
    // own.
    Rect reported = frame;
    if (GDK_IS_X11_MONITOR(monitor)) {
        GdkRectangle area;
        gdk_x11_monitor_get_workarea(monitor, &area);
        reported = rectOf(area);
    }
    return {frame, workAreaOf(frame, reported, desktop)};
}

std::optional<Monitor> pick(const Layout& layout, std::optional<std::size_t> index) {
    if (!index || *index >= layout.monitors.size()) return std::nullopt;
    return layout.monitors[*index];
}

}  // namespace

std::optional<std::pair<int, int>> pointerPosition(GdkDisplay* display) {
    if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    Window root = 0, child = 0;
    int x = 0, y = 0, windowX = 0, windowY = 0;
    unsigned mask = 0;
    if (!XQueryPointer(xdisplay, DefaultRootWindow(xdisplay), &root, &child, &x, &y, &windowX, &windowY, &mask))
        return std::nullopt;
    return std::pair{x, y};
}

Layout layoutOf(GdkDisplay* display) {
    Layout layout;
    if (!display) return layout;
    const bool x11 = GDK_IS_X11_DISPLAY(display);
    const auto desktop = x11 ? desktopWorkArea(display) : std::nullopt;
    GdkMonitor* primary = x11 ? gdk_x11_display_get_primary_monitor(display) : nullptr;
    GListModel* list = gdk_display_get_monitors(display);
    const guint count = g_list_model_get_n_items(list);
    for (guint i = 0; i < count; ++i) {
        auto* monitor = GDK_MONITOR(g_list_model_get_item(list, i));
        // The index is taken before push_back, so it is the one this monitor is about to get. The
        // list returned a reference of our own, which is dropped below.
        if (monitor == primary) layout.primary = layout.monitors.size();
        layout.monitors.push_back(monitorFrom(monitor, desktop));
        g_object_unref(monitor);
    }
    // Without a primary known from X11 the first monitor stands in, so primary is empty only when
    // there are no monitors.
    if (!layout.primary && !layout.monitors.empty()) layout.primary = 0;
    if (const auto at = pointerPosition(display)) layout.pointer = monitorAt(layout.monitors, at->first, at->second);
    return layout;
}

std::optional<Monitor> primaryMonitor(GdkDisplay* display) {
    const auto layout = layoutOf(display);
    return pick(layout, layout.primary);
}

std::optional<Monitor> monitorUnderPointer(GdkDisplay* display) {
    const auto layout = layoutOf(display);
    return pick(layout, layout.pointer);
}

std::optional<std::pair<int, int>> windowOrigin(GtkWindow* window) {
    if (!window || !gtk_widget_get_mapped(GTK_WIDGET(window))) return std::nullopt;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface || !GDK_IS_X11_SURFACE(surface)) return std::nullopt;
    Display* xdisplay = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    Window child = 0;
    int x = 0, y = 0;
    // Asks the server where the surface's own corner lies on the root window, which stays right
    // when a window manager has put the window inside a frame of its own.
    if (!XTranslateCoordinates(xdisplay, gdk_x11_surface_get_xid(surface), DefaultRootWindow(xdisplay), 0, 0, &x, &y,
                               &child))
        return std::nullopt;
    return std::pair{x, y};
}

void moveWindow(GtkWindow* window, int x, int y) {
    if (!window) return;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface || !GDK_IS_X11_SURFACE(surface)) return;
    Display* xdisplay = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    XMoveWindow(xdisplay, gdk_x11_surface_get_xid(surface), x, y);
    // The request would otherwise sit in Xlib's buffer. The move itself happens later, so
    // windowOrigin() may still give the old place just after this.
    XFlush(xdisplay);
}

std::optional<Monitor> monitorOfWindow(GtkWindow* window) {
    if (!window) return std::nullopt;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface) return std::nullopt;
    GdkDisplay* display = gdk_surface_get_display(surface);
    const auto layout = layoutOf(display);
    if (GDK_IS_X11_SURFACE(surface)) {
        const auto origin = windowOrigin(window);
        if (!origin) return std::nullopt;
        // A surface without a size would overlap nothing and find no monitor; at least 1 pixel
        // each way lets its corner decide.
        const Rect frame{origin->first, origin->second, std::max(1, gdk_surface_get_width(surface)),
                         std::max(1, gdk_surface_get_height(surface))};
        return pick(layout, monitorHolding(layout.monitors, frame));
    }
    // Elsewhere the display knows which monitor shows the surface, but not where on it.
    GdkMonitor* monitor = gdk_display_get_monitor_at_surface(display, surface);
    if (!monitor) return std::nullopt;
    return monitorFrom(monitor, std::nullopt);
}

std::optional<Monitor> mainMonitor(GdkDisplay* display) {
    GListModel* toplevels = gtk_window_get_toplevels();
    const guint count = g_list_model_get_n_items(toplevels);
    std::optional<Monitor> focused;
    // Stops at the first active window on this display whose monitor is known; without one the
    // primary answers.
    for (guint i = 0; i < count && !focused; ++i) {
        auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
        if (gtk_window_is_active(window) && gtk_widget_get_display(GTK_WIDGET(window)) == display)
            focused = monitorOfWindow(window);
        g_object_unref(window);
    }
    return focused ? focused : primaryMonitor(display);
}

}  // namespace vexa::platform::monitors
