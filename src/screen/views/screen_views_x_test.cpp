// The screen page in a window of its own X display with a window manager: a known picture, and the pointer
// and keyboard driven through the X server as a person would; every frame is recorded where the page
// hands it to the connection under the grant.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>

#include "base/strings.h"
#include "base/testing/window_manager.h"
#include "screen/views/screen_stream_view.h"
#include "screen/views/testing/scripted_stream.h"
#include "settings/settings_keys.h"
#include "ui/testing/window_fixture.h"
#include "ui/testing/x11_driver.h"

namespace vexa::screen::views {
namespace {

using namespace std::chrono_literals;
using Frame = protocol::GuestInputFrame;
using Kind = Frame::Kind;
using testing::ScriptedStream;
namespace x = ui::testing;

// Fixture for the page under a real X server. SetUp prepares the stream and settings but opens no
// window: each test calls open() itself, drives the pointer and keys with xdo(), then reads
// stream->underGrant. That list only grows, so a test clears it just before the step it measures,
// or frames of an earlier step would be counted too.
class ScreenPageOnX : public ui::testing::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_TRUE(x::hasXdotool());
        // open() waits for the window to become active and a later test switches windows with
        // Alt+Tab; both need a window manager running first.
        ASSERT_TRUE(wm_.start());
        stream = std::make_shared<ScriptedStream>();
        stream->showPattern(1600, 900);
        // Settings live in memory and are made anew for each test, so a test that turns
        // sendShortcuts on does not affect the next one.
        defaults = UserDefaults::inMemory();
    }
    void TearDown() override {
        // page only borrows the widget, which its window manages, so the pointer is dropped before
        // the base class tears down. The window manager stops last, the reverse of SetUp.
        page = nullptr;
        WindowTest::TearDown();
        wm_.stop();
    }
    // The page alone in a window of `width` by `height`.
    void open(int width = 800, int height = 600) {
        window_ = std::make_unique<Gtk::Window>();
        window_->set_default_size(width, height);
        page = Gtk::make_managed<ScreenStreamView>(stream, defaults, ScreenStreamView::Options{});
        window_->set_child(*page);
        window_->present();
        // Waits for activation, which key tests need, and for a real width: the coordinates from
        // at() are worked out from the surface's size and mean nothing before layout.
        ASSERT_TRUE(MainLoop::runUntil([&] { return window_->is_active() && page->surface()->get_width() > 0; }, 5s));
        settle(300ms);
    }
    RemoteControlSurface& surface() { return *page->surface(); }
    // A point of the surface in the X window's coordinates, from the picture's unit point.
    std::string at(double ux, double uy) {
        // The frame is read on every call because zoom, window size and a new picture change it.
        // Unit values above 1 are allowed and lie right of the picture: with a frame 800 wide
        // starting at 0, ux = 1.3 gives 1040.
        const auto frame = surface().viewport().imageFrame();
        return at(ViewPoint{frame.x + ux * frame.width, frame.y + uy * frame.height});
    }
    // Returns the start of an xdotool command, not a bare position, so that callers can append "
    // click 1" or " mousedown 1" and have both run in one call. The result is empty if the surface
    // cannot be located.
    std::string at(ViewPoint p) {
        auto point = x::pointIn(surface(), p.x);
        auto yPoint = x::pointIn(surface(), 0.0);
        if (!point || !yPoint) return {};
        // pointIn takes x only: y follows from the surface's top edge.
        const long top = x::pointIn(surface(), 0.0)->y - std::lround(surface().get_height() / 2.0);
        // With --sync xdotool waits until the pointer has moved, so a chained click happens at the
        // new point. For y, pointIn is taken to answer at the surface's mid-height: with y = 340
        // and a height of 600 the top is 340 - 300 = 40, and p.y = 150 becomes 190.
        return "mousemove --sync --window " + std::to_string(point->xid) + " " + std::to_string(point->x) + " " +
               std::to_string(top + std::lround(p.y));
    }
    bool xdo(const std::string& command) { return x::runCommand("xdotool " + command); }
    // Returns a copy of everything recorded since the list was last cleared, including frames that
    // came before this wait.
    std::vector<Frame> framesAfter(std::chrono::milliseconds wait) {
        settle(wait);
        return stream->underGrant;
    }
    // Waits (generously, for a loaded machine) until a frame of `kind` was sent, then a little more for any
    // frame that should not follow it.
    std::vector<Frame> framesOnceSent(Kind kind) {
        // The result is not checked: after a timeout the frames so far are returned, and the
        // caller's comparison reports the missing one.
        MainLoop::runUntil(
            [&] { return std::ranges::any_of(stream->underGrant, [&](const Frame& f) { return f.kind == kind; }); },
            std::chrono::seconds(5));
        return framesAfter(std::chrono::milliseconds(150));
    }
    // The last frame of `kind`: pointer moves may follow it (the pointer's own motion, paced after the step).
    static Frame lastOf(const std::vector<Frame>& frames, Kind kind) {
        for (auto f = frames.rbegin(); f != frames.rend(); ++f)
            if (f->kind == kind) return *f;
        // A non-fatal failure, since gtest's fatal assertions cannot be used in a function that
        // returns a value. The caller goes on with a default frame.
        ADD_FAILURE() << "no frame of that kind";
        return {};
    }
    // Pointer moves are left out unless asked for, because their number depends on timing. A move,
    // a click and a move thus compare equal to one click.
    static std::vector<Kind> kinds(const std::vector<Frame>& frames, bool withMoves = false) {
        std::vector<Kind> out;
        for (const auto& f : frames)
            if (withMoves || f.kind != Kind::movePointer) out.push_back(f.kind);
        return out;
    }

