// The capture's run logic on the test clock, with a scripted display, workspace and recorder.
#include "screen/guest_screen_capture.h"

#include <gtest/gtest.h>

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "screen/testing/scripted_capture.h"

namespace vexa::screen {
namespace {

// Drives the capture through whole runs without a real display, recorder or timer. The
// environment's closures read fixture fields when called, so a test changes a field in mid-run and
// the capture's next check sees it. The callbacks append to vectors, which the tests compare
// whole, so an extra or missing call fails as well as a wrong one. Time moves only through
// `advance()`, and queued work runs when the main loop is drained, so a test has to do one or the
// other before it looks at asynchronous results.
constexpr std::uint32_t displayID = 7;
const Rect bounds{0, 0, 1440, 900};

using testing::AwakeShares;
using testing::RecorderScript;
using testing::ScriptedRecorder;

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The capture works on the main thread only, so the test's thread takes that role before a
        // capture exists.
        MainLoop::adoptCurrentThread();
        environment.displayAwakeController = shares;
        environment.clock = clock;
        environment.sessionActive = [this] { return sessionActive; };
        environment.hasAccess = [this] { return access; };
        // A grant also flips `access`, so a later `hasAccess` agrees with the answer given here.
        environment.requestAccess = [this] {
            if (grantOnRequest) access = true;
            return grantOnRequest;
        };
        environment.hasAccessibilityAccess = [] { return true; };
        environment.requestDisplayWake = [] { return true; };
        // Any other identifier is offline, so picking the wrong display fails the test instead of
        // passing unnoticed.
        environment.displayState = [this](std::uint32_t id) {
            return id == displayID ? state : DisplayState{DisplayCondition::offline, {}};
        };
        environment.inputBounds = [this](std::uint32_t) { return inputBounds; };
        environment.mainDisplay = [] { return displayID; };
        // Keeps the handler so that tests can send notices themselves. The returned stopper clears
        // it, which makes an empty `workspace` the sign that observation ended.
        environment.observeWorkspace = [this](std::function<void(WorkspaceNotice)> handler) {
            workspace = handler;
            return std::function<void()>([this] { workspace = nullptr; });
        };
        // Counts locks held rather than locks taken: 1 while held, 0 after release, and -1 if one
        // were released twice.
        environment.preventIdleSleep = [this]() -> std::optional<std::function<void()>> {
            ++inhibitors;
            return [this] { --inhibitors; };
        };
        environment.makeRecorder =
            [this](GuestScreenDisplay display, bool,
                   GuestScreenCaptureEnvironment::StopHandler stop) -> std::unique_ptr<GuestDisplayRecording> {
            // The failure and hold settings are copied when the recorder is made, so a test must
            // set them before the start that creates it.
            auto script = std::make_shared<RecorderScript>();
            script->startFailure = startFailure;
            script->holdsStart = holdsStart;
            script->displays.push_back(display);
            script->selfStop = std::move(stop);
            // The fixture shares the script, so stop reasons stay readable after the capture has
            // dropped its recorder.
            recorders.push_back(script);
            return std::make_unique<ScriptedRecorder>(script);
        };
    }
    // The closures and callbacks point into this fixture. The capture goes first, and the drain
    // then runs what is still queued while the fields exist.
    void TearDown() override {
        capture.reset();
        MainLoop::drain();
    }

