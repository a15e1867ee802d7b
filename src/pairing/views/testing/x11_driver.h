#pragma once
// Driving pairing windows on the test's X display as a user would: PNGs of what a window draws, clicks
// with xdotool in the middle of a widget, moving a window. Used by the view tests and by the programs of
// the two-process runs, so it holds no test-framework calls.
#include <gtkmm.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>

#include "base/main_loop.h"

// Declared here: the X11 header's macros clash with the test framework's names.
extern "C" unsigned long gdk_x11_surface_get_xid(GdkSurface* surface);

namespace vexa::pairing::views::testing {

// Renders the window as it draws now into a PNG; the reason in `why` when that fails.
inline bool renderWindowPng(Gtk::Window& window, const std::filesystem::path& file, std::string& why) {
    const int width = window.get_width(), height = window.get_height();
    if (width <= 0 || height <= 0) {
        why = "window of " + std::to_string(width) + " x " + std::to_string(height);
        return false;
    }
    GdkPaintable* paintable = gtk_widget_paintable_new(GTK_WIDGET(window.gobj()));
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    bool ok = false;
    if (node) {
        GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window.gobj()));
        graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
        if (GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds)) {
            ok = gdk_texture_save_to_png(texture, file.c_str());
            if (!ok) why = "cannot write " + file.string();
            g_object_unref(texture);
        } else {
            why = "no texture rendered for " + std::to_string(width) + " x " + std::to_string(height);
        }
        gsk_render_node_unref(node);
    } else {
        why = "nothing drawn";
    }
    g_object_unref(paintable);
    return ok;
}

// The X window of a widget's toplevel; 0 when it is not on an X display or not realized.
inline unsigned long xidOf(Gtk::Widget& widget) {
    auto* native = widget.get_native();
    if (!native) return 0;
    GdkSurface* surface = gtk_native_get_surface(native->gobj());
    if (!surface || std::string(G_OBJECT_TYPE_NAME(surface)) != "GdkX11Toplevel") return 0;
    return gdk_x11_surface_get_xid(surface);
}

inline bool runCommand(const std::string& command) {
    int status = -1;
    return g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr) &&
           g_spawn_check_wait_status(status, nullptr);
}

// Raises the widget's window and clicks the middle of the widget with the first button; waits until the
// button reports the click.
inline bool clickWithPointer(Gtk::Button& button) {
    const unsigned long window = xidOf(button);
    if (!window) return false;
    auto* native = button.get_native();
    double offsetX = 0, offsetY = 0;
    gtk_native_get_surface_transform(native->gobj(), &offsetX, &offsetY);
    graphene_point_t middle = GRAPHENE_POINT_INIT(button.get_width() / 2.0f, button.get_height() / 2.0f);
    graphene_point_t inWindow;
    if (!gtk_widget_compute_point(GTK_WIDGET(button.gobj()), GTK_WIDGET(native->gobj()), &middle, &inWindow))
        return false;
    const auto xid = std::to_string(window);
    const auto command = "xdotool windowraise " + xid + " mousemove --sync --window " + xid + " " +
                         std::to_string(std::lround(inWindow.x + offsetX)) + " " +
                         std::to_string(std::lround(inWindow.y + offsetY)) + " click 1";
    bool clicked = false;
    auto connection = button.signal_clicked().connect([&] { clicked = true; });
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(100));
    const bool ran = runCommand(command);
    MainLoop::runUntil([&] { return clicked; }, std::chrono::seconds(3));
    connection.disconnect();
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(100));
    return ran && clicked;
}

// Without a window manager every window opens at the top left corner; this moves one aside.
inline bool moveWindow(Gtk::Window& window, int x, int y) {
    const unsigned long xid = xidOf(window);
    return xid && runCommand("xdotool windowmove --sync " + std::to_string(xid) + " " + std::to_string(x) + " " +
                             std::to_string(y));
}

// The first mapped widget of that name under `root`.
inline Gtk::Widget* findMapped(Gtk::Widget* root, const std::string& name) {
    if (!root) return nullptr;
    if (root->get_name().raw() == name && root->get_mapped()) return root;
    for (auto* child = root->get_first_child(); child; child = child->get_next_sibling())
        if (auto* found = findMapped(child, name)) return found;
    return nullptr;
}

}  // namespace vexa::pairing::views::testing
