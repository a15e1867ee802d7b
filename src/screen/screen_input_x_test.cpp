// Frames through GuestScreenInput into a private X server with a window manager, as an X client of
// that server receives them.
#include <gtest/gtest.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/main_loop.h"
#include "base/unicode.h"
#include "base/user_defaults.h"
#include "platform/capture/testing/logind_mock.h"
#include "platform/capture/testing/private_x_server.h"
#include "platform/capture/x11_displays.h"
#include "platform/input/gtk_local_windows.h"
#include "platform/input/x_input.h"
#include "screen/screen_input.h"
#include "screen/screen_input_live.h"
#include "settings/settings_keys.h"

namespace vexa::screen {
namespace {

using Input = GuestScreenInput;
using Frame = Input::Frame;
using Kind = Frame::Kind;
using Key = Input::Key;
using Mod = Input::Modifier;
using Result = Input::HandlingResult;
using namespace std::chrono_literals;

struct Recorded {
    std::uint8_t type = 0;  // XCB_KEY_PRESS …
    std::uint8_t detail = 0;
    std::uint16_t state = 0;
    int x = 0, y = 0;  // root
    xcb_window_t window = 0;
    char32_t character = 0;  // key presses of a symbol that types one
};

char32_t scalarOf(xcb_keysym_t sym) {
    if (sym >= 0x01000000) return char32_t(sym - 0x01000000);
    if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff)) return char32_t(sym);
    return 0;
}

// An X client of its own with windows that record what reaches them.
class Recorder {
public:
    Recorder() {
        c_ = xcb_connect(nullptr, nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    }
    ~Recorder() { xcb_disconnect(c_); }

    // A window of another process, `pid`, where the window manager is asked to put it.
    xcb_window_t open(int x, int y, int w, int h, std::uint32_t pid) {
        const xcb_window_t window = xcb_generate_id(c_);
        const std::uint32_t values[] = {screen_->white_pixel,
                                        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                            XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                            XCB_EVENT_MASK_POINTER_MOTION};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, screen_->root, std::int16_t(x), std::int16_t(y),
                          std::uint16_t(w), std::uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        // WM_NORMAL_HINTS with the user's position and size, so no placement policy moves it.
        std::uint32_t hints[18] = {1 | 2, std::uint32_t(x), std::uint32_t(y), std::uint32_t(w), std::uint32_t(h)};
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                            hints);
        xcb_map_window(c_, window);
        xcb_flush(c_);
        return window;
    }

    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const auto a = r ? r->atom : 0;
        std::free(r);
        return a;
    }

    // Where the window's top-left corner lies on the root window.
    std::pair<double, double> rootPosition(xcb_window_t window) {
        auto* reply = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, window, screen_->root, 0, 0),
                                                      nullptr);
        std::pair<double, double> out{reply ? reply->dst_x : 0, reply ? reply->dst_y : 0};
        std::free(reply);
        return out;
    }
    std::optional<std::uint32_t> rootProperty(const char* name, xcb_atom_t type) {
        auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, screen_->root, atom(name), type, 0, 1), nullptr);
        std::optional<std::uint32_t> out;
        if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4)
            out = *static_cast<std::uint32_t*>(xcb_get_property_value(r));
        std::free(r);
        return out;
    }

    // Whether the window manager has taken the window on: it sets the window's WM_STATE then.
    bool managed(xcb_window_t window) {
        auto* r = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, window, atom("WM_STATE"), XCB_GET_PROPERTY_TYPE_ANY, 0, 2), nullptr);
        const bool found = r && r->type != XCB_NONE;
        std::free(r);
        return found;
    }
    // A root property change the window manager hears: it may hold requests it has read but not handled
    // until it hears something more.
    void nudge() {
        const std::uint32_t value = 0;
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, screen_->root, atom("VEXA_TEST_NUDGE"), XCB_ATOM_CARDINAL, 32,
                            1, &value);
        xcb_flush(c_);
    }

    // Sets a root property `times` times, as a busy desktop does, and waits until the server has done so.
    void churnRootProperty(const char* name, std::uint32_t times) {
        const auto property = atom(name);
        for (std::uint32_t i = 0; i < times; ++i)
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, screen_->root, property, XCB_ATOM_CARDINAL, 32, 1, &i);
        (void)rootProperty(name, XCB_ATOM_CARDINAL);
    }

    // Asks the window manager to activate the window.
    void activate(xcb_window_t window) {
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = window;
        e.type = atom("_NET_ACTIVE_WINDOW");
        e.data.data32[0] = 2;  // from a pager: always honoured
        xcb_send_event(c_, 0, screen_->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&e));
        xcb_flush(c_);
    }

    void read() {
        while (auto* e = xcb_poll_for_event(c_)) {
            const std::uint8_t type = e->response_type & 0x7f;
            if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE || type == XCB_BUTTON_PRESS ||
                type == XCB_BUTTON_RELEASE || type == XCB_MOTION_NOTIFY) {
                // Key, button and motion events share their layout.
                const auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
                Recorded r{type, k->detail, k->state, k->root_x, k->root_y, k->event, 0};
                if (type == XCB_KEY_PRESS) {
                    auto* m = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, k->detail, 1), nullptr);
                    if (m && xcb_get_keyboard_mapping_keysyms_length(m) > 0)
                        r.character = scalarOf(xcb_get_keyboard_mapping_keysyms(m)[0]);
                    std::free(m);
                }
                events.push_back(r);
            }
            std::free(e);
        }
    }
    // Reads until `n` events of these types arrived since `from`.
    bool waitFor(std::size_t from, std::size_t n, std::initializer_list<std::uint8_t> types) {
        const auto count = [&] {
            read();
            std::size_t seen = 0;
            for (std::size_t i = from; i < events.size(); ++i)
                for (auto t : types) seen += events[i].type == t;
            return seen;
        };
        return MainLoop::runUntil([&] { return count() >= n; }, 5s);
    }
    std::vector<Recorded> since(std::size_t from, std::initializer_list<std::uint8_t> types) const {
        std::vector<Recorded> out;
        for (std::size_t i = from; i < events.size(); ++i)
            for (auto t : types)
                if (events[i].type == t) out.push_back(events[i]);
        return out;
    }

    std::vector<Recorded> events;