    std::shared_ptr<ScriptedStream> stream;
    std::shared_ptr<UserDefaults> defaults;
    ScreenStreamView* page = nullptr;
    vexa::testing::TestWindowManager wm_;
};

int doubleClickTime() {
    // Stays at 400 only if GTK does not fill it in.
    int value = 400;
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &value, nullptr);
    return value;
}

TEST_F(ScreenPageOnX, ClicksWaitForTheDoubleClickTimeAndADoubleClickIsOneFrame) {
    open();
    ASSERT_TRUE(xdo(at(0.25, 0.5)));
    settle(100ms);
    // Drops the frames of the approach, so that only the click's own are looked at.
    stream->underGrant.clear();
    ASSERT_TRUE(xdo("click 1"));
    // A third of the time, 133 ms of 400, is clearly inside the double-click time; the wait below
    // runs 300 ms past its end, when the single click must have gone out.
    settle(std::chrono::milliseconds(doubleClickTime() / 3));
    EXPECT_TRUE(kinds(stream->underGrant).empty()) << "a click goes only once the double-click time is over";
    const auto single = framesAfter(std::chrono::milliseconds(doubleClickTime() + 300));
    ASSERT_EQ(kinds(single), std::vector<Kind>{Kind::click});
    EXPECT_NEAR(single.back().x, 0.25, 0.01);
    EXPECT_NEAR(single.back().y, 0.5, 0.01);

    stream->underGrant.clear();
    // The clicks are 60 ms apart, so they count as a pair. Comparing the whole list also rules out
    // a single click sent before or after the double one.
    ASSERT_TRUE(xdo("click --repeat 2 --delay 60 1"));
    const auto twice = framesAfter(std::chrono::milliseconds(doubleClickTime() + 300));
    EXPECT_EQ(kinds(twice), std::vector<Kind>{Kind::doubleClick});
    EXPECT_TRUE(x::saveWindowPng(*window_, x::artifacts() / "screen-page-image.png"));
}