    // Takes a copy of the environment, but its closures still refer to the fixture. Calling this
    // again drops the previous capture, which the looping tests rely on.
    void make() {
        capture = GuestScreenCapture::create(
            environment,
            [this](DisplayRecorder::Frame frame) -> Task<void> {
                // Tests tell frames apart by presentation time alone.
                received.push_back(frame.presentationTime);
                co_return;
            },
            [this](std::optional<GuestScreenDisplay> display) { starts.push_back(display); },
            [this](std::optional<std::string> message) { stops.push_back(message); },
            [this](bool visible) { visibility.push_back(visible); });
    }
    // Moves the clock in one jump, then runs the tasks that became due.
    void advance(double seconds) {
        clock->advance(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)));
        MainLoop::drain();
    }
    // A frame from the newest recorder.
    void frame(double time) {
        // Lets the recorder's start finish and the delivery task ask for a frame; until that
        // request exists there is no reader to answer.
        MainLoop::drain();
        auto& script = recorders.back();
        script->visible = true;
        // With no reader waiting, the frame is dropped without an error, so a test notices only
        // through `received`.
        if (script->reader) {
            DisplayRecorder::Frame f{std::make_shared<platform::video::VideoImage>(), time};
            // The slot is emptied before resolving, because the resumed reader may put its next
            // request there and clearing afterwards would erase it.
            std::exchange(script->reader, std::nullopt)->resolve(std::optional(f));
        }
        MainLoop::drain();
    }
    bool logged(const std::string& line) const {
        for (const auto& entry : DebugLogStore::shared().entries())
            if (entry.line.find(line) != std::string::npos) return true;
        return false;
    }

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<AwakeShares> shares = std::make_shared<AwakeShares>();
    GuestScreenCaptureEnvironment environment;
    bool sessionActive = true, access = true, grantOnRequest = false;
    DisplayState state{DisplayCondition::awake, bounds};
    // Equal to the display's bounds by default, the condition under which the start handler is
    // given the display.
    std::optional<Rect> inputBounds = bounds;
    std::optional<std::string> startFailure;
    bool holdsStart = false;
    std::function<void(WorkspaceNotice)> workspace;
    int inhibitors = 0;
    std::vector<std::shared_ptr<RecorderScript>> recorders;
    std::shared_ptr<GuestScreenCapture> capture;
    std::vector<double> received;
    std::vector<std::optional<GuestScreenDisplay>> starts;
    std::vector<std::optional<std::string>> stops;
    std::vector<bool> visibility;
};