private:
    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

// This test claims the first window as the application's own.
class OwnWindow : public platform::input::LocalWindows {
public:
    explicit OwnWindow(xcb_window_t w) : window(w) {}
    bool ownsWindow(std::uint32_t w) override { return w == window; }
    bool containsPoint(Point p) override { return p.x >= 100 && p.x < 500 && p.y >= 100 && p.y < 400; }
    bool insertText(std::uint32_t, const std::string&) override { return false; }
    xcb_window_t window;
};

class XSessionInput : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        server_ = platform::capture::testing::PrivateXServer::startXvfb(1024, 768);
        ASSERT_TRUE(server_);
        // Focus moves only when the test asks: the manager neither focuses new windows nor follows the pointer.
        wmConfig_ = ::testing::TempDir() + "openbox-" + std::to_string(getpid()) + ".xml";
        std::ofstream(wmConfig_) << "<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
                                    "<focus><focusNew>no</focusNew><followMouse>no</followMouse></focus>"
                                    "</openbox_config>\n";
        wm_ = fork();
        if (wm_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            execlp("openbox", "openbox", "--sm-disable", "--config-file", wmConfig_.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        recorder_ = std::make_unique<Recorder>();
        // The window manager is up once it names its check window.
        ASSERT_TRUE(MainLoop::runUntil(
            [&] { return recorder_->rootProperty("_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW).has_value(); }, 10s));
        // Two processes' windows, neither this test's.
        first_ = recorder_->open(100, 100, 400, 300, std::uint32_t(getppid()));
        second_ = recorder_->open(600, 100, 300, 300, 1);
        // Both are taken on before the first is activated: a request for a window not yet managed is lost.
        ASSERT_TRUE(managed({first_, second_}));
        ASSERT_TRUE(activate(first_));

        const auto outputs = platform::capture::shareableDisplays();
        ASSERT_FALSE(outputs.empty());
        session_ = platform::input::XInput::connect(false);
        ASSERT_TRUE(session_);
        const auto bounds = session_->outputBounds(outputs[0].id);
        ASSERT_TRUE(bounds);
        display_ = {outputs[0].id, *bounds};
        defaults_ = UserDefaults::inMemory();
        input_ = Input::create(liveEnvironment(session_, defaults_));
        ASSERT_TRUE(input_->applyGrant(display_));
    }
    void TearDown() override {
        if (input_) input_->releaseAll();
        input_.reset();
        session_.reset();
        platform::input::installLocalWindows(nullptr);
        recorder_.reset();
        if (wm_ > 0) {
            kill(wm_, SIGTERM);
            waitpid(wm_, nullptr, 0);
        }
        server_.reset();
        std::filesystem::remove(wmConfig_);
    }
    // Waits until the window manager has taken on every window.
    bool managed(std::initializer_list<xcb_window_t> windows) {
        return MainLoop::runUntil(
            [&] {
                if (std::ranges::all_of(windows, [&](auto w) { return recorder_->managed(w); })) return true;
                recorder_->nudge();
                return false;
            },
            10s);
    }
    // Asks the window manager once, when it manages the window, and waits until the window is active.
    // A request asked again and again could still be waiting in the manager when the test activates
    // another window, and take the focus back afterwards.
    bool activate(xcb_window_t window) {
        if (!managed({window})) return false;
        const auto active = [&] { return recorder_->rootProperty("_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW) == window; };
        if (active()) return true;
        recorder_->activate(window);
        return MainLoop::runUntil(
            [&] {
                if (active()) return true;
                recorder_->nudge();
                return false;
            },
            10s);
    }
    // The unit point of a root pixel.
    Frame at(Kind kind, double x, double y) { return Frame::pointer(kind, x / 1024, y / 768); }

    std::unique_ptr<platform::capture::testing::PrivateXServer> server_;
    pid_t wm_ = -1;
    std::string wmConfig_;
    std::unique_ptr<Recorder> recorder_;
    xcb_window_t first_ = 0, second_ = 0;
    std::shared_ptr<platform::input::XInput> session_;
    GuestScreenDisplay display_;
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<Input> input_;
};

TEST_F(XSessionInput, EachFrameArrivesAsItsEvents) {
    // Positions and buttons.
    struct Row {
        Frame frame;
        std::vector<std::pair<std::uint8_t, std::uint8_t>> events;  // (type, button)
    };
    const Row rows[] = {
        {at(Kind::click, 200, 150), {{XCB_BUTTON_PRESS, 1}, {XCB_BUTTON_RELEASE, 1}}},
        {at(Kind::secondaryClick, 210, 150), {{XCB_BUTTON_PRESS, 3}, {XCB_BUTTON_RELEASE, 3}}},
        {Frame::modifiedPress(Frame::PointerPress::middleClick, 220.0 / 1024, 150.0 / 768, {}),
         {{XCB_BUTTON_PRESS, 2}, {XCB_BUTTON_RELEASE, 2}}},
        {Frame::modifiedPress(Frame::PointerPress::backClick, 230.0 / 1024, 150.0 / 768, {}),
         {{XCB_BUTTON_PRESS, 8}, {XCB_BUTTON_RELEASE, 8}}},
        {Frame::modifiedPress(Frame::PointerPress::forwardClick, 240.0 / 1024, 150.0 / 768, {}),
         {{XCB_BUTTON_PRESS, 9}, {XCB_BUTTON_RELEASE, 9}}},
        {at(Kind::doubleClick, 250, 150),
         {{XCB_BUTTON_PRESS, 1}, {XCB_BUTTON_RELEASE, 1}, {XCB_BUTTON_PRESS, 1}, {XCB_BUTTON_RELEASE, 1}}},
    };
    for (const auto& row : rows) {
        const auto from = recorder_->events.size();
        ASSERT_EQ(input_->handle(row.frame), Result::applied()) << row.frame.encoded();
        ASSERT_TRUE(recorder_->waitFor(from, row.events.size(), {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}));
        const auto got = recorder_->since(from, {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE});
        ASSERT_EQ(got.size(), row.events.size()) << row.frame.encoded();
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, row.events[i].first) << row.frame.encoded();
            EXPECT_EQ(got[i].detail, row.events[i].second) << row.frame.encoded();
            EXPECT_NEAR(got[i].x, std::round(row.frame.x * 1024), 1) << row.frame.encoded();
            EXPECT_NEAR(got[i].y, std::round(row.frame.y * 768), 1) << row.frame.encoded();
        }
    }

    // Scroll: one click per 40 px, the remainder kept for the next scroll.
    auto from = recorder_->events.size();
    ASSERT_EQ(input_->handle(Frame::scrolled(0.5, 0.5, 0, -100)), Result::applied());
    ASSERT_EQ(input_->handle(Frame::scrolled(0.5, 0.5, 0, -20)), Result::applied());
    ASSERT_EQ(input_->handle(Frame::scrolled(0.5, 0.5, 45, 0)), Result::applied());
    ASSERT_TRUE(recorder_->waitFor(from, 4, {XCB_BUTTON_PRESS}));
    std::vector<int> wheel;
    for (const auto& e : recorder_->since(from, {XCB_BUTTON_PRESS})) wheel.push_back(e.detail);
    EXPECT_EQ(wheel, (std::vector<int>{5, 5, 5, 6}));

    // A key with its modifiers down for it, and released after.
    from = recorder_->events.size();
    ASSERT_EQ(input_->handle(Frame::pressed(Key::a, {Mod::shift, Mod::control})), Result::applied());
    ASSERT_TRUE(recorder_->waitFor(from, 6, {XCB_KEY_PRESS, XCB_KEY_RELEASE}));
    const auto keys = recorder_->since(from, {XCB_KEY_PRESS, XCB_KEY_RELEASE});
    const auto a = recorder_->since(from, {XCB_KEY_PRESS});
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[2].detail, 30 + 8);  // KEY_A
    EXPECT_EQ(a[2].state & (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL), XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL);
    EXPECT_EQ(keys.back().type, XCB_KEY_RELEASE);

    // Text through spare keys.
    from = recorder_->events.size();
    ASSERT_EQ(input_->handle(Frame::typed("é€😀")), Result::applied());
    ASSERT_TRUE(recorder_->waitFor(from, 3, {XCB_KEY_PRESS}));
    std::u32string typed;
    for (const auto& e : recorder_->since(from, {XCB_KEY_PRESS})) typed += e.character;
    EXPECT_EQ(typed, U"é€😀");
}

TEST_F(XSessionInput, ALongTextWithFewDistinctCharactersArrivesIntact) {
    // Many more characters than the server has keys without symbols, few of them different.
    std::string text;
    while (text.size() < 200) text += "the cat sat on a mat, ";
    const auto from = recorder_->events.size();
    ASSERT_EQ(input_->handle(Frame::typed(text)), Result::applied());
    ASSERT_TRUE(recorder_->waitFor(from, text.size(), {XCB_KEY_PRESS}));
    std::string typed;
    for (const auto& e : recorder_->since(from, {XCB_KEY_PRESS})) typed += char(e.character);
    EXPECT_EQ(typed, text);
}

TEST_F(XSessionInput, AFocusChangeReleasesHeldKeys) {
    auto from = recorder_->events.size();
    ASSERT_EQ(input_->handle(Frame::holding({{Key::b}, {}})), Result::applied());
    ASSERT_TRUE(recorder_->waitFor(from, 1, {XCB_KEY_PRESS}));
    EXPECT_EQ(recorder_->since(from, {XCB_KEY_PRESS})[0].detail, 48 + 8);  // KEY_B
    ASSERT_TRUE(activate(second_));
    // The focus watch sees the other window and lets the key go. The server repeats a key held past its
    // repeat delay (a release and a press each time), so a release alone does not show the watch's.
    ASSERT_TRUE(MainLoop::runUntil([&] { return input_->heldKeys().empty(); }, 10s));
    EXPECT_TRUE(input_->requiresNeutralControls());
    EXPECT_TRUE(MainLoop::runUntil(
        [&] {
            recorder_->read();
            const auto keys = recorder_->since(from, {XCB_KEY_PRESS, XCB_KEY_RELEASE});
            return !keys.empty() && keys.back().type == XCB_KEY_RELEASE && keys.back().detail == 48 + 8;
        },
        5s))
        << "the key ends up";
}

TEST_F(XSessionInput, BlockedControlRefusesClicksOnTheApplicationOnly) {
    platform::input::installLocalWindows(std::make_shared<OwnWindow>(first_));
    settings::keys::blockScreenControlOfVEXA.set(*defaults_, true);
    EXPECT_EQ(input_->handle(at(Kind::click, 200, 200)),
              (Result{Result::Kind::temporarilyUnavailable, Input::Rejection::vexaControlBlocked}));
    const auto from = recorder_->events.size();
    ASSERT_EQ(input_->handle(at(Kind::click, 700, 200)), Result::applied());
    ASSERT_TRUE(recorder_->waitFor(from, 1, {XCB_BUTTON_PRESS}));
    const auto presses = recorder_->since(from, {XCB_BUTTON_PRESS});
    EXPECT_EQ(presses[0].window, second_);
    // Nothing reached the application's window in between.
    for (const auto& e : recorder_->events) EXPECT_FALSE(e.type == XCB_BUTTON_PRESS && e.window == first_);
}

std::set<int> openSockets() {
    std::set<int> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        if (std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:"))
            out.insert(std::stoi(entry.path().filename().string()));
    return out;
}

TEST_F(XSessionInput, AnIdleInputKeepsReadingWhatTheServerSends) {
    // An input nobody posts through, on a connection of its own.
    const auto before = openSockets();
    const auto idle = platform::input::XInput::connect(false);
    ASSERT_TRUE(idle);
    std::vector<int> opened;
    for (int fd : openSockets())
        if (!before.contains(fd)) opened.push_back(fd);
    ASSERT_EQ(opened.size(), 1u);
    const auto unread = [fd = opened[0]] {
        int bytes = 0;
        return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
    };
    // Far more property changes than a socket buffer holds: the server queues what the client leaves.
    recorder_->churnRootProperty("VEXA_TEST_CHURN", 40000);
    EXPECT_TRUE(MainLoop::runUntil([&] { return unread() == 0; }, 10s)) << unread() << " bytes left unread";
}

TEST_F(XSessionInput, TextForTheApplicationsOwnFieldIsInsertedThere) {
    ASSERT_TRUE(gtk_init_check());
    GtkWidget* window = gtk_window_new();
    GtkWidget* entry = gtk_entry_new();
    gtk_window_set_child(GTK_WINDOW(window), entry);
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 100);
    gtk_window_present(GTK_WINDOW(window));
    ASSERT_TRUE(MainLoop::runUntil([&] { return gtk_widget_get_mapped(window); }, 5s));
    const auto xid = xcb_window_t(gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window))));
    gtk_widget_grab_focus(entry);
    screen::installApplicationWindows();
    ASSERT_TRUE(activate(xid));

    // The field takes the text itself; no key reaches the server for it.
    ASSERT_EQ(input_->handle(Frame::typed("héllo €")), Result::applied());
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(entry)), "héllo €");

    settings::keys::blockScreenControlOfVEXA.set(*defaults_, true);
    EXPECT_EQ(input_->handle(Frame::typed("x")),
              (Result{Result::Kind::temporarilyUnavailable, Input::Rejection::vexaControlBlocked}));
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(entry)), "héllo €");
    gtk_window_destroy(GTK_WINDOW(window));
}

