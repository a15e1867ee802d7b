// Remote attachments of a local shell tab: who owns the shared grid, the bootstrap of a joining viewer and
// its limits. Real vexa-shell and shells; the page is a fake whose snapshots the test answers.
#include "base/testing/build_tree.h"
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>

#include "base/main_loop.h"
#include "terminal/local_terminal_session.h"
#include "terminal/terminal_surface.h"
#include "terminal/testing/fake_web_view.h"

namespace vexa::terminal {
namespace {

using Kind = protocol::TerminalState::Kind;
using Update = LocalTerminalSession::RemoteUpdate;
using Ownership = LocalTerminalSession::Ownership;
using Grid = LocalTerminalSession::Grid;

// One fake remote peer. It keeps each update in arrival order, so the tests can compare the
// sequence as well as the content.
struct Viewer {
    Uuid id = Uuid::random();
    std::vector<Update> received;
    // Runs after the update is recorded, so a test can call back into the session from inside a
    // delivery.
    std::function<void(const Update&)> also;
    // The callback holds `this`: the Viewer must neither move nor die while a session can still
    // call it.
    std::function<void(const Update&)> receive() {
        return [this](const Update& u) {
            received.push_back(u);
            if (also) also(u);
        };
    }
    // Searches from the newest update back. Nothing means the viewer was never told, which is what
    // a refused join expects.
    std::optional<Ownership> lastOwnership() const {
        for (auto it = received.rbegin(); it != received.rend(); ++it)
            if (it->kind == Update::Kind::ownership) return it->ownership;
        return std::nullopt;
    }
    std::vector<Update::Kind> kinds() const {
        std::vector<Update::Kind> out;
        for (const auto& u : received) out.push_back(u.kind);
        return out;
    }
};

// Each test drives sessions that start real shell scripts, while time comes from a TestClock moved
// by hand, so time limits are reached without waiting.
class SharedGridTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        // This override and the web view factory are static, so they outlast the fixture unless
        // TearDown resets them.
        ShellHost::setHelperDirectoryOverride(std::filesystem::path(::vexa::testing::binaryDir()) / "libexec" / "vexa");
        TerminalSurface::setWebViewFactory(
            [](const platform::webview::WebViewConfiguration&) { return std::make_unique<testing::FakeWebView>(); });
        char* dir = g_dir_make_tmp("shared-grid-XXXXXX", nullptr);
        home_ = dir;
        // GLib allocated the string; home_ has its own copy by now.
        g_free(dir);
    }
    void TearDown() override {
        // The tabs close first, while their scripts, the overrides and the viewers their callbacks
        // point to still exist.
        for (auto& s : tabs_) s->close("terminal.closed.message", false);
        ShellHost::setHelperDirectoryOverride(std::nullopt);
        TerminalSurface::setWebViewFactory(nullptr);
        std::filesystem::remove_all(home_);
    }
    // Starts a tab whose shell is a script with the given body. The script is numbered by the tabs
    // made so far, so two tabs of one test never share a file. The tab also stays in tabs_, so
    // TearDown closes it even when the test already did.
    std::shared_ptr<LocalTerminalSession> activeTab(const std::string& body = "exec sleep 60") {
        auto path = home_ / ("shell" + std::to_string(tabs_.size()) + ".sh");
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
        auto s = LocalTerminalSession::create(home_);
        s->setDefaults(UserDefaults::inMemory());
        // One clock serves all tabs of a test, so a single advance moves time for each of them.
        s->setClock(clock_);
        // A given environment keeps the developer's own variables out of the shell; SHELL names
        // the script just written.
        s->start(Environment{{"PATH", "/usr/bin:/bin"}, {"HOME", home_.string()}, {"SHELL", path.string()}});
        EXPECT_EQ(s->state()->kind, Kind::active);
        tabs_.push_back(s);
        return s;
    }
    // Answers the oldest snapshot request of the tab's display; false when none waits.
    static bool answerSnapshot(LocalTerminalSession& s, std::optional<Bytes> screen = bytesOf("screen")) {
        // Taking is destructive: updates ahead of the snapshot request are dropped on the way. A
        // test that wants to see grid updates must call hostGrids before this.
        while (auto next = s.display()->takeNext()) {
            if (next->kind != TerminalDisplay::Update::Kind::snapshot) continue;
            if (screen) {
                next->completion(*screen);
            } else {
                // Without a screen the request is completed with an error, the way a page reports
                // that it could not capture.
                next->completion(std::make_exception_ptr(TerminalSnapshotError()));
            }
            return true;
        }
        return false;
    }
    // The grid updates the display was told, as (columns, rows, shared); none for a release.
    static std::vector<std::optional<std::tuple<int, int, bool>>> hostGrids(LocalTerminalSession& s) {
        std::vector<std::optional<std::tuple<int, int, bool>>> grids;
        // Only looks at the queue and takes nothing, so it shows what has gathered since
        // answerSnapshot last emptied the front of it.
        for (const auto& u : s.display()->pending())
            if (u.kind == TerminalDisplay::Update::Kind::grid) {
                if (u.columns && u.rows) {
                    grids.push_back(std::tuple{*u.columns, *u.rows, u.sharedViewport});
                } else {
                    grids.push_back(std::nullopt);
                }
            }
        return grids;
    }