TEST_F(CaptureTest, AStartThatCannotBeginSaysWhyAndLeavesNoRun) {
    struct Case {
        const char* name;
        bool session, access, grant;
        DisplayState state;
        std::optional<std::uint32_t> id;
        std::string message;
    };
    // Each row spoils one condition and leaves the others good. Rows without an identifier fall
    // back to the main display, 7. A sleeping main display fails at once, while a sleeping display
    // asked for by identifier is waited for, as a later test shows.
    const std::vector<Case> cases = {
        {"not the console session",
         false,
         true,
         false,
         {DisplayCondition::awake, bounds},
         {},
         localized("screen.sharing.session.hint")},
        {"the main display asleep",
         true,
         true,
         false,
         {DisplayCondition::asleep, {}},
         {},
         localized("screen.display.share.failed")},
        {"the display offline",
         true,
         true,
         false,
         {DisplayCondition::offline, {}},
         displayID,
         localized("screen.display.share.failed")},
        {"access refused",
         true,
         false,
         false,
         {DisplayCondition::awake, bounds},
         {},
         localizedFormat("permission.screen.recording.reopen.hint", {"VEXA"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sessionActive = c.session;
        access = c.access;
        grantOnRequest = c.grant;
        state = c.state;
        stops.clear();
        make();
        capture->start(c.id);
        // Comparing the whole vector proves one stop call with this message, not merely that the
        // message turned up.
        EXPECT_EQ(stops, std::vector<std::optional<std::string>>{c.message});
        EXPECT_FALSE(capture->runID());
        // This vector is not cleared between rows, so it shows that no row so far got as far as
        // making a recorder.
        EXPECT_TRUE(recorders.empty());
        // Stopping an idle capture says nothing.
        capture->stop(std::nullopt, "host.capture.stop.requested");
        EXPECT_EQ(stops.size(), 1u);
    }
}

// Access starts out refused and is granted on request, so this also covers a start that has to ask
// first.
TEST_F(CaptureTest, TheFirstFrameStartsTheShareAndTheInhibitorAndTheStopEndsThem) {
    access = false;
    grantOnRequest = true;
    make();
    capture->start();
    capture->start();  // a second start changes nothing
    // Checked without draining: start() makes the recorder before it returns, and the second call
    // adds none.
    ASSERT_EQ(recorders.size(), 1u);
    // A recorder alone is not enough. Until the first frame there is no live capture, no lock and
    // no share.
    EXPECT_FALSE(capture->isCapturingSelectedDisplay());
    EXPECT_EQ(inhibitors, 0);
    EXPECT_TRUE(shares->shares().empty());

    frame(1);
    frame(2);
    EXPECT_EQ(received, (std::vector<double>{1, 2}));
    // Two frames but one start: the start is published once per run.
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], (GuestScreenDisplay{displayID, bounds}));
    EXPECT_EQ(visibility, std::vector<bool>{true});
    EXPECT_EQ(inhibitors, 1);
    EXPECT_EQ(shares->shares().count(*capture->runID()), 1u);
    EXPECT_TRUE(capture->isCapturingSelectedDisplay());

    capture->stop(std::nullopt, "host.capture.stop.requested");
    // A requested stop still reaches the handler, with no message to show.
    EXPECT_EQ(stops, std::vector<std::optional<std::string>>{std::nullopt});
    EXPECT_EQ(inhibitors, 0);
    EXPECT_TRUE(shares->shares().empty());
    // Exactly two updates, one as the share begins and one as it ends; the second frame causes
    // none.
    EXPECT_EQ(shares->updates, (std::vector<std::size_t>{1, 0}));
    EXPECT_EQ(recorders[0]->stopReasons, std::vector<std::optional<std::string>>{"host.capture.stop.requested"});
    // The workspace observer goes with the run.
    EXPECT_FALSE(workspace);
}

// The display is 1440 by 900 but input covers 720 by 450, so pointer positions would not match the
// picture. The start is still reported, with no display in it.
TEST_F(CaptureTest, OnStartGetsNoDisplayWhenInputBoundsDiffer) {
    inputBounds = Rect{0, 0, 720, 450};
    make();
    capture->start();
    frame(1);
    EXPECT_EQ(starts, std::vector<std::optional<GuestScreenDisplay>>{std::nullopt});
}

// The two steps bracket the five-second limit: nothing at 4.9 s, the stop by 5.1 s.
TEST_F(CaptureTest, NoFirstFrameWithinFiveSecondsStopsTheRun) {
    make();
    capture->start();
    advance(4.9);
    EXPECT_TRUE(stops.empty());
    advance(0.2);
    EXPECT_EQ(stops, std::vector<std::optional<std::string>>{localized("screen.display.video.missing")});
    EXPECT_EQ(recorders[0]->stopReasons,
              std::vector<std::optional<std::string>>{"host.capture.stop.first-frame-timeout"});
}

// Waiting for consent must not use up the first frame's time. The dialog stays open for 5 * 3.5 =
// 17.5 s, far beyond the limit, and the run has to survive it.
TEST_F(CaptureTest, AStartHeldByTheDesktopsConsentIsNoMissingFrame) {
    holdsStart = true;
    make();
    capture->start();
    MainLoop::drain();
    ASSERT_EQ(recorders.size(), 1u);
    // A waiting resolver proves that the start was called and has not been answered.
    ASSERT_TRUE(recorders[0]->starting.has_value());
    // The person takes their time; the display checks go on meanwhile.
    advance(GuestScreenCapture::firstFrameTimeout * 3.5);
    EXPECT_TRUE(stops.empty());
    EXPECT_FALSE(capture->isCapturingSelectedDisplay());

    // Granted: the first frame then has its full time, and shows.
    std::exchange(recorders[0]->starting, std::nullopt)->resolve(std::optional<std::string>());
    MainLoop::drain();
    // 4.9 s after the answer, but 22.4 s after the start: the run survives only if the limit is
    // counted from the answer.
    advance(GuestScreenCapture::firstFrameTimeout - 0.1);
    EXPECT_TRUE(stops.empty());
    frame(1);
    EXPECT_EQ(starts.size(), 1u);
    EXPECT_EQ(received, std::vector<double>{1});
    EXPECT_TRUE(capture->isCapturingSelectedDisplay());
}

// Once the consent is answered, the usual endings apply: the first-frame limit after a grant, the
// shorter failure grace after a refusal.
TEST_F(CaptureTest, AConsentAnsweredWithoutFramesOrRefusedEndsTheRunAsBefore) {
    const struct {
        const char* name;
        std::optional<std::string> failure;
        double wait;
        std::string message, reason;
    } cases[] = {
        {"granted, no frame", std::nullopt, GuestScreenCapture::firstFrameTimeout + 0.1,
         localized("screen.display.video.missing"), "host.capture.stop.first-frame-timeout"},
        {"refused", "screen.capture.start.failed", GuestScreenCapture::failureGrace + 0.1,
         localized("screen.capture.start.failed"), "host.capture.stop.avf-failed"},
    };
    holdsStart = true;
    // One capture serves both rows, so the second also shows that it can start again after a
    // timed-out run.
    make();
    for (const auto& c : cases) {
        stops.clear();
        capture->start();
        MainLoop::drain();
        auto& script = recorders.back();
        ASSERT_TRUE(script->starting.has_value()) << c.name;
        // Answered just before the wait for a frame would look again.
        advance(GuestScreenCapture::firstFrameTimeout * 2 - GuestScreenCapture::failureGrace / 2);
        // The answer lands at 5 * 2 - 0.4 / 2 = 9.8 s into the run. After a grant the limit ends
        // at 14.8 s, and the wait of 5.1 s reaches 14.9. After a refusal the grace ends at 10.2 s,
        // and the wait of 0.5 s reaches 10.3.
        std::exchange(script->starting, std::nullopt)->resolve(c.failure);
        MainLoop::drain();
        // Even a refusal is not reported at once; it waits out its grace.
        EXPECT_TRUE(stops.empty()) << c.name;
        advance(c.wait);
        EXPECT_EQ(stops, std::vector<std::optional<std::string>>{c.message}) << c.name;
        // The reason tells the two endings apart, so a refusal cannot pass as a missing frame.
        EXPECT_EQ(script->stopReasons, std::vector<std::optional<std::string>>{c.reason}) << c.name;
    }
}

// A pending start must be cancelled whether the run is stopped or its owner disappears; otherwise
// the consent dialog would outlive the share.
TEST_F(CaptureTest, EndingTheRunWhileTheConsentIsPendingWithdrawsTheStart) {
    const struct {
        const char* name;
        bool dropsCapture;  // else the host stops sharing
    } cases[] = {{"the host stops sharing", false}, {"the capture goes", true}};
    holdsStart = true;
    for (const auto& c : cases) {
        make();
        capture->start();
        MainLoop::drain();
        auto script = recorders.back();
        ASSERT_TRUE(script->starting.has_value()) << c.name;
        // The fixture holds the owning reference and the capture's tasks hold it weakly, so this
        // destroys the capture while its start is suspended.
        if (c.dropsCapture) capture.reset();
        else capture->stop(std::nullopt, "host.capture.stop.requested");
        MainLoop::drain();
        EXPECT_TRUE(script->startCancelled) << c.name;
        // An answer coming after all starts nothing.
        std::exchange(script->starting, std::nullopt)->resolve(std::optional<std::string>());
        MainLoop::drain();
        // Six seconds pass the first-frame limit, so a timer left over from the ended run would
        // show up as a further stop.
        advance(GuestScreenCapture::firstFrameTimeout + 1);
        EXPECT_TRUE(starts.empty()) << c.name;
        // The explicit stop reports once; for a dropped capture the test accepts silence as well.
        EXPECT_LE(stops.size(), 1u) << c.name;
        stops.clear();
    }
}

TEST_F(CaptureTest, AChangeOfTheDisplayEndsOrPausesTheRunWithinASecond) {
    struct Case {
        const char* name;
        DisplayState state;
        std::optional<std::string> message;
        std::string reason;
    };
    // These changes end the run rather than pause it. In the geometry row the display stays awake
    // and only shrinks from 1440 by 900 to 1280 by 720.
    const std::vector<Case> cases = {
        {"geometry",
         {DisplayCondition::awake, {0, 0, 1280, 720}},
         localized("screen.display.share.failed"),
         "host.capture.stop.display-geometry-changed"},
        {"offline",
         {DisplayCondition::offline, {}},
         localized("screen.display.share.failed"),
         "host.capture.stop.display-disconnected"},
        {"session",
         {DisplayCondition::awake, bounds},
         localized("screen.sharing.ended.user.switch"),
         "host.capture.stop.session-inactive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous row's change, or the next start would fail before the change under
        // test.
        state = {DisplayCondition::awake, bounds};
        sessionActive = true;
        stops.clear();
        // Makes index 0 below refer to this row's recorder.
        recorders.clear();
        make();
        capture->start();
        frame(1);
        state = c.state;
        // In this row the display stays good, so the session flag alone has to end the run.
        if (std::string(c.name) == "session") sessionActive = false;
        // Equals the watch interval, so a single periodic check has to notice the change.
        advance(1.0);
        EXPECT_EQ(stops, std::vector<std::optional<std::string>>{c.message});
        EXPECT_EQ(recorders[0]->stopReasons, std::vector<std::optional<std::string>>{c.reason});
        EXPECT_TRUE(shares->shares().empty());
    }
}

// A pause drops the recorder but keeps the run, its published start and its idle-sleep lock. Sleep
// is tried both ways, first by notice and then through the display state.
TEST_F(CaptureTest, ASleepingDisplayPausesOnceAndTheFirstFrameAfterWakingResumes) {
    make();
    capture->start();
    frame(1);
    workspace(WorkspaceNotice::screensDidSleep);
    MainLoop::drain();
    // A repeated notice must not report hidden a second time, hence a single false in `visibility`
    // below.
    workspace(WorkspaceNotice::screensDidSleep);
    MainLoop::drain();
    EXPECT_TRUE(capture->suspended());
    EXPECT_FALSE(capture->hasRecorder());
    EXPECT_EQ(visibility, (std::vector<bool>{true, false}));
    // Within the quiet period the display is not taken as awake.
    advance(0.6);
    EXPECT_EQ(recorders.size(), 1u);
    // The display state has read awake all along. At 0.6 s the quiet period of 1 s still outweighs
    // it; at 1.6 s it has passed and a second recorder appears.
    advance(1.0);
    ASSERT_EQ(recorders.size(), 2u);
    frame(2);
    EXPECT_EQ(visibility, (std::vector<bool>{true, false, true}));
    // Resuming brings visibility back without publishing another start.
    EXPECT_EQ(starts.size(), 1u);
    EXPECT_EQ(received, (std::vector<double>{1, 2}));
    // Still one lock: the pause neither gave it up for good nor led to a second.
    EXPECT_EQ(inhibitors, 1);

    // The saver as the display check sees it.
    state = {DisplayCondition::asleep, {}};
    advance(1.0);
    // No notice was sent here; one periodic check of the display state is enough to pause.
    EXPECT_EQ(visibility, (std::vector<bool>{true, false, true, false}));
    state = {DisplayCondition::awake, bounds};
    advance(1.0);
    frame(3);
    EXPECT_EQ(visibility.back(), true);
    EXPECT_EQ(received, (std::vector<double>{1, 2, 3}));
}

// Asking for a display by identifier keeps the run open while it sleeps, instead of failing as the
// main-display fallback does.
TEST_F(CaptureTest, AnExplicitSleepingDisplayWaitsAndPublishesItsFirstFrameAfterWaking) {
    state = {DisplayCondition::asleep, {}};
    make();
    capture->start(displayID);
    ASSERT_TRUE(capture->runID());
    // Reported hidden by start() itself, before any recorder exists or the clock moves.
    EXPECT_EQ(visibility, std::vector<bool>{false});
    EXPECT_TRUE(recorders.empty());
    state = {DisplayCondition::awake, bounds};
    advance(1.0);
    ASSERT_EQ(recorders.size(), 1u);
    frame(1);
    // The start was held back until this frame, since nothing had been shown before the pause.
    EXPECT_EQ(starts.size(), 1u);
    EXPECT_EQ(visibility, (std::vector<bool>{false, true}));
}

// The clock is not moved in this test, so both notices have to end the run directly rather than
// through the periodic check.
TEST_F(CaptureTest, SystemSleepAndALostConsoleEndTheRun) {
    const std::vector<std::pair<WorkspaceNotice, std::string>> cases = {
        {WorkspaceNotice::willSleep, "screen.sharing.ended.sleep"},
        {WorkspaceNotice::sessionDidResignActive, "screen.sharing.ended.user.switch"},
    };
    for (const auto& [notice, message] : cases) {
        stops.clear();
        make();
        capture->start();
        frame(1);
        // Copied because ending the run clears `workspace` and the next start fills it with a new
        // handler.
        auto earlier = workspace;
        workspace(notice);
        MainLoop::drain();
        EXPECT_EQ(stops, std::vector<std::optional<std::string>>{localized(message)});
        // A notice for an earlier run is ignored.
        capture->start();
        // The old handler belongs to the run that has ended, so its notice must leave the new run
        // alone.
        earlier(WorkspaceNotice::willSleep);
        MainLoop::drain();
        EXPECT_EQ(stops.size(), 1u);
        capture->stop(std::nullopt, "host.capture.stop.requested");
    }
}

// The first failure fixes both the message and the deadline.
TEST_F(CaptureTest, ARecorderFailureStopsAfterItsGraceOnceAndAStartFailureToo) {
    make();
    capture->start();
    frame(1);
    recorders[0]->selfStop(std::string("screen.capture.interrupted"));
    MainLoop::drain();
    advance(0.2);
    // Comes 0.2 s into the grace and without a message. Were it to restart the grace, the stop
    // would come at 0.6 s; were it to replace the message, the stop would carry none.
    recorders[0]->selfStop(std::nullopt);
    MainLoop::drain();
    EXPECT_TRUE(stops.empty());
    // Reaches 0.45 s, just past the 0.4 s grace counted from the first failure.
    advance(0.25);
    // The recorder's own stop message is passed on unchanged, while the start failure further down
    // is a key that gets localized.
    EXPECT_EQ(stops, std::vector<std::optional<std::string>>{"screen.capture.interrupted"});

    // Set before the start because the script copies it when the recorder is made. The same
    // capture is used again after its failed run.
    startFailure = "screen.display.capture.start.failed";
    stops.clear();
    capture->start();
    MainLoop::drain();
    advance(0.5);
    EXPECT_EQ(stops, std::vector<std::optional<std::string>>{localized("screen.display.capture.start.failed")});
}

// Replacing the recorder by hand, here to change the cursor setting, is not a pause: no hidden
// report and no second start.
TEST_F(CaptureTest, FramesOfAReplacedRecorderReachNoOne) {
    make();
    capture->start();
    frame(1);
    auto old = recorders[0];
    // The running recorder keeps its setting, so the stop and start that follow are needed for
    // this to count.
    capture->isCursorEmbedded = false;
    capture->stopRecorder();
    capture->startRecorder();
    ASSERT_EQ(recorders.size(), 2u);
    EXPECT_TRUE(old->stopped);
    // Restarting: the display is awake and unchanged, so the run still counts as live.
    EXPECT_TRUE(capture->isCapturingSelectedDisplay());
    // Goes to the newest recorder, which shows that delivery was attached to the replacement.
    frame(2);
    EXPECT_EQ(received, (std::vector<double>{1, 2}));
    EXPECT_EQ(visibility, std::vector<bool>{true});
    EXPECT_EQ(starts.size(), 1u);
}

}  // namespace
}  // namespace vexa::screen