// A control marked as refusing injected input, inside an ordinary window of the application: a click
// on it is refused and leaves it as it was, a click beside it goes through, and typing is refused while
// the focus is inside the marked area.
TEST_F(XSessionInput, ARefusingAreaOfAnOrdinaryWindowIsNeverReached) {
    ASSERT_TRUE(gtk_init_check());
    GtkWidget* window = gtk_window_new();
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkWidget* guarded = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* guardedSwitch = gtk_switch_new();
    GtkWidget* guardedEntry = gtk_entry_new();
    GtkWidget* openSwitch = gtk_switch_new();
    for (GtkWidget* w : {guardedSwitch, openSwitch}) {
        gtk_widget_set_hexpand(w, true);
        gtk_widget_set_halign(w, GTK_ALIGN_CENTER);
        gtk_widget_set_valign(w, GTK_ALIGN_CENTER);
    }
    gtk_box_append(GTK_BOX(guarded), guardedSwitch);
    gtk_box_append(GTK_BOX(guarded), guardedEntry);
    gtk_widget_set_hexpand(guarded, true);
    gtk_box_append(GTK_BOX(row), guarded);
    gtk_box_append(GTK_BOX(row), openSwitch);
    gtk_window_set_child(GTK_WINDOW(window), row);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
    gtk_window_present(GTK_WINDOW(window));
    platform::input::refuseInjectedInput(guarded);
    ASSERT_TRUE(MainLoop::runUntil(
        [&] { return gtk_widget_get_mapped(guardedSwitch) && gtk_widget_get_width(openSwitch) > 0; }, 5s));
    const auto xid = xcb_window_t(gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window))));
    screen::installApplicationWindows();
    ASSERT_TRUE(activate(xid));
    // Where a widget's centre lies on the root window, once the window manager has placed the window.
    const auto centre = [&](GtkWidget* w) {
        graphene_rect_t r;
        EXPECT_TRUE(gtk_widget_compute_bounds(w, window, &r));
        double sx = 0, sy = 0;
        gtk_native_get_surface_transform(GTK_NATIVE(window), &sx, &sy);
        const auto origin = recorder_->rootPosition(xid);
        return std::pair{origin.first + sx + r.origin.x + r.size.width / 2,
                         origin.second + sy + r.origin.y + r.size.height / 2};
    };

    const auto [gx, gy] = centre(guardedSwitch);
    EXPECT_EQ(input_->handle(at(Kind::click, gx, gy)),
              (Result{Result::Kind::temporarilyUnavailable, Input::Rejection::vexaControlBlocked}));
    const auto [ox, oy] = centre(openSwitch);
    ASSERT_EQ(input_->handle(at(Kind::click, ox, oy)), Result::applied());
    EXPECT_TRUE(MainLoop::runUntil([&] { return gtk_switch_get_active(GTK_SWITCH(openSwitch)); }, 5s));
    EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(guardedSwitch)));

    gtk_widget_grab_focus(guardedEntry);
    EXPECT_EQ(input_->handle(Frame::typed("x")),
              (Result{Result::Kind::temporarilyUnavailable, Input::Rejection::vexaControlBlocked}));
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(guardedEntry)), "");
    gtk_window_destroy(GTK_WINDOW(window));
}