    // Viewers outlive the tabs, which tell them of their close in TearDown.
    Viewer& viewer() { return viewers_.emplace_back(); }

    std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
    // A deque, because adding at its end leaves earlier elements in place: the references from
    // viewer() and the `this` in each callback stay valid. Declared before tabs_, it is also
    // destroyed after them.
    std::deque<Viewer> viewers_;
    std::filesystem::path home_;
    std::vector<std::shared_ptr<LocalTerminalSession>> tabs_;
};

// Joins the viewers of each case in turn to a fresh tab and checks who owns the grid, its size and
// whether it is locked. No snapshot is answered, so this covers the state before a viewer is
// opened.
TEST_F(SharedGridTest, AttachingDecidesOwnershipAndTheGrid) {
    struct Join {
        bool writable, sharedSize;
        Grid grid;
        bool accepted;
        std::optional<Ownership> ownership;  // the last one each viewer was told, once all joined
    };
    const struct {
        const char* name;
        std::vector<Join> joins;
        Grid terminalGrid;
        bool locked;
        // Index into `joins` of the viewer that owns the size; nothing when no viewer does.
        std::optional<std::size_t> owner;
    } cases[] = {
        {"a writable viewer takes the grid",
         {{true, true, {120, 40}, true, Ownership{true, false}}},
         {120, 40},
         true,
         0},
        {"a view-only viewer leaves it",
         {{false, true, {120, 40}, true, Ownership{false, false}}},
         {80, 24},
         false,
         std::nullopt},
        {"a second viewer shares the owner's grid",
         {{true, true, {120, 40}, true, Ownership{true, true}}, {true, true, {90, 30}, true, Ownership{false, true}}},
         {120, 40},
         true,
         0},
        {"a viewer without shared size joins only an empty tab",
         {{true, false, {100, 30}, true, Ownership{true, false}}, {true, true, {90, 30}, false, std::nullopt}},
         {100, 30},
         true,
         0},
        {"and no such viewer joins a shared-size one",
         {{true, true, {100, 30}, true, Ownership{true, false}}, {false, false, {90, 30}, false, std::nullopt}},
         {100, 30},
         true,
         0},
        {"a grid out of range is refused",
         {{true, true, {501, 30}, false, std::nullopt}},
         {80, 24},
         false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = activeTab();
        // Sized once and never grown, since the callbacks handed out below point at its elements.
        std::vector<Viewer> viewers(c.joins.size());
        for (std::size_t i = 0; i < c.joins.size(); ++i) {
            const auto& j = c.joins[i];
            EXPECT_EQ(s->addRemoteAttachment(viewers[i].id, j.sharedSize, j.writable, j.grid, viewers[i].receive()),
                      j.accepted)
                << c.name << " " << i;
        }
        // Checked only after the last join, because a later viewer changes what an earlier one is
        // told: the first owner goes from {true, false} to {true, true} when the second joins. A
        // refused viewer has heard nothing at all.
        for (std::size_t i = 0; i < c.joins.size(); ++i)
            EXPECT_EQ(viewers[i].lastOwnership(), c.joins[i].ownership) << c.name << " " << i;
        EXPECT_EQ(s->terminalGrid(), c.terminalGrid) << c.name;
        EXPECT_EQ(s->remoteGridLocked(), c.locked) << c.name;
        EXPECT_EQ(s->resizeOwner(), c.owner ? std::optional(viewers[*c.owner].id) : std::nullopt) << c.name;
        // Before its snapshot a viewer hears nothing but ownership, not even the takeover's grid.
        for (const auto& v : viewers)
            for (auto kind : v.kinds()) EXPECT_EQ(kind, Update::Kind::ownership) << c.name;
        // Closed here while this round's viewers are alive. TearDown closes the tab again, but by
        // then they are gone.
        s->close("terminal.closed.message", false);
    }
}

// Follows two viewers through one tab's life: opening, a resize during a bootstrap, losing and
// taking control, and leaving. Each step starts from the state the previous one left, so their
// order matters.
TEST_F(SharedGridTest, TheBootstrapBringsEveryWaitingViewerUpToDate) {
    auto s = activeTab();
    Viewer& owner = viewer();
    ASSERT_TRUE(s->addRemoteAttachment(owner.id, true, true, {120, 40}, owner.receive()));
    // The tab's own display learns the owner's grid at the join, before any snapshot is answered.
    EXPECT_EQ(hostGrids(*s).back(), (std::tuple{120, 40, false}));
    ASSERT_TRUE(answerSnapshot(*s));
    // The grid comes before the screen bytes, so the viewer has the right size when it draws them.
    EXPECT_EQ(owner.kinds(), (std::vector{Update::Kind::ownership, Update::Kind::grid, Update::Kind::opened}));
    EXPECT_EQ(owner.received[1].grid, (Grid{120, 40}));
    EXPECT_EQ(owner.received[2].bytes, bytesOf("screen"));
    EXPECT_TRUE(s->remoteAttachments().at(owner.id).ready);

    // A newcomer: both told the grid is shared; the owner's resize during the newcomer's bootstrap
    // reaches the owner at once and the newcomer after its snapshot.
    Viewer& second = viewer();
    // The newcomer asks for 90x30, but the grid stays at the owner's 120x40, and that is the size
    // it is told first.
    ASSERT_TRUE(s->addRemoteAttachment(second.id, true, true, {90, 30}, second.receive()));
    EXPECT_EQ(owner.lastOwnership(), (Ownership{true, true}));
    EXPECT_EQ(second.lastOwnership(), (Ownership{false, true}));
    EXPECT_EQ(hostGrids(*s).back(), (std::tuple{120, 40, true}));
    // The newcomer's snapshot request was made at 120x40 and is still open, so this change has to
    // be kept for it and replayed after the picture.
    s->remoteResize(owner.id, 100, 35);
    EXPECT_EQ(owner.received.back(), Update::gridUpdate({100, 35}));
    ASSERT_TRUE(answerSnapshot(*s));
    EXPECT_EQ(second.kinds(),
              (std::vector{Update::Kind::ownership, Update::Kind::grid, Update::Kind::opened, Update::Kind::grid}));
    EXPECT_EQ(second.received[1].grid, (Grid{120, 40}));  // the snapshot's grid, then the change
    EXPECT_EQ(second.received[3].grid, (Grid{100, 35}));
    // Nobody is waiting any more, so the bootstrap itself is gone.
    EXPECT_FALSE(s->bootstrap());

    // A non-owner's resize only records its wish.
    s->remoteResize(second.id, 70, 20);
    EXPECT_EQ(s->terminalGrid(), (Grid{100, 35}));
    EXPECT_EQ(s->remoteAttachments().at(second.id).preferredGrid, (Grid{70, 20}));

    // Losing write permission clears the owner; gaining it back while locked takes nothing.
    const std::size_t secondHeard = second.received.size();
    s->setRemoteWritable(false, owner.id);
    EXPECT_EQ(s->resizeOwner(), std::nullopt);
    EXPECT_EQ(owner.lastOwnership(), (Ownership{false, true}));
    EXPECT_EQ(second.received.size(), secondHeard);  // unchanged, not sent again
    const std::size_t ownerHeard = owner.received.size();
    s->setRemoteWritable(true, owner.id);
    EXPECT_EQ(s->resizeOwner(), std::nullopt);
    EXPECT_EQ(owner.received.size(), ownerHeard);

    // Taking size control, then the owner leaving: the other keeps a locked, shared grid; the last to
    // leave unlocks it and the shell returns to the local view's size.
    s->remoteTakeSizeControl(second.id, 70, 20);
    EXPECT_EQ(s->resizeOwner(), second.id);
    EXPECT_EQ(s->terminalGrid(), (Grid{70, 20}));
    EXPECT_EQ(second.lastOwnership(), (Ownership{true, true}));
    // No successor is chosen, even though the remaining viewer is writable.
    s->removeRemoteAttachment(second.id);
    EXPECT_EQ(owner.lastOwnership(), (Ownership{false, true}));
    EXPECT_TRUE(s->remoteGridLocked());
    s->removeRemoteAttachment(owner.id);
    EXPECT_FALSE(s->remoteGridLocked());
    EXPECT_EQ(s->terminalGrid(), s->localGrid());
    // An empty entry is a release: the display is free to follow its own size again.
    EXPECT_EQ(hostGrids(*s).back(), std::nullopt);
}

// A bootstrap that fails removes only the viewers still waiting for it; one that was opened
// earlier stays attached and working.
TEST_F(SharedGridTest, FailedAndLateSnapshots) {
    const struct {
        const char* name;
        bool timeOut;  // else the snapshot fails
        std::string reason;
    } cases[] = {
        {"no snapshot within 8 seconds", true, "screen.capture.retry"},
        {"a failed snapshot", false, "screen.capture.retry"},
    };
    for (const auto& c : cases) {
        auto s = activeTab();
        Viewer& ready = viewer();
        Viewer& waiting = viewer();
        // View-only and of the tab's own 80x24, so neither viewer changes the grid and only the
        // snapshot matters here.
        ASSERT_TRUE(s->addRemoteAttachment(ready.id, true, false, {80, 24}, ready.receive()));
        ASSERT_TRUE(answerSnapshot(*s));
        ASSERT_TRUE(s->addRemoteAttachment(waiting.id, true, false, {80, 24}, waiting.receive()));
        if (c.timeOut) {
            // One millisecond short of the limit the viewer is still attached; the next step makes
            // 8000 and drops it.
            clock_->advance(std::chrono::milliseconds(7999));
            EXPECT_TRUE(s->remoteAttachments().contains(waiting.id)) << c.name;
            clock_->advance(std::chrono::milliseconds(1));
        } else {
            ASSERT_TRUE(answerSnapshot(*s, std::nullopt));
        }
        EXPECT_EQ(waiting.received.back(), Update::failed(c.reason)) << c.name;
        EXPECT_FALSE(s->remoteAttachments().contains(waiting.id)) << c.name;
        EXPECT_TRUE(s->remoteAttachments().contains(ready.id)) << c.name;
        // A late answer finds no bootstrap with its id.
        const std::size_t heard = waiting.received.size();
        // After a time-out the display still holds the unanswered request, and this answers it too
        // late. After a failure that request is already used up, so the result of the call is not
        // checked.
        answerSnapshot(*s);
        EXPECT_EQ(waiting.received.size(), heard) << c.name;
        s->close("terminal.closed.message", false);
        EXPECT_EQ(ready.received.back(), Update::failed("terminal.closed.message")) << c.name;
    }
}

// A picture taken for an old grid must not reach the viewer. The resize marks the running
// bootstrap as invalidated, and the answer to it leads to a second request instead of an opening.
TEST_F(SharedGridTest, ALocalResizeDuringTheBootstrapTakesTheSnapshotAgain) {
    auto s = activeTab();
    Viewer& v = viewer();
    ASSERT_TRUE(s->addRemoteAttachment(v.id, true, false, {80, 24}, v.receive()));
    // A view-only viewer does not lock the grid, so the local view may still resize while the
    // 80x24 snapshot is pending.
    s->resizeLocal(100, 30);
    ASSERT_TRUE(s->bootstrap());
    EXPECT_TRUE(s->bootstrap()->invalidated);
    ASSERT_TRUE(answerSnapshot(*s, bytesOf("old")));
    // The old picture was dropped without a word to the viewer; the next answer finds the repeated
    // request.
    EXPECT_EQ(v.kinds(), std::vector{Update::Kind::ownership});
    ASSERT_TRUE(answerSnapshot(*s, bytesOf("new")));
    // Must stop the test on failure, as the next lines index into the list.
    ASSERT_EQ(v.received.size(), 3u);
    EXPECT_EQ(v.received[1], Update::gridUpdate({100, 30}));
    EXPECT_EQ(v.received[2], Update::opened(bytesOf("new")));
}

// Removes a viewer from within its own callback, at the moment the session still has a recorded
// change to pass on to it.
TEST_F(SharedGridTest, AViewerDetachedFromItsOwnReceiveGetsNoMore) {
    auto s = activeTab();
    Viewer& owner = viewer();
    Viewer& leaving = viewer();
    ASSERT_TRUE(s->addRemoteAttachment(owner.id, true, true, {80, 24}, owner.receive()));
    ASSERT_TRUE(answerSnapshot(*s));
    ASSERT_TRUE(s->addRemoteAttachment(leaving.id, true, true, {80, 24}, leaving.receive()));
    s->remoteResize(owner.id, 81, 24);  // recorded in the tail
    // Set only after the join, and acts on `opened` alone, which comes just before the recorded
    // changes.
    leaving.also = [&](const Update& u) {
        if (u.kind == Update::Kind::opened) s->removeRemoteAttachment(leaving.id);
    };
    ASSERT_TRUE(answerSnapshot(*s));
    // Had the viewer stayed, a second grid update with 81x24 would follow `opened`.
    EXPECT_EQ(leaving.kinds(), (std::vector{Update::Kind::ownership, Update::Kind::grid, Update::Kind::opened}));
    EXPECT_FALSE(s->remoteAttachments().contains(leaving.id));
}

// Output that arrives before the snapshot is held back for the viewer. To bound that store the
// shell is paused, then released once the viewer is open.
TEST_F(SharedGridTest, OutputDuringABootstrapPausesTheShellUntilItCompletes) {
    // The shell writes 100000 bytes once it reads a line.
    auto s = activeTab("read line; head -c 100000 /dev/zero; exec sleep 60");
    Viewer& v = viewer();
    ASSERT_TRUE(s->addRemoteAttachment(v.id, true, false, {80, 24}, v.receive()));
    // Sent after the join, so that the script's output falls into the bootstrap and not before it.
    s->write(bytesOf("\n"));
    ASSERT_TRUE(MainLoop::runUntil([&] { return s->host()->outputPaused(); }, std::chrono::seconds(10)));
    ASSERT_TRUE(s->bootstrap());
    // The pause starts above the lower mark, and what is stored still fits below the upper one.
    EXPECT_GT(s->bootstrap()->bytes, LocalTerminalSession::kBootstrapPauseBytes);
    EXPECT_LE(s->bootstrap()->bytes, LocalTerminalSession::kBootstrapBytes);
    ASSERT_TRUE(answerSnapshot(*s));
    EXPECT_FALSE(s->host()->outputPaused());
    auto outputBytes = [&] {
        std::size_t n = 0;
        for (const auto& u : v.received)
            if (u.kind == Update::Kind::output) n += u.bytes.size();
        return n;
    };
    // What was stored and what came after the pause add up to the full amount, so none was lost.
    // At least, not exactly, since the terminal may add bytes of its own.
    EXPECT_TRUE(MainLoop::runUntil([&] { return outputBytes() >= 100000; }, std::chrono::seconds(10)));

    // A paused writable viewer holds the shell; a paused view-only one does not.
    s->setRemoteOutputPaused(true, v.id);
    EXPECT_FALSE(s->host()->outputPaused());
    // The pause asked for earlier was remembered: gaining write permission makes it count at once,
    // without a second request.
    s->setRemoteWritable(true, v.id);
    EXPECT_TRUE(s->host()->outputPaused());
    s->setRemoteOutputPaused(false, v.id);
    EXPECT_FALSE(s->host()->outputPaused());
}

// Only the tab's own page leaves the tab vouching for its programs: a viewer's accepted keys and an
// agent's input mark it for good; keys a viewer may not send leave it as it was.
TEST_F(SharedGridTest, InputFromOutsideThePageMarksTheTab) {
    auto s = activeTab("exec cat");
    // `write` is the path of the page's own keys, so it leaves the mark unset.
    s->write(bytesOf("typed\r"));
    EXPECT_FALSE(s->receivedOutsideInput());

    Viewer& reader = viewer();
    ASSERT_TRUE(s->addRemoteAttachment(reader.id, true, false, {80, 24}, reader.receive()));
    ASSERT_TRUE(answerSnapshot(*s));
    // Two refusals: a known viewer without write permission, then an id that was never attached.
    s->remoteInput(bytesOf("ls\r"), reader.id);
    s->remoteInput(bytesOf("ls\r"), Uuid::random());
    EXPECT_FALSE(s->receivedOutsideInput()) << "refused keys reached no shell";

    s->setRemoteWritable(true, reader.id);
    s->remoteInput(bytesOf("ls\r"), reader.id);
    EXPECT_TRUE(s->receivedOutsideInput());

    auto other = activeTab("exec cat");
    // This path needs no viewer; calling it is enough to set the mark.
    other->writeFromOutside(bytesOf("echo hi\r"));
    EXPECT_TRUE(other->receivedOutsideInput());
}

}  // namespace
}  // namespace vexa::terminal
