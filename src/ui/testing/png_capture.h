#pragma once
// PNGs of what a window (or a popover, anything with a surface of its own) draws, in build/test-artifacts,
// for a person to look at. No test-framework calls: the programs of the two-process runs use it too.
#include <gtkmm.h>
#include "base/testing/build_tree.h"

#include <chrono>
#include <filesystem>
#include <string>

#include "base/main_loop.h"

namespace vexa::ui::testing {

inline std::filesystem::path artifacts() {
    auto dir = std::filesystem::path(::vexa::testing::binaryDir()) / "test-artifacts";
    std::filesystem::create_directories(dir);
    return dir;
}

// Renders the widget's surface as it draws now into a PNG; the reason in `why` when that fails.
inline bool renderPng(Gtk::Widget& window, const std::filesystem::path& file, std::string& why) {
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

// A window whose live content keeps laying it out may have no finished drawing at one moment: tries
// again a few times; the last reason in `why`.
inline bool savePng(Gtk::Widget& window, const std::filesystem::path& file, std::string& why) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (renderPng(window, file, why)) return true;
        MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(50));
    }
    return false;
}

inline bool savePng(Gtk::Widget& window, const std::filesystem::path& file) {
    std::string why;
    return savePng(window, file, why);
}

}  // namespace vexa::ui::testing