TEST_F(ScreenPageOnX, ADragThatLeavesThePictureFollowsItsEdgeAndTheBarsAreSilent) {
    open(800, 800);  // a 16:9 picture in a square area: bars above and below
    const auto frame = surface().viewport().imageFrame();
    // The second half of the test aims at the middle of this bar, so it must have some height. A
    // 16:9 picture 800 wide is 450 high, which leaves ample room in an 800 high window.
    ASSERT_GT(frame.y, 20);
    ASSERT_TRUE(xdo(at(0.45, 0.5)));
    settle(150ms);
    // The button goes down on the picture, and that start is what lets the drag continue outside
    // it.
    ASSERT_TRUE(xdo(at(0.5, 0.5) + " mousedown 1"));
    settle(50ms);
    // The last two steps are past the right edge. While a button is held, X keeps reporting motion
    // to the window where it was pressed, so the page still hears of them.
    for (double ux : {0.6, 0.8, 1.0, 1.3, 1.6}) {
        ASSERT_TRUE(xdo(at(ux, 0.5)));
        settle(40ms);
    }
    ASSERT_TRUE(xdo("mouseup 1"));
    const auto frames = framesAfter(200ms);
    const auto k = kinds(frames);
    ASSERT_FALSE(k.empty());
    EXPECT_EQ(k.front(), Kind::beginDrag);
    EXPECT_EQ(k.back(), Kind::endDrag);
    // A press that turned into a drag must not also be reported as a click.
    EXPECT_TRUE(std::ranges::none_of(k, [](Kind kind) { return kind == Kind::click; }));
    // Moves are included here, so the steps at 1.3 and 1.6 must have been held to the edge in
    // every frame and not only in the final one.
    for (const auto& f : frames) {
        EXPECT_LE(f.x, 1.0);
        EXPECT_LT(f.x, 1.0 + 1e-9);
    }
    EXPECT_GT(frames.back().x, 0.99) << "the end is at the picture's edge";

    // The bars above the picture: nothing for a click, a drag or a scroll there.
    stream->underGrant.clear();
    const auto bar = ViewPoint{frame.midX(), frame.y / 2};
    // (Each move goes somewhere new: a move to where the pointer is already waits for nothing.)
    ASSERT_TRUE(xdo(at(bar) + " click 1"));
    // Pressed on the bar and released on the picture: a drag that began outside must stay silent
    // even when it ends inside.
    ASSERT_TRUE(xdo(at(ViewPoint{bar.x + 5, bar.y}) + " mousedown 1"));
    ASSERT_TRUE(xdo(at(ViewPoint{frame.midX(), frame.midY()}) + " mouseup 1"));
    ASSERT_TRUE(xdo(at(ViewPoint{bar.x + 10, bar.y}) + " click 4"));
    // A click is held back for the double-click time, so a shorter wait could miss one wrongly
    // sent from the bar.
    const auto silent = framesAfter(std::chrono::milliseconds(doubleClickTime() + 300));
    // The message is built only if the check fails, and then there is at least one frame for
    // front() to return.
    EXPECT_TRUE(kinds(silent).empty()) << silent.size() << " frames, first " << silent.front().encoded();
}

TEST_F(ScreenPageOnX, WheelStepsScrollAndExtraButtonsGoOnlyWhileCapturing) {
    open();
    ASSERT_TRUE(xdo(at(0.5, 0.5)));
    settle(100ms);
    stream->underGrant.clear();
    // X reports the wheel as buttons: 4 is up and 5 is down. Button 2 is the middle one, 8 is back
    // and 9 is forward.
    ASSERT_TRUE(xdo("click 4"));
    auto frames = framesOnceSent(Kind::scroll);
    ASSERT_EQ(kinds(frames), std::vector<Kind>{Kind::scroll});
    EXPECT_EQ(lastOf(frames, Kind::scroll).deltaY, 40);  // one wheel step up
    stream->underGrant.clear();
    ASSERT_TRUE(xdo("click 5"));
    frames = framesOnceSent(Kind::scroll);
    // One wheel step has to give exactly one scroll frame, with the same distance as upwards and
    // the opposite sign.
    ASSERT_EQ(kinds(frames), std::vector<Kind>{Kind::scroll});
    EXPECT_EQ(lastOf(frames, Kind::scroll).deltaY, -40);

    stream->underGrant.clear();
    ASSERT_TRUE(xdo("click 2 click 8"));
    EXPECT_TRUE(kinds(framesAfter(200ms)).empty()) << "without capture the extra buttons stay local";

    defaults->set(settings::keys::sendShortcuts.key, true);
    ASSERT_TRUE(xdo(at(0.4, 0.4)));
    // Any status but idle will do for the extra buttons. The test of Alt+Tab below asks for
    // active.
    ASSERT_TRUE(MainLoop::runUntil([&] { return surface().captureStatus() != ScreenCaptureStatus::idle; }, 3s));
    stream->underGrant.clear();
    ASSERT_TRUE(xdo("click 2"));
    ASSERT_TRUE(xdo("click 8"));
    ASSERT_TRUE(xdo("click 9"));
    frames = framesAfter(200ms);
    // Only the press of each modifiedPointer frame is compared, in order, so buttons 2, 8 and 9
    // must arrive as middle, back and forward.
    std::vector<Frame::PointerPress> presses;
    for (const auto& f : frames)
        if (f.kind == Kind::modifiedPointer) presses.push_back(f.press);
    EXPECT_EQ(presses, (std::vector{Frame::PointerPress::middleClick, Frame::PointerPress::backClick,
                                    Frame::PointerPress::forwardClick}));
}

