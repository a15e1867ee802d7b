#pragma once
// PNGs of what a window (or a popover, anything with a surface of its own) draws, in build/test-artifacts,
// for a person to look at. No test-framework calls: the programs of the two-process runs use it too.
#include <gtkmm.h>
#include "base/testing/build_tree.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/main_loop.h"
#include "ui/testing/settle.h"

namespace vexa::ui::testing {

inline std::filesystem::path artifacts() {
    auto dir = std::filesystem::path(::vexa::testing::binaryDir()) / "test-artifacts";
    std::filesystem::create_directories(dir);
    return dir;
}

// The widget's surface as its last frame drew it; none, with the reason in `why`, when that fails.
inline GdkTexture* renderTexture(GtkWidget* widget, std::string& why) {
    const int width = gtk_widget_get_width(widget), height = gtk_widget_get_height(widget);
    if (width <= 0 || height <= 0) {
        why = "window of " + std::to_string(width) + " x " + std::to_string(height);
        return nullptr;
    }
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    GdkTexture* texture = nullptr;
    if (node) {
        GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget));
        graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
        texture = gsk_renderer_render_texture(renderer, node, &bounds);
        if (!texture) why = "no texture rendered for " + std::to_string(width) + " x " + std::to_string(height);
        gsk_render_node_unref(node);
    } else {
        why = "nothing drawn";
    }
    g_object_unref(paintable);
    return texture;
}

// Renders the widget's surface as its last frame drew it into a PNG; the reason in `why` when that fails.
inline bool renderPng(GtkWidget* widget, const std::filesystem::path& file, std::string& why) {
    GdkTexture* texture = renderTexture(widget, why);
    if (!texture) return false;
    const bool ok = gdk_texture_save_to_png(texture, file.c_str());
    if (!ok) why = "cannot write " + file.string();
    g_object_unref(texture);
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

// A rendered picture's pixels, 0 to 255 each.
struct Pixels {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bgra;
    struct Colour {
        int red, green, blue, alpha;
    };
    Colour at(int x, int y) const {
        const auto* p = &bgra[(std::size_t(y) * width + x) * 4];
        return {p[2], p[1], p[0], p[3]};
    }
};

// What `widget`'s surface shows once a frame asked for here is painted, as savePng waits for it.
inline bool framePixels(GtkWidget* widget, Pixels& pixels, std::string& why,
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (!MainLoop::runUntil([&] { return gtk_widget_get_mapped(widget) && gtk_widget_get_frame_clock(widget); },
                            limit)) {
        why = "not shown";
        return false;
    }
    why = "not painted";
    return untilPainted(
        widget,
        [&] {
            GdkTexture* texture = renderTexture(widget, why);
            if (!texture) return false;
            pixels.width = gdk_texture_get_width(texture);
            pixels.height = gdk_texture_get_height(texture);
            pixels.bgra.assign(std::size_t(pixels.width) * pixels.height * 4, 0);
            gdk_texture_download(texture, pixels.bgra.data(), gsize(pixels.width) * 4);
            g_object_unref(texture);
            return true;
        },
        limit);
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