// A terminal page of the application holding the window's focus: the viewer's text goes into the page and
// its command-V and command-C are this computer's paste and copy, with no keystroke for any of them; once
// the page takes no input, or the focus left it, the window's ordinary routing applies again.
TEST_F(XSessionInput, TextAimedAtTheApplicationsTerminalReachesItsPage) {
    ASSERT_TRUE(gtk_init_check());
    GtkWidget* window = gtk_window_new();
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* page = gtk_drawing_area_new();
    GtkWidget* entry = gtk_entry_new();
    gtk_widget_set_focusable(page, true);
    gtk_widget_set_size_request(page, 200, 100);
    gtk_box_append(GTK_BOX(column), page);
    gtk_box_append(GTK_BOX(column), entry);
    gtk_window_set_child(GTK_WINDOW(window), column);
    // The keys that reach the window, wherever its focus is.
    std::vector<guint> keys;
    GtkEventController* watch = gtk_event_controller_key_new();
    gtk_event_controller_set_propagation_phase(watch, GTK_PHASE_CAPTURE);
    g_signal_connect(watch, "key-pressed", G_CALLBACK(+[](GtkEventControllerKey*, guint keyval, guint, GdkModifierType,
                                                           gpointer seen) {
                         static_cast<std::vector<guint>*>(seen)->push_back(keyval);
                         return gboolean(false);
                     }),
                     &keys);
    gtk_widget_add_controller(window, watch);
    gtk_window_present(GTK_WINDOW(window));

    std::string inserted;
    int pastes = 0, copies = 0;
    bool takesInput = true;
    platform::input::routeInjectedInputToTerminal(
        page, {[&] { return takesInput; }, [&](const std::string& text) { inserted += text; }, [&] { ++pastes; },
               [&] { ++copies; }});
    ASSERT_TRUE(MainLoop::runUntil([&] { return gtk_widget_get_mapped(page); }, 5s));
    const auto xid = xcb_window_t(gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window))));
    gtk_widget_grab_focus(page);
    screen::installApplicationWindows();
    ASSERT_TRUE(activate(xid));
    // A key posted after the others: once it arrived, any keystroke posted before it has too.
    const auto keyArrives = [&](Key key, guint keyval) {
        keys.clear();
        EXPECT_EQ(input_->handle(Frame::pressed(key)), Result::applied());
        return MainLoop::runUntil([&] { return std::find(keys.begin(), keys.end(), keyval) != keys.end(); }, 5s);
    };

    ASSERT_EQ(input_->handle(Frame::typed("héllo €😀")), Result::applied());
    ASSERT_EQ(input_->handle(Frame::pressed(Key::v, {Mod::command})), Result::applied());
    ASSERT_EQ(input_->handle(Frame::pressed(Key::c, {Mod::command})), Result::applied());
    ASSERT_EQ(input_->handle(Frame::pressed(Key::c, {Mod::command})), Result::applied());
    ASSERT_TRUE(keyArrives(Key::x, GDK_KEY_x));
    EXPECT_EQ(inserted, "héllo €😀");
    EXPECT_EQ(pastes, 1);
    EXPECT_EQ(copies, 2);
    EXPECT_EQ(keys, std::vector<guint>{GDK_KEY_x}) << "only the plain key was a keystroke";

    // Control-V is the viewer's own key, not its paste: it reaches the page as keys.
    keys.clear();
    ASSERT_EQ(input_->handle(Frame::pressed(Key::v, {Mod::control})), Result::applied());
    EXPECT_TRUE(MainLoop::runUntil([&] { return std::find(keys.begin(), keys.end(), GDK_KEY_v) != keys.end(); }, 5s));
    EXPECT_EQ(pastes, 1);

    // A page that takes no input is an ordinary part of the window: text is typed into it.
    takesInput = false;
    keys.clear();
    ASSERT_EQ(input_->handle(Frame::typed("q")), Result::applied());
    EXPECT_TRUE(MainLoop::runUntil([&] { return std::find(keys.begin(), keys.end(), GDK_KEY_q) != keys.end(); }, 5s));
    EXPECT_EQ(inserted, "héllo €😀");

    // The focus in the window's text field: the field takes the text, the page nothing.
    takesInput = true;
    gtk_widget_grab_focus(entry);
    ASSERT_EQ(input_->handle(Frame::typed("abc")), Result::applied());
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(entry)), "abc");
    EXPECT_EQ(inserted, "héllo €😀");

    // Blocked control of the application holds for its terminals too.
    gtk_widget_grab_focus(page);
    settings::keys::blockScreenControlOfVEXA.set(*defaults_, true);
    EXPECT_EQ(input_->handle(Frame::typed("z")),
              (Result{Result::Kind::temporarilyUnavailable, Input::Rejection::vexaControlBlocked}));
    EXPECT_EQ(inserted, "héllo €😀");
    gtk_window_destroy(GTK_WINDOW(window));
}