TEST_F(ScreenPageOnX, AClickThroughAZoomLandsOnTheCentreShown) {
    open(800, 700);
    // A picture that exactly fills the area.
    stream->showPattern(surface().get_width(), surface().get_height());
    settle(100ms);
    // At a zoom of 2 half the picture shows in each direction, so a centre of 0.25 covers 0 to
    // 0.5. That is the nearest to the corner a centre can be without showing space beyond the
    // picture, which is why the picture has to fill the area.
    surface().zoom(2, {0.25, 0.25});
    settle(100ms);
    ASSERT_EQ(surface().viewport().center, (ViewPoint{0.25, 0.25}));
    const auto& b = surface().viewport().bounds;
    // Aims at the middle of the view, not at a unit point of the picture, so the expected 0.25
    // does not come from the same calculation that placed the pointer.
    ASSERT_TRUE(xdo(at(ViewPoint{b.midX(), b.midY()})));
    settle(100ms);
    stream->underGrant.clear();
    ASSERT_TRUE(xdo("click 1"));
    const auto frames = framesAfter(std::chrono::milliseconds(doubleClickTime() + 300));
    ASSERT_EQ(kinds(frames), std::vector<Kind>{Kind::click});
    // Without the zoom the middle of the view would be 0.5, far outside this tolerance.
    EXPECT_NEAR(frames.back().x, 0.25, 0.005);
    EXPECT_NEAR(frames.back().y, 0.25, 0.005);
}

TEST_F(ScreenPageOnX, KeysCarryTheirModifiersPlainAndHeldWhileCapturing) {
    using Mod = Frame::Modifier;
    using Key = Frame::Key;
    open();
    ASSERT_TRUE(xdo(at(0.3, 0.3) + " click 1"));
    // Lets the focusing click go out before the first case clears the list.
    settle(std::chrono::milliseconds(doubleClickTime() + 200));
    ASSERT_TRUE(surface().has_focus()) << "a click gives the picture the keyboard";
    // Keeps held-modifier frames as well as keys. The plain cases expect a key frame alone, so a
    // separate frame for Shift or Control would fail them.
    const auto keysOf = [](const std::vector<Frame>& frames) {
        std::vector<Frame> out;
        for (const auto& f : frames)
            if (f.kind == Kind::key || f.kind == Kind::heldModifiers) out.push_back(f);
        return out;
    };
    struct Case {
        const char* keys;
        std::vector<Frame> want;
    };
    const Case plain[] = {
        {"a", {Frame::pressed(Key::a)}},
        {"shift+a", {Frame::pressed(Key::a, {Mod::shift})}},
        {"ctrl+c", {Frame::pressed(Key::c, {Mod::control})}},
        {"ctrl+shift+w", {Frame::pressed(Key::w, {Mod::control, Mod::shift})}},
        {"F5", {Frame::pressed(Key::f5)}},
    };
    for (const auto& c : plain) {
        stream->underGrant.clear();
        ASSERT_TRUE(xdo(std::string("key ") + c.keys));
        EXPECT_EQ(keysOf(framesAfter(200ms)), c.want) << c.keys;
    }

    defaults->set(settings::keys::sendShortcuts.key, true);
    ASSERT_TRUE(xdo(at(0.35, 0.3)));
    ASSERT_TRUE(MainLoop::runUntil([&] { return surface().captureStatus() != ScreenCaptureStatus::idle; }, 3s));
    // While capturing, modifiers are sent as their own state: Shift held, the key with Shift, then
    // an empty set for the release. The clear removes anything sent as capture began.
    stream->underGrant.clear();
    ASSERT_TRUE(xdo("keydown shift key a keyup shift"));
    EXPECT_EQ(keysOf(framesAfter(300ms)),
              (std::vector{Frame::holdingModifiers({Mod::shift}), Frame::pressed(Key::a, {Mod::shift}),
                           Frame::holdingModifiers({})}));
    // The pointer leaves the picture: capture ends, and a key is no longer the host's.
    ASSERT_TRUE(xdo("mousemove 1590 990"));
    // The move before this names no window, so its coordinates are the screen's and take the
    // pointer off the page.
    ASSERT_TRUE(MainLoop::runUntil([&] { return surface().captureStatus() == ScreenCaptureStatus::idle; }, 3s));
    stream->underGrant.clear();
    // sendShortcuts is still on here, so the key is not sent as a plain one either.
    ASSERT_TRUE(xdo("key b"));
    EXPECT_TRUE(keysOf(framesAfter(200ms)).empty());
}

