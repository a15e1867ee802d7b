// A peer's shells and tools in a family of windows, against a peer session steered by the test.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "guest/guest_connection_model.h"
#include "transport/testing/scripted_link.h"
#include "workspace/testing/workspace_fixture.h"

namespace vexa::workspace {
namespace {

using protocol::TerminalState;
using testing::FakeAttachment;
using testing::FakePeerSession;
using ToolKind = MacPeerToolTab::Kind;

class WorkspacePeers : public testing::WorkspaceFixture {
protected:
    void SetUp() override {
        WorkspaceFixture::SetUp();
        family->pathMonitor = [this](std::function<void(bool)> update) {
            pathUpdates.push_back(std::move(update));
            return std::make_shared<int>(0);
        };
        viewer = FakePeerSession::connectedViewer();
    }
    // The peer's group open in `w`, its catalogue of `count` shells listed.
    std::vector<protocol::TerminalTabInfo> showPeer(TerminalWorkspace& w, int count) {
        std::vector<protocol::TerminalTabInfo> shells;
        for (int i = 1; i <= count; ++i) shells.push_back(shell(i));
        EXPECT_TRUE(w.ensureRemoteGroup(peer(viewer)));
        viewer->setCatalogue(shells);
        MainLoop::drain();
        return shells;
    }
    std::shared_ptr<TerminalWorkspace::RemoteGroup> group() { return family->group(viewer.get()); }
    Uuid tabOf(const protocol::TerminalTabInfo& s) { return group()->tabIDs.at(s.id); }