// The X server of a Wayland desktop reaches only X clients: there the X session is not trusted, and no
// grant starts on it, for the refusal that ends a grant.
TEST_F(XSessionInput, OnAWaylandDesktopTheXSessionIsNotTrusted) {
    struct Case {
        const char* type;
        const char* wayland;
        bool trusted;
    };
    const Case cases[] = {{"x11", nullptr, true}, {"wayland", nullptr, false}, {nullptr, "wayland-0", false},
                          {"x11", "", true}};
    const auto put = [](const char* name, const char* value) {
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    };
    std::optional<std::string> type, wayland;
    if (const char* v = std::getenv("XDG_SESSION_TYPE")) type = v;
    if (const char* v = std::getenv("WAYLAND_DISPLAY")) wayland = v;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type ? c.type : "-") + " " + (c.wayland ? c.wayland : "-"));
        put("XDG_SESSION_TYPE", c.type);
        put("WAYLAND_DISPLAY", c.wayland);
        const auto session = platform::input::XInput::connect(false);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->isTrusted(), c.trusted);
        auto input = Input::create(liveEnvironment(session, defaults_));
        if (c.trusted) {
            EXPECT_TRUE(input->applyGrant(display_));
            continue;
        }
        EXPECT_FALSE(input->applyGrant(display_));
        EXPECT_EQ(input->checkReadiness(display_), Input::Rejection::accessibilityDenied);
    }
    put("XDG_SESSION_TYPE", type ? type->c_str() : nullptr);
    put("WAYLAND_DISPLAY", wayland ? wayland->c_str() : nullptr);
}