// Plain keys: only the application's settings, quit, new window, close and minimise chords stay here;
// its other shortcuts (next tab, a larger text, copy) go to the host like any chord.
TEST_F(ScreenPageOnX, PlainKeysKeepOnlyTheApplicationsCommandShortcuts) {
    using Mod = Frame::Modifier;
    using Key = Frame::Key;
    open();
    // An application that is never run; it only holds the accelerators, and being the process
    // default makes them available to code that asks for the default application.
    GtkApplication* app = gtk_application_new("org.vexa.test.plainkeys", G_APPLICATION_NON_UNIQUE);
    g_application_set_default(G_APPLICATION(app));
    const std::pair<const char*, const char*> accels[] = {
        {"app.settings", "<Control>comma"},       {"app.close-tab", "<Control><Shift>w"},
        {"app.minimize", "<Control><Shift>m"},     {"app.next-tab", "<Control>Tab"},
        {"app.text-smaller", "<Control>minus"},    {"app.copy", "<Control><Shift>c"},
    };
    for (const auto& [action, accel] : accels) {
        // GTK expects a list of accelerators that ends in null.
        const char* list[] = {accel, nullptr};
        gtk_application_set_accels_for_action(app, action, list);
    }
    ASSERT_TRUE(xdo(at(0.3, 0.3) + " click 1"));
    settle(std::chrono::milliseconds(doubleClickTime() + 200));
    ASSERT_TRUE(surface().has_focus());
    // Each case describes one chord twice: keys is for xdotool, while keyval, evdev and state are
    // for the direct question to focusedTakesKey. An empty sent means that the chord stays with
    // the application.
    struct Case {
        const char* keys;
        // evdev is the kernel's key code. X key codes are 8 higher, so W, 17 here, is passed on as
        // 25.
        unsigned keyval, evdev;
        Gdk::ModifierType state;
        std::vector<Frame> sent;
    };
    const auto ctrl = Gdk::ModifierType::CONTROL_MASK, ctrlShift = ctrl | Gdk::ModifierType::SHIFT_MASK;
    const Case cases[] = {
        {"ctrl+comma", GDK_KEY_comma, 51, ctrl, {}},
        {"ctrl+shift+w", GDK_KEY_W, 17, ctrlShift, {}},
        {"ctrl+shift+m", GDK_KEY_M, 50, ctrlShift, {}},
        {"ctrl+Tab", GDK_KEY_Tab, 15, ctrl, {Frame::pressed(Key::tab, {Mod::control})}},
        {"ctrl+minus", GDK_KEY_minus, 12, ctrl, {Frame::pressed(Key::minus, {Mod::control})}},
        {"ctrl+shift+c", GDK_KEY_C, 46, ctrlShift, {Frame::pressed(Key::c, {Mod::control, Mod::shift})}},
    };
    for (const auto& c : cases) {
        // The window's own shortcuts step aside for exactly the keys the surface sends.
        EXPECT_EQ(RemoteControlSurface::focusedTakesKey(window_->gobj(), c.keyval, c.evdev + 8, c.state), !c.sent.empty())
            << c.keys;
        // The direct answer and the real key press must agree: a chord the surface claims is sent
        // once, and one it leaves alone sends no key.
        stream->underGrant.clear();
        ASSERT_TRUE(xdo(std::string("key ") + c.keys));
        std::vector<Frame> keys;
        for (const auto& f : framesAfter(200ms))
            if (f.kind == Kind::key) keys.push_back(f);
        EXPECT_EQ(keys, c.sent) << c.keys;
    }
    // GApplication's default holds no reference of its own, so it is cleared before the last
    // reference goes; otherwise it would point at a freed object.
    g_application_set_default(nullptr);
    g_object_unref(app);
}

