// The workspace's link to a real session model: the tools it offers follow the session's file and
// browser channels, and a remote tab's completion counts as viewed once the session records it.
#include <gtest/gtest.h>

#include "app/links/workspace_link.h"
#include "session/testing/test_support.h"
#include "terminal/terminal_appearance.h"
#include "terminal/terminal_surface.h"
#include "terminal/testing/fake_web_view.h"
#include "workspace/terminal_workspace.h"
#include "workspace/testing/fake_peer_session.h"

namespace vexa::app::links {
namespace {

using protocol::TerminalProgramStatus;
using workspace::RemotePeer;
using workspace::RemoteTab;
using workspace::TerminalWorkspace;
using ToolKind = workspace::MacPeerToolTab::Kind;

// Fixture with a window workspace on a fake local peer, plus a real session model in the connected
// phase and its link. The window is not told of the link here: a test that needs the link as a
// peer passes it in a RemotePeer.
class WorkspaceLinkTest : public session::testing::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        // Installed before the window and the model exist, so a terminal surface made by either
        // gets a fake web view from the start.
        terminal::TerminalSurface::setWebViewFactory([](const platform::webview::WebViewConfiguration&) {
            return std::make_unique<terminal::testing::FakeWebView>();
        });
        family = std::make_shared<TerminalWorkspace::Family>();
        window = TerminalWorkspace::make(std::make_shared<workspace::testing::FakePeerSession>(), family);
        model = makeModel(nullptr);
        model->isConnectingToPeer().set(true);
        enter(*model, session::Phase::connected);
        link = WorkspaceLink::of(model);
    }
    void TearDown() override {
        // Owners go before what they hold. The window may keep the link through the peers it was
        // shown, and the link holds a shared pointer to the model, so resetting the model first
        // would not release it.
        window.reset();
        family.reset();
        link.reset();
        model.reset();
        // Runs what the teardown queued while the fake web view factory is still installed.
        MainLoop::drain();
        terminal::TerminalSurface::setWebViewFactory(nullptr);
        SessionTest::TearDown();
    }
    // Kinds in the window's own order; callers that compare whole lists sort them first.
    std::vector<ToolKind> offeredTools() const {
        std::vector<ToolKind> kinds;
        for (const auto& destination : window->toolDestinations.get()) kinds.push_back(destination.kind);
        return kinds;
    }

    std::shared_ptr<TerminalWorkspace::Family> family;
    std::shared_ptr<TerminalWorkspace> window;
    std::shared_ptr<session::SessionModel> model;
    std::shared_ptr<WorkspaceLink> link;
};

// The recovery view shows why the connection failed: the link carries the session's error text.
TEST_F(WorkspaceLinkTest, TheSessionsErrorReachesTheLink) {
    EXPECT_FALSE(link->error().get());
    enter(*model, session::Phase::ended);
    model->failConnection(std::make_exception_ptr(std::runtime_error("the Mac did not answer")));
    // Guards the wait below: were both errors empty, the comparison would hold at once and the
    // test would pass without the link having carried anything.
    ASSERT_TRUE(model->exchangeError());
    EXPECT_TRUE(
        MainLoop::runUntil([&] { return link->error().get() == model->exchangeError(); }, std::chrono::seconds(5)));
}