// Whether the login session is the active one comes from logind's signals: once it turned inactive a
// click ends the grant and reaches no window; once active again a new grant's click goes through.
TEST_F(XSessionInput, TheLoginSessionsActivityFollowsLogind) {
    const auto logind = platform::capture::testing::LogindMock::start(true);
    if (!logind) GTEST_SKIP() << "no logind mock (python3-dbusmock)";
    const auto session = platform::input::XInput::connect(true);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->sessionIsActive());
    auto input = Input::create(liveEnvironment(session, defaults_));
    ASSERT_TRUE(input->applyGrant(display_));

    logind->setSessionActive(false);
    ASSERT_TRUE(MainLoop::runUntil([&] { return !session->sessionIsActive(); }, 10s));
    const auto before = recorder_->events.size();
    EXPECT_EQ(input->handle(at(Kind::click, 200, 150)), (Result{Result::Kind::revoked, Input::Rejection::inactiveSession}));

    logind->setSessionActive(true);
    ASSERT_TRUE(MainLoop::runUntil([&] { return session->sessionIsActive(); }, 10s));
    input = Input::create(liveEnvironment(session, defaults_));
    ASSERT_TRUE(input->applyGrant(display_));
    ASSERT_EQ(input->handle(at(Kind::click, 210, 150)), Result::applied());
    ASSERT_TRUE(recorder_->waitFor(before, 1, {XCB_BUTTON_PRESS}));
    // The one press is the second click's.
    const auto presses = recorder_->since(before, {XCB_BUTTON_PRESS});
    ASSERT_EQ(presses.size(), 1u);
    EXPECT_EQ(presses[0].x, 210);
}


