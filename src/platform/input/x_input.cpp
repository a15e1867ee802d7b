/*
 * Posts input to an X server through the XTEST extension and keeps a cached picture of its outputs
 * and active window. connect reads that picture once and selects the events that announce changes;
 * drain, run by the main loop's fd watch and by the cached queries, rereads only what those events
 * touched. Text is typed by giving symbols to keycodes that have none, which State's destructor
 * clears again. Posted requests can wait in xcb's buffer until a flush or a call that waits for a
 * reply. The rest translates key codes, characters and accelerator strings, and holds the shared
 * LocalWindows pointer.
 */
#include "platform/input/x_input.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <linux/input-event-codes.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "base/unicode.h"
#include "platform/capture/login_session.h"

namespace vexa::platform::input {

namespace {

template <class T>
struct Reply {
    T* value;
    explicit Reply(T* v) : value(v) {}
    ~Reply() { std::free(value); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    T* operator->() const { return value; }
    explicit operator bool() const { return value != nullptr; }
};

// macOS virtual key code → Linux input code. The JIS and ISO keys take their nearest Linux keys.
const std::map<std::uint16_t, std::uint16_t>& macToEvdev() {
    static const std::map<std::uint16_t, std::uint16_t> table = {
        {0, KEY_A},          {11, KEY_B},         {8, KEY_C},          {2, KEY_D},         {14, KEY_E},
        {3, KEY_F},          {5, KEY_G},          {4, KEY_H},          {34, KEY_I},        {38, KEY_J},
        {40, KEY_K},         {37, KEY_L},         {46, KEY_M},         {45, KEY_N},        {31, KEY_O},
        {35, KEY_P},         {12, KEY_Q},         {15, KEY_R},         {1, KEY_S},         {17, KEY_T},
        {32, KEY_U},         {9, KEY_V},          {13, KEY_W},         {7, KEY_X},         {16, KEY_Y},
        {6, KEY_Z},          {29, KEY_0},         {18, KEY_1},         {19, KEY_2},        {20, KEY_3},
        {21, KEY_4},         {23, KEY_5},         {22, KEY_6},         {26, KEY_7},        {28, KEY_8},
        {25, KEY_9},         {27, KEY_MINUS},     {24, KEY_EQUAL},     {33, KEY_LEFTBRACE}, {30, KEY_RIGHTBRACE},
        {42, KEY_BACKSLASH}, {41, KEY_SEMICOLON}, {39, KEY_APOSTROPHE}, {43, KEY_COMMA},   {47, KEY_DOT},
        {44, KEY_SLASH},     {50, KEY_GRAVE},     {36, KEY_ENTER},     {48, KEY_TAB},      {53, KEY_ESC},
        {51, KEY_BACKSPACE}, {117, KEY_DELETE},   {49, KEY_SPACE},     {123, KEY_LEFT},    {124, KEY_RIGHT},
        {126, KEY_UP},       {125, KEY_DOWN},     {115, KEY_HOME},     {119, KEY_END},     {116, KEY_PAGEUP},
        {121, KEY_PAGEDOWN}, {114, KEY_INSERT},   {56, KEY_LEFTSHIFT}, {60, KEY_RIGHTSHIFT}, {59, KEY_LEFTCTRL},
        {62, KEY_RIGHTCTRL}, {58, KEY_LEFTALT},   {61, KEY_RIGHTALT},  {55, KEY_LEFTMETA}, {54, KEY_RIGHTMETA},
        {10, KEY_102ND},     {93, KEY_YEN},       {94, KEY_RO},        {95, KEY_KPCOMMA},  {102, KEY_HANJA},
        {104, KEY_HANGEUL},  {65, KEY_KPDOT},     {67, KEY_KPASTERISK}, {69, KEY_KPPLUS},  {71, KEY_NUMLOCK},
        {75, KEY_KPSLASH},   {76, KEY_KPENTER},   {78, KEY_KPMINUS},   {81, KEY_KPEQUAL},  {82, KEY_KP0},
        {83, KEY_KP1},       {84, KEY_KP2},       {85, KEY_KP3},       {86, KEY_KP4},      {87, KEY_KP5},
        {88, KEY_KP6},       {89, KEY_KP7},       {91, KEY_KP8},       {92, KEY_KP9},      {122, KEY_F1},
        {120, KEY_F2},       {99, KEY_F3},        {118, KEY_F4},       {96, KEY_F5},       {97, KEY_F6},
        {98, KEY_F7},        {100, KEY_F8},       {101, KEY_F9},       {109, KEY_F10},     {103, KEY_F11},
        {111, KEY_F12},      {105, KEY_F13},      {107, KEY_F14},      {113, KEY_F15},     {106, KEY_F16},
        {64, KEY_F17},       {79, KEY_F18},       {80, KEY_F19},       {90, KEY_F20},
    };
    return table;
}

// Ties the order of modifierKeys, shift, control, alt, super, to the left-hand Linux keys at
// compile time, so that a change to either side stops the build.
static_assert(modifierKeys[0].second == KEY_LEFTSHIFT && modifierKeys[1].second == KEY_LEFTCTRL &&
              modifierKeys[2].second == KEY_LEFTALT && modifierKeys[3].second == KEY_LEFTMETA);

std::mutex localMutex;
// Hands out a reference to the one shared slot, so callers hold localMutex for as long as they use
// it.
std::shared_ptr<LocalWindows>& localSlot() {
    static std::shared_ptr<LocalWindows> windows;
    return windows;
}

// Either sign is enough. An X connection made inside a Wayland session reaches only the X server
// there, so connect uses this to withhold trust even when XTEST is present.
bool onWayland() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A WAYLAND_DISPLAY that is set but empty does not count.
    return (type && std::strcmp(type, "wayland") == 0) || (wayland && *wayland);
}

}  // namespace

std::optional<std::uint16_t> evdevOfMacKeyCode(std::uint16_t macKeyCode) {
    const auto& table = macToEvdev();
    const auto it = table.find(macKeyCode);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// Printable Latin-1 characters are their own keysyms; the others get the Unicode flag in the top
// byte. So U+00E9 gives 0xE9, and U+20AC gives 0x010020AC.
std::uint32_t keysymOfScalar(char32_t c) {
    if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return std::uint32_t(c);
    return 0x01000000u | std::uint32_t(c);
}

void installLocalWindows(std::shared_ptr<LocalWindows> windows) {
    std::lock_guard lock(localMutex);
    localSlot() = std::move(windows);
}

// Returns a shared pointer copied under the lock, so a caller keeps its object alive even if
// another one is installed meanwhile.
std::shared_ptr<LocalWindows> localWindows() {
    std::lock_guard lock(localMutex);
    return localSlot();
}

// Everything tied to the connection. The outputs and focus are caches that drain refreshes; spare
// and keysymsPerKeycode describe the keyboard as it was at connect.
struct XInput::State {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t activeAtom = 0, pidAtom = 0, extentsAtom = 0;
    std::uint8_t randrEvent = 0;
    bool randr = false;
    struct Output {
        std::uint32_t id;
        Rect bounds;
    };
    std::vector<Output> outputs;
    std::optional<Focus> focus;
    // The window whose property events were last selected. drain compares against it, so late
    // events from previously active windows are ignored.
    xcb_window_t watchedWindow = 0;
    std::map<ModifierKey, std::vector<std::uint8_t>> modifierKeycodes;
    std::vector<std::uint8_t> spare;
    // Keeps counting across calls to type, so a new text starts on the spare after the last one
    // used; spareKeycode takes it modulo the number of spares.
    std::size_t nextSpare = 0;
    std::uint8_t keysymsPerKeycode = 0;
    std::int32_t remainderX = 0, remainderY = 0;
    std::shared_ptr<capture::LoginSession> login;
    std::function<void()> unwatchLogin;
    guint readable = 0;  // the connection's fd watch

    ~State() {
        // The fd watch goes first, since its callback uses both this state and the connection
        // closed below.
        if (readable) g_source_remove(readable);
        if (unwatchLogin) unwatchLogin();
        if (!c) return;
        // The spare keys typed with go back to having no symbol.
        std::vector<xcb_keysym_t> none(keysymsPerKeycode, 0);
        for (auto k : spare) xcb_change_keyboard_mapping(c, 1, k, keysymsPerKeycode, none.data());
        // The mapping changes are only buffered so far; without the flush they could be lost when
        // the connection closes.
        xcb_flush(c);
        xcb_disconnect(c);
    }

    // Waits for the server. The atom is created if it does not exist yet, so 0 means that the
    // request failed.
    xcb_atom_t atom(const char* name) {
        Reply<xcb_intern_atom_reply_t> r(
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr));
        return r ? r->atom : 0;
    }

    // Reads the first 32-bit item of a property. None if the request fails, the property is
    // missing, or its type or size does not fit: a missing property comes back with format 0.
    std::optional<std::uint32_t> cardinal(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
        Reply<xcb_get_property_reply_t> r(
            xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 1), nullptr));
        if (!r || r->format != 32 || xcb_get_property_value_length(r.value) < 4) return std::nullopt;
        return *static_cast<std::uint32_t*>(xcb_get_property_value(r.value));
    }
};

