// The workspace's own rules without a display or shells: capacity, attachments, queries, tab order,
// closing and adjacent selection.
#include <gtest/gtest.h>

#include "workspace/testing/workspace_fixture.h"

namespace vexa::workspace {
namespace {

using testing::FakePeerSession;

class WorkspaceModel : public testing::WorkspaceFixture {};

// A family has room while its places taken stay below 20. Each shell of a live window takes one
// place and each peer group takes one, so 18 shells and one group make 19 and pass, while 19
// shells and one group make 20 and fail.
TEST_F(WorkspaceModel, capacityCountsLocalShellsOfLiveWindowsAndOnePlacePerPeerGroup) {
    struct Case {
        const char* name;
        int firstWindowShells;
        int secondWindowShells;
        int peerGroups;
        bool expected;
    };
    const Case cases[] = {
        {"empty family", 0, 0, 0, true},
        {"19 shells over two windows", 10, 9, 0, true},
        {"a 20th shell", 10, 10, 0, false},
        {"19 shells and a group", 19, 0, 1, false},
        {"18 shells and two groups", 18, 0, 2, false},
        {"18 shells and one group", 18, 0, 1, true},
    };
    for (const auto& c : cases) {
        // A fresh family for each case keeps the shells and groups of the case before out of the
        // count.
        family = std::make_shared<TerminalWorkspace::Family>();
        windows.clear();
        auto a = window();
        auto b = window();
        addIdleShells(*a, c.firstWindowShells);
        addIdleShells(*b, c.secondWindowShells);
        for (int g = 0; g < c.peerGroups; ++g) {
            auto s = FakePeerSession::connectedViewer();
            // Groups are keyed by the session's raw address. A session freed inside this loop
            // could hand its address to the next one, and two groups would then collapse into one
            // entry. An entry here is enough to take a place; no tab of the peer is added.
            family->remoteGroups[s.get()] = std::make_shared<TerminalWorkspace::RemoteGroup>();
            windows.back()->knownRemotes.push_back(peer(s));  // keeps the session alive
        }
        // Both windows must give the same answer, since the count belongs to the family: with 10
        // and 9 shells neither window is near the limit by itself.
        EXPECT_EQ(a->hasShellCapacity(), c.expected) << c.name;
        EXPECT_EQ(b->hasShellCapacity(), c.expected) << c.name;
    }
}

TEST_F(WorkspaceModel, deadMembersCountNothingAndAreDroppedWhenTheNextWindowJoins) {
    auto kept = window();
    {
        // This window is made directly instead of through window(), so the local pointer can be
        // its last owner and the window dies at the end of the block.
        auto gone = TerminalWorkspace::make(local, family);
        addIdleShells(*gone, 20);
        EXPECT_FALSE(kept->hasShellCapacity());
    }
    EXPECT_TRUE(kept->hasShellCapacity());
    // The dead window's entry is still in the list but its shells no longer count. Joining prunes
    // it: the size is 2 before and after, first the kept window with a dead entry, then the kept
    // window with the new one.
    EXPECT_EQ(family->windows.size(), 2u);
    auto next = window();
    ASSERT_EQ(family->windows.size(), 2u);
    EXPECT_EQ(family->windows[0].workspace.lock(), kept);
    EXPECT_EQ(family->windows[1].workspace.lock(), next);
}

// The limit counts the primary terminal too. With limit 2 and three windows, the first gets the
// primary, the second an extra one and the third nothing.
TEST_F(WorkspaceModel, windowAttachmentsArePrimaryThenExtraUpToTheSessionsLimit) {
    struct Case {
        int limit;
        int windowCount;
        std::vector<bool> gets;  // per window: whether it gets an attachment
    };
    const Case cases[] = {
        {1, 2, {true, false}},
        {2, 3, {true, true, false}},
        {3, 3, {true, true, true}},
    };
    for (const auto& c : cases) {
        family = std::make_shared<TerminalWorkspace::Family>();
        windows.clear();
        auto s = FakePeerSession::connectedViewer(c.limit);
        for (int i = 0; i < c.windowCount; ++i) window();
        for (int i = 0; i < c.windowCount; ++i) {
            auto& w = *windows[std::size_t(i)];
            // Capacity is read before asking for the attachment, because the request may use up
            // the last one. In the case of limit 2, window 1 sees room here and then takes it.
            const bool capacityBefore = w.peerHasAttachmentCapacity(*s);
            auto a = w.windowAttachment(*s);
            EXPECT_EQ(static_cast<bool>(a), c.gets[std::size_t(i)]) << "limit " << c.limit << " window " << i;
            EXPECT_EQ(capacityBefore, c.gets[std::size_t(i)]);
            if (i == 0) {
                EXPECT_EQ(a, s->primaryTerminal());
            } else if (a) {
                EXPECT_NE(a, s->primaryTerminal());
            }
            EXPECT_EQ(w.windowAttachment(*s), a);  // asked again: the same, nothing new
            EXPECT_EQ(static_cast<bool>(w.existingAttachment(*s)), static_cast<bool>(a));
        }
        // The session lists the extra attachments without the primary, hence the minus one: limit
        // 2 with three windows leaves min(2, 3) - 1 = 1.
        EXPECT_EQ(int(s->windowTerminals.size()), std::min(c.limit, c.windowCount) - 1);
    }
}

TEST_F(WorkspaceModel, releaseKeepsTheAttachmentWhileTheWindowShowsATabOfThePeer) {
    auto w = window();
    auto other = window();
    auto s = FakePeerSession::connectedViewer();
    (void)w->windowAttachment(*s);
    // The first window has already taken the primary, so this one is an extra attachment, whose
    // return the fake session can count in releases and windowTerminals.
    auto extra = other->windowAttachment(*s);
    addTabs(*other, {Tab::remote({Uuid::random(), peer(s), shell(1)})});
    other->releaseAttachment(*s);
    EXPECT_EQ(other->existingAttachment(*s), extra);
    // Emptying the list directly leaves the attachment in place until a release is asked for. The
    // final count of 1 shows that the earlier request, made while a tab was still there, handed
    // nothing back.
    other->tabs.set({});
    other->releaseAttachment(*s);
    EXPECT_FALSE(other->existingAttachment(*s));
    EXPECT_EQ(s->releases, 1);
    EXPECT_TRUE(s->windowTerminals.empty());
}

TEST_F(WorkspaceModel, peerNumbersTitlesAndViewedCompletions) {
    auto w = window();
    auto a = FakePeerSession::connectedViewer();
    auto b = FakePeerSession::connectedViewer();
    auto c = FakePeerSession::connectedViewer();
    auto zsh = shell(3, "zsh");
    const RemoteTab placeholderB{Uuid::random(), peer(b, "Laptop"), std::nullopt};
    const RemoteTab shellB{Uuid::random(), peer(b, "Laptop"), zsh};

    // With a single destination there is no number to tell peers apart, so a tab without a shell
    // is titled with the peer's name and one with a shell by the shell's own number and name.
    w->remoteDestinations.set({peer(a)});
    EXPECT_EQ(w->peerNumber(*a), std::nullopt);
    EXPECT_EQ(w->remoteTabTitle(RemoteTab{Uuid::random(), peer(a, "Studio"), std::nullopt}), "Studio");
    EXPECT_EQ(w->remoteTabTitle(RemoteTab{Uuid::random(), peer(a), zsh}), "3 zsh");

    // With several destinations the title starts with the peer's position, counted from 1. Laptop
    // is second, so its placeholder reads "2 Laptop" and its shell number 3 reads "2-3 zsh".
    w->remoteDestinations.set({peer(a), peer(b, "Laptop"), peer(c)});
    EXPECT_EQ(w->peerNumber(*b), 2);
    EXPECT_EQ(w->peerNumber(*FakePeerSession::connectedViewer()), std::nullopt);
    EXPECT_EQ(w->remoteTabTitle(placeholderB), "2 Laptop");
    EXPECT_EQ(w->remoteTabTitle(shellB), "2-3 zsh");

    struct Case {
        std::optional<protocol::TerminalProgramStatus> status;
        std::optional<double> startedAt;
        bool expected;
    };
    // A viewed completion is a shell id together with the start time of its run, so having seen
    // the run that began at 100 says nothing about the same shell's run that began at 200.
    b->viewed.push_back({zsh.id, 100.0});
    const Case cases[] = {
        {protocol::TerminalProgramStatus::done, 100.0, true},
        {protocol::TerminalProgramStatus::done, 200.0, false},  // a later run finished again
        {protocol::TerminalProgramStatus::working, 100.0, false},
        {std::nullopt, 100.0, false},
    };
    for (const auto& k : cases) {
        auto info = zsh;
        info.status = k.status;
        info.statusStartedAt = k.startedAt;
        EXPECT_EQ(w->completionViewed(RemoteTab{Uuid::random(), peer(b), info}), k.expected);
    }
    EXPECT_FALSE(w->completionViewed(placeholderB));
}

TEST_F(WorkspaceModel, queriesOverTheWindowsTabs) {
    auto w = window();
    auto other = window();
    auto a = FakePeerSession::connectedViewer();
    auto b = FakePeerSession::connectedViewer();
    auto tool = std::make_shared<MacPeerToolTab>(MacPeerToolTab::Kind::files, peer(a));
    auto l1 = idleShell();
    addTabs(*w, {Tab::remote({Uuid::random(), peer(a, "first"), shell(1)}), l1,
                 Tab::remote({Uuid::random(), peer(b), shell(1)}),
                 Tab::remote({Uuid::random(), peer(a, "later"), shell(2)}), Tab::tool(tool)});
    // Peer a has two remote tabs here under different names. The result holds a peer once, in tab
    // order, with the name from its first tab.
    const auto peers = w->remoteTabPeers();
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].session, a);
    EXPECT_EQ(peers[0].name, "first");
    EXPECT_EQ(peers[1].session, b);
    ASSERT_EQ(w->toolTabs().size(), 1u);
    EXPECT_EQ(w->localSessions().size(), 1u);

