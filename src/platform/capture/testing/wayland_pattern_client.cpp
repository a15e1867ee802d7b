// A Wayland client for the desktop tests: a maximized window of four solid quarters (red, green, blue,
// white from the top left, reading order) that prints every input it receives on standard output, one
// event a line:
//   ready W H                  the window is shown at that size
//   motion X Y                 pointer position in window pixels
//   press|release BUTTON X Y   BUTTON as GDK numbers it (1 primary, 2 middle, 3 secondary)
//   scroll DX DY               wheel steps (positive: down, right)
//   key down|up KEYCODE MODS   KEYCODE the XKB code (evdev + 8), MODS shift=1 control=4 alt=8 super=64
//   text UTF8                  the character a key press types, when it types one
// With --moving, the quarters turn through the colours one step a frame, for benchmarks that need a
// screen that changes every frame; with --flip, the window is black and each SIGUSR1 turns it white or
// back, for benchmarks that time one change.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <csignal>
#include <cstring>

namespace {

bool moving = false;
bool flipping = false, white = false;
unsigned step = 0;

void draw(GtkDrawingArea*, cairo_t* cr, int width, int height, gpointer) {
    if (flipping) {
        cairo_set_source_rgb(cr, white, white, white);
        cairo_paint(cr);
        return;
    }
    const double colours[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
    for (int q = 0; q < 4; ++q) {
        const double shade = moving ? double(step % 64) / 64 : 0;
        cairo_set_source_rgb(cr, colours[q][0] * (1 - shade), colours[q][1], colours[q][2] * (1 - shade) + shade);
        cairo_rectangle(cr, (q % 2) * width / 2, (q / 2) * height / 2, width / 2 + 1, height / 2 + 1);
        cairo_fill(cr);
    }
}

unsigned modifiers(GdkModifierType state) {
    unsigned out = 0;
    if (state & GDK_SHIFT_MASK) out |= 1;
    if (state & GDK_CONTROL_MASK) out |= 4;
    if (state & GDK_ALT_MASK) out |= 8;
    if (state & GDK_SUPER_MASK) out |= 64;
    return out;
}

void say(const char* format, auto... values) {
    std::printf(format, values...);
    std::printf("\n");
    std::fflush(stdout);
}

gboolean keyPressed(GtkEventControllerKey* controller, guint keyval, guint keycode, GdkModifierType state, gpointer) {
    say("key down %u %u", keycode, modifiers(state));
    (void)controller;
    const gunichar c = gdk_keyval_to_unicode(keyval);
    if (c >= 0x20) {
        char text[8] = {};
        g_unichar_to_utf8(c, text);
        say("text %s", text);
    }
    return TRUE;
}

void activate(GtkApplication* app, gpointer) {
    GtkWidget* window = gtk_application_window_new(app);
    GtkWidget* area = gtk_drawing_area_new();
    gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area), draw, nullptr, nullptr);
    gtk_window_set_child(GTK_WINDOW(window), area);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);

    auto* motion = gtk_event_controller_motion_new();
    g_signal_connect(motion, "enter", G_CALLBACK(+[](GtkEventControllerMotion*, double x, double y, gpointer) {
                         say("motion %.0f %.0f", x, y);
                     }),
                     nullptr);
    g_signal_connect(motion, "motion", G_CALLBACK(+[](GtkEventControllerMotion*, double x, double y, gpointer) {
                         say("motion %.0f %.0f", x, y);
                     }),
                     nullptr);
    gtk_widget_add_controller(area, motion);

    auto* click = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), 0);
    g_signal_connect(click, "pressed", G_CALLBACK(+[](GtkGestureClick* g, int, double x, double y, gpointer) {
                         say("press %u %.0f %.0f", gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(g)), x, y);
                     }),
                     nullptr);
    g_signal_connect(click, "released", G_CALLBACK(+[](GtkGestureClick* g, int, double x, double y, gpointer) {
                         say("release %u %.0f %.0f", gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(g)), x,
                             y);
                     }),
                     nullptr);
    gtk_widget_add_controller(area, GTK_EVENT_CONTROLLER(click));

    auto* scroll = gtk_event_controller_scroll_new(
        GtkEventControllerScrollFlags(GTK_EVENT_CONTROLLER_SCROLL_BOTH_AXES | GTK_EVENT_CONTROLLER_SCROLL_DISCRETE));
    g_signal_connect(scroll, "scroll", G_CALLBACK(+[](GtkEventControllerScroll*, double dx, double dy, gpointer) -> gboolean {
                         say("scroll %.0f %.0f", dx, dy);
                         return TRUE;
                     }),
                     nullptr);
    gtk_widget_add_controller(area, scroll);

    auto* keys = gtk_event_controller_key_new();
    g_signal_connect(keys, "key-pressed", G_CALLBACK(keyPressed), nullptr);
    g_signal_connect(keys, "key-released",
                     G_CALLBACK(+[](GtkEventControllerKey*, guint, guint keycode, GdkModifierType state, gpointer) {
                         say("key up %u %u", keycode, modifiers(state));
                     }),
                     nullptr);
    gtk_widget_add_controller(window, keys);

    gtk_widget_add_tick_callback(
        area,
        +[](GtkWidget* widget, GdkFrameClock*, gpointer) -> gboolean {
            const int w = gtk_widget_get_width(widget), h = gtk_widget_get_height(widget);
            if (w < 100 || h < 100) return G_SOURCE_CONTINUE;
            say("ready %d %d", w, h);
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
    if (flipping)
        g_unix_signal_add(
            SIGUSR1,
            +[](gpointer area) -> gboolean {
                white = !white;
                gtk_widget_queue_draw(GTK_WIDGET(area));
                return G_SOURCE_CONTINUE;
            },
            area);
    if (moving)
        gtk_widget_add_tick_callback(
            area,
            +[](GtkWidget* widget, GdkFrameClock*, gpointer) -> gboolean {
                ++step;
                gtk_widget_queue_draw(widget);
                return G_SOURCE_CONTINUE;
            },
            nullptr, nullptr);
    gtk_window_maximize(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--moving") == 0 || std::strcmp(argv[1], "--flip") == 0)) {
        moving = std::strcmp(argv[1], "--moving") == 0;
        flipping = !moving;
        argv[1] = argv[0];
        --argc;
        ++argv;
    }
    GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
    const int status = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);
    return status;
}
