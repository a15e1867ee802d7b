#pragma once
// PNGs of what a window (or a popover, anything with a surface of its own) draws, in build/test-artifacts,
// for a person to look at. No test-framework calls: the programs of the two-process runs use it too.
#include <gtkmm.h>
#include "base/testing/build_tree.h"

#include <chrono>
#include <filesystem>
#include <string>

#include "base/main_loop.h"
#include "ui/testing/settle.h"

namespace vexa::ui::testing {

inline std::filesystem::path artifacts() {
    auto dir = std::filesystem::path(::vexa::testing::binaryDir()) / "test-artifacts";
    std::filesystem::create_directories(dir);
    return dir;
}

// Renders the widget's surface as its last frame drew it into a PNG; the reason in `why` when that fails.
inline bool renderPng(GtkWidget* widget, const std::filesystem::path& file, std::string& why) {
    const int width = gtk_widget_get_width(widget), height = gtk_widget_get_height(widget);
    if (width <= 0 || height <= 0) {
        why = "window of " + std::to_string(width) + " x " + std::to_string(height);
        return false;
    }
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    bool ok = false;
    if (node) {
        GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget));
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

inline bool renderPng(Gtk::Widget& widget, const std::filesystem::path& file, std::string& why) {
    return renderPng(GTK_WIDGET(widget.gobj()), file, why);
}

// A widget has a drawing to render only from the end of a frame until something asks for a redraw (a
// live page, a blinking cursor), and a window presented a moment ago has none yet: so the widget is
// rendered as a frame ends, one asked for here, however late a loaded machine paints it. `limit` only
// stops a widget that is never shown or never painted.
inline bool savePng(GtkWidget* widget, const std::filesystem::path& file, std::string& why,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
        return std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    };
    if (!MainLoop::runUntil([&] { return gtk_widget_get_mapped(widget) && gtk_widget_get_frame_clock(widget); },
                            limit)) {
        why = "not shown";
        return false;
    }
    why = "not painted";
    return untilPainted(widget, [&] { return renderPng(widget, file, why); }, left());
}

inline bool savePng(GtkWidget* widget, const std::filesystem::path& file) {
    std::string why;
    return savePng(widget, file, why);
}

inline bool savePng(Gtk::Widget& widget, const std::filesystem::path& file, std::string& why) {
    return savePng(GTK_WIDGET(widget.gobj()), file, why);
}

inline bool savePng(Gtk::Widget& widget, const std::filesystem::path& file) {
    std::string why;
    return savePng(widget, file, why);
}

}  // namespace vexa::ui::testing