    // No display with no selection, a tool selected, or a remote tab without an attachment.
    EXPECT_FALSE(w->selectedDisplay());
    w->selectedTabID.set(tool->id);
    EXPECT_FALSE(w->selectedDisplay());
    w->selectedTabID.set(w->tabs.get()[0].id());
    EXPECT_FALSE(w->selectedDisplay());
    w->selectedTabID.set(l1.id());
    EXPECT_EQ(w->selectedDisplay(), l1.localSession()->display());
    // A selection that names a tab of another window selects nothing here.
    addTabs(*other, {idleShell()});
    // The selection is set directly to a foreign id. Looking it up goes through this window's own
    // tabs, so the id stays set while no tab is found for it.
    w->selectedTabID.set(other->tabs.get()[0].id());
    EXPECT_FALSE(w->selectedTab());
    // Shells that never started are not running.
    EXPECT_TRUE(w->activeShells().empty());
    EXPECT_FALSE(w->hasBusyShell());
    // The search covers the whole family, so either window can be asked about a tab that the other
    // one holds.
    EXPECT_EQ(w->workspaceHolding(other->tabs.get()[0].id()), other);
    EXPECT_EQ(other->workspaceHolding(tool->id), w);
    EXPECT_FALSE(w->workspaceHolding(Uuid::random()));
}

