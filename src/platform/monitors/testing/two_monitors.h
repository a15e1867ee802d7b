#pragma once
// For tests: the dummy Xorg of the test services (VEXA_TEST_DUMMY_DISPLAY) with two outputs side by side,
// DUMMY0 1600 x 1200 at (0, 0) and DUMMY1 1280 x 720 at (1600, 0), opened as a GDK display of the test's
// own. The test can make it the default display (windows made after that open on it), publish a desktop
// work area, move the pointer and turn the second output off; everything is put back at the end. Tests
// that use it name the dummy-display resource.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/main_loop.h"
#include "platform/monitors/monitors.h"
// Xlib's macros clash with names above: X11 comes last.
#include <X11/Xatom.h>
#include <gdk/x11/gdkx.h>

namespace vexa::platform::monitors::testing {

class TwoMonitors {
public:
    static constexpr Rect first{0, 0, 1600, 1200};
    static constexpr Rect second{1600, 0, 1280, 720};

    // None without the dummy server or when its outputs cannot be set.
    static std::unique_ptr<TwoMonitors> open(bool secondIsPrimary = false) {
        const char* name = std::getenv("VEXA_TEST_DUMMY_DISPLAY");
        if (!name) return nullptr;
        std::unique_ptr<TwoMonitors> monitors(new TwoMonitors(name));
        monitors->xrandr("--addmode DUMMY1 1280x720");
        if (monitors->xrandr("--output DUMMY0 --mode 1600x1200 --pos 0x0" +
                             std::string(secondIsPrimary ? "" : " --primary")) != 0 ||
            monitors->xrandr("--output DUMMY1 --mode 1280x720 --pos 1600x0" +
                             std::string(secondIsPrimary ? " --primary" : "")) != 0)
            return nullptr;
        // The dummy outputs send no hot-plug: a full query stands in for one.
        monitors->xrandr("");
        monitors->display_ = gdk_display_open(name);
        if (!monitors->display_ || !monitors->waitForMonitors(2)) return nullptr;
        return monitors;
    }
    ~TwoMonitors() {
        if (previousDefault_) gdk_display_manager_set_default_display(gdk_display_manager_get(), previousDefault_);
        if (display_) {
            Display* x = gdk_x11_display_get_xdisplay(display_);
            XDeleteProperty(x, DefaultRootWindow(x), gdk_x11_get_xatom_by_name_for_display(display_, "_NET_WORKAREA"));
            XSync(x, False);
        }
        xrandr("--output DUMMY1 --off");
        xrandr("--output DUMMY0 --primary");
        if (display_) {
            MainLoop::drain();
            gdk_display_close(display_);
        }
    }
    TwoMonitors(const TwoMonitors&) = delete;
    TwoMonitors& operator=(const TwoMonitors&) = delete;

    GdkDisplay* display() const { return display_; }
    // Windows made from now on open here.
    void makeDefault() {
        if (!previousDefault_) previousDefault_ = gdk_display_get_default();
        gdk_display_manager_set_default_display(gdk_display_manager_get(), display_);
    }
    // The desktop's work area as a window manager publishes it.
    void publishWorkArea(const Rect& area) {
        Display* x = gdk_x11_display_get_xdisplay(display_);
        const long values[] = {area.x, area.y, area.width, area.height};
        XChangeProperty(x, DefaultRootWindow(x), gdk_x11_get_xatom_by_name_for_display(display_, "_NET_WORKAREA"),
                        XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(values), 4);
        XSync(x, False);
    }
    void movePointer(int x, int y) {
        Display* xdisplay = gdk_x11_display_get_xdisplay(display_);
        XWarpPointer(xdisplay, None, DefaultRootWindow(xdisplay), 0, 0, 0, 0, x, y);
        XSync(xdisplay, False);
    }
    bool turnOffSecond() { return xrandr("--output DUMMY1 --off") == 0 && waitForMonitors(1); }
    // GDK has heard of the outputs' change.
    bool waitForMonitors(unsigned count) {
        return MainLoop::runUntil([&] { return g_list_model_get_n_items(gdk_display_get_monitors(display_)) == count; },
                                  std::chrono::seconds(10));
    }

private:
    explicit TwoMonitors(std::string name) : name_(std::move(name)) {}
    int xrandr(const std::string& arguments) const {
        return std::system(("DISPLAY=" + name_ + " xrandr " + arguments + " >/dev/null 2>&1").c_str());
    }

    std::string name_;
    GdkDisplay* display_ = nullptr;
    GdkDisplay* previousDefault_ = nullptr;
};

}  // namespace vexa::platform::monitors::testing