std::shared_ptr<XInput> XInput::connect(bool watchLogin) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    // xcb_connect reports failure through an object in an error state rather than null, and that
    // object must be disconnected too.
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return nullptr;
    }
    std::shared_ptr<XInput> input(new XInput);
    input->s_ = std::make_unique<State>();
    auto& s = *input->s_;
    s.c = c;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The display string may name a screen other than the first; step to it to find its root
    // window.
    for (int n = 0; n < screenNumber && it.rem; ++n) xcb_screen_next(&it);
    s.root = it.data->root;

    const auto* xtest = xcb_get_extension_data(c, &xcb_test_id);
    input->trusted_ = xtest && xtest->present && !onWayland();
    const auto* randr = xcb_get_extension_data(c, &xcb_randr_id);
    s.randr = randr && randr->present;
    if (s.randr) {
        // RandR's event numbers are assigned by the server, so drain adds this base to the
        // extension's own event offsets.
        s.randrEvent = randr->first_event;
        Reply<xcb_randr_query_version_reply_t> v(
            xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        xcb_randr_select_input(c, s.root,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }
    // Brings a notice when the active window property on the root changes.
    const std::uint32_t rootEvents = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, s.root, XCB_CW_EVENT_MASK, &rootEvents);
    s.activeAtom = s.atom("_NET_ACTIVE_WINDOW");
    s.pidAtom = s.atom("_NET_WM_PID");
    s.extentsAtom = s.atom("_NET_FRAME_EXTENTS");

    // Which keycodes carry each modifier, and the keycodes with no symbol at all to type with.
    Reply<xcb_get_modifier_mapping_reply_t> mods(
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
    if (mods) {
        const auto* codes = xcb_get_modifier_mapping_keycodes(mods.value);
        const int per = mods->keycodes_per_modifier;
        // The row numbers follow X's fixed modifier order: Shift, Lock, Control, Mod1, Mod2, Mod3,
        // Mod4, Mod5. Alt is thus taken to be on Mod1 and Super on Mod4.
        const std::pair<ModifierKey, int> rows[] = {
            {ModifierKey::shift, 0}, {ModifierKey::control, 2}, {ModifierKey::alt, 3}, {ModifierKey::super, 6}};
        // Each row has the same number of slots, and 0 marks an unused one. With two slots per
        // modifier, Control's row 2 is codes[4] and codes[5].
        for (const auto& [m, index] : rows)
            for (int i = 0; i < per; ++i)
                if (codes[index * per + i]) s.modifierKeycodes[m].push_back(codes[index * per + i]);
    }
    const auto* setup = xcb_get_setup(c);
    // Both ends are included: keycodes 8 to 255 make a count of 248, which still fits the
    // request's one-byte field.
    const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, xcb_keycode_t(first), std::uint8_t(count)), nullptr));
    if (map) {
        s.keysymsPerKeycode = map->keysyms_per_keycode;
        const auto* syms = xcb_get_keyboard_mapping_keysyms(map.value);
        // The symbols lie in one flat array, a fixed number per keycode. With 7 per keycode, k = 3
        // covers entries 21 to 27, and one non-zero entry is enough to rule the keycode out as a
        // spare.
        for (int k = 0; k < count; ++k) {
            bool empty = true;
            for (int j = 0; j < s.keysymsPerKeycode; ++j) empty = empty && syms[k * s.keysymsPerKeycode + j] == 0;
            if (empty && first + k > 8) s.spare.push_back(std::uint8_t(first + k));
        }
    }
    // Events tell only of later changes, so the starting picture has to be read here.
    input->readOutputs();
    input->readActiveWindow();

    if (watchLogin) {
        s.login = capture::LoginSession::connect();
        if (s.login) {
            // Held weakly: a strong reference in the callbacks would keep the input alive through
            // its own watch, which ends only with State.
            std::weak_ptr<XInput> weak = input;
            s.unwatchLogin = s.login->watch(
                {},
                [weak] {
                    if (auto self = weak.lock()) self->sessionActive_ = false;
                },
                [weak] {
                    if (auto self = weak.lock()) self->sessionActive_ = self->s_->login->isConsoleSessionActive();
                });
            // Read once the watch stands, so that no change falls between the two.
            input->sessionActive_ = s.login->isConsoleSessionActive();
        }
    }
    // The server sends root and focus property changes whether or not anyone posts: read them as they
    // come, or an idle input leaves them to pile up in the server for as long as it lives.
    s.readable = g_unix_fd_add(
        xcb_get_file_descriptor(c), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](int, GIOCondition, gpointer data) -> gboolean {
            auto& self = *static_cast<XInput*>(data);
            self.drain();
            xcb_flush(self.s_->c);  // a newly focused window's event selection
            if (!xcb_connection_has_error(self.s_->c)) return G_SOURCE_CONTINUE;
            // Returning G_SOURCE_REMOVE destroys the source. The id is cleared so that the
            // destructor does not try to remove it a second time.
            self.s_->readable = 0;
            return G_SOURCE_REMOVE;
        },
        input.get());
    xcb_flush(c);
    return input;
}