TEST_F(ScreenPageOnX, CapturedShortcutsGoToTheHostAndOffTheyStayWithTheDesktop) {
    // A second window for the desktop's switcher to move to.
    Gtk::Window other;
    other.set_default_size(200, 200);
    // Shown before the page's window, so that the page's window is the later one to open and take
    // the focus.
    other.present();
    settle(300ms);
    open();
    ASSERT_TRUE(x::focusWindow(*window_));
    ASSERT_TRUE(xdo(at(0.5, 0.5)));
    ASSERT_TRUE(MainLoop::runUntil([&] { return window_->is_active(); }, 3s));

    defaults->set(settings::keys::sendShortcuts.key, true);
    ASSERT_TRUE(xdo(at(0.45, 0.5)));
    ASSERT_TRUE(MainLoop::runUntil([&] { return surface().captureStatus() != ScreenCaptureStatus::idle; }, 3s));
    settle(200ms);
    // Alt+Tab normally belongs to the window manager, so the test insists on full capture before
    // pressing it.
    EXPECT_EQ(surface().captureStatus(), ScreenCaptureStatus::active);
    stream->underGrant.clear();
    ASSERT_TRUE(xdo("key alt+Tab"));
    auto frames = framesAfter(400ms);
    std::vector<Frame> keyish;
    for (const auto& f : frames)
        if (f.kind == Kind::heldModifiers || f.kind == Kind::key) keyish.push_back(f);
    using Mod = Frame::Modifier;
    EXPECT_EQ(keyish, (std::vector{Frame::holdingModifiers({Mod::option}),
                                   Frame::pressed(Frame::Key::tab, {Mod::option}), Frame::holdingModifiers({})}));
    EXPECT_TRUE(window_->is_active()) << "the switcher stayed closed";

    // A popover of the bar ends capture, releasing what the host holds.
    ASSERT_TRUE(xdo("keydown alt"));
    // Time for the hold to be sent, so that the clear below removes it and the first frame left
    // can only be the release.
    settle(150ms);
    stream->underGrant.clear();
    auto* quality = dynamic_cast<Gtk::MenuButton*>(x::findMapped(window_.get(), "screen.quality.menu"));
    ASSERT_TRUE(quality);
    quality->popup();
    settle(300ms);
    // The X server still has Alt down although the host was told of its release. Without this the
    // steps that follow would run with Alt held.
    ASSERT_TRUE(xdo("keyup alt"));
    frames = framesAfter(200ms);
    ASSERT_FALSE(frames.empty());
    // Only the first frame is compared: the release must come before anything that the popover or
    // the real key-up causes.
    EXPECT_EQ(frames.front(), Frame::holdingModifiers({}));
    EXPECT_EQ(surface().captureStatus(), ScreenCaptureStatus::idle);
    quality->popdown();
    settle(200ms);

    // So does a dialog of the window.
    ASSERT_TRUE(x::focusWindow(*window_));
    ASSERT_TRUE(xdo(at(0.5, 0.45)));
    // Capture must have come back after the popover closed, or the dialog would have nothing to
    // end.
    ASSERT_TRUE(MainLoop::runUntil([&] { return surface().captureStatus() == ScreenCaptureStatus::active; }, 5s));
    stream->underGrant.clear();
    ASSERT_TRUE(xdo("keydown alt"));
    // Waits until the host has been told that Alt is held; otherwise there would be no hold for
    // the dialog to release.
    ASSERT_TRUE(MainLoop::runUntil(
        [&] {
            return !stream->underGrant.empty() && stream->underGrant.back() == Frame::holdingModifiers({Mod::option});
        },
        5s));
    stream->underGrant.clear();
    Gtk::Window dialog;
    dialog.set_transient_for(*window_);
    // Modal and transient for the page's window, so it takes the input from that window as an
    // application's own dialog does.
    dialog.set_modal(true);
    dialog.set_default_size(200, 100);
    dialog.present();
    ASSERT_TRUE(MainLoop::runUntil([&] { return surface().captureStatus() == ScreenCaptureStatus::idle; }, 5s));
    ASSERT_TRUE(xdo("keyup alt"));
    frames = framesAfter(200ms);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), Frame::holdingModifiers({}));
    dialog.close();
    settle(200ms);

    // Off: the desktop takes Alt+Tab and nothing is sent.
    defaults->set(settings::keys::sendShortcuts.key, false);
    // The focus is put back first. If the window were inactive already, the last check would pass
    // without any switch.
    ASSERT_TRUE(x::focusWindow(*window_));
    ASSERT_TRUE(MainLoop::runUntil([&] { return window_->is_active(); }, 3s));
    settle(200ms);
    stream->underGrant.clear();
    ASSERT_TRUE(xdo("key alt+Tab"));
    frames = framesAfter(500ms);
    EXPECT_TRUE(kinds(frames).empty()) << frames.size() << " frames";
    EXPECT_FALSE(window_->is_active()) << "the desktop switched windows";
}

}  // namespace
}  // namespace vexa::screen::views
