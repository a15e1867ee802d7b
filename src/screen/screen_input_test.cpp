/*
 * Drives `GuestScreenInput` with viewer frames against a scripted environment and checks the
 * events it posts and the result of each frame. `Script` stands in for the desktop: its fields are
 * the answers the input gets, so a test changes one between frames, and a test clock moves the
 * focus watch and the drag steps forward. Holding input is a process-wide role, which is why the
 * fixture releases it after each test. The last tests leave the script aside and check the live
 * environment's shortcuts, through an in-memory GSettings backend, and the key code tables.
 */
#include "screen/screen_input.h"

#include "screen/guest_input_events.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <set>

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/user_defaults.h"
#include "screen/screen_input_live.h"

namespace vexa::screen {
namespace {

using Input = GuestScreenInput;
using Frame = Input::Frame;
using Kind = Frame::Kind;
using Key = Input::Key;
using Mod = Input::Modifier;
using Button = Input::MouseButton;
using Event = Input::Event;
using EKind = Event::Kind;
using Action = Input::PointerAction;
using Destination = Input::Destination;
using Rejection = Input::Rejection;
using Result = Input::HandlingResult;
using namespace std::chrono_literals;

const GuestScreenDisplay display{7, Rect{100, 50, 1000, 800}};

// A scripted session: what it answers can be changed between frames; every post is recorded.
struct Script {
    // Time stands still until a test advances it, so waits end at exact moments.
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    bool trusted = true, active = true, blocks = false;
    std::optional<Rect> bounds = display.bounds;
    // The process 4242 reappears as the expected process of the key events below.
    std::optional<Destination> destination = Destination::session(4242);
    std::optional<Point> cursor = Point{600, 450};
    std::optional<MacScreenShortcut> shortcut = MacScreenShortcut::builtIn(protocol::ScreenSystemAction::nextDesktop);
    bool localPoint = false;
    bool protectedPoint = false;
    std::uintptr_t protectedWindow = 0;
    std::vector<std::pair<Event, Destination>> posted;

    // The callbacks hold `this` and read the fields when called, so a changed field counts from
    // the next frame. The script must outlive every input made from it.
    Input::Environment environment() {
        Input::Environment env;
        env.isTrusted = [this] { return trusted; };
        env.sessionIsActive = [this] { return active; };
        env.bounds = [this](std::uint32_t id) { return id == display.id ? bounds : std::nullopt; };
        env.keyboardDestination = [this](const Rect&) { return destination; };
        // Accepts everything, so each refusal in these tests comes from the input's own rules and
        // not from the posting.
        env.post = [this](const Event& e, const Destination& d) -> std::optional<Rejection> {
            posted.emplace_back(e, d);
            return std::nullopt;
        };
        env.shortcut = [this](protocol::ScreenSystemAction) { return shortcut; };
        env.isEnabledSystemShortcut = [](const MacScreenShortcut&) { return false; };
        env.blocksLocalControl = [this] { return blocks; };
        env.pointerTargetsLocalApplication = [this](Point) { return localPoint; };
        env.pointerTargetsProtectedWindow = [this](Point) { return protectedPoint; };
        env.isProtectedWindow = [this](std::uintptr_t window) { return window == protectedWindow; };
        env.cursorLocation = [this] { return cursor; };
        env.uptime = [clock = clock] { return std::chrono::duration<double>(clock->uptimeNow()).count(); };
        env.waitForDragStep = [clock = clock](double s) { return wait(clock, s); };
        env.clock = clock;
        env.ownProcess = getpid();
        return env;
    }
    // Static, with the clock by value, so a pending wait does not depend on the script.
    static Task<void> wait(std::shared_ptr<TestClock> clock, double seconds) {
        co_await sleepFor(*clock, std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)));
    }

    std::vector<Event> events() const {
        std::vector<Event> out;
        for (const auto& [e, d] : posted) out.push_back(e);
        return out;
    }
    // Returns an input that already holds the grant for `display`. The grant alone posts nothing
    // that the tests have to clear away.
    std::shared_ptr<Input> granted() {
        auto input = Input::create(environment());
        EXPECT_TRUE(input->applyGrant(display));
        return input;
    }
};