// State is a complete type here, and its destructor does the teardown.
XInput::~XInput() = default;

// With no login watch the state is unknown and counts as active.
bool XInput::sessionIsActive() { return sessionActive_.value_or(true); }

// Rebuilds the list from nothing, with a round trip for each output and its CRTC. Without RandR,
// or if the resource request fails, the list stays empty and outputBounds finds nothing.
void XInput::readOutputs() {
    auto& s = *s_;
    s.outputs.clear();
    if (!s.randr) return;
    Reply<xcb_randr_get_screen_resources_current_reply_t> res(xcb_randr_get_screen_resources_current_reply(
        s.c, xcb_randr_get_screen_resources_current(s.c, s.root), nullptr));
    if (!res) return;
    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(res.value);
    const int n = xcb_randr_get_screen_resources_current_outputs_length(res.value);
    for (int i = 0; i < n; ++i) {
        Reply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
            s.c, xcb_randr_get_output_info(s.c, outputs[i], res->config_timestamp), nullptr));
        // A connected output without a CRTC is showing nothing, so it has no place on the desktop.
        if (!info || info->connection != XCB_RANDR_CONNECTION_CONNECTED || !info->crtc) continue;
        Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
            s.c, xcb_randr_get_crtc_info(s.c, info->crtc, res->config_timestamp), nullptr));
        if (!crtc || !crtc->width || !crtc->height) continue;
        s.outputs.push_back({outputs[i], Rect{double(crtc->x), double(crtc->y), double(crtc->width),
                                              double(crtc->height)}});
    }
}