// A drag as the window under it sees it: pressed at its start, moved with the button down (a fast move
// split into steps on the clock), released at its end.
TEST_F(XSessionInput, ADragMovesWithTheButtonDownInStepsOnTheClock) {
    auto clock = std::make_shared<TestClock>();
    auto env = liveEnvironment(session_, defaults_);
    env.clock = clock;
    env.uptime = [clock] { return std::chrono::duration<double>(clock->uptimeNow()).count(); };
    env.waitForDragStep = [clock](double seconds) -> Task<void> {
        co_await sleepFor(*clock, std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)));
    };
    input_ = Input::create(std::move(env));
    ASSERT_TRUE(input_->applyGrant(display_));
    const auto from = recorder_->events.size();
    const auto types = {std::uint8_t(XCB_BUTTON_PRESS), std::uint8_t(XCB_BUTTON_RELEASE),
                        std::uint8_t(XCB_MOTION_NOTIFY)};
    // Waits for the motion to `x` and gives the events since `from`.
    const auto reach = [&](int x) {
        EXPECT_TRUE(MainLoop::runUntil(
            [&] {
                recorder_->read();
                for (const auto& e : recorder_->since(from, types))
                    if (e.type == XCB_MOTION_NOTIFY && e.x == x) return true;
                return false;
            },
            5s))
            << x;
    };

    ASSERT_EQ(input_->handle(at(Kind::beginDrag, 200, 150)), Result::applied());
    ASSERT_EQ(input_->handle(at(Kind::moveDrag, 300, 150)), Result::applied());  // the first move: one step
    reach(300);
    clock->advance(std::chrono::milliseconds(100));
    // 30 px 100 ms after the last move: three steps, 14 ms apart.
    ASSERT_EQ(input_->handle(at(Kind::moveDrag, 330, 150)), Result::applied());
    reach(310);
    clock->advance(std::chrono::milliseconds(14));
    reach(320);
    clock->advance(std::chrono::milliseconds(14));
    reach(330);
    ASSERT_EQ(input_->handle(at(Kind::endDrag, 330, 150)), Result::applied());
    ASSERT_TRUE(recorder_->waitFor(from, 1, {XCB_BUTTON_RELEASE}));

    // (type, x) from the press on (the pointer first moves to where it presses); motions where they moved.
    std::vector<std::pair<std::uint8_t, int>> seen;
    for (const auto& e : recorder_->since(from, types)) {
        EXPECT_EQ(e.window, first_);
        EXPECT_EQ(e.y, 150);
        if (seen.empty() && e.type == XCB_MOTION_NOTIFY) continue;
        if (e.type == XCB_MOTION_NOTIFY) {
            EXPECT_TRUE(e.state & XCB_BUTTON_MASK_1) << "a motion at " << e.x << " without the button";
            if (!seen.empty() && seen.back().first == XCB_MOTION_NOTIFY && seen.back().second == e.x) continue;
        } else {
            EXPECT_EQ(e.detail, 1);
        }
        seen.emplace_back(e.type, e.x);
    }
    const std::vector<std::pair<std::uint8_t, int>> expected = {
        {XCB_BUTTON_PRESS, 200}, {XCB_MOTION_NOTIFY, 300}, {XCB_MOTION_NOTIFY, 310},
        {XCB_MOTION_NOTIFY, 320}, {XCB_MOTION_NOTIFY, 330}, {XCB_BUTTON_RELEASE, 330},
    };
    EXPECT_EQ(seen, expected);
}


