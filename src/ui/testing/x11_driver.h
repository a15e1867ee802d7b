#pragma once
// Driving windows on the test's X display as a user would, through xdotool (XTest): the pointer over and
// clicks on a widget, key presses into a focused window, moving a window; and finding named widgets. No
// test-framework calls: the programs of the two-process runs use it too.
#include <fcntl.h>
#include <gtkmm.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/main_loop.h"

// Declared here: the X11 header's macros clash with gtkmm's and the test framework's names.
extern "C" {
GType gdk_x11_surface_get_type(void);
unsigned long gdk_x11_surface_get_xid(GdkSurface* surface);
}

namespace vexa::ui::testing {

inline bool hasXdotool() {
    gchar* path = g_find_program_in_path("xdotool");
    const bool found = path != nullptr;
    g_free(path);
    return found;
}

// The X window of a widget's toplevel; 0 when it is not on an X display or not realized.
inline unsigned long xidOf(Gtk::Widget& widget) {
    auto* native = widget.get_native();
    if (!native) return 0;
    GdkSurface* surface = gtk_native_get_surface(native->gobj());
    if (!surface || !G_TYPE_CHECK_INSTANCE_TYPE(surface, gdk_x11_surface_get_type())) return 0;
    return gdk_x11_surface_get_xid(surface);
}

inline bool runCommand(const std::string& command) {
    int status = -1;
    return g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr) &&
           g_spawn_check_wait_status(status, nullptr);
}

// A point of the widget (its middle by default) in its X window's coordinates.
struct WindowPoint {
    unsigned long xid = 0;
    long x = 0, y = 0;
};
inline std::optional<WindowPoint> pointIn(Gtk::Widget& widget, std::optional<double> x = std::nullopt,
                                          std::optional<double> y = std::nullopt) {
    const unsigned long xid = xidOf(widget);
    if (!xid) return std::nullopt;
    auto* native = widget.get_native();
    double offsetX = 0, offsetY = 0;
    gtk_native_get_surface_transform(native->gobj(), &offsetX, &offsetY);
    graphene_point_t at = GRAPHENE_POINT_INIT(static_cast<float>(x ? *x : widget.get_width() / 2.0),
                                              static_cast<float>(y ? *y : widget.get_height() / 2.0));
    graphene_point_t inWindow;
    if (!gtk_widget_compute_point(widget.gobj(), GTK_WIDGET(native->gobj()), &at, &inWindow)) return std::nullopt;
    return WindowPoint{xid, std::lround(inWindow.x + offsetX), std::lround(inWindow.y + offsetY)};
}

// The programs of a two-process run share their display's one pointer: when both move it and click at
// once, one's click lands where the other pointed. Held around each move and its click, one lock per
// display orders them.
class DisplayPointerLock {
public:
    DisplayPointerLock() {
        const char* display = std::getenv("DISPLAY");
        const std::string path =
            std::string(g_get_user_runtime_dir()) + "/vexa-pointer-" + (display ? display : "") + ".lock";
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~DisplayPointerLock() {
        if (fd_ >= 0) close(fd_);
    }
    DisplayPointerLock(const DisplayPointerLock&) = delete;
    DisplayPointerLock& operator=(const DisplayPointerLock&) = delete;

private:
    int fd_ = -1;
};

inline std::string pointerTo(const WindowPoint& point) {
    const auto xid = std::to_string(point.xid);
    return "mousemove --sync --window " + xid + " " + std::to_string(point.x) + " " + std::to_string(point.y);
}

// Moves the pointer over the widget (its middle, or `x` points in from its leading edge).
inline bool movePointerTo(Gtk::Widget& widget, std::optional<double> x = std::nullopt) {
    auto point = pointIn(widget, x);
    if (!point) return false;
    DisplayPointerLock lock;
    return runCommand("xdotool " + pointerTo(*point));
}

// Clicks the middle of the widget with the first button; `raise` brings its window to the top first.
inline bool clickWithPointer(Gtk::Widget& widget, bool raise = false) {
    auto point = pointIn(widget);
    if (!point) return false;
    const auto raising = raise ? "windowraise " + std::to_string(point->xid) + " " : std::string();
    DisplayPointerLock lock;
    return runCommand("xdotool " + raising + pointerTo(*point) + " click 1");
}

// Raises the button's window and clicks its middle with the first button; waits until the button
// reports the click.
inline bool clickButtonWithPointer(Gtk::Button& button) {
    bool clicked = false;
    auto connection = button.signal_clicked().connect([&] { clicked = true; });
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(100));
    const bool ran = clickWithPointer(button, true);
    MainLoop::runUntil([&] { return clicked; }, std::chrono::seconds(3));
    connection.disconnect();
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(100));
    return ran && clicked;
}

// Gives the widget's window the keyboard focus, as a click on its title would.
inline bool focusWindow(Gtk::Widget& widget) {
    const unsigned long xid = xidOf(widget);
    return xid && runCommand("xdotool windowfocus --sync " + std::to_string(xid));
}

// Focuses the window through the X server and presses a key in it, as a person would. The press is sent
// without waiting: the window's main loop has to run for the focus to arrive. False (and why) when
// xdotool cannot start.
inline bool sendKey(GtkWidget* window, const std::string& key, std::string& why) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface || !G_TYPE_CHECK_INSTANCE_TYPE(surface, gdk_x11_surface_get_type())) {
        why = "not an X11 window";
        return false;
    }
    const std::string id = std::to_string(gdk_x11_surface_get_xid(surface));
    const char* argv[] = {"xdotool", "windowfocus",      "--sync",    id.c_str(),
                          "key",     "--clearmodifiers", key.c_str(), nullptr};
    GError* error = nullptr;
    const bool spawned = g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                       nullptr, nullptr, &error);
    if (error) {
        why = error->message;
        g_error_free(error);
    }
    return spawned;
}

// Without a window manager every window opens at the top left corner; this moves one aside.
inline bool moveWindow(Gtk::Window& window, int x, int y) {
    const unsigned long xid = xidOf(window);
    return xid && runCommand("xdotool windowmove --sync " + std::to_string(xid) + " " + std::to_string(x) + " " +
                             std::to_string(y));
}

// The first widget of that name under `root` (the first mapped one with `mapped`).
inline Gtk::Widget* findNamed(Gtk::Widget* root, const std::string& name, bool mapped = false) {
    if (!root) return nullptr;
    if (root->get_name().raw() == name && (!mapped || root->get_mapped())) return root;
    for (auto* child = root->get_first_child(); child; child = child->get_next_sibling())
        if (auto* found = findNamed(child, name, mapped)) return found;
    return nullptr;
}

inline Gtk::Widget* findNamed(Gtk::Widget& root, const std::string& name) { return findNamed(&root, name); }
inline Gtk::Widget* findMapped(Gtk::Widget* root, const std::string& name) { return findNamed(root, name, true); }

}  // namespace vexa::ui::testing