Result temporarily(Rejection r) { return {Result::Kind::temporarilyUnavailable, r}; }
Result revoked(Rejection r) { return {Result::Kind::revoked, r}; }

Event pointer(Action a, Point p, std::vector<Mod> m = {}) {
    Event e;
    e.kind = EKind::pointer;
    e.action = a;
    e.point = p;
    e.modifiers = std::move(m);
    return e;
}

// The modifiers are those in force with the event itself: pressing shift already carries shift,
// and releasing it no longer does.
Event physical(Key k, bool down, std::vector<Mod> m, std::optional<pid_t> expected) {
    Event e;
    e.kind = EKind::physicalKey;
    e.key = k;
    e.down = down;
    e.modifiers = std::move(m);
    e.expectedProcess = expected;
    return e;
}

class GuestScreenInputTest : public ::testing::Test {
protected:
    void SetUp() override { MainLoop::adoptCurrentThread(); }
    // The active input is shared by the whole process; without this, a test that ends while
    // holding something could make the next one fail with `inputInUse`.
    void TearDown() override { Input::releaseActiveInput(); }
    Script script;
};

TEST_F(GuestScreenInputTest, GestureStateDecidesWhatAFrameMayDo) {
    auto input = script.granted();
    ASSERT_EQ(input->handle(Frame::holding({{}, {Button::primary}})), Result::applied());
    // A click would press a button that the viewer already holds, so it is refused; the refusal is
    // temporary and the grant stays.
    EXPECT_EQ(input->handle(Frame::pointer(Kind::click, 0.5, 0.5)), temporarily(Rejection::invalidGestureState));
    script.posted.clear();
    ASSERT_EQ(input->handle(Frame::holding({{}, {Button::primary}})), Result::applied());
    ASSERT_EQ(input->handle(Frame::pointer(Kind::movePointer, 0.5, 0.5)), Result::applied());
    // A plain move turns into a drag while the button is held. Only the last event is compared,
    // because the press may come before it.
    EXPECT_EQ(script.events().back(), pointer(Action::drag, {600, 450}));
    // An empty holding frame lets the button go, so the drag below starts from a neutral state.
    input->handle(Frame::holding({}));

    // During a drag a move is swallowed and a click refused.
    ASSERT_EQ(input->handle(Frame::pointer(Kind::beginDrag, 0.1, 0.1)), Result::applied());
    script.posted.clear();
    EXPECT_EQ(input->handle(Frame::pointer(Kind::movePointer, 0.4, 0.4)), Result::applied());
    EXPECT_TRUE(script.posted.empty());
    EXPECT_EQ(input->handle(Frame::pointer(Kind::doubleClick, 0.4, 0.4)), temporarily(Rejection::invalidGestureState));
    EXPECT_FALSE(input->drag());  // the refusal released it
}

TEST_F(GuestScreenInputTest, KeysHeldByTheViewerAreNotPressedAgain) {
    auto input = script.granted();
    ASSERT_EQ(input->handle(Frame::holding({{Key::shiftLeft, Key::a}, {}})), Result::applied());
    // Shift goes down first and is already in force when the letter follows.
    const std::vector<Event> pressed = {physical(Key::shiftLeft, true, {Mod::shift}, 4242),
                                        physical(Key::a, true, {Mod::shift}, 4242)};
    EXPECT_EQ(script.events(), pressed);
    script.posted.clear();
    // The key is down already, so the frame is acknowledged without a second press.
    EXPECT_EQ(input->handle(Frame::pressed(Key::a)), Result::applied());
    EXPECT_TRUE(script.posted.empty());
    ASSERT_EQ(input->handle(Frame::holding({})), Result::applied());
    // Released in the reverse order, so the letter still comes up under shift and shift itself
    // comes up last, with no modifiers left.
    const std::vector<Event> released = {physical(Key::a, false, {Mod::shift}, 4242),
                                         physical(Key::shiftLeft, false, {}, 4242)};
    EXPECT_EQ(script.events(), released);

    // A modifier held as a modifier: its left key adds nothing, and the key keeps it down on release.
    script.posted.clear();
    ASSERT_EQ(input->handle(Frame::holdingModifiers({Mod::shift})), Result::applied());
    EXPECT_EQ(input->handle(Frame::pressed(Key::shiftLeft)), Result::applied());
    ASSERT_EQ(input->handle(Frame::holding({{Key::shiftLeft}, {}})), Result::applied());
    // The modifier is let go here, yet no release follows, because the left shift key is still
    // held by the frame before.
    ASSERT_EQ(input->handle(Frame::holdingModifiers({})), Result::applied());
    ASSERT_EQ(script.posted.size(), 1u);  // the modifier's own press only
    EXPECT_EQ(script.events()[0].kind, EKind::modifier);
    EXPECT_TRUE(script.events()[0].down);
}

