// The connections aggregate over the Mac's own model and window: what it does with the terminal events of
// its outgoing links. A link whose terminal was interrupted keeps its remote tabs and reopens their shell
// through the link, once there is a network; an ended link takes them away.
#include "dashboard/mac_connections.h"

#include <gtest/gtest.h>

#include "app/links/dashboard_links.h"
#include "base/strings.h"
#include "guest/guest_connection_model.h"
#include "guest/mac_guest_reception.h"
#include "lan/lan_connection_monitor.h"
#include "screen/peer_screen_hosting.h"
#include "screen/testing/served_screen.h"
#include "transport/testing/scripted_link.h"
#include "session/session_model.h"
#include "session/testing/test_support.h"
#include "terminal/terminal_appearance.h"
#include "terminal/terminal_surface.h"
#include "terminal/testing/fake_web_view.h"
#include "app/links/workspace_link.h"
#include "workspace/terminal_workspace.h"

namespace vexa::dashboard {
namespace {

using routes::OutgoingConnections;
using session::Phase;
using Event = OutgoingConnections::TerminalLinkEvent;

// Fixture with one window and the aggregate over the same session model. Tests call the
// aggregate's event handler or set signals by hand, then read the outcome from the window's tabs,
// the registered links or the connection list. No real peer takes part: phases and names are
// assigned directly.
class MacConnectionsTest : public session::testing::SessionTest {
protected:
    // The order matters: the fake web view factory and the path monitor are in place before the
    // window is made, and the window before the aggregate that takes it.
    void SetUp() override {
        SessionTest::SetUp();
        // The factory is static and outlives the fixture, so TearDown sets it back to null.
        terminal::TerminalSurface::setWebViewFactory([](const platform::webview::WebViewConfiguration&) {
            return std::make_unique<terminal::testing::FakeWebView>();
        });
        session::testing::pair(*own, *host);
        // The host is a Mac of the personal directory, reached through the cloud.
        auto c = configuration(own);
        // The cloud method used by the links needs a signal store; this one lives in memory.
        c.cloudStore = std::make_shared<session::testing::MemorySignalStore>();
        setup = session::SessionModel::create(c);
        setup->setUsesSTUN(false);
        setup->personalDirectory().setDevices({{host->fingerprint(), "Studio", session::PersonalDevice::Kind::mac}});
        // Instead of watching the network, this keeps the callback so that a test decides when the
        // path changes. The returned handle is null, so a stored callback stays in pathUpdates for
        // the whole test.
        family->pathMonitor = [this](std::function<void(bool)> update) {
            pathUpdates.push_back(std::move(update));
            return std::shared_ptr<void>();
        };
        window = workspace::TerminalWorkspace::make(app::links::WorkspaceLink::of(setup), family);
        connections = std::make_unique<MacConnections>(setup, window, lan::LANConnectionMonitor::system(preferences),
                                                       app::links::dashboardUses());
        // The lambda reads the field at each call, so a test can flip the network after the
        // aggregate was built.
        connections->setNetworkAvailable([this] { return network; });
    }
    // Exchanges are cancelled and the main loop drained while the aggregate, window and family
    // still exist, so that queued work finds them alive. They are then released in the reverse
    // order of their making.
    void TearDown() override {
        for (const auto& l : connections->registered()->links.get()) l.model->cancelExchange();
        MainLoop::drain();
        connections.reset();
        window.reset();
        family.reset();
        setup.reset();
        terminal::TerminalSurface::setWebViewFactory(nullptr);
        SessionTest::TearDown();
    }
    // The link to the host after a connection that ended, as the window last showed it: one remote tab
    // of the host's shell, selected.
    OutgoingConnections::Link endedLinkWithATab() {
        // A real start supplies the link and its model; the rest of its history is then set by
        // hand, without ever connecting.
        auto& registered = *connections->registered();
        auto link = registered.startBackgroundLink(host->fingerprint(), OutgoingConnections::Method::cloud(), {});
        // An ASSERT macro returns void and cannot be used in a function with a result. A failed
        // start therefore gives back an empty link, and the caller stops on its null model.
        EXPECT_TRUE(link);
        if (!link) return {};
        // The start is cancelled and drained so that none stays scheduled. One left over would
        // make the first step's hasScheduledStart true, where false is expected.
        link->model->cancelExchange();
        MainLoop::drain();
        EXPECT_FALSE(registered.hasScheduledStart(host->fingerprint()));
        // The interrupted connection needs an id of its own: the test later checks that the new
        // start names it as the connection it replaces.
        link->model->setOfferIDForTesting(Uuid::random());
        enter(*link->model, Phase::ended);
        // Groups are keyed by the address of this peer session. The test calls WorkspaceLink::of
        // again for the same model and relies on getting the session that the window knows.
        auto peer = app::links::WorkspaceLink::of(link->model);
        auto group = std::make_shared<workspace::TerminalWorkspace::RemoteGroup>();
        group->catalogWindow = window;
        family->remoteGroups[peer.get()] = group;
        const Uuid tab = Uuid::random();
        window->tabs.modify([&](auto& tabs) {
            tabs.push_back(workspace::TerminalWorkspace::Tab::remote(
                workspace::RemoteTab{tab, workspace::RemotePeer{peer, "Studio", nullptr}, shell}));
        });
        window->selectTab(tab);
        return *link;
    }
    // Counts the remote tabs alone, so a local tab in the window would not disturb the expected
    // numbers.
    std::size_t remoteTabs() const {
        std::size_t n = 0;
        for (const auto& t : window->tabs.get()) n += t.remoteTab() ? 1 : 0;
        return n;
    }