TEST_F(WorkspaceModel, moveTabReordersAndRepublishesOnlyLocalTabs) {
    struct Case {
        const char* name;
        int dragged, target;
        bool after;
        bool found;
        std::vector<int> order;
    };
    // Tabs A B C D are local, local, tool, tool.
    const Case cases[] = {
        {"A after C", 0, 2, true, true, {1, 2, 0, 3}},          {"D before B", 3, 1, false, true, {0, 3, 1, 2}},
        {"B before itself", 1, 1, false, true, {0, 1, 2, 3}},   {"B after itself", 1, 1, true, true, {0, 1, 2, 3}},
        {"B before C", 1, 2, false, true, {0, 1, 2, 3}},        {"B after A", 1, 0, true, true, {0, 1, 2, 3}},
        {"unknown dragged", -1, 1, false, false, {0, 1, 2, 3}}, {"unknown target", 1, -1, false, false, {0, 1, 2, 3}},
    };
    // An order lists the old positions in their new sequence. For "A after C", A leaves B C D
    // behind and goes in after C, giving B C A D, which is {1, 2, 0, 3}.
    for (const auto& c : cases) {
        family = std::make_shared<TerminalWorkspace::Family>();
        windows.clear();
        auto w = window();
        auto s = FakePeerSession::connectedViewer();
        addTabs(*w, {idleShell(), idleShell(),
                     Tab::tool(std::make_shared<MacPeerToolTab>(MacPeerToolTab::Kind::screen, peer(s))),
                     Tab::tool(std::make_shared<MacPeerToolTab>(MacPeerToolTab::Kind::files, peer(s)))});
        const auto before = ids(*w);
        // A negative position stands for an id that no tab has.
        auto id = [&](int i) { return i < 0 ? Uuid::random() : before[std::size_t(i)]; };
        int publications = 0;
        auto sub = w->tabs.observe([&](const auto&) { ++publications; });
        const int updates = local->localUpdates;
        EXPECT_EQ(w->moveTab(id(c.dragged), id(c.target), c.after), c.found) << c.name;
        std::vector<Uuid> expected;
        for (int i : c.order) expected.push_back(before[std::size_t(i)]);
        EXPECT_EQ(ids(*w), expected) << c.name;
        const bool moved = expected != before;
        EXPECT_EQ(publications, moved ? 1 : 0) << c.name;
        // Positions 0 and 1 are the local shells. Moving tool D before B changes the list, but the
        // shells keep their order among themselves, so they are not published again.
        const bool localMoved = moved && c.dragged < 2;
        EXPECT_EQ(local->localUpdates - updates, localMoved ? 1 : 0) << c.name;
    }
}