TEST_F(GuestScreenInputTest, ScrollsRoundToWholePixelsAtTheCursor) {
    auto input = script.granted();
    // Both 0.4 and -0.4 round to 0, which leaves nothing to scroll and makes the frame invalid.
    // Below, 0.5 and -0.5 round away from zero, to 1 and -1.
    EXPECT_EQ(input->handle(Frame::scrolled(0.1, 0.9, 0.4, -0.4)), temporarily(Rejection::invalidFrame));
    ASSERT_EQ(input->handle(Frame::scrolled(0.1, 0.9, 0.5, -0.5)), Result::applied());
    const auto e = script.events().back();
    EXPECT_EQ(e.point, (Point{600, 450}));  // the host's cursor, not the frame's point
    EXPECT_EQ(e.deltaX, 1);
    EXPECT_EQ(e.deltaY, -1);
    // The display starts at (100, 50), so this cursor lies outside it and the scroll would act on
    // something that was not granted.
    script.cursor = Point{5, 5};  // on another display
    EXPECT_EQ(input->handle(Frame::scrolled(0.5, 0.5, 0, 3)), temporarily(Rejection::focusUnavailable));
}

TEST_F(GuestScreenInputTest, SystemActionsPostTheShortcutUnderItsModifiers) {
    auto input = script.granted();
    ASSERT_EQ(input->handle(Frame::system(protocol::ScreenSystemAction::nextDesktop)), Result::applied());
    const auto events = script.events();
    ASSERT_EQ(events.size(), 3u);
    // The built-in shortcut is key code 124 under control: control goes down, the shortcut is
    // posted, and control comes up again.
    EXPECT_EQ(events[0].kind, EKind::modifier);
    EXPECT_EQ(events[0].modifier, Mod::control);
    EXPECT_EQ(events[1].kind, EKind::systemShortcut);
    EXPECT_EQ(events[1].shortcut.keyCode, 124);
    EXPECT_EQ(events[2].kind, EKind::modifier);
    EXPECT_FALSE(events[2].down);
    script.posted.clear();
    // An action without a shortcut is no error: it counts as applied and posts nothing.
    script.shortcut.reset();
    EXPECT_EQ(input->handle(Frame::system(protocol::ScreenSystemAction::nextDesktop)), Result::applied());
    EXPECT_TRUE(script.posted.empty());
}

TEST_F(GuestScreenInputTest, RefusalsAreLoggedOncePerChangeAndRevokingOnesEndTheGrant) {
    auto input = script.granted();
    // Counts the refusal lines in the shared log. Other tests write there too, so the checks
    // compare with the count taken before.
    const auto lines = [] {
        std::size_t n = 0;
        for (const auto& e : DebugLogStore::shared().entries()) n += e.line.find("host.input.skipped.") != std::string::npos;
        return n;
    };
    const auto before = lines();
    input->handle(Frame::wake());
    input->handle(Frame::wake());
    EXPECT_EQ(lines(), before + 1);
    // The frame that succeeds in between ends the run of equal refusals, so the next wake is
    // logged again although its reason is the same.
    input->handle(Frame::pointer(Kind::movePointer, 0.5, 0.5));
    EXPECT_EQ(input->handle(Frame::wake()), temporarily(Rejection::invalidFrame));
    EXPECT_EQ(lines(), before + 2);

    script.active = false;
    EXPECT_EQ(input->handle(Frame::pointer(Kind::click, 0.5, 0.5)), revoked(Rejection::inactiveSession));
    EXPECT_FALSE(input->display());
    script.active = true;
    // The session is active again, but the grant ended with the refusal and does not come back by
    // itself.
    EXPECT_EQ(input->handle(Frame::pointer(Kind::click, 0.5, 0.5)), revoked(Rejection::missingGrant));
}

