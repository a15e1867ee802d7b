#include "platform/clipboard/x11_targets.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace vexa::platform::clipboard {

namespace {

struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
    auto cookie = xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.data());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(c, cookie, nullptr),
                                                                          &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

}  // namespace

std::optional<std::vector<std::string>> x11ClipboardTargets(std::chrono::milliseconds timeout) {
    int screenNumber = 0;
    std::unique_ptr<xcb_connection_t, Disconnect> c(xcb_connect(nullptr, &screenNumber));
    if (xcb_connection_has_error(c.get())) return std::nullopt;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int n = 0; n < screenNumber && it.rem; ++n) xcb_screen_next(&it);
    if (!it.data) return std::nullopt;

    const auto clipboard = atom(c.get(), "CLIPBOARD");
    const auto targets = atom(c.get(), "TARGETS");
    const auto property = atom(c.get(), "VEXA_CLIPBOARD_TARGETS");
    const xcb_window_t window = xcb_generate_id(c.get());
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, window, it.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, it.data->root_visual, XCB_CW_EVENT_MASK, &events);
    xcb_convert_selection(c.get(), window, clipboard, targets, property, XCB_CURRENT_TIME);
    xcb_flush(c.get());

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool answered = false;
    while (!answered) {
        while (auto* event = xcb_poll_for_event(c.get())) {
            const bool notify = (event->response_type & 0x7F) == XCB_SELECTION_NOTIFY;
            const bool refused = notify && reinterpret_cast<xcb_selection_notify_event_t*>(event)->property == XCB_ATOM_NONE;
            std::free(event);
            if (refused) return std::nullopt;
            if (notify) answered = true;
        }
        if (answered) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || xcb_connection_has_error(c.get())) return std::nullopt;
        pollfd fd{xcb_get_file_descriptor(c.get()), POLLIN, 0};
        poll(&fd, 1, int(left.count()));
    }

    auto cookie = xcb_get_property(c.get(), 1, window, property, XCB_ATOM_ATOM, 0, 1024);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(xcb_get_property_reply(c.get(), cookie, nullptr),
                                                                           &std::free);
    if (!reply || reply->format != 32) return std::nullopt;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    std::vector<xcb_get_atom_name_cookie_t> names;
    for (int i = 0; i < count; ++i) names.push_back(xcb_get_atom_name(c.get(), atoms[i]));
    std::vector<std::string> out;
    for (auto& name : names) {
        std::unique_ptr<xcb_get_atom_name_reply_t, decltype(&std::free)> r(xcb_get_atom_name_reply(c.get(), name, nullptr),
                                                                            &std::free);
        if (r) out.emplace_back(xcb_get_atom_name_name(r.get()), std::size_t(xcb_get_atom_name_name_length(r.get())));
    }
    return out;
}

}  // namespace vexa::platform::clipboard
