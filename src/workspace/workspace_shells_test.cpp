// Local shell tabs with the real vexa-shell running bash; the terminal page is a fake.
#include "base/testing/build_tree.h"
#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>

#include "terminal/shell_host.h"
#include "workspace/testing/workspace_fixture.h"
#include "workspace/trusted_terminals.h"

namespace vexa::workspace {
namespace {

using Kind = protocol::TerminalState::Kind;
using terminal::LocalTerminalSession;
using testing::FakePeerSession;

// Runs each test against real child shells in a temporary home with a fresh trust registry. The
// tests compare several records of the same shells: a window's tabs, the list published in
// local->localTerminals, and the trusted entries. A change to opening, moving or closing tabs has
// to keep these in step.
class WorkspaceShells : public testing::WorkspaceFixture {
protected:
    void SetUp() override {
        WorkspaceFixture::SetUp();
        // The override is static and outlives the test object, so TearDown resets it.
        terminal::ShellHost::setHelperDirectoryOverride(std::filesystem::path(::vexa::testing::binaryDir()) / "libexec" / "vexa");
        char* dir = g_dir_make_tmp("workspace-shells-XXXXXX", nullptr);
        home = dir;
        g_free(dir);
        trusted = std::make_shared<TrustedTerminals>();
        // openShell starts with the process environment.
        setenv("SHELL", "/bin/bash", 1);
    }
    void TearDown() override {
        // Shells are closed first, while the fixture's objects and their home directory still
        // exist.
        for (auto& w : windows) w->closeAllTabs();
        WorkspaceFixture::TearDown();
        terminal::ShellHost::setHelperDirectoryOverride(std::nullopt);
        std::filesystem::remove_all(home);
    }
    // Windows made here share one trust registry but each gets its own in-memory defaults.
    std::shared_ptr<TerminalWorkspace> shellWindow() {
        auto w = window();
        w->setShellSettings({trusted, UserDefaults::inMemory()});
        return w;
    }
    // Passed to createShell and ensureShell. HOME points at the temporary folder, so bash does not
    // read the startup files of the person running the tests.
    Environment env() const { return {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}, {"SHELL", "/bin/bash"}}; }
    // The index must be in range, and the pointer is not to be used once the tab has closed.
    static LocalTerminalSession* session(const TerminalWorkspace& w, std::size_t i) {
        return w.tabs.get()[i].localSession();
    }
    // Keeps the published order, so comparisons with it check order as well as membership.
    std::vector<Uuid> publishedIDs() const {
        std::vector<Uuid> out;
        for (const auto& s : local->localTerminals) out.push_back(s->id());
        return out;
    }

    std::filesystem::path home;
    std::shared_ptr<TrustedTerminals> trusted;
};

TEST_F(WorkspaceShells, openShellAppendsSelectsTrustsAndPublishes) {
    auto w = shellWindow();
    w->openShell(home);
    w->openShell(home);
    ASSERT_EQ(w->tabs->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        auto* s = session(*w, i);
        // The test runs no main loop after opening, so the shell must be active by the time
        // openShell returns.
        ASSERT_EQ(s->state()->kind, Kind::active);
        // Trust is held under the pid of the tab's vexa-shell.
        ASSERT_TRUE(trusted->contains(s->id()));
        // Kept in a local because entry is an iterator into it.
        const auto entries = trusted->liveEntries();
        auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == s->id(); });
        ASSERT_NE(entry, entries.end());
        EXPECT_EQ(entry->processID, s->host()->processID());
    }
    EXPECT_EQ(w->selectedTabID.get(), session(*w, 1)->id());
    EXPECT_EQ(publishedIDs(), ids(*w));
    EXPECT_TRUE(local->localCapacity);
    EXPECT_EQ(w->activeShells().size(), 2u);
}

TEST_F(WorkspaceShells, createShellKeepsTheSelectionAndRefusesWithoutCapacity) {
    auto w = shellWindow();
    auto first = w->createShell(home, env());
    ASSERT_TRUE(first);
    EXPECT_EQ(w->selectedTabID.get(), first);  // an empty window selects it
    auto second = w->createShell(home, env());
    ASSERT_TRUE(second);
    EXPECT_EQ(w->selectedTabID.get(), first);
    EXPECT_EQ(ids(*w).back(), *second);

    // 19 local shells and one peer group: no place left.
    addIdleShells(*w, 17);
    auto peerSession = FakePeerSession::connectedViewer();
    w->knownRemotes.push_back(peer(peerSession));
    // The group takes a place in the same limit of 20: 2 created shells, 17 idle ones and 1 group.
    // Both ways of opening are refused until the group is cleared, which frees exactly one place.
    family->remoteGroups[peerSession.get()] = std::make_shared<TerminalWorkspace::RemoteGroup>();
    EXPECT_FALSE(w->createShell(home, env()));
    w->openShell(home);
    EXPECT_EQ(w->tabs->size(), 19u);
    EXPECT_EQ(w->selectedTabID.get(), first);
    family->remoteGroups.clear();
    EXPECT_TRUE(w->createShell(home, env()));
    EXPECT_FALSE(local->localCapacity);  // the 20th shell took the last place
}