TEST_F(GuestScreenInputTest, OnlyTheHolderMayInject) {
    auto first = script.granted();
    Script other;
    // A second grant is possible while the first stands: what excludes the other is holding
    // something, as the next frame does.
    auto second = other.granted();
    ASSERT_EQ(first->handle(Frame::holding({{Key::a}, {}})), Result::applied());
    EXPECT_EQ(second->handle(Frame::pointer(Kind::click, 0.5, 0.5)), temporarily(Rejection::inputInUse));
    EXPECT_TRUE(other.posted.empty());
    // Letting go is enough for the second input to act; its grant outlived the refusal.
    first->handle(Frame::holding({}));
    EXPECT_EQ(second->handle(Frame::pointer(Kind::click, 0.5, 0.5)), Result::applied());
}

TEST_F(GuestScreenInputTest, BlockingControlOfThisApplication) {
    auto input = script.granted();
    script.blocks = true;
    // The setting applies to keys by the window that has the keyboard. The same text passes once
    // the destination is the session.
    script.destination = Destination{Destination::Kind::localWindow, std::nullopt, 99};
    EXPECT_EQ(input->handle(Frame::typed("hi")), temporarily(Rejection::vexaControlBlocked));
    script.destination = Destination::session(4242);
    EXPECT_EQ(input->handle(Frame::typed("hi")), Result::applied());
    // For a click the place under the pointer decides: the keyboard destination is still the
    // session, and the click is refused all the same.
    script.localPoint = true;
    EXPECT_EQ(input->handle(Frame::pointer(Kind::click, 0.5, 0.5)), temporarily(Rejection::vexaControlBlocked));
    script.localPoint = false;
    EXPECT_EQ(input->handle(Frame::pointer(Kind::click, 0.5, 0.5)), Result::applied());
}

// A protected window (the approval panel) takes no injected input even while control of this application
// is allowed; another window of ours still does.
TEST_F(GuestScreenInputTest, ProtectedWindowsRefuseInjectedInputWhateverTheSetting) {
    struct Case {
        const char* name;
        Frame frame;
        bool onProtectedPoint;  // else: the protected window has the keyboard
    };
    const std::vector<Case> cases = {
        {"typed text", Frame::typed("yes"), false},
        {"a key", Frame::pressed(Key::returnKey), false},
        {"held keys", Frame::holding({{Key::a}, {}}), false},
        {"a click", Frame::pointer(Kind::click, 0.5, 0.5), true},
        {"a held button", Frame::holding({{}, {Button::primary}}), true},
    };
    script.blocks = false;
    script.protectedWindow = 99;
    // A terminal page of the window has its keyboard: the window is protected all the same.
    for (const auto kind : {Destination::Kind::localWindow, Destination::Kind::localTerminal})
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(kind == Destination::Kind::localWindow ? "window" : "terminal");
            auto input = script.granted();
            script.posted.clear();
            script.protectedPoint = c.onProtectedPoint;
            // Exactly one reason to refuse is set at a time. The click and the button meet the
            // protected point while window 98 has the keyboard; the text and keys go to window 99,
            // with no protected point.
            script.destination = Destination{kind, std::nullopt, c.onProtectedPoint ? 98u : 99u};
            EXPECT_EQ(input->handle(c.frame), temporarily(Rejection::vexaControlBlocked));
            EXPECT_TRUE(script.posted.empty());
            script.protectedPoint = false;
            // The same input and frame now meet an unprotected window, still one of ours, which
            // shows that the refusal was neither lasting nor about local windows as such.
            script.destination = Destination{kind, std::nullopt, 98};
            EXPECT_EQ(input->handle(c.frame), Result::applied());
            // Lets go of what the held cases pressed, or the next round's input would find this
            // one in possession.
            input->handle(Frame::holding({}));
        }
}

