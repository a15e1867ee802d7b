// Every navigation transition and reconciliation rule, on a window whose workspace holds idle tabs.
#include "workspace/navigation.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/strings.h"
#include "workspace/testing/workspace_fixture.h"

namespace vexa::workspace {
namespace {

using D = MacDestination;
using K = MacDestination::Kind;
using Page = MacWorkspacePage;
using guest::GuestExchangeMethod;

// Drives real navigation objects against a fixture workspace. `workspace` must stay held here,
// because the window keeps a weak reference to it. Tests that need a fresh start build their own
// `MacWorkspaceNavigation` and window instead of using `nav` and `win`.
class Navigation : public testing::WorkspaceFixture {
protected:
    void SetUp() override {
        WorkspaceFixture::SetUp();
        workspace = window();
        nav = std::make_shared<MacWorkspaceNavigation>();
        win = std::make_unique<MacWindowNavigation>(nav, workspace);
        win->watch(values);  // the first evaluation only records
    }
    // Edits accumulate in `values` across calls, so each `watch` differs from the one before by
    // just this edit. An edit that leaves a value equal to the recorded one triggers no rule.
    void change(const std::function<void(MacWatchedValues&)>& edit) {
        edit(values);
        win->watch(values);
    }
    // Starts with both routes on and a fixed lookup address, so a test can get a session without
    // going through `joinGuest`. A second call with the same method returns the running session
    // rather than a new one.
    guest::OutgoingGuest joined(GuestExchangeMethod method) {
        guest::OutgoingGuests::StartSettings settings{true, true, [] { return std::string("stun:example.org"); }};
        return guests.start(method, settings);
    }