// Follows the root's active window property to the window and then to its process id. A missing
// property or a window of 0 clears the focus; a missing process id leaves the focus set without a
// process.
void XInput::readActiveWindow() {
    auto& s = *s_;
    const auto window = s.cardinal(s.root, s.activeAtom, XCB_ATOM_WINDOW);
    if (!window || !*window) {
        s.focus.reset();
        return;
    }
    Focus focus{*window, std::nullopt};
    if (const auto pid = s.cardinal(*window, s.pidAtom, XCB_ATOM_CARDINAL); pid && *pid) focus.process = pid_t(*pid);
    // Events are selected once per newly active window, not on each reread.
    if (s.watchedWindow != *window) {
        // A process id set after the window became active still reaches us.
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(s.c, *window, XCB_CW_EVENT_MASK, &events);
        s.watchedWindow = *window;
    }
    s.focus = focus;
}

// Empties the event queue before rereading anything, so a burst of changes costs one reread of
// each kind. The cached queries call it first so as to answer from the latest events.
void XInput::drain() {
    auto& s = *s_;
    bool outputs = false, active = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(s.c)) {
        // The top bit only marks events sent by another client; it is masked off to compare the
        // plain type.
        const std::uint8_t type = e->response_type & 0x7f;
        if (s.randr && (type == s.randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == s.randrEvent + XCB_RANDR_NOTIFY))
            outputs = true;
        if (type == XCB_PROPERTY_NOTIFY) {
            const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
            // Two changes matter: another window became active, or the active window's process id
            // was set or altered.
            if ((p->window == s.root && p->atom == s.activeAtom) ||
                (p->window == s.watchedWindow && p->atom == s.pidAtom))
                active = true;
        }
        std::free(e);
    }
    if (outputs) readOutputs();
    if (active) readActiveWindow();
}