    std::shared_ptr<pairing::PairingIdentity> own = session::testing::identityOn(clock);
    std::shared_ptr<pairing::PairingIdentity> host = session::testing::identityOn(clock);
    std::shared_ptr<session::SessionModel> setup;
    // Kept by the fixture as well as given to the window, because tests place the path monitor and
    // the remote group in it directly.
    std::shared_ptr<workspace::TerminalWorkspace::Family> family =
        std::make_shared<workspace::TerminalWorkspace::Family>();
    std::shared_ptr<workspace::TerminalWorkspace> window;
    std::unique_ptr<MacConnections> connections;
    // The host's shell as its tab shows it. Its id is what a reopened link has to ask for.
    protocol::TerminalTabInfo shell{Uuid::random(), 2, "zsh", std::nullopt, std::nullopt};
    bool network = true;
    // One callback for each path monitor started, in order of starting.
    std::vector<std::function<void(bool)>> pathUpdates;
};

// Each step works on the state the one before left, so the table cannot be reordered. The same
// ended event appears twice with opposite results: the first keeps the tab, as nothing is
// reconnecting, and the last takes the count from 1 to 0, as a reconnection is under way.
TEST_F(MacConnectionsTest, AnInterruptedLinkReopensItsShellAndAnEndedOneTakesItsTabsAway) {
    auto& registered = *connections->registered();
    // The steps call this function directly, and calling an empty std::function throws.
    ASSERT_TRUE(registered.onWorkspaceTerminalEvent) << "the aggregate hears the links' terminal events";
    const auto link = endedLinkWithATab();
    ASSERT_TRUE(link.model);
    const auto peer = app::links::WorkspaceLink::of(link.model);
    // Read before the steps run, so the later comparison holds the interrupted connection's id
    // even if the new start gives the model another one.
    const auto interrupted = link.model->offerID();
    // In the order a link reports them; the first `ended` finds no reconnection under way. Interrupted
    // while there is no network, the tabs wait for the reconnection's path monitor.
    struct Step {
        const char* name;
        std::function<void()> run;
        // What the window reports: it stays true from the interruption until the final end.
        bool reconnecting;
        // Whether a start is scheduled for the host; it turns true only after the network is back.
        bool reopening;
        std::size_t tabs;
    };
    const Step steps[] = {
        {"the link ended before any interruption", [&] { registered.onWorkspaceTerminalEvent(link, Event::ended); },
         false, false, 1},
        {"its terminal was interrupted without a network",
         [&] {
             // The flag falls before the event is sent, since a reconnection that found a network
             // would not have to wait for the path monitor.
             network = false;
             registered.onWorkspaceTerminalEvent(link, Event::interrupted);
         },
         true, false, 1},
        {"the network came back",
         [&] {
             network = true;
             // Guards the index below, and shows that the interruption started exactly one
             // monitor. A failed ASSERT leaves only this lambda, so the step's expectations still
             // run afterwards.
             ASSERT_EQ(pathUpdates.size(), 1u);
             // The monitor's update is handled on a later turn of the main loop.
             pathUpdates[0](true);
             // Stops as soon as the start is scheduled. After two seconds without one it gives up,
             // and the reopening expectation reports the failure.
             MainLoop::runUntil([&] { return registered.hasScheduledStart(host->fingerprint()); },
                                std::chrono::seconds(2));
         },
         true, true, 1},
        {"then the link ended", [&] { registered.onWorkspaceTerminalEvent(link, Event::ended); }, false, false, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.run();
        EXPECT_EQ(window->isReconnecting(*peer), step.reconnecting);
        // Checked before the drain below, which lets the scheduled start run.
        EXPECT_EQ(registered.hasScheduledStart(host->fingerprint()), step.reopening);
        if (step.reopening) {
            // The start asks for the shell the tab showed, in place of the connection that was interrupted.
            MainLoop::drain();
            EXPECT_EQ(session::testing::sharingOf(*link.model).preferredTerminalTabOnReconnect(), shell.id);
            EXPECT_EQ(link.model->replacingConnectionID(), interrupted);
            // Ends the reopened exchange so that it does not run on into the last step.
            link.model->cancelExchange();
            MainLoop::drain();
        }
        EXPECT_EQ(remoteTabs(), step.tabs);
    }
}

// The live connections of this Mac's own models, its links and its guests, as the status menu and the
// badge list them.
class ActiveConnectionsTest : public MacConnectionsTest {
protected:
    // The fingerprint and name are optional so that a test can leave the name out and see which
    // other name the list falls back to.
    std::shared_ptr<session::SessionModel> connectedModel(std::optional<std::string> fingerprint,
                                                          std::optional<std::string> name) {
        auto m = makeModel(own);
        m->peerFingerprint().set(std::move(fingerprint));
        m->peerDisplayName().set(std::move(name));
        enter(*m, Phase::connected);
        return m;
    }
    // The peer is given in the configuration, before the session is created. No display name is
    // set, so the listed name has to come from the personal directory or be generated.
    std::shared_ptr<session::SessionModel> incomingSession(std::string fingerprint) {
        auto c = configuration(own);
        c.incomingPeerFingerprint = std::move(fingerprint);
        auto m = session::SessionModel::create(std::move(c));
        enter(*m, Phase::connected);
        return m;
    }
    // A guest connection over a scripted link, put straight into the connected phase. With `host`
    // true this Mac is the side that shares; with false it is the viewer.
    std::shared_ptr<guest::GuestConnectionModel> guestModel(bool host) {
        auto g = std::make_shared<guest::GuestConnectionModel>(
            transport::Transport::create(std::make_shared<transport::testing::ScriptedLink>()));
        g->phase.set(guest::GuestConnectionModel::Phase::connected);
        g->isHost.set(host);
        return g;
    }
    // Uses the reception held at the moment of the call, so a test that replaces it lists the new
    // one.
    std::vector<ActiveConnection> list() { return connections->activeConnections(*reception); }

    std::shared_ptr<guest::MacGuestReception> reception = std::make_shared<guest::MacGuestReception>(nullptr);
};

// The fixture's own model exists here but is not connected, so it does not count as a connection.
TEST_F(ActiveConnectionsTest, NothingLiveListsNothing) {
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(ActiveConnection{}.usesSummary(), "");
    // Nothing is asserted afterwards; ending an empty list just has to run through.
    spawn(connections->disconnectAll(reception));
    MainLoop::drain();
}

TEST_F(ActiveConnectionsTest, IncomingFirstOncePerSourceWithTheirNamesAndSymbols) {
    using Source = ActiveConnection::Source;
    // Both are sixteen characters long. The generated name of the unnamed peer shows the first
    // eight, "UNNAMED0".
    const std::string phone = "PHONE000PHONE000", unnamed = "UNNAMED0UNNAMED0";
    setup->personalDirectory().setDevices({{host->fingerprint(), "Studio", session::PersonalDevice::Kind::mac},
                                           {phone, "Pocket", session::PersonalDevice::Kind::phone}});
    // The Mac's own model counts as an incoming connection. It has no display name here, so the
    // row takes "Studio" from the personal directory.
    setup->peerFingerprint().set(host->fingerprint());
    enter(*setup, Phase::connected);
    // A concurrent session for the same peer is the own model's connection already.
    setup->incomingRegisteredSessions().set({incomingSession(host->fingerprint()), incomingSession(phone),
                                             incomingSession(unnamed)});
    // The first link goes to the peer that is also connected inwards, and both are listed because
    // their sources differ. A model's display name wins over the link's name ("Studio Link");
    // without one the link's name is used ("Tower"). The idle link is not connected and is left
    // out.
    connections->registered()->links.set({{host->fingerprint(), "Studio (link)", connectedModel("L1", "Studio Link")},
                                          {"other", "Tower", connectedModel("L2", std::nullopt)},
                                          {"idle", "Idle", makeModel(own)}});
    const auto joined = Uuid::random();
    // This guest's model has no peer name, so the row is named by the session's number, 7.
    connections->guests()->sessions.set({guest::OutgoingGuest{joined, 7, "code", guestModel(false), {}}});
    // The reception assigns the number, so the expected row is built from what it returned.
    const auto received = reception->addEntry(guestModel(true)).id;

    const auto live = list();
    struct Row {
        Source id;
        bool incoming;
        std::string name, symbol;
    };
    // Own model plus three incoming sessions give three rows, as the host appears twice; the
    // received guest adds one, the three links two and the joined guest one, seven in all. Without
    // a directory entry the symbol depends on direction: "display.2" for an incoming peer,
    // "laptopcomputer" for a link.
    const std::vector<Row> expected = {
        {ActiveConnection::Registered{host->fingerprint()}, true, "Studio", "laptopcomputer"},
        {ActiveConnection::Registered{phone}, true, "Pocket", "iphone"},
        {ActiveConnection::Registered{unnamed}, true, localizedFormat("device.generated.name", {"UNNAMED0"}), "display.2"},
        {ActiveConnection::ReceivedGuest{received}, true, localizedFormat("guest.number", {std::to_string(received)}),
         "person"},
        {ActiveConnection::Link{host->fingerprint()}, false, "Studio Link", "laptopcomputer"},
        {ActiveConnection::Link{"other"}, false, "Tower", "laptopcomputer"},
        {ActiveConnection::JoinedGuest{joined}, false, localizedFormat("guest.number", {"7"}), "person"},
    };
    // Stops the test on a different length, since the loop indexes both lists.
    ASSERT_EQ(live.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(live[i].id, expected[i].id) << i;
        EXPECT_EQ(live[i].incoming, expected[i].incoming) << i;
        EXPECT_EQ(live[i].name, expected[i].name) << i;
        EXPECT_EQ(live[i].symbol, expected[i].symbol) << i;
    }

    // Ending a received guest drops its entry at once; one already gone changes nothing.
    spawn(connections->disconnect(ActiveConnection::ReceivedGuest{received}, reception));
    // The loop is not drained in between, so the entry has to be gone by the time spawn returns.
    EXPECT_TRUE(reception->entries().empty());
    spawn(connections->disconnect(ActiveConnection::ReceivedGuest{received}, reception));
    // A joined guest is stopped and stays listed among the sessions.
    spawn(connections->disconnect(ActiveConnection::JoinedGuest{joined}, reception));
    EXPECT_EQ(connections->guests()->sessions.get().size(), 1u);
    EXPECT_NE(connections->guests()->sessions.get()[0].model->phase.get(), guest::GuestConnectionModel::Phase::connected);
    MainLoop::drain();
    for (const auto& l : connections->registered()->links.get()) l.model->cancelExchange();
    // TearDown cancels the links' exchanges but not those of incoming sessions, so the test ends
    // them itself.
    for (const auto& s : setup->incomingRegisteredSessions().get()) s->cancelExchange();
    setup->incomingRegisteredSessions().set({});
}

TEST_F(ActiveConnectionsTest, AViewerListsItsTerminalAndToolTabsInOrder) {
    const auto model = connectedModel("L1", "Laptop");
    connections->registered()->links.set({{"laptop", "Laptop", model}});
    // The tabs below carry this peer session, which is what ties them to the link's model.
    const auto peer = app::links::WorkspaceLink::of(model);
    using Kind = workspace::MacPeerToolTab::Kind;
    // The tabs go in as files, screen, files, terminal and are listed as terminal, screen, files:
    // the order does not follow the tabs, and two tabs of one kind count once.
    window->tabs.modify([&](auto& tabs) {
        for (const auto kind : {Kind::files, Kind::screen, Kind::files})
            tabs.push_back(workspace::TerminalWorkspace::Tab::tool(
                std::make_shared<workspace::MacPeerToolTab>(kind, workspace::RemotePeer{peer, "Laptop", nullptr})));
        tabs.push_back(workspace::TerminalWorkspace::Tab::remote(
            workspace::RemoteTab{Uuid::random(), workspace::RemotePeer{peer, "Laptop", nullptr}, shell}));
    });
    const auto live = list();
    ASSERT_EQ(live.size(), 1u);
    using Use = ActiveConnection::Use;
    EXPECT_EQ(live[0].uses, (std::vector<Use>{Use::terminal, Use::screenTool, Use::filesTool}));
    EXPECT_EQ(live[0].usesSummary(), localized("terminal.title") + " \u00B7 " + localized("screen.sharing.title") +
                                         " \u00B7 " + localized("files.sharing.title"));
    // The tabs go first, so that the model's end finds none that refer to it.
    window->tabs.set({});
    model->cancelExchange();
    MainLoop::drain();
}

// What a peer uses of this Mac as its host: the screen it is shown (watched, or controlled while control is
// permitted)
// and then a terminal it has attached. A guest that is the viewer lists what it views instead, so its own
// screen state counts for nothing.
TEST_F(ActiveConnectionsTest, AHostListsTheScreenItSharesAndTheTerminalItsPeerAttached) {
    using Use = ActiveConnection::Use;
    struct Case {
        const char* name;
        // In order: this Mac is the sharing side, its screen is shared, control is permitted, and
        // the peer has a terminal attached.
        bool host, sharing, granted, attached;
        std::vector<Use> uses;
    };
    // A grant matters only with a shared screen: sharing alone gives screenView, sharing with a
    // grant gives screenControl in its place, and a grant alone gives nothing. An attached
    // terminal is added after the screen.
    const Case cases[] = {
        {"nothing shared", true, false, false, false, {}},
        {"a watched screen", true, true, false, false, {Use::screenView}},
        {"a controlled screen", true, true, true, false, {Use::screenControl}},
        {"a grant without a shared screen", true, false, true, false, {}},
        {"a watched screen and a terminal", true, true, false, true, {Use::screenView, Use::terminal}},
        {"only a terminal", true, false, false, true, {Use::terminal}},
        {"the viewer's side", false, true, true, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto guest = guestModel(c.host);
        guest->screen()->media.isSharing.set(c.sharing);
        guest->screen()->control.permitsRemoteControl.set(c.granted);
        // The guest's terminals run on a session of their own, so the attachment is set on that
        // model and not on the guest.
        auto terminal = connectedModel("G1", "Studio");
        session::testing::sharingOf(*terminal).remoteTerminalAttached().set(c.attached);
        guest->connection.terminalSession.set(terminal);
        // A new reception for each case drops the previous guest, which keeps the list at one
        // entry.
        reception = std::make_shared<guest::MacGuestReception>(nullptr);
        reception->addEntry(guest);
        const auto live = list();
        ASSERT_EQ(live.size(), 1u);
        EXPECT_EQ(live[0].uses, c.uses);
        guest->screen()->control.permitsRemoteControl.set(false);
        terminal->cancelExchange();
        MainLoop::drain();
    }

    // A registered peer's incoming session lists the terminal it has attached.
    const std::string peer = "PEER0000PEER0000";
    // The own model is not connected in this test, so this session is the only one listed.
    auto incoming = incomingSession(peer);
    session::testing::sharingOf(*incoming).remoteTerminalAttached().set(true);
    setup->incomingRegisteredSessions().set({incoming});
    reception = std::make_shared<guest::MacGuestReception>(nullptr);
    const auto live = list();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].id, (ActiveConnection::Source{ActiveConnection::Registered{peer}}));
    EXPECT_EQ(live[0].uses, (std::vector<Use>{Use::terminal}));
    incoming->cancelExchange();
    setup->incomingRegisteredSessions().set({});
    MainLoop::drain();
}

// A paired peer watching or controlling this Mac's screen through its incoming session lists that use,
// from the screen this Mac hosts for it; each change of that screen, its sharing or its control is announced.
TEST_F(ActiveConnectionsTest, ARegisteredPeerListsTheScreenThisMacHostsForIt) {
    using Use = ActiveConnection::Use;
    const std::string peer = "PEER0000PEER0000";
    auto c = configuration(own);
    c.incomingPeerFingerprint = peer;
    // The hosting feature has to be in the configuration before the session is created. The
    // incomingSession helper does not add it, so the session is built here.
    c.features.push_back(screen::PeerScreenHosting::factory({}, {}));
    auto incoming = session::SessionModel::create(std::move(c));
    enter(*incoming, Phase::connected);
    setup->incomingRegisteredSessions().set({incoming});
    // Lets work queued by the setup finish before counting starts, because the counts below are
    // exact.
    MainLoop::drain();
    auto hosting = incoming->feature<screen::PeerScreenHosting>();
    ASSERT_TRUE(hosting);
    int announced = 0;
    // The subscription is held in a variable for the length of the test, so that the handler stays
    // connected.
    auto counting = connections->objectWillChange().connect([&] { ++announced; });
    // If the list does not hold exactly one connection, this returns filesTool, which no
    // expectation here contains. The comparison then fails without an index past the end.
    auto uses = [&] {
        const auto live = list();
        return live.size() == 1 ? live[0].uses : std::vector<Use>{Use::filesTool};
    };
    EXPECT_EQ(uses(), std::vector<Use>{});

    auto served = std::make_shared<screen::testing::ServedScreen>();
    // From here the aggregate has to follow the signals of the screen itself, as well as the
    // arrival or departure of a screen.
    hosting->hostedScreen.set(served);
    EXPECT_EQ(announced, 1) << "a screen began";
    EXPECT_EQ(uses(), std::vector<Use>{}) << "not shared yet";
    served->screen()->media.isSharing.set(true);
    EXPECT_EQ(announced, 2);
    EXPECT_EQ(uses(), std::vector<Use>{Use::screenView});
    EXPECT_EQ(list()[0].usesSummary(), localized("menu.status.screen.viewing"));
    // Control takes the place of viewing in the list; the two are not shown together.
    served->screen()->control.permitsRemoteControl.set(true);
    EXPECT_EQ(announced, 3);
    EXPECT_EQ(uses(), std::vector<Use>{Use::screenControl});
    session::testing::sharingOf(*incoming).remoteTerminalAttached().set(true);
    EXPECT_EQ(uses(), (std::vector<Use>{Use::screenControl, Use::terminal}));

    hosting->hostedScreen.set(nullptr);
    // A lower bound, since the terminal attachment just before may have been announced too.
    EXPECT_GE(announced, 4) << "the screen ended";
    const int before = announced;
    // The test still holds the old screen, so its signals can fire. A subscription left on it
    // would raise the count.
    served->screen()->media.isSharing.set(false);
    EXPECT_EQ(announced, before) << "an ended screen is no longer followed";
    // The attachment belongs to the session and not to the screen, so it is still listed. The
    // grant left on the old screen no longer counts.
    EXPECT_EQ(uses(), std::vector<Use>{Use::terminal});
    incoming->cancelExchange();
    setup->incomingRegisteredSessions().set({});
    MainLoop::drain();
}

// The windows offer a joined guest by its terminal session and its host's name: a change of either, or
// of its phase, is announced.
TEST_F(ActiveConnectionsTest, AJoinedGuestsTerminalNameAndPhaseAreAnnounced) {
    guest::OutgoingGuest joined;
    joined.id = Uuid::random();
    joined.number = 1;
    joined.method = "code";
    joined.model = guestModel(false);
    // The helper returns a connected model. It is set back so that the last change below really
    // changes the phase.
    joined.model->phase.set(guest::GuestConnectionModel::Phase::connecting);
    // The list receives a copy of the guest that shares its model, so changes made through
    // `joined.model` reach the aggregate. Setting it before the counter connects keeps this change
    // out of the count.
    connections->guests()->sessions.set({joined});
    int announced = 0;
    auto counting = connections->objectWillChange().connect([&] { ++announced; });
    const std::function<void()> changes[] = {
        [&] { joined.model->connection.terminalSession.set(connectedModel("G1", "Studio")); },
        [&] { joined.model->peerDisplayName.set("Studio"); },
        [&] { joined.model->phase.set(guest::GuestConnectionModel::Phase::connected); },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        const int before = announced;
        changes[i]();
        // Compared with the count just before the change and not with an exact number, as one
        // change may be announced more than once.
        EXPECT_GT(announced, before) << "change " << i << " was not announced";
    }
    // TearDown cancels only the registered links, so the guest is stopped here.
    joined.model->stop();
    MainLoop::drain();
}

}  // namespace
}  // namespace vexa::dashboard