    std::shared_ptr<FakePeerSession> viewer;
    std::vector<std::function<void(bool)>> pathUpdates;
};

TEST_F(WorkspacePeers, thePlaceholderGivesWayToOneTabPerShellWithIDsThatSurviveChanges) {
    auto w = window();
    ASSERT_TRUE(w->ensureRemoteGroup(peer(viewer)));
    EXPECT_TRUE(viewer->workspaceManages);
    EXPECT_EQ(remoteShells(*w), (std::vector<std::optional<Uuid>>{std::nullopt}));
    EXPECT_EQ(w->tabs.get()[0].id(), group()->placeholderID);
    EXPECT_EQ(w->existingAttachment(*viewer), viewer->primaryTerminal());
    viewer->setCatalogue({});
    MainLoop::drain();
    EXPECT_EQ(remoteShells(*w), (std::vector<std::optional<Uuid>>{std::nullopt}));  // an empty catalogue

    auto a = shell(1), b = shell(2);
    viewer->setCatalogue({a, b});
    MainLoop::drain();
    EXPECT_EQ(remoteShells(*w), (std::vector<std::optional<Uuid>>{a.id, b.id}));
    const auto before = ids(*w);

    a.title = "vim";
    a.status = protocol::TerminalProgramStatus::working;
    a.statusStartedAt = 5;
    viewer->setCatalogue({a, b});
    MainLoop::drain();
    EXPECT_EQ(ids(*w), before);
    EXPECT_EQ(w->tabs.get()[0].remoteTab()->shell->title, "vim");

    viewer->setCatalogue({b});
    MainLoop::drain();
    EXPECT_EQ(remoteShells(*w), (std::vector<std::optional<Uuid>>{b.id}));
    EXPECT_FALSE(group()->tabIDs.contains(a.id));
    viewer->setCatalogue({a, b});
    MainLoop::drain();
    EXPECT_NE(ids(*w).back(), before[0]);  // back with a new tab id
}

TEST_F(WorkspacePeers, anIdenticalCatalogueLeavesEveryWindowsTabsUnpublished) {
    auto w = window();
    auto other = window();
    auto shells = showPeer(*w, 3);
    ASSERT_TRUE(w->transferTab(tabOf(shells[1]), other, 0, false));
    int publications = 0;
    Subscription s1 = w->tabs.observe([&](const auto&) { ++publications; });
    Subscription s2 = other->tabs.observe([&](const auto&) { ++publications; });
    viewer->setCatalogue(shells);
    viewer->remoteTerminalAllowed().set(true);
    MainLoop::drain();
    EXPECT_EQ(publications, 0);
}

TEST_F(WorkspacePeers, hiddenShellsGetNoTabAndAllHiddenShowsThePlaceholder) {
    auto w = window();
    auto shells = showPeer(*w, 2);
    group()->hiddenShells = {shells[0].id};
    w->syncRemoteTabs(peer(viewer));
    EXPECT_EQ(remoteShells(*w), (std::vector<std::optional<Uuid>>{shells[1].id}));
    group()->hiddenShells.insert(shells[1].id);
    w->syncRemoteTabs(peer(viewer));
    EXPECT_EQ(remoteShells(*w), (std::vector<std::optional<Uuid>>{std::nullopt}));
    // Opening the peer's terminal again shows every shell.
    EXPECT_TRUE(w->openRemoteTab(viewer, "Studio"));
    EXPECT_EQ(remoteShells(*w), (std::vector<std::optional<Uuid>>{shells[0].id, shells[1].id}));
}

TEST_F(WorkspacePeers, newShellsAppearInTheCatalogueWindowNextToThePeersTabs) {
    auto w = window();
    auto other = window();
    auto shells = showPeer(*w, 2);
    auto l = idleShell();
    addTabs(*w, {l});
    ASSERT_TRUE(w->transferTab(tabOf(shells[0]), other, 0, false));
    auto moved = shells[0];
    moved.title = "top";
    auto added = shell(3);
    viewer->setCatalogue({moved, shells[1], added});
    MainLoop::drain();
    EXPECT_EQ(other->tabs.get()[0].remoteTab()->shell->title, "top");  // updated where it lies
    EXPECT_EQ(remoteShells(*w), (std::vector<std::optional<Uuid>>{shells[1].id, added.id}));
    EXPECT_EQ(ids(*w).back(), l.id());  // after the peer's last tab, not at the end

    // Every tab of the peer dragged out of the catalogue window: the next shell goes where they are,
    // in the same pass.
    ASSERT_TRUE(w->transferTab(tabOf(shells[1]), other, 9, false));
    ASSERT_TRUE(w->transferTab(tabOf(added), other, 9, false));
    auto fourth = shell(4);
    viewer->setCatalogue({moved, shells[1], added, fourth});
    MainLoop::drain();
    EXPECT_EQ(remoteShells(*other), (std::vector<std::optional<Uuid>>{moved.id, shells[1].id, added.id, fourth.id}));
    EXPECT_EQ(group()->catalogWindow.lock(), other);
}

TEST_F(WorkspacePeers, aVanishedSelectionPrefersTheShownShellThenTheFirstTab) {
    auto w = window();
    auto shells = showPeer(*w, 3);
    w->selectTab(tabOf(shells[2]));
    ASSERT_EQ(viewer->primary->tabID().get(), shells[2].id);
    w->selectedTabID.set(tabOf(shells[0]));
    viewer->setCatalogue({shells[1], shells[2]});
    MainLoop::drain();
    EXPECT_EQ(w->selectedTabID.get(), tabOf(shells[2]));  // the attachment shows it

    auto l = idleShell();
    addTabs(*w, {l});
    viewer->remoteTerminalAllowed().set(false);  // no longer usable: the peer's tabs go
    MainLoop::drain();
    EXPECT_FALSE(group());
    EXPECT_EQ(ids(*w), (std::vector<Uuid>{l.id()}));
    EXPECT_EQ(w->selectedTabID.get(), l.id());
    EXPECT_EQ(viewer->closes, 1);
    EXPECT_FALSE(viewer->workspaceManages);
}

TEST_F(WorkspacePeers, selectingRemoteTabsOpensTheirShellOrReportsNoAttachment) {
    viewer->limit = 1;
    auto w = window();
    auto other = window();
    auto shells = showPeer(*w, 2);
    w->selectTab(tabOf(shells[1]));
    EXPECT_EQ(viewer->primary->opened, (std::vector<Uuid>{shells[1].id}));
    ASSERT_TRUE(w->transferTab(tabOf(shells[0]), other, 0, false));
    other->selectTab(tabOf(shells[0]));
    EXPECT_EQ(other->tabCreationError.get(), localized("terminal.split.unavailable"));
    EXPECT_NE(other->selectedTabID.get(), std::optional<Uuid>(tabOf(shells[0])));

    // A placeholder opens nothing.
    viewer->setCatalogue({});
    MainLoop::drain();
    ASSERT_EQ(remoteShells(*w), (std::vector<std::optional<Uuid>>{std::nullopt}));
    const auto opened = viewer->primary->opened.size();
    w->selectTab(group()->placeholderID);
    EXPECT_EQ(w->selectedTabID.get(), group()->placeholderID);
    EXPECT_EQ(viewer->primary->opened.size(), opened);
}

struct TransferCase {
    const char* name;
    bool select;
    bool destinationHasSelection;
    bool destinationHasAttachment;
    bool movedIsShown;     // the source's attachment shows the moved shell
    bool sourceKeepsPeer;  // the source's selection is another tab of the peer
    bool onlyTab;
    int limit;
    bool moves;
    bool handsOver;  // the source's attachment goes to the destination
};

class TransferDecisions : public WorkspacePeers, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(TransferDecisions, pressureRefusalAndHandOver) {
    const auto& c = GetParam();
    viewer->limit = c.limit;
    auto s = window();
    auto d = window();
    auto shells = showPeer(*s, c.onlyTab ? 1 : 2);
    const Uuid moved = tabOf(shells[0]);
    if (!c.onlyTab) {
        s->selectTab(tabOf(shells[c.movedIsShown ? 0 : 1]));
    } else {
        s->selectTab(moved);
    }
    if (c.sourceKeepsPeer) s->selectTab(tabOf(shells[1]));
    if (!c.sourceKeepsPeer && !c.onlyTab) {
        auto l = idleShell();
        addTabs(*s, {l});
        // The attachment keeps showing the shell it opened; the selection moves to a local tab.
        s->selectedTabID.set(l.id());
    }
    auto sourceAttachment = s->existingAttachment(*viewer);
    auto destinationLocal = idleShell();
    addTabs(*d, {destinationLocal});
    if (c.destinationHasSelection) d->selectedTabID.set(destinationLocal.id());
    if (c.destinationHasAttachment) {
        ASSERT_TRUE(d->windowAttachment(*viewer));
    }
    auto third = window();  // fills the limit when asked
    if (!c.destinationHasAttachment && c.limit == 2) {
        ASSERT_TRUE(third->windowAttachment(*viewer));
    }