std::optional<Rect> XInput::outputBounds(std::uint32_t output) {
    drain();
    for (const auto& o : s_->outputs)
        if (o.id == output) return o.bounds;
    return std::nullopt;
}

std::vector<Rect> XInput::activeOutputs() {
    drain();
    std::vector<Rect> out;
    for (const auto& o : s_->outputs) out.push_back(o.bounds);
    return out;
}

std::optional<XInput::Focus> XInput::activeWindow() {
    drain();
    return s_->focus;
}

// Asks the server anew on each call. The geometry's own position is relative to the parent, which
// may be a window manager's frame, so the origin is translated to root coordinates instead.
std::optional<Rect> XInput::frameOf(std::uint32_t window) {
    auto& s = *s_;
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(s.c, xcb_get_geometry(s.c, window), nullptr));
    Reply<xcb_translate_coordinates_reply_t> t(
        xcb_translate_coordinates_reply(s.c, xcb_translate_coordinates(s.c, window, s.root, 0, 0), nullptr));
    if (!g || !t) return std::nullopt;
    Rect frame{double(t->dst_x), double(t->dst_y), double(g->width), double(g->height)};
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        s.c, xcb_get_property(s.c, 0, window, s.extentsAtom, XCB_ATOM_CARDINAL, 0, 4), nullptr));
    if (r && r->format == 32 && xcb_get_property_value_length(r.value) >= 16) {
        const auto* e = static_cast<std::uint32_t*>(xcb_get_property_value(r.value));  // left, right, top, bottom
        // The extents widen the client area to the outer frame. An 800 by 600 window at (100, 130)
        // with extents 2, 2, 30, 2 becomes 804 by 632 at (98, 100). Without the property the
        // client area is returned as it is.
        frame = {frame.x - e[0], frame.y - e[2], frame.width + e[0] + e[1], frame.height + e[2] + e[3]};
    }
    return frame;
}

std::optional<Point> XInput::cursor() {
    auto& s = *s_;
    Reply<xcb_query_pointer_reply_t> r(xcb_query_pointer_reply(s.c, xcb_query_pointer(s.c, s.root), nullptr));
    // If the pointer is on another screen, its coordinates do not belong to this root.
    if (!r || !r->same_screen) return std::nullopt;
    return Point{double(r->root_x), double(r->root_y)};
}