TEST_F(GuestScreenInputTest, AFocusChangeReleasesHeldKeys) {
    auto input = script.granted();
    ASSERT_EQ(input->handle(Frame::holding({{Key::a}, {}})), Result::applied());
    EXPECT_TRUE(input->isWatchingFocus());
    // The focus is looked at again as the clock advances; while it is unchanged the key stays
    // down.
    script.clock->advance(100ms);
    EXPECT_EQ(input->heldKeys().size(), 1u);
    script.posted.clear();
    script.destination = Destination::session(777);
    script.clock->advance(100ms);
    EXPECT_TRUE(input->heldKeys().empty());
    // The release names 4242, the process the key was pressed for, and not 777, which has the
    // focus now.
    EXPECT_EQ(script.events(), std::vector<Event>{physical(Key::a, false, {}, 4242)});
    EXPECT_TRUE(input->requiresNeutralControls());
    // With nothing held any more, the role of active input is free for others.
    EXPECT_FALSE(Input::activeInput());
    // Until a neutral frame, held keys are acknowledged and ignored.
    script.posted.clear();
    EXPECT_EQ(input->handle(Frame::holding({{Key::b}, {}})), Result::applied());
    EXPECT_TRUE(script.posted.empty());
    ASSERT_EQ(input->handle(Frame::holding({})), Result::applied());
    // After the neutral frame the same key is pressed for real, which gives the single event
    // counted below.
    EXPECT_EQ(input->handle(Frame::holding({{Key::b}, {}})), Result::applied());
    EXPECT_EQ(script.posted.size(), 1u);
}

TEST_F(GuestScreenInputTest, AnInputThatEndsLetsGoOfWhatItHolds) {
    // Built by hand, since `pointer` and `physical` do not make modifier events. `down` keeps its
    // default, which here stands for the release.
    Event shiftUp;
    shiftUp.kind = EKind::modifier;
    shiftUp.modifier = Mod::shift;
    struct Row {
        const char* what;
        Frame held;
        std::vector<Event> released;
    };
    // The button row comes up at the cursor, as a holding frame has no point. The drag row comes
    // up where it began: 0.1 by 0.1 is 100 + 100 and 50 + 80, or (200, 130).
    const Row rows[] = {
        {"a key", Frame::holding({{Key::b}, {}}), {physical(Key::b, false, {}, 4242)}},
        {"a button", Frame::holding({{}, {Button::primary}}), {pointer(Action::up, {600, 450})}},
        {"a modifier", Frame::holdingModifiers({Mod::shift}), {shiftUp}},
        {"a drag", Frame::pointer(Kind::beginDrag, 0.1, 0.1), {pointer(Action::up, {200, 130})}},
    };
    for (const auto& row : rows) {
        auto input = script.granted();
        ASSERT_EQ(input->handle(row.held), Result::applied()) << row.what;
        script.posted.clear();
        // The test holds the only reference, so this runs the destructor, and the releases must
        // come from there.
        input.reset();
        EXPECT_EQ(script.events(), row.released) << row.what;
        EXPECT_FALSE(Input::activeInput()) << row.what;
    }
}