    std::shared_ptr<TerminalWorkspace> workspace;
    std::shared_ptr<MacWorkspaceNavigation> nav;
    std::unique_ptr<MacWindowNavigation> win;
    // Both routes start on because their rules run on the change to off. `hasTabs` starts false,
    // so the test of lost tabs must first set it to true.
    MacWatchedValues values{false, {"dev-1", "guest-in-3", "guest-in-12"}, {"mac-1"}, {}, true, true};
    guest::OutgoingGuests guests;
};

// `SetUp` has already called `watch` once, so these defaults also show that the recording call
// moves nothing.
TEST_F(Navigation, aNewWindowStartsAtHomeWithPermissions) {
    EXPECT_EQ(nav->page.get(), Page::home);
    EXPECT_EQ(nav->destination.get(), D::of(K::permissions));
    EXPECT_FALSE(nav->commandPairing.get());
    EXPECT_FALSE(nav->joiningGuest.get());
    EXPECT_EQ(nav->preferences.get(), ui::SettingsSection::connection);
    EXPECT_EQ(win->deviceList.get(), D::of(K::macConnections));
    EXPECT_EQ(nav->beforePreferences, Page::home);
}

TEST_F(Navigation, destinationsCompareByCaseAndPayload) {
    EXPECT_EQ(D::permissionDevice("a"), D::permissionDevice("a"));
    EXPECT_NE(D::permissionDevice("a"), D::device("a"));
    EXPECT_NE(D::guestInvitation(GuestExchangeMethod::qr), D::guestInvitation(GuestExchangeMethod::manual));
    const Uuid id = Uuid::random();
    EXPECT_EQ(D::guest(id), D::guest(id));
    EXPECT_NE(D::guest(id), D::guest(Uuid::random()));
}

TEST_F(Navigation, theWindowsOwnTransitions) {
    // Each row gives the state expected after one trigger on a fresh window: page, destination and
    // the list a device falls back to. Where a row repeats a starting value, such as home for
    // `sidebarSelect`, it checks that the trigger leaves that value alone.
    struct Case {
        const char* name;
        std::function<void(MacWindowNavigation&)> trigger;
        Page page;
        D destination;
        D deviceList;
    };
    const Case cases[] = {
        {"open permissions", [](auto& w) { w.openPermissions(); }, Page::home, D::of(K::permissions),
         D::of(K::macConnections)},
        {"sidebar device", [](auto& w) { w.sidebarSelect(D::device("mac-1")); }, Page::home, D::device("mac-1"),
         D::of(K::pairedMacs)},
        {"sidebar other", [](auto& w) { w.sidebarSelect(D::of(K::inviteGuest)); }, Page::home, D::of(K::inviteGuest),
         D::of(K::macConnections)},
        {"macs list", [](auto& w) { w.macsListOpen(D::device("mac-1")); }, Page::home, D::device("mac-1"),
         D::of(K::macConnections)},
        {"paired macs", [](auto& w) { w.pairedMacsOpen("mac-2"); }, Page::home, D::device("mac-2"),
         D::of(K::pairedMacs)},
        {"receive tab", [](auto& w) { w.receiveTabOpen("dev-1"); }, Page::home, D::permissionDevice("dev-1"),
         D::of(K::macConnections)},
        {"received guest", [](auto& w) { w.showReceivedGuest(3); }, Page::home, D::permissionDevice("guest-in-3"),
         D::of(K::macConnections)},
        {"back row", [](auto& w) { w.backRow(D::of(K::pairedMacs)); }, Page::home, D::of(K::pairedMacs),
         D::of(K::macConnections)},
        {"show workspace", [](auto& w) { w.showWorkspace(); }, Page::terminal, D::of(K::permissions),
         D::of(K::macConnections)},
        {"close guest page", [](auto& w) { w.closeGuestPage(); }, Page::home, D::of(K::macConnections),
         D::of(K::macConnections)},
        {"permissions for a listed device", [](auto& w) { w.openPermissionsForDevice("dev-1", {"dev-1"}); }, Page::home,
         D::permissionDevice("dev-1"), D::of(K::macConnections)},
        {"permissions for an unlisted device", [](auto& w) { w.openPermissionsForDevice("dev-9", {"dev-1"}); },
         Page::home, D::of(K::permissions), D::of(K::macConnections)},
    };
    for (const auto& c : cases) {
        // A fresh pair for each row keeps one row's destination and remembered list from leaking
        // into the next.
        auto n = std::make_shared<MacWorkspaceNavigation>();
        MacWindowNavigation w(n, workspace);
        w.registration.set(MacRegistrationSheet{});
        c.trigger(w);
        EXPECT_EQ(n->page.get(), c.page) << c.name;
        EXPECT_EQ(n->destination.get(), c.destination) << c.name;
        EXPECT_EQ(w.deviceList.get(), c.deviceList) << c.name;
    }
    win->registerSheet({MacRegistrationSheet::Kind::connect, std::nullopt});
    EXPECT_EQ(win->registration.get(), (MacRegistrationSheet{MacRegistrationSheet::Kind::connect, std::nullopt}));
    // The device list is empty here, so the sheet closes even though the device is not found.
    win->openPermissionsForDevice("dev-1", {});
    EXPECT_FALSE(win->registration.get());
    nav->commandPairing.set(Uuid::random());
    win->cancelFingerprintConfirmation();
    EXPECT_FALSE(nav->commandPairing.get());
}

TEST_F(Navigation, settingsRemembersThePageItWasOpenedFrom) {
    win->openSettings();
    EXPECT_EQ(nav->page.get(), Page::settings);
    EXPECT_EQ(nav->preferences.get(), ui::SettingsSection::connection);
    EXPECT_FALSE(win->closeCommand(false));
    EXPECT_EQ(nav->page.get(), Page::home);

    // From the terminal page with a terminal selected, the menu opens the terminal section.
    addIdleShells(*workspace, 1);
    // `menuOpenSettings` asks the workspace for a selected display, so a tab has to be selected
    // before the terminal section can be expected.
    workspace->selectedTabID.set(workspace->tabs.get()[0].id());
    win->showWorkspace();
    win->menuOpenSettings(false);
    EXPECT_EQ(nav->preferences.get(), ui::SettingsSection::terminal);
    EXPECT_EQ(nav->beforePreferences, Page::terminal);
    // Pressed again while shown: nothing changes; the button only changes the section.
    win->menuOpenSettings(false);
    // Goes through `openPreferences` while settings already show, so `beforePreferences` must stay
    // on terminal rather than become settings.
    win->openSettings();
    EXPECT_EQ(nav->beforePreferences, Page::terminal);
    win->openConnectionSettings();
    EXPECT_EQ(nav->preferences.get(), ui::SettingsSection::connection);
    EXPECT_EQ(nav->beforePreferences, Page::terminal);
    // The last tab goes while settings show: closing returns home, not to an empty terminal page.
    workspace->tabs.set({});
    // `beforePreferences` still says terminal, but with no tabs left `closeCommand` replaces it
    // with home.
    EXPECT_FALSE(win->closeCommand(false));
    EXPECT_EQ(nav->page.get(), Page::home);
    EXPECT_TRUE(win->closeCommand(false));  // on home the window closes
}

TEST_F(Navigation, tabCommandsAndTheirPages) {
    // A new tab with no capacity still shows the terminal page.
    addIdleShells(*workspace, 20);
    // All 20 places are taken, so `openShell` adds nothing and the count below stays at 20.
    win->newTab("/");
    EXPECT_EQ(nav->page.get(), Page::terminal);
    EXPECT_EQ(workspace->tabs->size(), 20u);
    // Activating a tab selects it.
    win->openHome();
    const Uuid second = workspace->tabs.get()[1].id();
    win->openTab(second);
    EXPECT_EQ(workspace->selectedTabID.get(), second);
    EXPECT_EQ(nav->page.get(), Page::terminal);
    // Close on the terminal page closes the selected tab; with none, home.
    EXPECT_FALSE(win->closeCommand(false));
    EXPECT_EQ(workspace->tabs->size(), 19u);
    // Cleared by hand so that the next close takes the branch without a selected tab, while 19
    // tabs are still open.
    workspace->selectedTabID.set(std::nullopt);
    win->closeCommand(false);
    EXPECT_EQ(nav->page.get(), Page::home);
    // The open-terminal menu selects the first terminal tab.
    win->menuOpenTerminalWindow(false, "/");
    // Nothing was selected, so the first tab that is not a tool tab is chosen, and here that is
    // index 0.
    EXPECT_EQ(workspace->selectedTabID.get(), workspace->tabs.get()[0].id());
    EXPECT_EQ(nav->page.get(), Page::terminal);
    // With a sheet attached, menu commands change nothing.
    win->openHome();
    // Home is a page from which each of these would otherwise have an effect: the menus would
    // switch page and the close command would return true.
    win->menuOpenTerminalWindow(true, "/");
    win->menuOpenSettings(true);
    EXPECT_FALSE(win->closeCommand(true));
    EXPECT_EQ(nav->page.get(), Page::home);
    win->showWorkspace();
    win->menuOpenHome(true);
    EXPECT_EQ(nav->page.get(), Page::terminal);
    win->menuOpenHome(false);
    EXPECT_EQ(nav->page.get(), Page::home);
    // The last tab closed through the confirmation, on the terminal page: home.
    win->tabLanded();
    // Emptying the list directly bypasses `closeTab` and `watch`, so the page can move home only
    // through the call below.
    workspace->tabs.set({});
    win->lastTabClosedByConfirmation();
    EXPECT_EQ(nav->page.get(), Page::home);
    // Gone workspace: tab actions do nothing.
    MacWindowNavigation orphan(nav, std::weak_ptr<TerminalWorkspace>());
    orphan.newTab("/");
    EXPECT_EQ(nav->page.get(), Page::home);
}

TEST_F(Navigation, commandTNewTabOpensTheDestinationListWhenThereAreDestinations) {
    auto peerSession = testing::FakePeerSession::connectedViewer();
    workspace->observePeers({peer(peerSession)});
    // Lets work queued by observing the peer finish, so that the peer counts as a destination
    // before the command asks.
    MainLoop::drain();
    win->menuNewTab("/");
    EXPECT_TRUE(workspace->showingNewTabDestinations.get());
    // The command returns once the list is showing, so the page does not move to terminal.
    EXPECT_EQ(nav->page.get(), Page::home);
}

TEST_F(Navigation, joiningAGuest) {
    // Builds the `start` argument for `joinGuest` from a row's routes and address. `stun` is
    // captured by value twice because the inner functions outlive the parameter they came from.
    const auto start = [this](bool guestRoute, bool pushRoute, std::string stun) {
        return [this, guestRoute, pushRoute, stun](GuestExchangeMethod m) {
            guest::OutgoingGuests::StartSettings s{guestRoute, pushRoute, [stun]() -> std::string {
                                                       // "stun:" has five characters and fails the length
                                                       // test; "stun:a" has six and passes. The error is
                                                       // thrown from within `guests.start` and must reach
                                                       // the handler in `joinGuest`.
                                                       if (!stun.starts_with("stun:") || stun.size() < 6)
                                                           throw KeyedError("transport.address.lookup.invalid");
                                                       return stun;
                                                   }};
            return guests.start(m, s);
        };
    };
    struct Case {
        const char* name;
        GuestExchangeMethod method;
        bool guestRoute, pushRoute;
        std::string stun;
        std::optional<std::string> error;
    };
    // `guests` is shared by the rows, so the third asks for manual again after the first has
    // started such a session, and must still fail because the guest route is off. The first row
    // shows that manual works without the push route, while qr in the second does not.
    const Case cases[] = {
        {"manual without push", GuestExchangeMethod::manual, true, false, "stun:a", std::nullopt},
        {"qr without push", GuestExchangeMethod::qr, true, false, "stun:a", localized("connection.route.disabled")},
        {"guest route off", GuestExchangeMethod::manual, false, true, "stun:a", localized("connection.route.disabled")},
        {"bad stun", GuestExchangeMethod::code, true, true, "stun:", localized("transport.address.lookup.invalid")},
        {"qr", GuestExchangeMethod::qr, true, true, "stun:a", std::nullopt},
    };
    for (const auto& c : cases) {
        auto n = std::make_shared<MacWorkspaceNavigation>();
        MacWindowNavigation w(n, workspace);
        w.joinGuest(c.method, start(c.guestRoute, c.pushRoute, c.stun));
        EXPECT_EQ(w.guestError.get(), c.error) << c.name;
        EXPECT_EQ(n->joiningGuest.get().has_value(), !c.error) << c.name;
        EXPECT_EQ(n->destination.get(), c.error ? D::of(K::permissions) : D::of(K::connectGuest)) << c.name;
    }
    // A running session of the method is shown again; a new method gets the next number.
    const auto first = joined(GuestExchangeMethod::code);
    EXPECT_EQ(joined(GuestExchangeMethod::code).id, first.id);
    first.model->phase.set(guest::GuestConnectionModel::Phase::connected);
    EXPECT_NE(joined(GuestExchangeMethod::code).id, first.id);
    guests.removeFinished();
    // The table's manual and qr sessions and the second code session went into the same `guests`,
    // so a count of one shows they were dropped.
    EXPECT_EQ(guests.sessions->size(), 1u);  // only the connected one stays
}

TEST_F(Navigation, theJoinedGuestConnectingOrEnding) {
    struct Case {
        GuestExchangeMethod method;
        bool guestRoute, pushRoute;
        bool keepsSheet;
    };
    // Third row: the guest route is on, but the method is not manual and the push route is off, so
    // the session is cleared. Last row: the guest route is off, which clears even a manual one.
    const Case cases[] = {
        {GuestExchangeMethod::qr, true, true, true},       {GuestExchangeMethod::manual, true, true, true},
        {GuestExchangeMethod::qr, true, false, false},     {GuestExchangeMethod::manual, true, false, true},
        {GuestExchangeMethod::manual, false, true, false},
    };
    for (const auto& c : cases) {
        nav->joiningGuest.set(joined(c.method));
        win->joinedGuestEnded(c.guestRoute, c.pushRoute);
        EXPECT_EQ(nav->joiningGuest.get().has_value(), c.keepsSheet);
    }
    const auto session = joined(GuestExchangeMethod::manual);
    nav->joiningGuest.set(session);
    // Moved off home so that a jump to the home page, where the guest's detail is shown, would be
    // noticed.
    nav->page.set(Page::terminal);
    win->joinedGuestConnected();
    EXPECT_FALSE(nav->joiningGuest.get());
    EXPECT_EQ(nav->destination.get(), D::guest(session.id));
    EXPECT_EQ(nav->page.get(), Page::terminal) << "the page is left as it was";
}

TEST_F(Navigation, reconciliationRules) {
    // Tabs going away on the terminal page: home; the rule needs a change.
    change([](auto& v) { v.hasTabs = true; });
    win->showWorkspace();
    change([](auto& v) { v.hasTabs = false; });
    EXPECT_EQ(nav->page.get(), Page::home);
    win->showWorkspace();
    change([](auto& v) { v.targetIDs.push_back("x"); });  // hasTabs unchanged: the page stays
    EXPECT_EQ(nav->page.get(), Page::terminal);

    // A received guest disconnects; guest-in-12 is matched only by itself.
    win->showReceivedGuest(12);
    // "guest-in-1" is a prefix of "guest-in-12", so a partial match would wrongly keep the page.
    change([](auto& v) { v.permissionDeviceIDs = {"dev-1", "guest-in-1"}; });
    EXPECT_EQ(nav->destination.get(), D::of(K::permissions));
    win->showReceivedGuest(3);
    // The list does change here, from "guest-in-1" to "guest-in-3", so the rule runs and finds the
    // shown guest.
    change([](auto& v) { v.permissionDeviceIDs = {"dev-1", "guest-in-3"}; });
    EXPECT_EQ(nav->destination.get(), D::permissionDevice("guest-in-3"));

    // A Mac that leaves the targets falls back to the list it was chosen from.
    win->sidebarSelect(D::device("mac-1"));
    // `sidebarSelect` recorded the paired list, and replacing "mac-1" by "mac-2" makes the device
    // vanish. The other fallback is tested below with `macsListOpen`.
    change([](auto& v) { v.targetIDs = {"mac-2"}; });
    EXPECT_EQ(nav->destination.get(), D::of(K::pairedMacs));
    win->macsListOpen(D::device("mac-2"));
    change([](auto& v) { v.targetIDs = {}; });
    EXPECT_EQ(nav->destination.get(), D::of(K::macConnections));

    // A guest page whose connection is no longer connected.
    const Uuid g = Uuid::random();
    // The guest must be recorded as connected first; otherwise emptying the list would be no
    // change and the rule would not run.
    change([&](auto& v) { v.connectedGuestIDs = {g}; });
    nav->destination.set(D::guest(g));
    change([](auto& v) { v.connectedGuestIDs = {}; });
    EXPECT_EQ(nav->destination.get(), D::of(K::macConnections));
}

TEST_F(Navigation, routeSwitchesTurnedOff) {
    struct Case {
        const char* name;
        bool guestOff;  // else the push route goes off
        D before;
        D after;
    };
    // In the push rows the guest route stays on, so a qr invitation falls back to the invite page
    // rather than to permissions; a manual one stays, as it needs no push.
    const Case cases[] = {
        {"guest off, invitation", true, D::guestInvitation(GuestExchangeMethod::qr), D::of(K::permissions)},
        {"guest off, invite", true, D::of(K::inviteGuest), D::of(K::permissions)},
        {"guest off, guest page", true, D::guest(Uuid::random()), D::of(K::macConnections)},
        {"guest off, connect", true, D::of(K::connectGuest), D::of(K::macConnections)},
        {"guest off, other", true, D::device("mac-1"), D::device("mac-1")},
        {"push off, qr invitation", false, D::guestInvitation(GuestExchangeMethod::qr), D::of(K::inviteGuest)},
        {"push off, manual invitation", false, D::guestInvitation(GuestExchangeMethod::manual),
         D::guestInvitation(GuestExchangeMethod::manual)},
        {"push off, incoming push", false, D::incomingPush("r1"), D::of(K::permissions)},
    };
    for (const auto& c : cases) {
        auto n = std::make_shared<MacWorkspaceNavigation>();
        MacWindowNavigation w(n, workspace);
        MacWatchedValues v;
        // Records both routes as on. Without this call the later `watch` would be the first and
        // apply no rule.
        w.watch(v);
        n->destination.set(c.before);
        n->joiningGuest.set(joined(GuestExchangeMethod::manual));
        w.registration.set(MacRegistrationSheet{});
        if (c.guestOff) v.guestRoute = false;
        else v.pushRoute = false;
        w.watch(v);
        EXPECT_EQ(n->destination.get(), c.after) << c.name;
        // The joining sheet closes with the guest route; a manual one survives the push route.
        EXPECT_EQ(n->joiningGuest.get().has_value(), !c.guestOff) << c.name;
        // The registration sheet follows the push route alone, so it survives the guest route
        // going off.
        EXPECT_EQ(w.registration.get().has_value(), c.guestOff) << c.name;
    }
    // The table joins with manual each time; this covers qr, which the push route going off does
    // clear.
    nav->joiningGuest.set(joined(GuestExchangeMethod::qr));
    change([](auto& v) { v.pushRoute = false; });
    EXPECT_FALSE(nav->joiningGuest.get());
}

TEST_F(Navigation, applicationRequestsAndNotifications) {
    const Uuid generation = Uuid::random();
    win->presentPairing(generation);
    EXPECT_EQ(nav->commandPairing.get(), generation);
    win->presentGuestInvitation(GuestExchangeMethod::code);
    EXPECT_EQ(nav->destination.get(), D::guestInvitation(GuestExchangeMethod::code));
    EXPECT_EQ(nav->page.get(), Page::home);
    const auto s = joined(GuestExchangeMethod::qr);
    win->presentJoiningGuest(s);
    EXPECT_EQ(nav->joiningGuest.get(), s);
    // Away from home, so that the notification has to bring the page back.
    win->showWorkspace();
    win->openConnectionNotification(D::incomingPush("req"));
    EXPECT_EQ(nav->destination.get(), D::incomingPush("req"));
    EXPECT_EQ(nav->page.get(), Page::home);
}

TEST_F(Navigation, openTerminalShowsTheTerminalPageOnlyWhenThePeersTabIsSelected) {
    auto usable = testing::FakePeerSession::connectedViewer();
    win->openTerminal(usable, "Studio");
    EXPECT_EQ(nav->page.get(), Page::terminal);
    win->openHome();
    auto unusable = testing::FakePeerSession::connectedViewer();
    // With this off the second peer gets no selected tab of its own. The first peer's tab does not
    // count, because `openTerminal` compares sessions.
    unusable->allowed_.set(false);
    win->openTerminal(unusable, "Laptop");
    EXPECT_EQ(nav->page.get(), Page::home);
}

}  // namespace
}  // namespace vexa::workspace