bool XInput::move(Point to) {
    auto& s = *s_;
    // A detail of 0 makes the position absolute within the root. Fractions are cut toward zero, so
    // 100.9 becomes 100.
    xcb_test_fake_input(s.c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, s.root, std::int16_t(to.x), std::int16_t(to.y), 0);
    // Tells only whether the connection still works; the server's handling of the request is not
    // awaited. The other posting methods report in the same way.
    return !xcb_connection_has_error(s.c);
}

bool XInput::button(Button b, bool down) {
    auto& s = *s_;
    // The enum's value is sent unchanged as the X button number, so the two numberings have to
    // agree.
    xcb_test_fake_input(s.c, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, std::uint8_t(b), XCB_CURRENT_TIME,
                        XCB_NONE, 0, 0, 0);
    return !xcb_connection_has_error(s.c);
}

bool XInput::scroll(std::int32_t deltaX, std::int32_t deltaY) {
    auto& s = *s_;
    const std::int32_t vertical = wheelClicks(s.remainderY, deltaY), horizontal = wheelClicks(s.remainderX, deltaX);
    // X has no wheel event: each click is a press and release of a button, 4 up, 5 down, 6 left, 7
    // right. A vertical count of -3 gives three clicks of button 5, and 0 posts nothing.
    const auto post = [&](std::uint8_t b, std::int32_t n) {
        for (std::int32_t i = 0; i < n; ++i) {
            xcb_test_fake_input(s.c, XCB_BUTTON_PRESS, b, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            xcb_test_fake_input(s.c, XCB_BUTTON_RELEASE, b, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        }
    };
    post(vertical > 0 ? 4 : 5, std::abs(vertical));
    post(horizontal > 0 ? 6 : 7, std::abs(horizontal));
    return !xcb_connection_has_error(s.c);
}

bool XInput::key(std::uint16_t evdev, bool down) {
    auto& s = *s_;
    xcb_test_fake_input(s.c, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, xKeycode(evdev), XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                        0);
    return !xcb_connection_has_error(s.c);
}

// Compares the wanted modifiers with the keys that are really down, posts the difference, runs the
// post and undoes the changes. Requests are handled in order, so keys posted earlier on this
// connection already show in the keymap.
bool XInput::withModifiers(Modifiers wanted, const std::function<bool()>& post) {
    auto& s = *s_;
    Reply<xcb_query_keymap_reply_t> r(xcb_query_keymap_reply(s.c, xcb_query_keymap(s.c), nullptr));
    std::vector<std::uint8_t> released, pressed;
    for (const auto& [m, evdev] : modifierKeys) {
        const bool want = wanted & bit(m);
        bool isDown = false;
        for (auto k : s.modifierKeycodes[m]) {
            // The keymap has one bit per keycode: keycode 50 is bit 2 of byte 6. If the query
            // failed, every key counts as up.
            if (!r || !(r->keys[k / 8] & (1 << (k % 8)))) continue;
            isDown = true;
            if (!want) {
                xcb_test_fake_input(s.c, XCB_KEY_RELEASE, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
                // All held keys of an unwanted modifier are released, for instance both Shifts,
                // and each is noted so that the same ones go down again.
                released.push_back(k);
            }
        }
        if (want && !isDown) {
            xcb_test_fake_input(s.c, XCB_KEY_PRESS, xKeycode(evdev), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            pressed.push_back(xKeycode(evdev));
        }
    }
    const bool ok = post();
    // Undone whatever the post returned, so a failed post does not leave the modifiers changed.
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it)
        xcb_test_fake_input(s.c, XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    for (auto k : released) xcb_test_fake_input(s.c, XCB_KEY_PRESS, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    return ok && !xcb_connection_has_error(s.c);
}

// Needs at least one spare, which type checks before it gets here. With two spares, the third call
// takes the first one again.
std::uint8_t XInput::spareKeycode(std::uint32_t keysym) {
    auto& s = *s_;
    // Round the spares so a character's key keeps its symbol while the next ones are typed: a client
    // looks the symbol up when it reads the event, maybe after later remappings.
    const auto k = s.spare[s.nextSpare++ % s.spare.size()];
    std::vector<xcb_keysym_t> syms(s.keysymsPerKeycode, 0);
    // The symbol fills the unshifted and shifted columns, so the key gives the same character with
    // or without Shift. The size test covers a keyboard with a single column.
    for (std::size_t j = 0; j < syms.size() && j < 2; ++j) syms[j] = keysym;
    xcb_change_keyboard_mapping(s.c, 1, k, s.keysymsPerKeycode, syms.data());
    return k;
}

bool XInput::type(const std::string& text) {
    auto& s = *s_;
    // There is nothing to type with if no keycode was free or the keyboard mapping could not be
    // read at connect.
    if (s.spare.empty() || !s.keysymsPerKeycode) return false;
    const auto scalars = decodeUtf8Lossy(text);
    // A character typed again in this text takes the key it already has: remapping a key whose press
    // the client has not read yet would change what that press types.
    std::map<char32_t, std::uint8_t> mapped;
    return withModifiers(0, [&] {
        for (char32_t c : scalars) {
            auto [it, added] = mapped.try_emplace(c, 0);
            // Only a character's first appearance takes a spare: "hello" asks for four, and both
            // l's use the same key.
            if (added) it->second = spareKeycode(keysymOfScalar(c));
            const auto k = it->second;
            xcb_test_fake_input(s.c, XCB_KEY_PRESS, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            xcb_test_fake_input(s.c, XCB_KEY_RELEASE, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        }
        return true;
    });
}

// Pushes buffered requests to the server without waiting for them to be handled.
void XInput::flush() { xcb_flush(s_->c); }

// Reads leading <...> names as modifiers and takes the rest as the key name: "<Super><Shift>Tab"
// gives super and shift with "Tab". Names are case-sensitive. An unknown name, a missing ">" or an
// empty key name gives none.
std::optional<Accelerator> parseAccelerator(const std::string& text) {
    Accelerator out;
    std::size_t i = 0;
    while (i < text.size() && text[i] == '<') {
        const auto close = text.find('>', i);
        if (close == std::string::npos) return std::nullopt;
        const auto name = text.substr(i + 1, close - i - 1);
        if (name == "Shift")
            out.modifiers |= bit(ModifierKey::shift);
        else if (name == "Control" || name == "Ctrl" || name == "Primary")
            out.modifiers |= bit(ModifierKey::control);
        else if (name == "Alt" || name == "Mod1")
            out.modifiers |= bit(ModifierKey::alt);
        else if (name == "Super" || name == "Mod4" || name == "Meta")
            out.modifiers |= bit(ModifierKey::super);
        else
            return std::nullopt;
        i = close + 1;
    }
    out.keyName = text.substr(i);
    if (out.keyName.empty()) return std::nullopt;
    return out;
}

// Gives the first of the binding's accelerators that parses, or none if the schema or key is
// absent or no entry parses.
std::optional<Accelerator> desktopKeybinding(const std::string& name) {
    constexpr const char* schemaId = "org.gnome.desktop.wm.keybindings";
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    // Looked up beforehand because g_settings_new ends the program when a schema is not installed,
    // and reading a key the schema lacks is fatal too.
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, schemaId, TRUE) : nullptr;
    if (!schema) return std::nullopt;
    const bool hasKey = g_settings_schema_has_key(schema, name.c_str());
    g_settings_schema_unref(schema);
    if (!hasKey) return std::nullopt;
    GSettings* settings = g_settings_new(schemaId);
    gchar** values = g_settings_get_strv(settings, name.c_str());
    std::optional<Accelerator> out;
    // Stops at the first success. The result owns its strings, so the list can be freed straight
    // after.
    for (gchar** v = values; v && *v && !out; ++v) out = parseAccelerator(*v);
    g_strfreev(values);
    g_object_unref(settings);
    return out;
}

}  // namespace vexa::platform::input