    const auto sourceBefore = ids(*s);
    const bool moves = s->transferTab(moved, d, 99, c.select);
    EXPECT_EQ(moves, c.moves) << c.name;
    if (!c.moves) {
        EXPECT_EQ(ids(*s), sourceBefore) << c.name;
        EXPECT_EQ(s->tabCreationError.get(), localized("terminal.split.unavailable")) << c.name;
        return;
    }
    EXPECT_EQ(ids(*d).back(), moved) << c.name;
    EXPECT_EQ(d->existingAttachment(*viewer) == sourceAttachment, c.handsOver) << c.name;
    if (c.handsOver) {
        EXPECT_FALSE(s->existingAttachment(*viewer)) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransferDecisions,
    ::testing::Values(
        // The only tab takes the source's attachment along.
        TransferCase{"only tab", true, false, false, true, false, true, 2, true, true},
        // One of two with the other still shown, the limit reached: refused.
        TransferCase{"refused at the limit", true, false, false, false, true, false, 2, false, false},
        // The same move unselected into a destination with a selection goes without an attachment.
        TransferCase{"quiet destination", false, true, false, false, true, false, 2, true, false},
        // The moved shell is shown and the source moves on to a local tab: it hands its attachment over.
        TransferCase{"shown shell", true, false, false, true, false, false, 2, true, true},
        // A destination that has its own attachment keeps it when the tab arrives unselected.
        TransferCase{"destination keeps its own", false, true, true, false, false, false, 3, true, false}),
    [](const auto& info) {
        std::string n = info.param.name;
        std::replace(n.begin(), n.end(), ' ', '_');
        return n;
    });

TEST_F(WorkspacePeers, transferMovesSelectionsAndIndices) {
    struct Case {
        int moved;
        int selected;
        int index;
        std::vector<int> sourceAfter;
        std::optional<int> sourceSelected;
        int destinationPosition;
    };
    const Case cases[] = {
        {1, 1, 0, {0, 2}, 2, 0},
        {2, 2, 99, {0, 1}, 1, 1},
        {0, 1, -3, {1, 2}, 1, 0},
    };
    for (const auto& c : cases) {
        family = std::make_shared<TerminalWorkspace::Family>();
        windows.clear();
        auto s = window();
        auto d = window();
        addIdleShells(*s, 3);
        addIdleShells(*d, 1);
        const auto before = ids(*s);
        s->selectedTabID.set(before[std::size_t(c.selected)]);
        ASSERT_TRUE(s->transferTab(before[std::size_t(c.moved)], d, c.index, false));
        std::vector<Uuid> expected;
        for (int i : c.sourceAfter) expected.push_back(before[std::size_t(i)]);
        EXPECT_EQ(ids(*s), expected);
        EXPECT_EQ(s->selectedTabID.get(),
                  c.sourceSelected ? std::optional<Uuid>(before[std::size_t(*c.sourceSelected)]) : std::nullopt);
        EXPECT_EQ(ids(*d)[std::size_t(c.destinationPosition)], before[std::size_t(c.moved)]);
        EXPECT_EQ(d->selectedTabID.get(), before[std::size_t(c.moved)]);  // it had no selection
    }
    auto s = window();
    EXPECT_FALSE(s->transferTab(Uuid::random(), windows[0], 0, true));
    addIdleShells(*s, 1);
    EXPECT_FALSE(s->transferTab(s->tabs.get()[0].id(), s, 0, true));
    auto stranger = TerminalWorkspace::make(local, std::make_shared<TerminalWorkspace::Family>());
    EXPECT_FALSE(s->transferTab(s->tabs.get()[0].id(), stranger, 0, true));
}

TEST_F(WorkspacePeers, mergeIntoMovesEveryTabWhateverTheLimitAndLeavesTheFamily) {
    viewer->limit = 1;
    auto main = window();
    auto closing = window();
    auto kept = idleShell();
    addTabs(*main, {kept});
    main->selectedTabID.set(kept.id());
    auto shells = showPeer(*closing, 2);
    addIdleShells(*closing, 1);
    closing->selectTab(tabOf(shells[0]));
    group()->requestingWindow = closing;
    const auto moving = ids(*closing);
    closing->mergeInto(main);
    EXPECT_TRUE(closing->tabs->empty());
    std::vector<Uuid> expected{kept.id()};
    expected.insert(expected.end(), moving.begin(), moving.end());
    EXPECT_EQ(ids(*main), expected);
    EXPECT_EQ(main->selectedTabID.get(), kept.id());
    EXPECT_EQ(group()->requestingWindow.lock(), main);
    EXPECT_EQ(group()->catalogWindow.lock(), main);
    EXPECT_EQ(family->liveWindows(), (std::vector<std::shared_ptr<TerminalWorkspace>>{main}));
}

TEST_F(WorkspacePeers, closingRemoteTabsHidesShellsAndTheLastGivesUpThePeer) {
    auto w1 = window();
    auto w2 = window();
    auto shells = showPeer(*w1, 2);
    const Uuid x = tabOf(shells[0]), y = tabOf(shells[1]);
    ASSERT_TRUE(w1->transferTab(y, w2, 0, false));
    w1->closeTab(x);
    EXPECT_TRUE(group()->hiddenShells.contains(shells[0].id));
    EXPECT_EQ(group()->catalogWindow.lock(), w2);
    EXPECT_EQ(viewer->closes, 0);
    w2->closeTab(y);
    EXPECT_FALSE(group());
    EXPECT_EQ(viewer->closes, 1);
    EXPECT_TRUE(w2->tabs->empty());
}

TEST_F(WorkspacePeers, closingTheShownShellLeavesTheAttachmentIdleAndSelectsTheNextTab) {
    auto w = window();
    auto shells = showPeer(*w, 2);
    const Uuid x = tabOf(shells[0]), y = tabOf(shells[1]);
    auto l = idleShell();
    addTabs(*w, {l});
    ASSERT_TRUE(w->moveTab(y, x, false));  // [Y, X, L]
    w->selectTab(x);
    auto attachment = std::static_pointer_cast<FakeAttachment>(w->existingAttachment(*viewer));
    ASSERT_EQ(attachment->tabID().get(), shells[0].id);
    w->closeTab(x);
    EXPECT_EQ(w->selectedTabID.get(), l.id());
    EXPECT_EQ(attachment->tabID().get(), std::nullopt);
    EXPECT_EQ(attachment->state().get(), TerminalState::idle());
    EXPECT_EQ(attachment->closesSent, (std::vector<Uuid>{shells[0].id}));
    EXPECT_EQ(ids(*w), (std::vector<Uuid>{y, l.id()}));
}

TEST_F(WorkspacePeers, closingThePlaceholderRemovesThePeerEverywhere) {
    auto w = window();
    ASSERT_TRUE(w->ensureRemoteGroup(peer(viewer)));
    w->closeTab(family->group(viewer.get())->placeholderID);
    EXPECT_FALSE(group());
    EXPECT_TRUE(w->tabs->empty());
    EXPECT_TRUE(w->attachments.empty());
    w->removePeerTabs(*viewer);  // without a group: nothing
    EXPECT_EQ(viewer->closes, 1);
}

TEST_F(WorkspacePeers, destinationsKeepTheirOrderAndOfferToolsThatAreNotOpen) {
    auto w = window();
    auto other = window();
    auto a = FakePeerSession::connectedViewer();
    auto b = FakePeerSession::connectedViewer();
    auto c = FakePeerSession::connectedViewer();
    c->allowed_.set(false);  // connected, terminal not allowed
    c->files_.set(true);
    w->observePeers({peer(a, "A")});
    MainLoop::drain();
    w->observePeers({peer(b, "B"), peer(a, "A"), peer(c, "C")});
    MainLoop::drain();
    ASSERT_EQ(w->remoteDestinations->size(), 2u);
    EXPECT_EQ(w->remoteDestinations.get()[0].session, a);  // listed first, keeps its place
    EXPECT_EQ(w->remoteDestinations.get()[1].session, b);
    EXPECT_EQ(w->toolDestinations.get(), (std::vector<ToolDestination>{{peer(c, "C"), ToolKind::files}}));

    // A peer known twice is listed once, with the known record.
    addTabs(*w, {Tab::remote({Uuid::random(), peer(a, "old name"), shell(1)})});
    w->refreshDestinations();
    EXPECT_EQ(w->remoteDestinations.get()[0].name, "A");

    // Screen: a paired Mac while a grant is present.
    a->screen_.set(true);
    MainLoop::drain();
    EXPECT_EQ(w->toolDestinations->size(), 2u);

    // Opening the files tool removes it from every window; closing brings it back.
    other->observePeers({peer(c, "C")});
    MainLoop::drain();
    ASSERT_EQ(other->toolDestinations->size(), 1u);
    auto tool = w->showTool(ToolKind::files, peer(c, "C"));
    ASSERT_TRUE(tool);
    EXPECT_TRUE(other->toolDestinations->empty());
    EXPECT_EQ(other->showTool(ToolKind::files, peer(c, "C")), tool);  // selected where it is
    w->closeTab(tool->id);
    EXPECT_TRUE(tool->isClosed());
    EXPECT_EQ(other->toolDestinations->size(), 1u);

    // A disconnecting peer disappears and the list closes once nothing is left.
    w->tabs.set({});
    w->observePeers({peer(b, "B")});
    MainLoop::drain();
    w->showingNewTabDestinations.set(true);
    b->phase_.set(session::Phase::ended);
    MainLoop::drain();
    EXPECT_TRUE(w->remoteDestinations->empty());
    EXPECT_FALSE(w->showingNewTabDestinations.get());
}

TEST_F(WorkspacePeers, aToolClosesByItselfWhenItBecomesUnavailableWhereverItIs) {
    auto w = window();
    auto other = window();
    viewer->files_.set(true);
    auto tool = w->showTool(ToolKind::files, peer(viewer));
    ASSERT_TRUE(tool);
    ASSERT_TRUE(w->transferTab(tool->id, other, 0, true));
    viewer->files_.set(false);
    EXPECT_TRUE(other->tabs->empty());
    EXPECT_TRUE(tool->isClosed());
    EXPECT_FALSE(w->showTool(ToolKind::files, peer(viewer)));  // unavailable: nothing
    auto guestModel = std::make_shared<guest::GuestConnectionModel>(
        transport::Transport::create(std::make_shared<transport::testing::ScriptedLink>()));
    guestModel->phase.set(guest::GuestConnectionModel::Phase::connected);
    guestModel->screen()->media.remoteScreenAvailable.set(true);
    EXPECT_TRUE(TerminalWorkspace::toolAvailable(ToolKind::screen, *viewer, guestModel.get()));
    guestModel->isHost.set(true);
    EXPECT_FALSE(TerminalWorkspace::toolAvailable(ToolKind::screen, *viewer, guestModel.get()));
}

TEST_F(WorkspacePeers, admissionOfNewPeerShellsAndTabs) {
    struct Case {
        const char* name;
        int localShells;
        bool group;
        bool available;
        int catalogueShells;
        bool waiting;
        bool input;
        bool canOpen;
        bool canAdd;
    };
    const Case cases[] = {
        {"no group, capacity", 19, false, false, 0, false, true, true, true},
        {"no group, no capacity", 20, false, false, 0, false, true, false, false},
        {"group before the catalogue", 19, true, false, 0, false, true, true, true},
        {"group with a waiting request", 5, true, false, 0, true, true, false, true},
        {"group, peer full", 19, true, true, 20, false, true, false, false},
        {"group, room on the peer", 19, true, true, 3, false, true, true, true},
        {"input not allowed", 5, false, false, 0, false, false, false, true},
    };
    for (const auto& c : cases) {
        family = std::make_shared<TerminalWorkspace::Family>();
        family->pathMonitor = nullptr;
        windows.clear();
        viewer = FakePeerSession::connectedViewer();
        viewer->input_.set(c.input);
        auto w = window();
        addIdleShells(*w, c.localShells);
        if (c.group) {
            auto g = std::make_shared<TerminalWorkspace::RemoteGroup>();
            if (c.waiting) g->createWhenReady = [] {};
            family->remoteGroups[viewer.get()] = g;
            addTabs(*w, {Tab::remote({Uuid::random(), peer(viewer), std::nullopt})});
        }
        if (c.available) {
            viewer->requested = true;
            std::vector<protocol::TerminalTabInfo> list;
            for (int i = 0; i < c.catalogueShells; ++i) list.push_back(shell(i + 1));
            viewer->setCatalogue(list);
        }
        w->observePeers({peer(viewer)});
        EXPECT_EQ(w->canOpenPeerTerminal(*viewer), c.canOpen) << c.name;
        EXPECT_EQ(w->canAddTab(), c.canAdd) << c.name;
    }
}

TEST_F(WorkspacePeers, tabsOfAPeerListTheDistinctToolKindsInOrder) {
    auto w = window();
    auto other = window();
    auto tabOfKind = [&](ToolKind k) { return Tab::tool(std::make_shared<MacPeerToolTab>(k, peer(viewer))); };
    addTabs(*w, {tabOfKind(ToolKind::browser), tabOfKind(ToolKind::screen)});
    addTabs(*other, {tabOfKind(ToolKind::browser)});
    EXPECT_EQ(w->tabsOfPeer(*viewer),
              (std::pair<bool, std::vector<ToolKind>>{false, {ToolKind::screen, ToolKind::browser}}));
    addTabs(*other, {Tab::remote({Uuid::random(), peer(viewer), shell(1)})});
    EXPECT_TRUE(w->tabsOfPeer(*viewer).first);
}

TEST_F(WorkspacePeers, openRemoteTabAsksForTheTerminalOnceAndSelectsThePeersTab) {
    auto w = window();
    auto other = window();
    EXPECT_TRUE(w->openRemoteTab(viewer, "Studio"));
    EXPECT_EQ(viewer->terminalRequests, (std::vector<std::pair<int, int>>{{80, 24}}));
    EXPECT_EQ(w->selectedTabID.get(), group()->placeholderID);
    viewer->primary->state().set(TerminalState{TerminalState::Kind::opening, {}});
    EXPECT_TRUE(w->openRemoteTab(viewer, "Studio"));
    EXPECT_EQ(viewer->terminalRequests.size(), 1u);

    // Another window shows the peer's only tab selected: the catalogue window is brought forward.
    auto shells = std::vector<protocol::TerminalTabInfo>{shell(1)};
    viewer->setCatalogue(shells);
    MainLoop::drain();
    int activations = 0;
    w->onActivate = [&] { ++activations; };
    EXPECT_TRUE(other->openRemoteTab(viewer, "Studio"));
    EXPECT_EQ(activations, 1);
    EXPECT_TRUE(other->tabs->empty());
    EXPECT_EQ(w->selectedTabID.get(), tabOf(shells[0]));

    // A viewer that cannot use the terminal opens nothing.
    auto refused = FakePeerSession::connectedViewer();
    refused->ready_.set(false);
    EXPECT_FALSE(w->openRemoteTab(refused, "Other"));
}

TEST_F(WorkspacePeers, aNewShellOnThePeerIsSelectedUnlessTheUserMovedOn) {
    auto w = window();
    auto shells = showPeer(*w, 1);
    viewer->requested = true;
    std::vector<Uuid> completed;
    ASSERT_TRUE(w->openPeerTerminal(peer(viewer), [&](const Uuid& id) { completed.push_back(id); }));
    EXPECT_EQ(viewer->creations, 1);
    auto created = shell(2);
    viewer->finishCreation(created);
    MainLoop::drain();
    EXPECT_EQ(w->selectedTabID.get(), tabOf(created));
    EXPECT_EQ(completed, (std::vector<Uuid>{tabOf(created)}));

    ASSERT_TRUE(w->openPeerTerminal(peer(viewer), [&](const Uuid& id) { completed.push_back(id); }));
    w->selectTab(tabOf(shells[0]));  // the user moved on meanwhile
    auto later = shell(3);
    viewer->finishCreation(later);
    MainLoop::drain();
    EXPECT_EQ(w->selectedTabID.get(), tabOf(shells[0]));
    EXPECT_TRUE(group()->tabIDs.contains(later.id));
    EXPECT_EQ(completed.size(), 1u);
}

TEST_F(WorkspacePeers, aNewShellRequestWaitsForTheCatalogueAndReportsFailures) {
    auto w = window();
    ASSERT_TRUE(w->openPeerTerminal(peer(viewer)));
    EXPECT_EQ(viewer->terminalRequests, (std::vector<std::pair<int, int>>{{80, 24}}));
    EXPECT_TRUE(group()->createWhenReady);
    EXPECT_FALSE(w->canOpenPeerTerminal(*viewer));  // one request waits already
    viewer->allowsCreation = false;                 // the peer forbids tab creation meanwhile
    viewer->setCatalogue({shell(1)});
    MainLoop::drain();
    EXPECT_EQ(w->tabCreationError.get(), localized("terminal.tab.create.failed"));

    // The peer's terminal closes with a message while a request waits.
    w->tabCreationError.set(std::nullopt);
    viewer->allowsCreation = true;
    viewer->available_.set(false);
    viewer->primary->state().set(TerminalState{TerminalState::Kind::opening, {}});
    ASSERT_TRUE(w->openPeerTerminal(peer(viewer)));
    EXPECT_EQ(viewer->terminalRequests.size(), 1u);  // opening already: not asked again
    viewer->primary->state().set(TerminalState::closed("terminal.remote.closed"));
    MainLoop::drain();
    EXPECT_EQ(w->tabCreationError.get(), "terminal.remote.closed");
    EXPECT_FALSE(group()->createWhenReady);
    viewer->creationError_.set("terminal.remote.create.refused");
    MainLoop::drain();
    EXPECT_EQ(w->tabCreationError.get(), "terminal.remote.create.refused");
}

TEST_F(WorkspacePeers, reconnectionKeepsTheTabsRetriesOnThePathAndReopensTheSelectedShell) {
    auto w = window();
    auto shells = showPeer(*w, 2);
    w->selectTab(tabOf(shells[1]));
    std::vector<Uuid> reconnects;
    auto action = [&](const Uuid& shell) { reconnects.push_back(shell); };
    viewer->phase_.set(session::Phase::ended);
    MainLoop::drain();
    w->beginPeerReconnect(*viewer, action);
    EXPECT_EQ(reconnects, (std::vector<Uuid>{shells[1].id}));
    EXPECT_TRUE(w->isReconnecting(*viewer));
    EXPECT_TRUE(w->attachments.empty());
    EXPECT_EQ(pathUpdates.size(), 1u);
    w->beginPeerReconnect(*viewer, action);  // a second interruption starts no second monitor
    EXPECT_EQ(pathUpdates.size(), 1u);
    // The peer's terminal reported unusable: the tabs stay.
    viewer->remoteTerminalAllowed().set(false);
    MainLoop::drain();
    EXPECT_EQ(remoteShells(*w).size(), 2u);
    // Selecting while reconnecting only moves the selection.
    w->selectTab(tabOf(shells[1]));
    EXPECT_TRUE(w->attachments.empty());

    // The route comes back: the path monitor retries.
    pathUpdates[0](false);
    MainLoop::drain();
    EXPECT_EQ(reconnects.size(), 2u);
    pathUpdates[0](true);
    MainLoop::drain();
    EXPECT_EQ(reconnects.size(), 3u);

    // Connected again, catalogue first missing then listed: the selected shell opens on the new link.
    viewer->primary = nullptr;
    viewer->available_.set(false);
    viewer->phase_.set(session::Phase::connected);
    viewer->remoteTerminalAllowed().set(true);
    MainLoop::drain();
    EXPECT_EQ(viewer->preferredOnReconnect, shells[1].id);
    EXPECT_GE(viewer->tabRequests, 1);
    viewer->setCatalogue(shells);
    MainLoop::drain();
    EXPECT_FALSE(w->isReconnecting(*viewer));
    EXPECT_FALSE(group()->recoveryPathObservation);
    EXPECT_EQ(family->remoteGroups.size(), 1u);
    ASSERT_TRUE(viewer->primary);
    EXPECT_EQ(viewer->primary->tabID().get(), shells[1].id);
    EXPECT_EQ(w->selectedTabID.get(), tabOf(shells[1]));
    EXPECT_LE(int(viewer->windowTerminals.size()) + 1, viewer->limit);
}

TEST_F(WorkspacePeers, aRejectedOrAbandonedReconnectionIsNotRetried) {
    auto w = window();
    auto shells = showPeer(*w, 1);
    std::vector<Uuid> reconnects;
    viewer->phase_.set(session::Phase::ended);
    viewer->rejected = true;
    MainLoop::drain();
    w->beginPeerReconnect(*viewer, [&](const Uuid& s) { reconnects.push_back(s); });
    ASSERT_EQ(pathUpdates.size(), 1u);
    pathUpdates[0](true);
    MainLoop::drain();
    EXPECT_EQ(reconnects.size(), 1u);
    w->abandonPeerReconnect(*viewer);
    EXPECT_FALSE(group());
    EXPECT_TRUE(w->tabs->empty());
    // Without a reconnecting group nothing happens.
    auto other = FakePeerSession::connectedViewer();
    w->abandonPeerReconnect(*other);
    w->beginPeerReconnect(*other, [&](const Uuid& s) { reconnects.push_back(s); });
    EXPECT_EQ(reconnects.size(), 1u);
}

class AlertShell : public WorkspacePeers {
protected:
    void SetUp() override {
        WorkspacePeers::SetUp();
        clock = std::make_shared<TestClock>();
        family->clock = clock;
    }
    void run(TerminalWorkspace& w, Uuid shellID, Uuid channel) {
        done = false;
        task = spawn(drive(w.weak_from_this(), shellID, viewer, channel, &answer, &done));
    }
    static Task<void> drive(std::weak_ptr<TerminalWorkspace> w, Uuid shellID, std::shared_ptr<PeerSession> s,
                            Uuid channel, bool* answer, bool* done) {
        std::string name = "Studio";
        *answer =
            co_await TerminalWorkspace::openAlertShell(std::move(w), shellID, std::move(s), channel, std::move(name));
        *done = true;
    }
    std::shared_ptr<TestClock> clock;
    TaskHandle task;
    bool answer = false;
    bool done = false;
};

TEST_F(AlertShell, givesUpAfterEightSecondsAndAtOnceForAnOldChannel) {
    auto w = window();
    run(*w, Uuid::random(), Uuid::random());
    EXPECT_TRUE(done);
    EXPECT_FALSE(answer);
    EXPECT_EQ(viewer->alertTabRequests, 0);

    run(*w, Uuid::random(), viewer->alertChannel);
    EXPECT_EQ(viewer->alertTabRequests, 1);
    clock->advance(std::chrono::milliseconds(7960));
    EXPECT_FALSE(done);
    clock->advance(std::chrono::milliseconds(80));
    EXPECT_TRUE(done);
    EXPECT_FALSE(answer);
}

TEST_F(AlertShell, opensTheNamedShellOnceTheCatalogueArrives) {
    auto w = window();
    int activations = 0;
    w->onActivate = [&] { ++activations; };
    auto target = shell(2);
    run(*w, target.id, viewer->alertChannel);
    clock->advance(std::chrono::milliseconds(400));
    viewer->setCatalogue({shell(1), target});
    clock->advance(std::chrono::milliseconds(40));
    ASSERT_TRUE(done);
    EXPECT_TRUE(answer);
    EXPECT_EQ(viewer->primary->tabID().get(), target.id);
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(w->selectedTabID.get(), tabOf(target));
}

}  // namespace
}  // namespace vexa::workspace