TEST_F(WorkspaceShells, aShellThatFailsToStartAddsNoTabForACaller) {
    auto w = shellWindow();
    Environment broken = env();
    broken["SHELL"] = (home / "missing-shell").string();
    // Replaces the folder set in SetUp. The openShell call below does not get the broken
    // environment but the process's own, with SHELL as /bin/bash, so there it is the missing
    // helper that makes the start fail.
    terminal::ShellHost::setHelperDirectoryOverride(home);  // no vexa-shell here
    EXPECT_FALSE(w->createShell(home, broken));
    EXPECT_TRUE(w->tabs->empty());
    w->openShell(home);  // the user's own command still shows the failed tab
    ASSERT_EQ(w->tabs->size(), 1u);
    EXPECT_EQ(session(*w, 0)->state()->kind, Kind::closed);
}

TEST_F(WorkspaceShells, aShellsExitClosesItsTabInWhicheverWindowHoldsIt) {
    auto a = shellWindow();
    auto b = shellWindow();
    auto moving = a->createShell(home, env());
    auto staying = a->createShell(home, env());
    ASSERT_TRUE(moving && staying);
    // The tab created first now stands in the second window, so the published order becomes the
    // reverse of the creation order.
    ASSERT_TRUE(a->transferTab(*moving, b, 0, true));
    EXPECT_EQ(publishedIDs(), (std::vector<Uuid>{*staying, *moving}));  // window order, then tab order
    auto* s = session(*b, 0);
    ASSERT_EQ(s->id(), *moving);
    s->write(Bytes{'e', 'x', 'i', 't', '\n'});
    // Bash exits in its own time, so the loop runs until the tab is gone; s must not be used after
    // this.
    ASSERT_TRUE(MainLoop::runUntil([&] { return b->tabs->empty(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(b->selectedTabID.get());
    EXPECT_EQ(a->tabs->size(), 1u);
    EXPECT_EQ(publishedIDs(), (std::vector<Uuid>{*staying}));
    EXPECT_FALSE(trusted->contains(*moving));
}

TEST_F(WorkspaceShells, everyChangeRepublishesTheFamilysShellsAndRedrawsTheOtherWindows) {
    auto a = shellWindow();
    auto b = shellWindow();
    int redrawsA = 0, redrawsB = 0;
    Subscription sa = a->objectWillChange.connect([&] { ++redrawsA; });
    Subscription sb = b->objectWillChange.connect([&] { ++redrawsB; });
    auto b1 = b->createShell(home, env());
    // The shell opened in b redraws a but not b: this signal tells a window about changes made
    // elsewhere in the family.
    EXPECT_EQ(redrawsA, 1);
    EXPECT_EQ(redrawsB, 0);
    auto a1 = a->createShell(home, env());
    auto a2 = a->createShell(home, env());
    ASSERT_TRUE(b1 && a1 && a2);
    // Window a was made first, so its tabs lead although b1 is the oldest shell.
    EXPECT_EQ(publishedIDs(), (std::vector<Uuid>{*a1, *a2, *b1}));
    // With false as the last argument, a2 lands before a1.
    EXPECT_TRUE(a->moveTab(*a2, *a1, false));
    EXPECT_EQ(publishedIDs(), (std::vector<Uuid>{*a2, *a1, *b1}));
    a->closeTab(*a2);
    EXPECT_EQ(publishedIDs(), (std::vector<Uuid>{*a1, *b1}));
    EXPECT_EQ(redrawsB, 4);  // two opens, the move and the close
}

TEST_F(WorkspaceShells, ensureRevealAndBusyShells) {
    auto a = shellWindow();
    auto b = shellWindow();
    b->ensureShell(home, env());
    ASSERT_EQ(b->tabs->size(), 1u);
    a->ensureShell(home, env());  // a shell of the family already runs
    EXPECT_TRUE(a->tabs->empty());
    const Uuid id = b->tabs.get()[0].id();
    int activations = 0;
    b->onActivate = [&] { ++activations; };
    // The call goes to a, but the tab is in b, so b's onActivate runs.
    EXPECT_TRUE(a->revealShell(id));
    EXPECT_EQ(activations, 1);
    EXPECT_FALSE(a->revealShell(Uuid::random()));

    EXPECT_FALSE(a->hasBusyShell());
    auto* s = session(*b, 0);
    // Sleeps longer than the ten seconds allowed below, so the command cannot finish before it is
    // noticed.
    const std::string command = "sleep 30\n";
    s->write(Bytes(command.begin(), command.end()));
    EXPECT_TRUE(MainLoop::runUntil([&] { return a->hasBusyShell(); }, std::chrono::seconds(10)));
    // Closing the tab ends the busy state at once, although the sleep had not finished.
    b->closeTab(id);
    EXPECT_FALSE(a->revealShell(id));
    EXPECT_FALSE(a->hasBusyShell());
}

TEST_F(WorkspaceShells, aGuestTerminalsShellsAreNeverTrusted) {
    // Set before the window and its shell exist. The shell still starts; only the trust entry is
    // left out.
    local->guestTerminal = true;
    auto w = shellWindow();
    auto id = w->createShell(home, env());
    ASSERT_TRUE(id);
    EXPECT_FALSE(trusted->contains(*id));
    EXPECT_TRUE(trusted->entries->empty());
}

}  // namespace
}  // namespace vexa::workspace
