/*
 * Opens the connection in the constructor and closes it in the destructor, so the pointers handed
 * out are good for the object's lifetime. Callers test connection() for null first.
 */
#pragma once
// One connection to the X server of $DISPLAY and its first screen's root; empty without a server.
#include <xcb/xcb.h>

namespace vexa::platform::capture {

class X11Connection {
public:
    X11Connection() {
        int screen = 0;
        connection_ = xcb_connect(nullptr, &screen);
        // xcb_connect returns a non-null object even on failure, and that object still has to be
        // disconnected.
        if (xcb_connection_has_error(connection_)) {
            xcb_disconnect(connection_);
            connection_ = nullptr;
            return;
        }
        auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        // With $DISPLAY ":0.1", screen is 1 and the loop steps once.
        for (int n = 0; n < screen && it.rem; ++n) xcb_screen_next(&it);
        screen_ = it.data;
    }
    ~X11Connection() {
        if (connection_) xcb_disconnect(connection_);
    }
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    xcb_connection_t* connection() const { return connection_; }
    xcb_window_t root() const { return screen_ ? screen_->root : 0; }
    xcb_screen_t* screen() const { return screen_; }

private:
    xcb_connection_t* connection_ = nullptr;
    // Points into the connection's setup data, so it is valid until the disconnect.
    xcb_screen_t* screen_ = nullptr;
};

}  // namespace vexa::platform::capture