TEST_F(WorkspaceLinkTest, FilesAndBrowserToolsFollowTheSessionsChannels) {
    window->observePeers({RemotePeer{link, "Studio", nullptr}});
    MainLoop::drain();
    // Being connected is not enough for a tool to be offered; the channels have to announce it.
    EXPECT_TRUE(offeredTools().empty());
    // Exactly one channel of each kind, so index 0 below is sure to be the one this model listens
    // to.
    ASSERT_EQ(fileChannels.size(), 1u);
    ASSERT_EQ(browserChannels.size(), 1u);

    struct Step {
        const char* name;
        bool files;
        bool browser;
        std::vector<ToolKind> offered;
    };
    // The steps build on each other: each starts from the availability the previous one left. Step
    // two repeats files as true, so just the browser flag changes, and step three withdraws files
    // while the browser stays.
    const Step steps[] = {
        {"the host offers its folders", true, false, {ToolKind::files}},
        {"and its loopback web servers", true, true, {ToolKind::browser, ToolKind::files}},
        {"the folder offer is withdrawn", false, true, {ToolKind::browser}},
        {"both are withdrawn", false, false, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        fileChannels[0]->toolAvailable.setIfChanged(step.files);
        browserChannels[0]->toolAvailable.setIfChanged(step.browser);
        // The link and the window may react through queued work, so the loop is drained before
        // anything is read.
        MainLoop::drain();
        EXPECT_EQ(link->filesAvailable().get(), step.files);
        EXPECT_EQ(link->browserAllowed().get(), step.browser);
        auto offered = offeredTools();
        // Both lists are sorted, so the check covers which tools are offered and not their order.
        std::ranges::sort(offered);
        auto expected = step.offered;
        std::ranges::sort(expected);
        EXPECT_EQ(offered, expected);
    }

    // An open files tool closes by itself when the host withdraws its folders.
    fileChannels[0]->toolAvailable.set(true);
    // The last step withdrew both tools, so files had to be offered again before the tool can be
    // shown.
    auto tool = window->showTool(ToolKind::files, RemotePeer{link, "Studio", nullptr});
    ASSERT_TRUE(tool);
    fileChannels[0]->toolAvailable.set(false);
    // No drain comes between the withdrawal and this check: the tool has to close, and its tab has
    // to leave, within the set call itself.
    EXPECT_TRUE(tool->isClosed());
    EXPECT_TRUE(window->tabs->empty());
}

TEST_F(WorkspaceLinkTest, ACompletionIsViewedOnceTheSessionRecordsItUntilItsTabLeavesTheCatalogue) {
    // A quarter second is exact in a double, as is this value plus one, so comparing start times
    // for equality is reliable here.
    const double started = 1'700'000'000.25;
    protocol::TerminalTabInfo done{Uuid::random(), 1, "make", TerminalProgramStatus::done, started};
    protocol::TerminalTabInfo working{Uuid::random(), 2, "cargo", TerminalProgramStatus::working, started};
    session::testing::sharingOf(*model).receiveTerminalTabs({done, working}, false, true);
    const RemotePeer peer{link, "Studio", nullptr};
    // Every call gives the tab a fresh random id, so an answer of viewed can rest only on the
    // shell's own details, never on the tab's identity.
    auto tab = [&](const protocol::TerminalTabInfo& shell) { return RemoteTab{Uuid::random(), peer, shell}; };

    struct Case {
        const char* name;
        protocol::TerminalTabInfo shell;
        bool viewed;
    };
    // Same shell id as the recorded run but started at 1'700'000'001.25, one second later, so it
    // stands for another run.
    auto otherStart = done;
    otherStart.statusStartedAt = started + 1;
    auto noStart = done;
    noStart.statusStartedAt = std::nullopt;
    EXPECT_FALSE(window->completionViewed(tab(done)));
    session::testing::sharingOf(*model).viewedCompletions().markViewed({done.id, done.statusStartedAt});
    // A working shell is recorded too, which shows that a record alone does not count: the shell
    // must also be done.
    session::testing::sharingOf(*model).viewedCompletions().markViewed({working.id, working.statusStartedAt});
    const Case cases[] = {
        {"the completion the user saw", done, true},
        {"a later run of the same shell", otherStart, false},
        {"a run without a start time", noStart, false},
        {"a shell still working, though recorded", working, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(window->completionViewed(tab(c.shell)), c.viewed);
    }

    // A catalogue where the shell is no longer done forgets it; so does the end of the terminal channel.
    auto again = done;
    // Id and start time stay the same; the status alone has to make the catalogue drop the record.
    again.status = TerminalProgramStatus::working;
    session::testing::sharingOf(*model).receiveTerminalTabs({again, working}, false, true);
    EXPECT_TRUE(session::testing::sharingOf(*model).viewedCompletions().viewed().empty());
    // Asked with the old done details, which matched before, so the answer turns on the missing
    // record.
    EXPECT_FALSE(window->completionViewed(tab(done)));

    // The earlier record is gone, so the completion is listed and marked afresh before the
    // channel's end is tried.
    session::testing::sharingOf(*model).receiveTerminalTabs({done, working}, false, true);
    session::testing::sharingOf(*model).viewedCompletions().markViewed({done.id, done.statusStartedAt});
    EXPECT_TRUE(window->completionViewed(tab(done)));
    model->resetTerminalState();
    EXPECT_TRUE(session::testing::sharingOf(*model).viewedCompletions().viewed().empty());
    EXPECT_FALSE(window->completionViewed(tab(done)));
}

}  // namespace
}  // namespace vexa::app::links
