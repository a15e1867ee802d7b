/*
 * Turns X server events and the login service's wake signal into calls of one callback on the main
 * loop. The watch opens an X connection of its own, selects events on the root window and hangs
 * the connection's descriptor on GLib; each readiness drains the queue and ends in at most one
 * post. The wake signal takes the same path through post, so both sources meet there. The X source
 * and the wake handler reach the watch through weak pointers, so neither keeps it alive, and
 * State's destructor takes both down.
 */
#include "platform/capture/display_changes.h"

#include <glib-unix.h>
#include <xcb/randr.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "base/main_loop.h"
#include "platform/capture/login_session.h"

namespace vexa::platform::capture {

struct DisplayChanges::State {
    std::function<void()> changed;
    // Weak because the watch owns this state: a shared pointer here would be a cycle, and the
    // watch would not go when its holder drops it.
    std::weak_ptr<DisplayChanges> owner;
    xcb_connection_t* c = nullptr;
    std::uint8_t randrEvent = 0;
    bool randr = false;
    std::uint8_t saverEvent = 0;
    bool saver = false;
    guint readable = 0;
    std::shared_ptr<LoginSession> login;
    std::function<void()> unwatchLogin;

    // Reads every waiting event; true when one of them changed the displays.
    bool drain() {
        bool changed = false;
        while (auto* event = xcb_poll_for_event(c)) {
            // The top bit marks an event another client sent with SendEvent; without the mask such
            // an event would not match the codes below.
            const auto type = std::uint8_t(event->response_type & 0x7f);
            // Extension event codes are offsets from a base the server assigns: with a base of 89,
            // a screen change arrives as 89 and the other RandR notifications as 90.
            if (randr && (type == randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randrEvent + XCB_RANDR_NOTIFY))
                changed = true;
            if (saver && type == saverEvent + XCB_SCREENSAVER_NOTIFY) changed = true;
            std::free(event);
        }
        return changed;
    }

    ~State() {
        if (unwatchLogin) unwatchLogin();
        // The source goes before the connection, since disconnecting closes the descriptor that
        // the source polls.
        if (readable) g_source_remove(readable);
        if (c) xcb_disconnect(c);
    }
};

std::shared_ptr<DisplayChanges> DisplayChanges::watch(std::function<void()> changed) {
    MainLoop::expectMainThread("DisplayChanges::watch");
    std::shared_ptr<DisplayChanges> watching(new DisplayChanges);
    watching->s_ = std::make_unique<State>();
    auto& s = *watching->s_;
    s.changed = std::move(changed);
    s.owner = watching;
    std::weak_ptr<DisplayChanges> weak = watching;

    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c)) {
        // A failed xcb_connect still returns an object that has to be released. s.c stays null, so
        // the destructor skips it, and the login watch below is set up all the same.
        xcb_disconnect(c);
    } else {
        s.c = c;
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
        // The screen number comes from the display name, so ":0.1" steps once past the first root.
        for (int n = 0; n < screenNumber && it.rem; ++n) xcb_screen_next(&it);
        const xcb_window_t root = it.data->root;
        if (const auto* randr = xcb_get_extension_data(c, &xcb_randr_id); randr && randr->present) {
            s.randr = true;
            s.randrEvent = randr->first_event;
            // The server sends RandR events only to a client that announced a version that has them.
            std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
            xcb_randr_select_input(c, root,
                                   XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                       XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        }
        if (const auto* saver = xcb_get_extension_data(c, &xcb_screensaver_id); saver && saver->present) {
            s.saver = true;
            s.saverEvent = saver->first_event;
            xcb_screensaver_select_input(c, root, XCB_SCREENSAVER_EVENT_NOTIFY_MASK);
        }
        xcb_flush(c);
        // `data` is the state, which removes this source before it goes.
        s.readable = g_unix_fd_add(
            xcb_get_file_descriptor(c), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
            [](int, GIOCondition, gpointer data) -> gboolean {
                auto& state = *static_cast<State*>(data);
                const bool changed = state.drain();
                const bool lost = xcb_connection_has_error(state.c);
                // A connection error is permanent, so the source ends through the return value
                // below; zeroing the id keeps the destructor from removing it a second time.
                if (lost) state.readable = 0;
                if (changed)
                    if (auto owner = state.owner.lock()) owner->post();
                return lost ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
            },
            &s);
    }
    s.login = LoginSession::connect();
    if (s.login) s.unwatchLogin = s.login->watch({}, {}, {}, [weak] {
        if (auto self = weak.lock()) self->post();
    });
    return watching;
}

// Only posted: `changed` may drop this watch.
void DisplayChanges::post() {
    MainLoop::post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // The call may drop the last reference to the watch and with it the stored function, so a
        // copy runs, and self is released first so that it does not delay that destruction.
        auto call = self->s_->changed;
        self.reset();
        call();
    });
}

// Defined here because State is complete in this file, which the unique_ptr needs to delete it.
DisplayChanges::~DisplayChanges() = default;

}  // namespace vexa::platform::capture
