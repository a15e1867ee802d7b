// The root view on the test display: the home page's arrangement at the page widths that matter, and
// the terminal area kept under the other pages. Saves a PNG per width in build/test-artifacts/.
#include <gtest/gtest.h>
#include "base/testing/build_tree.h"

#include <gtkmm.h>
#include <gtkmm/init.h>

#include <filesystem>

#include "app/links/workspace_link.h"
#include "app/views/main_window.h"
#include "base/clock.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "guest/views/mac_guest_reception_section.h"
#include "platform/webview/webkit_web_view.h"
#include "session/session_model.h"
#include "session/testing/test_support.h"
#include "terminal/views/terminal_web_view.h"
#include "transport/testing/scripted_link.h"
#include "ui/testing/png_capture.h"
#include "ui/testing/window_fixture.h"
#include "ui/testing/x11_driver.h"
#include "workspace/testing/workspace_fixture.h"

namespace vexa::app::views {
namespace {

using workspace::MacWorkspacePage;

// Every test here builds its own view over the workspace fixture and puts it in a real window, so
// the checks read sizes and states that GTK itself worked out.
class MainWindowView : public workspace::testing::WorkspaceFixture {
protected:
    void SetUp() override {
        // gtk_init_check reports a missing display instead of ending the process. When the
        // assertion fails, SetUp returns here and the test's body is not run, though TearDown
        // still is.
        ASSERT_TRUE(gtk_init_check()) << "no display";
        // The C call above starts GTK alone. The gtkmm wrapper types need this step before a gtkmm
        // widget is made.
        Gtk::init_gtkmm_internals();
        WorkspaceFixture::SetUp();
    }
    // Until the window has drawn two whole frames since: the first lays out what changed, the second what
    // the views' frame callbacks sized from that layout.
    static void settle(GtkWindow* window) {
        // An expectation, not an assertion: a fatal failure would only leave this helper, so the
        // calling test goes on either way.
        EXPECT_TRUE(ui::testing::settleWindowAndFrameCallbacks(GTK_WIDGET(window))) << "the window drew no frames";
    }

protected:
    void TearDown() override {
        // Checked before the base class tears down, while the workspace fixture's state is still
        // there.
        ui::testing::expectNamed(names);
        workspace::testing::WorkspaceFixture::TearDown();
    }
    // Being a member, it is constructed with the fixture, before SetUp and so before a test makes
    // its first widget.
    ui::testing::NamesWatch names;
};

// One view is taken through all the widths in turn, so each case also tests the change from the
// layout before it. 599 and 600 stand on the two sides of the switch from stacked to side by side.
TEST_F(MainWindowView, homeSidebarFollowsThePageWidthAndTheTerminalAreaStaysMounted) {
    auto w = window();
    addIdleShells(*w, 1);
    auto navigation = std::make_shared<workspace::MacWorkspaceNavigation>();
    MacUnifiedView view(w, navigation, true, 1, UserDefaults::inMemory(), {});
    GtkWindow* window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_child(window, view.content());
    gtk_window_set_default_size(window, 800, 500);
    gtk_window_present(window);
    settle(window);
    GtkWidget* area = view.terminalArea().widget();
    struct Case {
        int page;
        bool horizontal;
        int sidebar;  // 0: its natural size
    };
    // The sidebar is not a fixed share of the page: 198 of 600 is 33%, 234 of 900 is 26%, and 258
    // of 1000 is 25.8%. A change to the width rule has to be worked out again for each row.
    const Case cases[] = {{599, false, 0}, {600, true, 198}, {900, true, 234}, {1000, true, 258}};
    for (const auto& c : cases) {
        // The window is as much wider than the page as its own frame takes.
        const int frame = gtk_widget_get_width(GTK_WIDGET(window)) - gtk_widget_get_width(view.content());
        // The widths in the table are the page's, not the window's. If the frame took 40 pixels,
        // the 599 case would ask for a window of 639.
        gtk_window_set_default_size(window, c.page + frame, 500);
        settle(window);
        // Fatal, because each check below assumes this page width. If the display gave another
        // size, the sidebar checks would fail for a misleading reason.
        ASSERT_EQ(gtk_widget_get_width(view.content()), c.page);
        EXPECT_EQ(view.homeIsHorizontal(), c.horizontal) << c.page;
        if (c.sidebar) {
            // The width is optional and is dereferenced on the next line, so an absent one has to
            // stop the test here.
            ASSERT_TRUE(view.homeSidebarWidthShown());
            EXPECT_DOUBLE_EQ(*view.homeSidebarWidthShown(), c.sidebar) << c.page;
            // The line above checks the width the view reports, this one the width GTK really gave
            // the widget. They can differ when a size request is not honoured.
            EXPECT_EQ(gtk_widget_get_width(view.homeSidebar()), c.sidebar) << c.page;
        } else {
            EXPECT_FALSE(view.homeSidebarWidthShown()) << c.page;
            // Stacked: the sidebar spans the page above the detail pane.
            EXPECT_EQ(gtk_widget_get_width(view.homeSidebar()), c.page) << c.page;
        }
        const auto artifacts = std::filesystem::path(::vexa::testing::binaryDir()) / "test-artifacts";
        std::filesystem::create_directories(artifacts);
        // The page width is part of the name, as in home-page-599.png, so the cases do not
        // overwrite each other's picture.
        const auto file = artifacts / ("home-page-" + std::to_string(c.page) + ".png");
        EXPECT_TRUE(ui::testing::savePng(GTK_WIDGET(window), file));
        // The terminal area is there under the home page, transparent and out of reach.
        EXPECT_EQ(gtk_widget_get_opacity(area), 0.0);
        EXPECT_FALSE(gtk_widget_get_can_target(area));
        // This tells a transparent area from a hidden one: opacity 0 leaves a widget mapped, while
        // making it invisible would unmap it.
        EXPECT_TRUE(gtk_widget_get_mapped(area));
    }
    // Nothing settles or drains after this, so the area has to become opaque and reachable within
    // the set call itself.
    navigation->page.set(MacWorkspacePage::terminal);
    EXPECT_EQ(gtk_widget_get_opacity(area), 1.0);
    EXPECT_TRUE(gtk_widget_get_can_target(area));
    gtk_window_destroy(window);
}

// The same window goes through three states: the sidebar setting without tabs, the setting with
// two tabs, and the top setting with the tabs still open. The sidebar needs both the setting and a
// tab.
TEST_F(MainWindowView, theSidebarLayoutShowsTheTabsBesideThePagesWhileThereAreTabs) {
    auto w = window();
    auto defaults = UserDefaults::inMemory();
    // Stored before the view is built, so the first layout already runs under the sidebar setting
    // and the missing sidebar below can only come from the missing tabs.
    defaults->set(workspace::views::kTabLayoutKey, UserDefaults::Json("sidebar"));
    auto navigation = std::make_shared<workspace::MacWorkspaceNavigation>();
    MacUnifiedView view(w, navigation, true, 1, defaults, {});
    GtkWindow* window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_child(window, view.content());
    gtk_window_set_default_size(window, 900, 500);
    gtk_window_present(window);
    settle(window);
    // No tabs: no sidebar, the bar keeps its top form.
    EXPECT_FALSE(view.sidebar());
    EXPECT_FALSE(view.bar().showsSidebar());
    addIdleShells(*w, 2);
    settle(window);
    // Fatal, since the lines below dereference the sidebar.
    ASSERT_TRUE(view.sidebar());
    EXPECT_TRUE(view.bar().showsSidebar());
    EXPECT_EQ(view.sidebar()->rows().size(), 2u);
    // Compares the underlying C widgets: the sidebar has to be the very first child of the
    // content, ahead of the pages.
    EXPECT_EQ(gtk_widget_get_first_child(view.content()), GTK_WIDGET(view.sidebar()->gobj()));
    EXPECT_EQ(view.sidebar()->get_width(), 244);
    const auto artifacts = std::filesystem::path(::vexa::testing::binaryDir()) / "test-artifacts";
    std::filesystem::create_directories(artifacts);
    EXPECT_TRUE(ui::testing::savePng(GTK_WIDGET(window), artifacts / "main-window-sidebar-layout.png"));
    // The setting back to the top layout takes the sidebar away at once.
    defaults->set(workspace::views::kTabLayoutKey, UserDefaults::Json("top"));
    EXPECT_FALSE(view.sidebar());
    EXPECT_FALSE(view.bar().showsSidebar());
    gtk_window_destroy(window);
    // Runs what the destroyed window left queued while the view, the navigation and the defaults
    // that callbacks may use are still alive.
    MainLoop::drain();
}

// The root view's rules on what it watches: the terminal page goes once the last tab has, and switching a
// route off takes the window off the pages that need it.
TEST_F(MainWindowView, theNavigationFollowsTheTabsAndTheRouteSwitches) {
    using workspace::MacDestination;
    using guest::GuestExchangeMethod;
    auto w = window();
    addIdleShells(*w, 2);
    auto defaults = UserDefaults::inMemory();
    auto navigation = std::make_shared<workspace::MacWorkspaceNavigation>();
    MacUnifiedView view(w, navigation, true, 1, defaults, {});
    navigation->page.set(MacWorkspacePage::terminal);
    // `auto` makes a copy of the id, so it does not depend on the tab that is closed next.
    const auto first = w->tabs.get().front().id();
    w->closeTab(first);
    // The check below is that nothing changed. Without running the queued work first, it could
    // pass merely because the reaction had not happened yet.
    MainLoop::drain();
    EXPECT_EQ(navigation->page.get(), MacWorkspacePage::terminal) << "a tab is left";
    w->closeTab(w->tabs.get().front().id());
    // The move to the home page may come later through the main loop, so this waits for it, for
    // five seconds at most, and goes on as soon as it is seen.
    EXPECT_TRUE(MainLoop::runUntil([&] { return navigation->page.get() == MacWorkspacePage::home; },
                                   std::chrono::seconds(5)))
        << "the terminal page stayed without tabs";

    // `shown` is the destination on screen when the switch under `key` goes off, `after` the one
    // expected once the main loop has run.
    struct Case {
        const char* key;
        MacDestination shown;
        MacDestination after;
    };
    // The rows where both destinations are equal matter as much as the others: a manual invitation
    // outlives the push route and a device's page outlives the guest route. They fail if the rule
    // sends the window away from more pages than it should.
    const Case cases[] = {
        {"connection.apns", MacDestination::guestInvitation(GuestExchangeMethod::manual),
         MacDestination::guestInvitation(GuestExchangeMethod::manual)},
        {"connection.apns", MacDestination::guestInvitation(GuestExchangeMethod::qr),
         MacDestination::of(MacDestination::Kind::inviteGuest)},
        {"connection.apns", MacDestination::incomingPush("request"), MacDestination::of(MacDestination::Kind::permissions)},
        {"connection.guest", MacDestination::guestInvitation(GuestExchangeMethod::code),
         MacDestination::of(MacDestination::Kind::permissions)},
        {"connection.guest", MacDestination::of(MacDestination::Kind::connectGuest),
         MacDestination::of(MacDestination::Kind::macConnections)},
        {"connection.guest", MacDestination::device("peer"), MacDestination::device("peer")},
    };
    for (const auto& c : cases) {
        // Switched on first in each round, so that turning it off below is a real change. Several
        // rows share a key, and without this the second of them would only write false over false.
        defaults->set(c.key, UserDefaults::Json(true));
        MainLoop::drain();
        navigation->destination.set(c.shown);
        defaults->set(c.key, UserDefaults::Json(false));
        MainLoop::drain();
        EXPECT_EQ(navigation->destination.get(), c.after) << c.key << " " << int(c.shown.kind);
    }
    MainLoop::drain();
}

// The peer's tab that the home page opens holds the keyboard once its shell answers, whenever the page
// loads and whether or not a click came while it opened; with the focus elsewhere, one click takes it back.
TEST_F(MainWindowView, aPeersTabOpenedFromHomeTakesTheKeyboard) {
    terminal::TerminalSurface::setWebViewFactory(nullptr);  // real pages: the focus is the window's own
    if (!ui::testing::hasXdotool()) GTEST_SKIP() << "xdotool is not installed";
    // Reports the failing command and lets the test continue. An assertion would only leave the
    // lambda.
    auto run = [](const std::string& command) { EXPECT_TRUE(ui::testing::runCommand(command)) << command; };
    struct Case {
        const char* name;
        bool clickWhileOpening;
        bool loadedBeforeAnswer;
    };
    // The four rows are all the combinations of the two flags, so neither a click nor the order of
    // loading and answering goes untested with the other.
    const Case cases[] = {
        {"answered before the page loaded", false, false},
        {"answered after the page loaded", false, true},
        {"clicked while opening, answered before the page loaded", true, false},
        {"clicked while opening, answered after the page loaded", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The session, view and window are new in each round, so focus won by one case cannot make
        // the next one pass.
        auto w = window();
        auto peer = workspace::testing::FakePeerSession::connectedViewer();
        // The fake's own type is needed for setDisplay and setState. The cast is unchecked and
        // relies on this fake session handing out a FakeAttachment.
        auto attachment = std::static_pointer_cast<workspace::testing::FakeAttachment>(peer->primaryTerminal());
        auto display = terminal::TerminalDisplay::create(false);
        // Attached before the tab is opened, so the test keeps hold of the display it later resets
        // and whose page it questions.
        attachment->setDisplay(display);
        auto navigation = std::make_shared<workspace::MacWorkspaceNavigation>();
        MacUnifiedView view(w, navigation, true, 1, UserDefaults::inMemory(), {});
        GtkWindow* window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_child(window, view.content());
        gtk_window_set_default_size(window, 800, 500);
        gtk_window_present(window);
        settle(window);
        const auto xid = platform::webview::x11WindowOf(window);
        // Fatal, because the id is dereferenced to build the commands below.
        ASSERT_TRUE(xid);
        // With --window the position counts from the window's own corner, so 500, 300 falls inside
        // the 800 by 500 window wherever it is placed.
        const auto click = "xdotool mousemove --window " + std::to_string(*xid) + " 500 300 click 1";
        // The X focus has to be on this window before focus inside it can be judged. --sync makes
        // the command wait until the focus has arrived.
        run("xdotool windowfocus --sync " + std::to_string(*xid));

        ASSERT_TRUE(w->openRemoteTab(peer, "Studio"));
        navigation->page.set(MacWorkspacePage::terminal);
        settle(window);
        // A case with clicks makes two of them: this one lands on the page shown before the reset,
        // the next on the fresh page while the shell is opening.
        if (c.clickWhileOpening) run(click);
        // Opening the peer's shell starts its display afresh: a new page.
        display->reset();
        attachment->setState({protocol::TerminalState::Kind::opening, {}});
        if (c.clickWhileOpening) run(click);
        // Drawing frames here gives the new page time before the answer. In the other cases the
        // shell becomes active without that wait.
        if (c.loadedBeforeAnswer) settle(window);
        attachment->setState(protocol::TerminalState::active());
        // Fetched only after the reset, so the checks below question the page that is now in use.
        auto& page = display->surface().webView();
        // The script's result comes through a callback, so the main loop is run until it is there.
        // No answer in ten seconds, or one that is not a string, gives the empty string, which
        // matches no element.
        auto activeElement = [&] {
            std::optional<platform::webview::ScriptResult> result;
            page.evaluate("document.activeElement.tagName",
                          [&](const platform::webview::ScriptResult& r) { result = r; });
            MainLoop::runUntil([&] { return result.has_value(); }, std::chrono::seconds(10));
            return result && result->value.is_string() ? result->value.get<std::string>() : std::string();
        };
        // Both levels are needed: the web view must have the window's focus, and inside the page a
        // text area must be the active element. The script is run only once the first holds. HTML
        // reports tag names in capitals, hence TEXTAREA.
        auto holdsTheKeyboard = [&] {
            return MainLoop::runUntil([&] { return page.hasFocus() && activeElement() == "TEXTAREA"; },
                                      std::chrono::seconds(10));
        };
        EXPECT_TRUE(holdsTheKeyboard()) << "the peer's tab did not take the keyboard";

        // Clears the window's focus, and the assertion below proves it. Otherwise the last check
        // could pass on focus left from before the click.
        gtk_root_set_focus(GTK_ROOT(window), nullptr);
        ASSERT_FALSE(page.hasFocus());
        run(click);
        EXPECT_TRUE(holdsTheKeyboard()) << "one click left the terminal without the keyboard";
        gtk_window_destroy(window);
        MainLoop::drain();
    }
}

// A guest hosted from the invite page hands over once connected: the window shows that guest's own page
// of the receive tab instead of the invitation screen.
// The receive tab's search outlives the page's rebuilds while the tab is on screen, not a visit elsewhere.
TEST_F(MainWindowView, theReceiveTabsSearchIsKeptWhileItIsShownAndEmptiedWhenItIsLeft) {
    // The search text belongs to the receive tab, which covers both the permissions list and a
    // single device's page. Moving between those two keeps it, and leaving in either of two ways
    // empties it.
    auto w = window();
    auto navigation = std::make_shared<workspace::MacWorkspaceNavigation>();
    MacUnifiedView view(w, navigation, true, 1, UserDefaults::inMemory(), {});
    using workspace::MacDestination;
    navigation->page.set(MacWorkspacePage::home);
    navigation->destination.set(MacDestination::of(MacDestination::Kind::permissions));
    view.setReceiveSearchText("studio");
    // This swaps the page being shown, which is where a text kept only in the page's own widgets
    // would be lost.
    navigation->destination.set(MacDestination::permissionDevice("peer-a"));
    EXPECT_EQ(view.receiveSearchText(), "studio") << "a device's page is the same tab";
    navigation->destination.set(MacDestination::of(MacDestination::Kind::permissions));
    EXPECT_EQ(view.receiveSearchText(), "studio");

    // `leave` is a function because the two ways out change different values: one the destination,
    // the other the page while the destination stays on permissions.
    struct Case {
        const char* name;
        std::function<void()> leave;
    };
    const Case cases[] = {
        {"another destination", [&] { navigation->destination.set(MacDestination::of(MacDestination::Kind::pairedMacs)); }},
        {"the terminal page", [&] { navigation->page.set(MacWorkspacePage::terminal); }},
    };
    for (const auto& c : cases) {
        // Page, destination and text are all put back, so a case does not depend on where the one
        // before it ended.
        navigation->page.set(MacWorkspacePage::home);
        navigation->destination.set(MacDestination::of(MacDestination::Kind::permissions));
        view.setReceiveSearchText("studio");
        // The text is read straight after, with no drain between, so it has to be emptied within
        // the navigation call.
        c.leave();
        EXPECT_EQ(view.receiveSearchText(), "") << c.name;
    }
}

// The reception section stands in a window by itself, without the root view. The handover is
// therefore seen only as a change of the shared navigation's destination.
TEST_F(MainWindowView, aHostedGuestThatConnectsIsShownOnItsOwnReceivePage) {
    auto w = window();
    auto preferences = UserDefaults::inMemory();
    auto reception = std::make_shared<guest::MacGuestReception>(preferences);
    reception->modelEnvironment.preferences = preferences;
    // Supplies models with a scripted link in place of a real connection, a new one for each
    // transport made.
    reception->modelEnvironment.makeTransport = [] {
        auto page = std::make_shared<transport::testing::ScriptedLink>();
        // The guest terminal's frames: a send left pending would hold its transport past the test.
        page->answers["sendTerminal"] = {transport::testing::Reply::ofValue("sent")};
        return transport::Transport::create(page);
    };
    auto navigation = std::make_shared<workspace::MacWorkspaceNavigation>();
    auto windowNavigation = std::make_shared<workspace::MacWindowNavigation>(navigation, w);
    // The factory's result is cast to the concrete section for its showing(). A section of another
    // type gives null and stops the test below.
    auto* section = dynamic_cast<guest::views::MacGuestReceptionSection*>(
        makeGuestReceptionSection(reception, nullptr, guest::GuestExchangeMethod::manual, windowNavigation));
    ASSERT_TRUE(section);
    GtkWindow* window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_child(window, GTK_WIDGET(section->gobj()));
    gtk_window_set_default_size(window, 600, 600);
    gtk_window_present(window);
    ASSERT_TRUE(MainLoop::runUntil([&] { return section->showing().has_value(); }, std::chrono::seconds(10)))
        << "a fixed method starts when shown";
    // Taken as a copy, so the test can go on driving the model after the handover. The destination
    // saved next is what the person later returns to.
    const auto entry = *section->showing();
    const auto before = navigation->destination.get();

    // The role is set before the phase, so whatever reacts to the connection already finds this
    // side to be the host.
    entry.model->isHost.set(true);
    entry.model->phase.set(guest::GuestConnectionModel::Phase::connected);
    const auto page = workspace::MacDestination::permissionDevice(workspace::receivedGuestDeviceID(entry.id));
    EXPECT_TRUE(MainLoop::runUntil([&] { return navigation->destination.get() == page; }, std::chrono::seconds(10)))
        << "still on the invitation";
    // Handed over once: the person going back to the invite page is not sent away again.
    navigation->destination.set(before);
    // A further change on the connected guest, which would set off a second handover if the first
    // were not remembered. The wait below has a condition that is never true, so it lasts its full
    // 200 milliseconds.
    entry.model->peerDisplayName.set("Kitchen");
    // A time in which it must not happen.
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(navigation->destination.get(), before);
    // Stopped before its window goes, and the drain at the end then runs what both have queued.
    entry.model->stop();
    gtk_window_destroy(window);
    MainLoop::drain();
}

// The window's remote-tab peers: the outgoing links first, then each connected joined guest that has a
// terminal session, named by its host or else by its number.
TEST_F(MainWindowView, theRemotePeersAreTheLinksThenTheConnectedGuestsWithATerminal) {
    using Phase = guest::GuestConnectionModel::Phase;
    auto clock = std::make_shared<TestClock>();
    // Each call makes a separate session with its own transport, so a peer that carries the wrong
    // session cannot compare equal by accident.
    auto terminalSession = [&] {
        return session::SessionModel::createGuestTerminal({std::make_shared<session::testing::ScriptedTransport>(),
                                                           true, clock->now(), std::nullopt, false, clock, nullptr});
    };
    struct Case {
        const char* label;
        Phase phase;
        bool terminal;
        std::optional<std::string> hostName;
        std::optional<std::string> offeredAs;  // none: not offered
    };
    // All the guests go into one call, so the table tests the filter and the order together. The
    // first row expects the number 1 because guests are numbered from 1 in table order; moving it
    // would change its expected name.
    const Case cases[] = {
        {"connected, unnamed", Phase::connected, true, std::nullopt, localizedFormat("guest.number", {"1"})},
        {"connected, named", Phase::connected, true, "Studio", "Studio"},
        {"without a terminal", Phase::connected, false, std::nullopt, std::nullopt},
        {"still connecting", Phase::connecting, true, std::nullopt, std::nullopt},
        {"ended", Phase::ended, true, std::nullopt, std::nullopt},
    };
    const routes::OutgoingConnections::Link link{"a1b2", "Laptop", terminalSession()};
    std::vector<guest::OutgoingGuest> guests;
    std::int64_t number = 0;
    for (const auto& c : cases) {
        guest::OutgoingGuest joined;
        joined.id = Uuid::random();
        joined.number = ++number;
        joined.method = "code";
        joined.model = std::make_shared<guest::GuestConnectionModel>(
            transport::Transport::create(std::make_shared<transport::testing::ScriptedLink>()));
        if (c.terminal) joined.model->connection.terminalSession.set(terminalSession());
        // The name is set only where the row has one, so the unnamed rows keep the model's initial
        // value.
        if (c.hostName) joined.model->peerDisplayName.set(c.hostName);
        joined.model->phase.set(c.phase);
        guests.push_back(joined);
    }
    const auto peers = remotePeers({link}, guests);
    ASSERT_FALSE(peers.empty());
    // The expected link is made by a second call of `of`, so links made from the same session have
    // to compare equal.
    EXPECT_EQ(peers[0].session, app::links::WorkspaceLink::of(link.model));
    EXPECT_EQ(peers[0].name, "Laptop");
    EXPECT_FALSE(peers[0].guest);
    // Walks the peers alongside the table, starting after the link at 0. The two offered rows take
    // places 1 and 2, which leaves `next` at 3.
    std::size_t next = 1;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        if (!c.offeredAs) {
            // A guest that is not offered must be missing from the whole list, not just from the
            // next place.
            for (const auto& p : peers) EXPECT_NE(p.guest, guests[i].model) << c.label << ": offered";
            continue;
        }
        // Keeps the index below in range when too few peers were offered.
        ASSERT_LT(next, peers.size()) << c.label << ": not offered";
        const auto& p = peers[next++];
        EXPECT_EQ(p.guest, guests[i].model) << c.label;
        EXPECT_EQ(p.session, app::links::WorkspaceLink::of(guests[i].model->connection.terminalSession.get()))
            << c.label;
        EXPECT_EQ(p.name, *c.offeredAs) << c.label;
    }
    // Catches additional peers at the end, which the walk over the table would not reach.
    EXPECT_EQ(next, peers.size());
    for (auto& g : guests) g.model->stop();
    MainLoop::drain();
}

}  // namespace
}  // namespace vexa::app::views