TEST_F(GuestScreenInputTest, FastDragMovesAreSplitOnTheClock) {
    auto input = script.granted();
    // Display (100, 50) 1000 × 800: unit 0.1 is 100 px across.
    const auto at = [](double ux, double uy) { return Point{100 + ux * 1000, 50 + uy * 800}; };
    ASSERT_EQ(input->handle(Frame::pointer(Kind::beginDrag, 0.1, 0.1)), Result::applied());
    ASSERT_EQ(input->handle(Frame::pointer(Kind::moveDrag, 0.2, 0.1)), Result::applied());  // first move: one step
    EXPECT_EQ(script.events().back(), pointer(Action::drag, at(0.2, 0.1)));

    // The split depends on the distance and on the time since the last move. Here 10 px after 30
    // ms become two steps: the midpoint 0.205 at once and the end 14 ms later.
    script.clock->advance(30ms);
    script.posted.clear();
    ASSERT_EQ(input->handle(Frame::pointer(Kind::moveDrag, 0.21, 0.1)), Result::applied());  // 10 px, 30 ms
    EXPECT_EQ(script.events(), std::vector<Event>{pointer(Action::drag, at(0.205, 0.1))});
    script.clock->advance(14ms);
    EXPECT_EQ(script.events().back(), pointer(Action::drag, at(0.21, 0.1)));

    script.clock->advance(100ms);
    script.posted.clear();
    // Three steps of 10 px: 0.22 is posted with the frame, and the other two wait, one for each
    // advance of 14 ms.
    ASSERT_EQ(input->handle(Frame::pointer(Kind::moveDrag, 0.24, 0.1)), Result::applied());  // 30 px, 100 ms
    script.clock->advance(14ms);
    script.clock->advance(14ms);
    const std::vector<Event> thirds = {pointer(Action::drag, at(0.22, 0.1)), pointer(Action::drag, at(0.23, 0.1)),
                                       pointer(Action::drag, at(0.24, 0.1))};
    ASSERT_EQ(script.events().size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // The steps across are computed fractions, so x is compared with a tolerance; y does not
        // change during the move and must be exact.
        EXPECT_NEAR(script.events()[i].point.x, thirds[i].point.x, 1e-9);
        EXPECT_EQ(script.events()[i].point.y, thirds[i].point.y);
    }

    script.clock->advance(100ms);
    script.posted.clear();
    ASSERT_EQ(input->handle(Frame::pointer(Kind::moveDrag, 0.2403, 0.1)), Result::applied());  // 3 px: never split
    script.clock->advance(50ms);
    // From 0.24 to 0.2403 is 0.3 px on a display 1000 px wide. The one event is there, and 50 ms
    // bring no further step.
    EXPECT_EQ(script.posted.size(), 1u);

    // An end while steps wait cancels them, moves to the end point and releases.
    script.posted.clear();
    ASSERT_EQ(input->handle(Frame::pointer(Kind::moveDrag, 0.3, 0.1)), Result::applied());
    ASSERT_EQ(input->handle(Frame::pointer(Kind::endDrag, 0.3, 0.1)), Result::applied());
    // Lets the time of the waiting steps pass: had one survived the end of the drag, it would show
    // up as a fourth event after the release.
    script.clock->advance(50ms);
    const auto events = script.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], pointer(Action::drag, at(0.3, 0.1)));
    EXPECT_EQ(events[2], pointer(Action::up, at(0.3, 0.1)));
    EXPECT_FALSE(input->drag());
}

TEST_F(GuestScreenInputTest, OnlyFramesOfTheCurrentGrantReachTheInput) {
    // The factory makes the input from the script, so the effect of each frame can be read from
    // `script.posted`.
    auto events = std::make_shared<GuestInputEvents>([this] { return Input::create(script.environment()); });
    const auto grant = Uuid::random(), other = Uuid::random();
    events->guestInput(grant, Frame::pointer(Kind::click, 0.5, 0.5));  // before any grant
    ASSERT_TRUE(events->grant(grant, display));
    events->guestInput(other, Frame::pointer(Kind::click, 0.5, 0.5));
    // The wake frame has the right grant and still posts nothing, so the list stays empty after
    // all three frames.
    events->guestInput(grant, Frame::wake());
    EXPECT_TRUE(script.posted.empty());
    events->guestInput(grant, Frame::pointer(Kind::movePointer, 0.5, 0.5));
    EXPECT_EQ(script.posted.size(), 1u);
    // A revoking refusal ends the grant; later frames are dropped.
    script.trusted = false;
    std::vector<Result> results;
    events->onResult = [&](const Result& r) { results.push_back(r); };
    events->guestInput(grant, Frame::pointer(Kind::movePointer, 0.5, 0.5));
    events->guestInput(grant, Frame::pointer(Kind::movePointer, 0.5, 0.5));
    // Two frames were sent but only one result arrives: the first ends the grant, and the second
    // is dropped without reaching the callback.
    EXPECT_EQ(results, std::vector<Result>{revoked(Rejection::accessibilityDenied)});
    EXPECT_FALSE(events->currentGrant());
}

