// Letting a window catch up with what a test asked of it, on a machine of any load.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <vector>

#include "base/main_loop.h"

namespace vexa::ui::testing {

// Runs what the loop has pending now. A running animation is always pending (each frame asks for the
// next), so this stops after as many events as a change leaves, or a moment, whichever comes first.
inline void runPending() {
    GMainContext* context = g_main_context_default();
    const gint64 until = g_get_monotonic_time() + 100'000;
    for (int i = 0; i < 100 && g_get_monotonic_time() < until && g_main_context_iteration(context, FALSE); ++i) {}
}

// Runs `painted` as each frame of `widget`'s window ends, from one asked for here, until it answers true
// (a frame redrawn again before it was caught, or not laid out yet, asks for the next) or `limit` passes.
inline bool untilPainted(GtkWidget* widget, const std::function<bool()>& painted, std::chrono::milliseconds limit) {
    struct Wait {
        GtkWidget* widget;
        const std::function<bool()>& painted;
        bool done = false;
    } wait{widget, painted};
    GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
    if (!clock) return false;
    g_object_ref(clock);
    const gulong handler = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, Wait* w) {
                                                if (w->done) return;
                                                w->done = w->painted();
                                                if (!w->done) gtk_widget_queue_draw(w->widget);
                                            }),
                                            &wait);
    gtk_widget_queue_draw(widget);
    if (limit.count() > 0) MainLoop::runUntil([&] { return wait.done; }, limit);
    g_signal_handler_disconnect(clock, handler);
    g_object_unref(clock);
    return wait.done;
}

// Waits until `widget`'s window shows what was asked of it before the call: the display server has
// handled every request made so far (another client's pointer moves and clicks among them) and sent their
// events, the loop has run what they and the app left pending, and a frame has been painted after that,
// so the layout is done. A fixed pause ends before any of that on a loaded machine. `limit` only stops a
// window that is never shown or never painted. False when no frame was painted.
inline bool settleWindow(GtkWidget* widget, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    gdk_display_sync(gtk_widget_get_display(widget));
    runPending();
    GtkWidget* window = GTK_WIDGET(gtk_widget_get_root(widget));
    if (!window || !gtk_widget_get_mapped(window)) return false;
    const bool painted = untilPainted(window, [] { return true; }, limit);
    runPending();
    return painted;
}

// settleWindow and one frame more: a view that sizes itself in a frame callback reads the layout of the
// frame before (the callback runs ahead of its frame's layout), so it shows a change one frame later.
inline bool settleWindowAndFrameCallbacks(GtkWidget* widget,
                                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (!settleWindow(widget, limit)) return false;
    const bool painted = untilPainted(GTK_WIDGET(gtk_widget_get_root(widget)), [] { return true; }, limit);
    runPending();
    return painted;
}

// settleWindow for every window shown: the test's own and the sheets and dialogs its views open.
inline void settleWindows(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    GListModel* toplevels = gtk_window_get_toplevels();
    std::vector<GtkWidget*> shown;
    for (guint k = 0; k < g_list_model_get_n_items(toplevels); ++k) {
        auto* window = GTK_WIDGET(g_list_model_get_item(toplevels, k));
        if (gtk_widget_get_mapped(window)) shown.push_back(window);
        else g_object_unref(window);
    }
    for (GtkWidget* window : shown) {
        settleWindow(window, limit);
        g_object_unref(window);
    }
}

}  // namespace vexa::ui::testing