// A modifier another input holds is let go around a key that goes without it, then pressed again, so
// the window reads the key as the viewer meant it and the other input's hold stands afterwards.
TEST_F(XSessionInput, AModifierHeldElsewhereIsLetGoAroundAKeyAndPressedAgain) {
    const auto other = platform::input::XInput::connect(false);
    ASSERT_TRUE(other);
    constexpr std::uint8_t shift = 42 + 8, a = 30 + 8;  // KEY_LEFTSHIFT, KEY_A
    auto from = recorder_->events.size();
    ASSERT_TRUE(other->key(42, true));
    other->flush();
    ASSERT_TRUE(recorder_->waitFor(from, 1, {XCB_KEY_PRESS}));

    from = recorder_->events.size();
    ASSERT_EQ(input_->handle(Frame::pressed(Key::a)), Result::applied());
    ASSERT_TRUE(recorder_->waitFor(from, 2, {XCB_KEY_PRESS}));
    std::vector<std::pair<std::uint8_t, std::uint8_t>> seen;  // (type, keycode)
    for (const auto& e : recorder_->since(from, {XCB_KEY_PRESS, XCB_KEY_RELEASE})) {
        seen.emplace_back(e.type, e.detail);
        if (e.detail == a && e.type == XCB_KEY_PRESS) {
            EXPECT_FALSE(e.state & XCB_MOD_MASK_SHIFT);
        }
    }
    const std::vector<std::pair<std::uint8_t, std::uint8_t>> expected = {
        {XCB_KEY_RELEASE, shift}, {XCB_KEY_PRESS, a}, {XCB_KEY_RELEASE, a}, {XCB_KEY_PRESS, shift}};
    EXPECT_EQ(seen, expected);
    ASSERT_TRUE(other->key(42, false));
    other->flush();
}

}  // namespace
}  // namespace vexa::screen