TEST_F(GuestScreenInputTest, AnInterruptedGrantLetsGoOfWhatTheViewerHeldAndStays) {
    auto events = std::make_shared<GuestInputEvents>([this] { return Input::create(script.environment()); });
    const auto grant = Uuid::random();
    ASSERT_TRUE(events->grant(grant, display));
    events->guestInput(grant, Frame::holding({{Key::a}, {}}));
    ASSERT_EQ(script.events().size(), 1u);
    script.posted.clear();
    // An interruption that names some other grant must not release the key that this one holds.
    events->guestInputInterrupted(Uuid::random());
    EXPECT_TRUE(script.posted.empty()) << "another grant's interruption";
    events->guestInputInterrupted(grant);
    EXPECT_EQ(script.events(), (std::vector<Event>{physical(Key::a, false, {}, 4242)}));
    // Unlike a revoking refusal, the interruption leaves the grant in place.
    EXPECT_EQ(events->currentGrant(), grant);
}


// The live input's shortcut for a desktop action: the stored one; with no key stored, the desktop's own
// binding; with neither, the built-in one; a stored null, none. The desktop's bindings are the ones it acts on.
TEST(LiveScreenShortcuts, StoredElseTheDesktopsBindingElseTheBuiltIn) {
    // Only the memory backend: the desktop's real settings stay untouched.
    g_setenv("GSETTINGS_BACKEND", "memory", true);
    GSettingsBackend* backend = g_settings_backend_get_default();
    // If something chose a backend earlier, the variable came too late and the test skips, since
    // writing would reach the user's real settings.
    const bool memory = std::string_view(G_OBJECT_TYPE_NAME(backend)) == "GMemorySettingsBackend";
    g_object_unref(backend);
    if (!memory) GTEST_SKIP() << "GSettings already uses another backend in this process";
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.wm.keybindings", true) : nullptr;
    // `g_settings_new` ends the process when the schema is not installed, so it is looked up
    // first.
    if (!schema) GTEST_SKIP() << "no org.gnome.desktop.wm.keybindings schema";
    g_settings_schema_unref(schema);
    GSettings* wm = g_settings_new("org.gnome.desktop.wm.keybindings");
    const auto bind = [&](const char* name, std::vector<const char*> accelerators) {
        // The function expects a list that ends in null. The vector is a copy, so the row itself
        // keeps its length.
        accelerators.push_back(nullptr);
        g_settings_set_strv(wm, name, accelerators.data());
    };

    using A = protocol::ScreenSystemAction;
    struct Row {
        const char* name;
        A action;
        const char* binding;               // the desktop's key and its accelerators
        std::vector<const char*> accelerators;
        std::optional<std::string> stored;  // JSON under the action's key; none: absent
        std::optional<MacScreenShortcut> expected;
    };
    // Differs from both the desktop's binding and the built-in shortcut, so the stored row cannot
    // pass by accident.
    const MacScreenShortcut mine{12, {Mod::command, Mod::shift}, "Q"};
    // In the second row "<Hyper>nothing" names no key and is passed over for the next accelerator.
    // An empty list leads to the built-in shortcut, while a stored "null" switches the action off
    // even though the desktop has a binding.
    const Row rows[] = {
        {"the desktop's binding", A::previousDesktop, "switch-to-workspace-left", {"<Super>Page_Up"}, std::nullopt,
         MacScreenShortcut{116, {Mod::command}, "Page_Up"}},
        {"its first binding that parses", A::nextDesktop, "switch-to-workspace-right",
         {"<Hyper>nothing", "<Control><Alt>Right"}, std::nullopt,
         MacScreenShortcut{124, {Mod::control, Mod::option}, "Right"}},
        {"the overview's", A::missionControl, "panel-main-menu", {"<Alt>F1"}, std::nullopt,
         MacScreenShortcut{122, {Mod::option}, "F1"}},
        {"no desktop binding", A::previousDesktop, "switch-to-workspace-left", {}, std::nullopt,
         MacScreenShortcut::builtIn(A::previousDesktop)},
        {"a stored one over the desktop's", A::nextDesktop, "switch-to-workspace-right", {"<Super>Page_Down"},
         mine.encoded(), mine},
        {"a stored null", A::missionControl, "panel-main-menu", {"<Alt>F1"}, "null", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        bind(row.binding, row.accelerators);
        auto defaults = UserDefaults::inMemory();
        if (row.stored) defaults->setData(MacScreenShortcut::key(row.action), bytesOf(*row.stored));
        // Shortcuts come from settings alone, so a null session is enough here.
        const auto env = liveEnvironment(std::shared_ptr<platform::input::InputSession>(), defaults);
        const auto got = env.shortcut(row.action);
        // Stops the test on a mismatch; after it, a shortcut that is present guarantees that
        // `expected` can be read too.
        ASSERT_EQ(got.has_value(), row.expected.has_value());
        if (!got) continue;
        // Only the key code and modifiers are compared: the label is for display and does not
        // decide what is pressed.
        EXPECT_EQ(got->keyCode, row.expected->keyCode);
        EXPECT_EQ(got->modifierFlags(), row.expected->modifierFlags());
    }

    bind("switch-to-workspace-left", {"<Super>Page_Up"});
    // The other two bindings are emptied so that leftovers from the rows above cannot match.
    bind("switch-to-workspace-right", {});
    bind("panel-main-menu", {});
    const auto env = liveEnvironment(std::shared_ptr<platform::input::InputSession>(), UserDefaults::inMemory());
    EXPECT_TRUE(env.isEnabledSystemShortcut(MacScreenShortcut{116, {Mod::command}, "Page_Up"}));
    // The right key under the wrong modifier is no match. The built-in shortcut below is refused
    // as well, because the desktop has nothing bound for that action.
    EXPECT_FALSE(env.isEnabledSystemShortcut(MacScreenShortcut{116, {Mod::control}, "Page_Up"}));
    EXPECT_FALSE(env.isEnabledSystemShortcut(MacScreenShortcut::builtIn(A::nextDesktop)));
    g_object_unref(wm);
}


// Each key of the viewer's keyboard is posted as a Linux key of its own; the keys a PC keyboard names
// otherwise are the ones of the same place.
TEST(LiveScreenKeys, EveryViewerKeyHasALinuxKeyOfItsOwn) {
    namespace x = platform::input;
    const std::pair<Key, int> rows[] = {
        {Key::isoSection, KEY_102ND},     {Key::jisYen, KEY_YEN},        {Key::jisUnderscore, KEY_RO},
        {Key::jisKeypadComma, KEY_KPCOMMA}, {Key::jisEisu, KEY_HANJA},   {Key::jisKana, KEY_HANGEUL},
        {Key::keypadClear, KEY_NUMLOCK},  {Key::metaLeft, KEY_LEFTMETA}, {Key::metaRight, KEY_RIGHTMETA},
        {Key::altLeft, KEY_LEFTALT},      {Key::controlRight, KEY_RIGHTCTRL}, {Key::insert, KEY_INSERT},
        {Key::deleteKey, KEY_DELETE},     {Key::backspace, KEY_BACKSPACE}, {Key::grave, KEY_GRAVE},
        {Key::keypadEquals, KEY_KPEQUAL}, {Key::f13, KEY_F13},           {Key::f20, KEY_F20},
    };
    for (const auto& [key, evdev] : rows) EXPECT_EQ(x::evdevOfMacKeyCode(macKeyCode(key)), evdev) << wireName(key);
    std::set<std::uint16_t> seen;
    // Walks the enum by number, so it counts on the values running without gaps up to `f20` as the
    // last. A key added after `f20` would go untested.
    for (int i = 0; i <= int(Key::f20); ++i) {
        const auto code = x::evdevOfMacKeyCode(macKeyCode(Key(i)));
        ASSERT_TRUE(code) << wireName(Key(i));
        // `insert` reports false when the code was already there, so two viewer keys that share a
        // Linux key fail here.
        EXPECT_TRUE(seen.insert(*code).second) << wireName(Key(i)) << " shares its Linux key";
    }
    // X key codes lie 8 above the evdev ones: KEY_A is 30, which gives 38.
    EXPECT_EQ(x::xKeycode(KEY_A), 38);
}

}  // namespace
}  // namespace vexa::screen