TEST_F(WorkspaceModel, removeTabsRepairsTheSelection) {
    struct Case {
        std::set<std::size_t> removed;
        std::optional<int> selected;  // position before, none for no selection
        std::optional<int> expected;  // position (before the removal) of the tab selected afterwards
    };
    const Case cases[] = {
        {{1, 2}, 3, 3},
        {{1, 2}, 2, 3},
        {{4}, 4, 3},
        {{0, 1, 2, 3, 4}, 2, std::nullopt},
        {{1}, std::nullopt, std::nullopt},
        {{1}, 0, 0},
    };
    // A selected tab that is removed passes the selection to the next survivor on its right, so
    // removing 1 and 2 with 2 selected gives 3. With none on the right it goes to the left:
    // removing 4 gives 3. A selection that survives is kept, and no selection stays none.
    for (const auto& c : cases) {
        auto w = window();
        addIdleShells(*w, 5);
        const auto before = ids(*w);
        if (c.selected) w->selectedTabID.set(before[std::size_t(*c.selected)]);
        w->removeTabs(c.removed);
        EXPECT_EQ(w->tabs->size(), 5 - c.removed.size());
        EXPECT_EQ(w->selectedTabID.get(),
                  c.expected ? std::optional<Uuid>(before[std::size_t(*c.expected)]) : std::nullopt);
    }
}

TEST_F(WorkspaceModel, closingAndAdjacentSelection) {
    struct CloseCase {
        int tabCount;
        int selected;
        int closed;
        std::optional<int> expected;
    };
    // Closing the selected middle tab of three selects the one after it, closing the selected last
    // one selects the one before it, and closing an unselected tab leaves the selection alone.
    const CloseCase closing[] = {{3, 1, 1, 2}, {3, 2, 2, 1}, {1, 0, 0, std::nullopt}, {3, 0, 2, 0}};
    for (const auto& c : closing) {
        auto w = window();
        addIdleShells(*w, c.tabCount);
        const auto before = ids(*w);
        w->selectedTabID.set(before[std::size_t(c.selected)]);
        w->closeTab(before[std::size_t(c.closed)]);
        EXPECT_EQ(w->selectedTabID.get(),
                  c.expected ? std::optional<Uuid>(before[std::size_t(*c.expected)]) : std::nullopt);
    }
    struct AdjacentCase {
        int tabCount;
        std::optional<int> selected;
        bool forward;
        std::optional<int> expected;
    };
    // Selection wraps at both ends: from position 2 of 3 forward to 0, and from 0 back to 2. A
    // single tab stays selected, and without a selection nothing gets selected.
    const AdjacentCase adjacent[] = {{3, 2, true, 0},  {3, 0, false, 2}, {3, 1, true, 2},
                                     {3, 1, false, 0}, {1, 0, true, 0},  {3, std::nullopt, true, std::nullopt}};
    for (const auto& c : adjacent) {
        auto w = window();
        addIdleShells(*w, c.tabCount);
        const auto before = ids(*w);
        if (c.selected) w->selectedTabID.set(before[std::size_t(*c.selected)]);
        w->selectAdjacentTab(c.forward);
        EXPECT_EQ(w->selectedTabID.get(),
                  c.expected ? std::optional<Uuid>(before[std::size_t(*c.expected)]) : std::nullopt);
    }
}

TEST_F(WorkspaceModel, closingAnIdleShellEndsItWithTheClosedReasonAndNoExitAction) {
    auto w = window();
    auto tab = idleShell();
    bool exited = false;
    tab.localSession()->onShellExit = [&] { exited = true; };
    addTabs(*w, {tab});
    w->closeTab(tab.id());
    EXPECT_TRUE(w->tabs->empty());
    // The local tab value still holds the session after the window has dropped it, so its final
    // state can be read here.
    EXPECT_EQ(tab.localSession()->state().get(), protocol::TerminalState::closed("terminal.shell.closed"));
    EXPECT_FALSE(exited);
    EXPECT_EQ(local->localUpdates, 1);
    w->closeTab(tab.id());  // an id the window does not hold changes nothing
    EXPECT_EQ(local->localUpdates, 1);
}

}  // namespace
}  // namespace vexa::workspace
