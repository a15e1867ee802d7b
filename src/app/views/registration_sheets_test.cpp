// The window's registration, fingerprint and joining sheets and the home sidebar's registration entries,
// bound to a real session model on the test display and answered with real key presses and clicks.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <filesystem>
#include <gtkmm/init.h>

#include <gst/gst.h>

#include "app/links/workspace_link.h"
#include "app/links/dashboard_links.h"
#include "app/views/main_window.h"
#include "app/views/sheets.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "browser/distributed_authorities.h"
#include "files/host/shared_folder_grant.h"
#include "files/session/file_sharing_policy.h"
#include "notifications/terminal_person.h"
#include "dashboard/mac_connections.h"
#include "lan/lan_connection_monitor.h"
#include "pairing/views/pairing_forms.h"
#include "platform/keychain/keychain.h"
#include "session/testing/memory_registration_channel.h"
#include "session/testing/test_support.h"
#include "signaling/testing/test_support.h"
#include "terminal/testing/fake_web_view.h"
#include "transport/testing/scripted_link.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"
#include "ui/testing/x11_driver.h"
#include "workspace/navigation.h"
#include "workspace/terminal_workspace.h"
#include "workspace/testing/fake_peer_session.h"
#include "workspace/testing/workspace_fixture.h"

// Last: Xlib defines names the headers above use.
#include <gdk/x11/gdkx.h>
#undef None
#undef Bool
#undef Status

namespace vexa::app::views {
namespace {

using namespace std::chrono_literals;
using workspace::KeyRegistrationMethod;
using workspace::MacRegistrationSheet;

// With the push route off the answer is pushOff whether or not the session model is free, so busy
// is only reported while push is on. The pair {false, false} has both obstacles and yields
// pushOff.
TEST(HomeSidebarRules, RegisteringNeedsThePushRouteAndAFreeSessionModel) {
    struct Case {
        bool push, free;
        std::optional<MacRegistrationBlocker> blocker;
    };
    // Two flags give four combinations and all four are listed, so a change in precedence fails a
    // named row.
    const Case cases[] = {
        {true, true, std::nullopt},
        {true, false, MacRegistrationBlocker::busy},
        {false, true, MacRegistrationBlocker::pushOff},
        {false, false, MacRegistrationBlocker::pushOff},
    };
    // The streamed flags print as words without a gap: a failure ending in "truefalse" is the row
    // with push on and the session model taken.
    for (const auto& c : cases) EXPECT_EQ(registrationBlocker(c.push, c.free), c.blocker) << c.push << c.free;
    // A lookup that merely hands back its key fails here, which catches a blocker whose reason has
    // no text to show.
    for (auto blocker : {MacRegistrationBlocker::pushOff, MacRegistrationBlocker::busy})
        EXPECT_NE(localized(registrationBlockerKey(blocker)), registrationBlockerKey(blocker)) << "a catalogue text";
}

// Gives each test a new session model, a window navigation and a presented parent window. Tests
// write to the navigation (a registration sheet, a joining guest, a command pairing), the
// WindowSheets object reacts, and the test reads back the window, the navigation value and the
// exchange's generation. A changed generation is the proof that a registration was cancelled and
// not just hidden. The sheets are not made in SetUp, because a test chooses between a main and a
// second window.
class RegistrationSheets : public session::testing::SessionTest {
protected:
    // Runs before SetUp, so the gateway already has its settings when the configuration is put
    // together there.
    RegistrationSheets() { pushGateway->setSettings(signaling::testing::testSettings()); }
    void SetUp() override {
        SessionTest::SetUp();
        // gtk_init_check reports a missing display as false, where gtk_init would end the process.
        // It has to come first, since the next check asks GDK for the default display.
        ASSERT_TRUE(gtk_init_check()) << "no display";
        ASSERT_TRUE(GDK_IS_X11_DISPLAY(gdk_display_get_default())) << "the key presses need the X server";
        // GTK is started through its C call here and not by a Gtk::Application, so gtkmm's wrapper
        // types must be registered explicitly. Glib::wrap, used by snapshot and by the form lookup
        // in the join test, depends on it.
        Gtk::init_gtkmm_internals();
        gst_init(nullptr, nullptr);
        // The test keeps this pointer and the model gets the same store, so a route that a test
        // saves here is one the model can find. It writes to the same in-memory keychain as the
        // identity.
        routeStore = std::make_shared<signaling::APNSRouteStore>("test.apnsRoutes.v1", keys);
        auto c = configuration(session::testing::identityOn(clock, {1}, session::testing::freshKeys(), keys));
        c.cloudPreferences = defaults;
        c.pushRouteStore = routeStore;
        // The lambda is a coroutine that completes at once, so a registration can proceed although
        // no push leaves the process.
        c.sendRegistrationPush = [](signaling::PreparedRequest) -> Task<void> { co_return; };
        // A join reaches the other device through `joinChannel`, when a test sets one.
        c.openRegistration =
            [this](keyexchange::KeyExchangeInvite, std::optional<keyexchange::KeyExchangeNotice>,
                   std::shared_ptr<pairing::PairingIdentity>) -> Task<std::shared_ptr<session::RegistrationChannel>> {
            // The member is read at the moment a channel is opened, so a test can set it long
            // after the model was created. While it is null, an attempt to join ends as a
            // cancellation.
            if (!joinChannel) throw CancellationError();
            co_return joinChannel;
        };
        model = session::SessionModel::create(std::move(c));
        model->pushExchange().setRegistration(
            session::PushRegistration{"00abcccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc", "sandbox"});
        model->pushExchange().setDeviceTokenAvailable(true);
        // The workspace pointer is empty, so navigation works on its own here. The two tests that
        // need a workspace build a MacUnifiedView, which has its own window navigation and sheets.
        navigation = std::make_shared<workspace::MacWindowNavigation>(
            std::make_shared<workspace::MacWorkspaceNavigation>(), std::weak_ptr<workspace::TerminalWorkspace>());
        parent = GTK_WINDOW(gtk_window_new());
        gtk_widget_set_name(GTK_WIDGET(parent), "mac.workspace.window");
        gtk_window_set_default_size(parent, 700, 460);
        gtk_window_present(parent);
        settle();
    }
    // The order matters: names are checked while the widgets still exist, the sheets go before the
    // parent window they were built on, and the registration is cancelled before the loop is
    // drained, so that work it leaves queued runs while the model is still alive.
    void TearDown() override {
        ui::testing::expectNamed(names);
        sheets.reset();
        gtk_window_destroy(parent);
        model->registrationExchange().cancel();
        MainLoop::drain();
        SessionTest::TearDown();
    }
    // With no argument it settles the fixture's parent window.
    void settle(GtkWindow* window = nullptr) { ui::testing::settleWindow(GTK_WIDGET(window ? window : parent)); }
    // Runs the main loop until the condition holds, for at most ten seconds. A timeout only shows
    // in the result, so callers wrap the call in an assertion.
    static bool waitFor(const std::function<bool()>& condition) { return MainLoop::runUntil(condition, 10s); }
    // The assignment at the end builds the new sheets before it releases old ones. A test that
    // wants a second set must reset the member first, or both would react to the same navigation
    // for a moment. Only the finished-guests action is filled in, as a counter.
    void makeSheets(bool isMain = true) {
        SheetActions actions;
        actions.removeFinishedGuests = [this] { ++guestsRemoved; };
        sheets = std::make_unique<WindowSheets>(parent, isMain, navigation, model, std::move(actions));
    }
    // Focuses the window through the X server and presses a key in it, as a person would.
    void pressKey(GtkWindow* window, const std::string& key) {
        // The window has to be mapped and laid out before input from the X server can reach it.
        settle(window);
        std::string why;
        // A fatal assertion in a helper returns from the helper only. The calling test goes on and
        // then fails at its own wait for the key's effect.
        ASSERT_TRUE(ui::testing::sendKey(GTK_WIDGET(window), key, why)) << why;
    }
    // Searches depth first, the root included, and returns the first widget with that name, or
    // null when there is none. The root itself must not be null. Widgets found this way are
    // borrowed and may vanish when a view redraws, so look them up again after a change.
    static GtkWidget* named(GtkWidget* root, const std::string& name) {
        if (gtk_widget_get_name(root) == name) return root;
        for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child))
            if (GtkWidget* found = named(child, name)) return found;
        return nullptr;
    }
    // Only the writing of the picture is checked. Its content is not compared with anything, so a
    // changed look does not fail a test.
    void snapshot(GtkWindow* window, const std::string& name) {
        settle(window);
        auto* wrapped = Glib::wrap(window);
        EXPECT_TRUE(ui::testing::saveWindowPng(*wrapped, ui::testing::artifacts() / name)) << name;
    }
    // Null when no registration sheet is open. Ask again after each step and do not keep the
    // pointer, since closing a sheet ends its window.
    GtkWindow* shownRegistration() { return sheets->registration().shown(); }

    std::shared_ptr<platform::keychain::MemoryKeychain> keys = std::make_shared<platform::keychain::MemoryKeychain>();
    std::shared_ptr<signaling::APNSRouteStore> routeStore;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<session::SessionModel> model;
    std::shared_ptr<session::testing::MemoryRegistrationChannel> joinChannel;
    std::shared_ptr<workspace::MacWindowNavigation> navigation;
    std::unique_ptr<WindowSheets> sheets;
    GtkWindow* parent = nullptr;
    // Counts over the whole test, across replaced sheets, so tests compare it with an expected
    // total or with a value read beforehand.
    int guestsRemoved = 0;
    ui::testing::NamesWatch names;
};

// Follows one share registration from opening to Escape. Closing has to undo three things: the
// navigation value, the window, and the registration with its code.
TEST_F(RegistrationSheets, ShareShowsTheAddDeviceSheetWhoseDismissalCancelsTheRegistration) {
    makeSheets();
    EXPECT_FALSE(shownRegistration());
    // The sheet is up when this call returns: the next line reads it without running the main
    // loop.
    navigation->registerSheet({MacRegistrationSheet::Kind::share, KeyRegistrationMethod::code});
    GtkWindow* sheet = shownRegistration();
    ASSERT_TRUE(sheet);
    EXPECT_STREQ(gtk_widget_get_name(GTK_WIDGET(sheet)), "registration.sheet");
    EXPECT_EQ(gtk_window_get_transient_for(sheet), parent);
    EXPECT_TRUE(gtk_window_get_modal(sheet));
    // The code method starts the registration at once: the sheet shows the code to copy.
    ASSERT_TRUE(waitFor([&] { return model->registrationExchange().code().get().has_value(); }))
        << model->registrationExchange().error().get().value_or("");
    snapshot(sheet, "sheets-registration-share-code.png");
    // Read after the code has appeared, so that the difference found below comes from the
    // dismissal and not from the start of the registration.
    const Uuid generation = model->registrationExchange().generation();

    pressKey(sheet, "Escape");
    // The key press travels through the X server and comes back as an event, so its effect has to
    // be awaited. Once the navigation value is empty, the window and the code can be checked
    // directly.
    ASSERT_TRUE(waitFor([&] { return !navigation->registration.get().has_value(); }));
    EXPECT_FALSE(shownRegistration());
    EXPECT_NE(model->registrationExchange().generation(), generation) << "the registration was cancelled";
    EXPECT_FALSE(model->registrationExchange().code().get().has_value());
    settle();
    EXPECT_FALSE(hasAttachedSheet(parent));
}

// Both ways out must reach the same end: an empty navigation value, no window and a new
// generation.
TEST_F(RegistrationSheets, ConnectShowsThePushRegistrationFormClosedByItsButtonOrEscape) {
    makeSheets();
    navigation->registerSheet({MacRegistrationSheet::Kind::connect, KeyRegistrationMethod::code});
    GtkWindow* sheet = shownRegistration();
    ASSERT_TRUE(sheet);
    EXPECT_STREQ(gtk_widget_get_name(GTK_WIDGET(sheet)), "registration.outgoing");
    EXPECT_EQ(gtk_window_get_transient_for(sheet), parent);
    ASSERT_TRUE(named(GTK_WIDGET(sheet), "push.registration.form"));
    EXPECT_STREQ(gtk_window_get_title(sheet), localized("device.add.mac").c_str());
    auto* bar = named(GTK_WIDGET(sheet), "registration.outgoing.title");
    ASSERT_TRUE(bar);
    // The heading is found by position, as the second child of the title bar. Placing another
    // widget before it breaks this lookup even if the heading looks the same.
    auto* heading = gtk_widget_get_next_sibling(gtk_widget_get_first_child(bar));
    ASSERT_TRUE(GTK_IS_LABEL(heading));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(heading)), localized("device.add.mac").c_str());
    EXPECT_TRUE(ui::testing::showsInTextStyle(Glib::wrap(heading), localized("device.add.mac"), "vexa-title-3"));
    snapshot(sheet, "sheets-registration-connect.png");

    // Its close button sets the item to none, which cancels the registration.
    Uuid generation = model->registrationExchange().generation();
    auto* close = named(GTK_WIDGET(sheet), "registration.outgoing.close");
    ASSERT_TRUE(close);
    // Emitting the signal runs the button's handlers without a pointer event, so this step does
    // not depend on where the button is drawn.
    g_signal_emit_by_name(close, "clicked");
    ASSERT_TRUE(waitFor([&] { return !navigation->registration.get().has_value(); }));
    EXPECT_FALSE(shownRegistration());
    EXPECT_NE(model->registrationExchange().generation(), generation);

    // The user's Escape does the same.
    navigation->registerSheet({MacRegistrationSheet::Kind::connect, std::nullopt});
    sheet = shownRegistration();
    ASSERT_TRUE(sheet);
    // The first dismissal changed the generation, so it is read anew. Comparing with the old value
    // would pass even if Escape cancelled nothing.
    generation = model->registrationExchange().generation();
    pressKey(sheet, "Escape");
    ASSERT_TRUE(waitFor([&] { return !navigation->registration.get().has_value(); }));
    EXPECT_FALSE(shownRegistration());
    EXPECT_NE(model->registrationExchange().generation(), generation);
}

TEST_F(RegistrationSheets, TheConnectSheetClosesOnceItsJoinSucceeded) {
    // The other device: a second model that starts the registration and shows the code.
    auto otherKeys = std::make_shared<platform::keychain::MemoryKeychain>();
    // The second device has its own keychain, preferences and route store. Sharing the fixture's
    // would mix the stored state of the two sides.
    auto other = configuration(session::testing::identityOn(clock, {1}, session::testing::freshKeys(), otherKeys));
    other.cloudPreferences = UserDefaults::inMemory();
    other.pushRouteStore = std::make_shared<signaling::APNSRouteStore>("test.apnsRoutes.v1", otherKeys);
    other.sendRegistrationPush = [](signaling::PreparedRequest) -> Task<void> { co_return; };
    std::shared_ptr<session::testing::MemoryRegistrationChannel> ownerChannel;
    // The two ends belong together: the owner's model opens one, and the fixture's
    // openRegistration hands the other to the joining model. This must happen before the code is
    // submitted, because without a joinChannel the join is cancelled.
    std::tie(ownerChannel, joinChannel) = session::testing::MemoryRegistrationChannel::pair();
    other.openRegistration =
        [ownerChannel](
            keyexchange::KeyExchangeInvite, std::optional<keyexchange::KeyExchangeNotice>,
            std::shared_ptr<pairing::PairingIdentity>) -> Task<std::shared_ptr<session::RegistrationChannel>> {
        co_return ownerChannel;
    };
    auto owner = session::SessionModel::create(std::move(other));
    owner->pushExchange().setRegistration(
        session::PushRegistration{"ff01dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd", "sandbox"});
    // The code is available as soon as this returns, so the next line reads it without waiting. If
    // the start failed, the exchange's error becomes the assertion's message.
    owner->registrationExchange().start(keyexchange::KeyRegistrationMethod::code, true);
    const auto code = owner->registrationExchange().code().get();
    ASSERT_TRUE(code) << owner->registrationExchange().error().get().value_or("");

    makeSheets();
    navigation->registerSheet({MacRegistrationSheet::Kind::connect, KeyRegistrationMethod::code});
    GtkWindow* sheet = shownRegistration();
    ASSERT_TRUE(sheet);
    // Glib::wrap returns the C++ object behind the GTK widget, and the cast reaches its
    // submitCode. The test can then hand in the code without typing it into the entry.
    auto* form = dynamic_cast<pairing::views::PushRegistrationForm*>(
        Glib::wrap(named(GTK_WIDGET(sheet), "push.registration.form")));
    ASSERT_TRUE(form);
    form->submitCode(*code);
    // The push sender does nothing in this test, so no notice reaches the owner by itself. It is
    // made by hand with the attempt taken from the owner's end of the channel.
    keyexchange::KeyExchangeNotice notice;
    notice.attempt = ownerChannel->attempt();
    notice.proof.op = "channel-offer";
    // Started as a running task and not waited for yet: both sides must confirm a fingerprint
    // while it is in progress, which the loop below does.
    auto answered = session::testing::start(
        session::RegistrationExchange::run(owner, *owner->registrationExchange().invite(), owner->identity, notice));
    // Each side holds its own check and confirms it by that check's id, so the id is read from the
    // same side that confirms. Confirming for just one device would leave the other one waiting.
    for (const auto& side : {owner, model}) {
        ASSERT_TRUE(waitFor([&] { return side->registrationExchange().fingerprintCheck().get().has_value(); }));
        side->registrationExchange().confirmFingerprint(side->registrationExchange().fingerprintCheck().get()->id);
    }
    ASSERT_TRUE(answered->waitFor());
    // The owner's task and the joining model finish separately, so the end of the first does not
    // yet mean that the second has stored its peer.
    ASSERT_TRUE(waitFor([&] { return model->identity->registeredFingerprints().size() == 1; }));

    // The pairing is done: the sheet has nothing more to show.
    EXPECT_TRUE(waitFor([&] { return !navigation->registration.get().has_value(); }))
        << "the connect sheet stayed open after its join succeeded";
    EXPECT_FALSE(shownRegistration());
    EXPECT_EQ(model->identity->registeredFingerprints(), std::vector<std::string>{owner->identity->fingerprint()});
    // TearDown cancels the fixture's model only, so this second one is cancelled here.
    owner->registrationExchange().cancel();
}

// The added device's line on the completion says whether it still holds permissions from before.
TEST_F(RegistrationSheets, AnAddedDeviceKeepsPermissionsOnlyWhenItStillHoldsOne) {
    // The random part of the name keeps runs that overlap, or that left a folder behind, out of
    // each other's way.
    const auto folder = std::filesystem::path(g_get_user_runtime_dir()) / ("vexa-kept-" + Uuid::random().string());
    std::filesystem::create_directories(folder);
    // One row gives a device a single kind of permission, or none, and states whether that alone
    // counts as a kept permission.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> grant;
        bool kept;
    };
    const Case cases[] = {
        {"nothing", [](const std::string&) {}, false},
        {"the terminal",
         [&](const std::string& device) {
             ASSERT_TRUE(model->updateTerminalPeople(device, notifications::deviceChanges::terminalAccess(true, false)));
         },
         true},
        {"the browser", [&](const std::string& device) { browser::setBrowserLevel(*model, true, device); }, true},
        {"a shared folder",
         [&](const std::string& device) {
             files::setSharedFolderGrants(
                 *model, {files::MacSharedFolderGrant::make(folder.string(), files::FileTransferAccess::readOnly)},
                 device);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new identity for each row: with a shared one, the terminal access granted in the
        // second row would make the later rows pass whatever they grant.
        auto other = session::testing::identityOn(clock);
        session::testing::pair(*model->identity, *other);
        const auto device = other->fingerprint();
        // The device is paired and listed before the grant. The row "nothing" therefore shows that
        // being paired and listed is not a permission in itself.
        ASSERT_TRUE(model->updateTerminalPeopleForListedDevices({device}));
        c.grant(device);
        EXPECT_EQ(keepsPermissions(*model, device), c.kept);
    }
    std::filesystem::remove_all(folder);
}

// One call has three effects to check: the sheet closes, the window's destination becomes the
// permissions page, and the registration is cancelled as by a dismissal.
TEST_F(RegistrationSheets, OpeningPermissionsFromTheSheetClosesItAndShowsThePermissions) {
    makeSheets();
    navigation->registerSheet({MacRegistrationSheet::Kind::share, std::nullopt});
    ASSERT_TRUE(shownRegistration());
    const Uuid generation = model->registrationExchange().generation();
    navigation->openPermissionsForDevice("device", {});
    EXPECT_FALSE(shownRegistration());
    EXPECT_EQ(navigation->navigation()->destination.get(),
              workspace::MacDestination::of(workspace::MacDestination::Kind::permissions));
    EXPECT_NE(model->registrationExchange().generation(), generation);
}

// The sheet needs a check held by the exchange, a command pairing set to the exchange's current
// generation, and the main window. The test first leaves out the pairing, then supplies
// everything, then takes away the main window.
TEST_F(RegistrationSheets, TheFingerprintSheetFollowsTheCommandPairingAndItsDismissalCancels) {
    makeSheets();
    keyexchange::RegistrationFingerprintCheck check;
    check.id = Uuid::random();
    check.ownerFingerprint = std::string(64, 'a');
    check.requesterFingerprint = std::string(64, 'b');
    check.comparisonCode = "1234 5678 9012 3456 7890 1234";
    // Puts the check straight into the exchange, so the sheet can be tested without a second
    // device or a channel.
    model->registrationExchange().showFingerprintCheckForTesting(check);
    EXPECT_FALSE(sheets->fingerprint().sheet()) << "no command pairing, a session generation: no sheet";

    // The check was there already, so it is this value alone that brings the sheet up, before the
    // main loop runs again.
    navigation->navigation()->commandPairing.set(model->registrationExchange().generation());
    ASSERT_TRUE(sheets->fingerprint().sheet());
    GtkWindow* sheet = sheets->fingerprint().sheet()->window();
    EXPECT_EQ(gtk_window_get_transient_for(sheet), parent);
    snapshot(sheet, "sheets-registration-fingerprint.png");

    const Uuid generation = model->registrationExchange().generation();
    pressKey(sheet, "Escape");
    // Here the changed generation is what is awaited, as the fingerprint sheet has no navigation
    // value of its own that would be cleared.
    ASSERT_TRUE(waitFor([&] { return model->registrationExchange().generation() != generation; }));
    EXPECT_FALSE(sheets->fingerprint().sheet()) << "the cancelled registration holds no check";

    // In a second window the sheet never shows.
    sheets.reset();
    // The main window's sheets were released just before. Had they stayed, they would still answer
    // to the same navigation and model.
    makeSheets(false);
    model->registrationExchange().showFingerprintCheckForTesting(check);
    // Escape gave the exchange a new generation, so the pairing is set again. With the old value
    // the sheet would be missing for that reason, and the test would say nothing about second
    // windows.
    navigation->navigation()->commandPairing.set(model->registrationExchange().generation());
    EXPECT_FALSE(sheets->fingerprint().sheet());
}

// The sheet belongs to one joining session. Setting the same session keeps the window, while a
// session with another id replaces it, and the replacement counts as a dismissal of the first.
TEST_F(RegistrationSheets, TheJoiningSheetShowsWhileJoiningAndItsDismissalDropsFinishedGuests) {
    makeSheets();
    EXPECT_FALSE(sheets->joining().sheet());
    guest::OutgoingGuest joining;
    joining.id = Uuid::random();
    joining.number = 1;
    joining.method = "manual";
    navigation->navigation()->joiningGuest.set(joining);
    ASSERT_TRUE(sheets->joining().sheet());
    // The same session again keeps its sheet; another one (an agent's second join) takes its place.
    GtkWindow* first = sheets->joining().sheet()->window();
    g_object_ref(first);  // held, so that a new window cannot take its place in memory
    // Setting an equal value must not rebuild the sheet, or a person would lose what the window
    // shows.
    navigation->navigation()->joiningGuest.set(joining);
    EXPECT_EQ(sheets->joining().sheet()->window(), first);
    guest::OutgoingGuest next = joining;
    next.id = Uuid::random();
    next.number = 2;
    navigation->navigation()->joiningGuest.set(next);
    ASSERT_TRUE(sheets->joining().sheet());
    EXPECT_NE(sheets->joining().sheet()->window(), first) << "the first session's sheet stayed";
    g_object_unref(first);
    // The counter goes to 1 for the replaced sheet and to 2 after the Escape below, so each sheet
    // that goes away reports exactly once.
    EXPECT_EQ(guestsRemoved, 1) << "the replaced sheet's dismissal drops finished guests";
    GtkWindow* sheet = sheets->joining().sheet()->window();
    pressKey(sheet, "Escape");
    ASSERT_TRUE(waitFor([&] { return !navigation->navigation()->joiningGuest.get().has_value(); }));
    EXPECT_FALSE(sheets->joining().sheet());
    EXPECT_EQ(guestsRemoved, 2);
}

// The joined guest's connection decides for the sheet: connected shows the guest's page, ended closes it
// unless the routes let the session come back (the guest route, and the push route or a manual method).
TEST_F(RegistrationSheets, TheJoiningSheetFollowsItsGuestsConnection) {
    using Phase = guest::GuestConnectionModel::Phase;
    using Kind = workspace::MacDestination::Kind;
    makeSheets();
    // The last field is used for three expectations: the sheet is present, the joining guest is
    // still set, and no guests were dropped. When it is false, all three turn round together.
    struct Case {
        const char* method;
        bool pushRoute;
        Phase reached;
        bool sheetStays;
    };
    // For an ended session the method and the route decide: "qr" with push stays, "manual" stays
    // even without push, and "code" without push closes. A connected session closes the sheet
    // although push is on, and one still connecting keeps it.
    const Case cases[] = {
        {"code", true, Phase::connected, false}, {"qr", true, Phase::ended, true},
        {"manual", false, Phase::ended, true},   {"code", false, Phase::ended, false},
        {"qr", true, Phase::connecting, true},
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.method) + (c.pushRoute ? " push" : " no push");
        // Set before the guest appears, so the route's state is already in place when the phase
        // changes.
        defaults->set("connection.apns", c.pushRoute);
        // The first row ends on the guest's own page. Without this reset the next row, which
        // expects the connectGuest page, would compare against that leftover.
        navigation->navigation()->destination.set(workspace::MacDestination::of(Kind::connectGuest));
        // An agent's join brings the sheet over whatever page the window shows.
        navigation->navigation()->page.set(workspace::MacWorkspacePage::terminal);
        guest::OutgoingGuest joining;
        joining.id = Uuid::random();
        joining.number = 1;
        joining.method = c.method;
        // The connection runs over a scripted link, and the test moves its phase by hand, so a row
        // reaches its phase without a real peer.
        joining.model = std::make_shared<guest::GuestConnectionModel>(
            transport::Transport::create(std::make_shared<transport::testing::ScriptedLink>()));
        joining.model->phase.set(Phase::connecting);
        navigation->navigation()->joiningGuest.set(joining);
        ASSERT_TRUE(sheets->joining().sheet()) << label;
        // The counter also rises when an earlier row's sheet is cleared away, so each row measures
        // from here: by 0 if its sheet stays, by 1 if it closes.
        const int removed = guestsRemoved;
        joining.model->phase.set(c.reached);
        // That a sheet stays cannot be waited for, as there is no event to wait on. Running the
        // queued work first gives a wrongly closing sheet the chance to close before the checks.
        MainLoop::drain();
        EXPECT_EQ(static_cast<bool>(sheets->joining().sheet()), c.sheetStays) << label;
        EXPECT_EQ(navigation->navigation()->joiningGuest.get().has_value(), c.sheetStays) << label;
        // Only a connected session moves the window to the guest's page. In the other rows the
        // destination set at the top of the loop must be untouched.
        const auto shown = c.reached == Phase::connected ? workspace::MacDestination::guest(joining.id)
                                                         : workspace::MacDestination::of(Kind::connectGuest);
        EXPECT_EQ(navigation->navigation()->destination.get(), shown) << label;
        EXPECT_EQ(navigation->navigation()->page.get(), workspace::MacWorkspacePage::terminal)
            << label << ": the page is left as it was";
        EXPECT_EQ(guestsRemoved, removed + (c.sheetStays ? 0 : 1)) << label << ": finished guests are dropped";
        // Clears the rows whose sheet stayed, so that the next row starts without one. Then the
        // connection is stopped and its remaining work run before the model goes out of scope.
        navigation->navigation()->joiningGuest.set(std::nullopt);
        joining.model->stop();
        MainLoop::drain();
    }
    defaults->set("connection.apns", true);
}

TEST_F(RegistrationSheets, TheHomeSidebarsEntriesOpenTheSheetsAndWaitForThePushRoute) {
    // The factory is a static setting shared by the whole process. It must be in place before the
    // workspace is made and is taken back at the end, or later tests would get the fake web view
    // too.
    terminal::TerminalSurface::setWebViewFactory([](const platform::webview::WebViewConfiguration&) {
        return std::make_unique<terminal::testing::FakeWebView>();
    });
    {
        auto workspace = workspace::TerminalWorkspace::make(std::make_shared<workspace::testing::FakePeerSession>(),
                                                            std::make_shared<workspace::TerminalWorkspace::Family>());
        MacUnifiedView view(workspace, std::make_shared<workspace::MacWorkspaceNavigation>(), true, 1, defaults, {});
        GtkWindow* window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_child(window, view.content());
        gtk_window_set_default_size(window, 800, 500);
        gtk_window_present(window);
        // The sidebar draws its rows anew as its facts change: each is looked up when it is used.
        auto share = [&] { return named(view.homeSidebar(), "home.register.share"); };
        auto connect = [&] { return named(view.homeSidebar(), "home.register.connect"); };
        auto blocker = [&] { return named(view.homeSidebar(), "home.register.blocker"); };
        ASSERT_TRUE(share());
        EXPECT_FALSE(gtk_widget_get_sensitive(share())) << "nothing to register with before a session is attached";

        view.attachSession(window, model, {});
        // The connect entries sit in their branch, closed until it is opened.
        EXPECT_FALSE(connect());
        // Opening the branch adds the connect entry to the sidebar, which is why it can be looked
        // up only after this click.
        g_signal_emit_by_name(named(view.homeSidebar(), "home.branch.connect"), "clicked");
        ASSERT_TRUE(share() && connect());
        EXPECT_TRUE(gtk_widget_get_sensitive(share()));
        EXPECT_TRUE(gtk_widget_get_sensitive(connect()));
        // With nothing in the way the blocker is absent, not hidden: the lookup returns null.
        EXPECT_FALSE(blocker());
        snapshot(window, "home-sidebar-register.png");

        g_signal_emit_by_name(share(), "clicked");
        EXPECT_EQ(view.windowNavigation()->registration.get(),
                  (MacRegistrationSheet{MacRegistrationSheet::Kind::share, KeyRegistrationMethod::code}));
        ASSERT_TRUE(view.sheets()->registration().shown());
        // Clears the value as a dismissal would, so that the sheet found after the next click can
        // only be the connect one.
        view.windowNavigation()->registration.set(std::nullopt);
        g_signal_emit_by_name(connect(), "clicked");
        EXPECT_EQ(view.windowNavigation()->registration.get(),
                  (MacRegistrationSheet{MacRegistrationSheet::Kind::connect, KeyRegistrationMethod::code}));
        ASSERT_TRUE(view.sheets()->registration().shown());
        view.windowNavigation()->registration.set(std::nullopt);
        settle(window);

        // With the push route off both entries wait, saying why.
        defaults->set("connection.apns", false);
        // The sidebar reacts to the changed preference later and rebuilds its rows, so the entry
        // is looked up on each pass and may be null in between.
        ASSERT_TRUE(waitFor([&] { return share() && !gtk_widget_get_sensitive(share()); }));
        ASSERT_TRUE(connect());
        EXPECT_FALSE(gtk_widget_get_sensitive(connect()));
        ASSERT_TRUE(blocker());
        EXPECT_TRUE(gtk_widget_get_visible(blocker()));
        // The text must be the one for the push route, matching the rule that pushOff is the
        // reason given whenever push is off.
        EXPECT_EQ(gtk_label_get_text(GTK_LABEL(named(blocker(), "disabled.reason.message"))),
                  localized("registration.blocked.push.off"));
        snapshot(window, "home-sidebar-register-push-off.png");
        gtk_window_destroy(window);
    }
    // The view and the workspace ended with the block above. What they left queued runs now, while
    // the fake factory is still set.
    MainLoop::drain();
    terminal::TerminalSurface::setWebViewFactory(nullptr);
}

// The road from the home to a paired computer, by clicks in the real view: the sidebar lists the
// computer the registry holds, its row opens the computer's page, and its connect button starts the link,
// which turns the page into the live connection page.
TEST_F(RegistrationSheets, APairedComputerIsListedAndItsPageConnectsIt) {
    terminal::TerminalSurface::setWebViewFactory([](const platform::webview::WebViewConfiguration&) {
        return std::make_unique<terminal::testing::FakeWebView>();
    });
    {
        auto other = session::testing::identityOn(clock);
        // Only this side registers the other identity. That is enough for the sidebar to list the
        // computer, with no pairing exchange run.
        model->identity->registerPeer(other->publicKeyText());
        const std::string peer = other->fingerprint();
        signaling::APNSRoute route;
        route.peerFingerprint = peer;
        route.gatewayURL = "https://gateway.invalid/push";
        route.bilateral = true;
        // The peer's grant for this Mac to push to it.
        signaling::Grant grant;
        // The peer owns the grant and this Mac is its sender, and the envelope below is signed
        // with the peer's identity. Swapping the two would describe the opposite permission.
        grant.owner = signaling::APNSGateway::base64URL(other->signing().publicKey().raw());
        grant.sender = signaling::APNSGateway::base64URL(model->identity->signing().publicKey().raw());
        grant.token = "00ab" + std::string(60, 'c');
        grant.topic = "dev.quenmor.vexa-mac";
        grant.environment = "sandbox";
        route.grant =
            signaling::APNSGateway::signedEnvelope(grant.toJson(), signaling::SigningPurpose::pushGrant, *other);
        // Saved before the view exists, through the store the model shares, so the computer's page
        // can offer an enabled connect button.
        routeStore->save(route);

        auto workspace = workspace::TerminalWorkspace::make(std::make_shared<workspace::testing::FakePeerSession>(),
                                                            std::make_shared<workspace::TerminalWorkspace::Family>());
        // Declared before the view on purpose of lifetime: locals end in reverse order, so the
        // view, which is lent a bare pointer to the connections, goes first.
        auto connections =
            std::make_unique<dashboard::MacConnections>(model, workspace, lan::LANConnectionMonitor::system(defaults),
                                                        app::links::dashboardUses());
        MacUnifiedView view(workspace, std::make_shared<workspace::MacWorkspaceNavigation>(), true, 1, defaults, {});
        GtkWindow* window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_child(window, view.content());
        gtk_window_set_default_size(window, 900, 560);
        gtk_window_present(window);
        view.attachSession(window, model, {});
        view.attachConnections(connections.get(), nullptr);
        settle(window);

        ASSERT_TRUE(waitFor([&] { return named(view.homeSidebar(), "home.mac." + peer); }))
            << "the paired computer is listed";
        GtkWidget* row = named(view.homeSidebar(), "home.mac." + peer);
        EXPECT_EQ(view.homeSidebarValue().pairedMacs.size(), 1u);
        g_signal_emit_by_name(row, "clicked");
        settle(window);
        EXPECT_EQ(view.windowNavigation()->navigation()->destination.get(), workspace::MacDestination::device(peer));
        // Besides the selected computer, the navigation keeps the list it was opened from, here
        // the paired computers.
        EXPECT_EQ(view.windowNavigation()->deviceList.get(),
                  workspace::MacDestination::of(workspace::MacDestination::Kind::pairedMacs));
        // The row is looked up again, since the click changes the selection and the sidebar may
        // have redrawn its rows.
        EXPECT_TRUE(gtk_widget_has_css_class(named(view.homeSidebar(), "home.mac." + peer), "home-selected"));
        GtkWidget* pane = GTK_WIDGET(view.detailPane().gobj());
        GtkWidget* connect = named(pane, "peer.connect");
        ASSERT_TRUE(connect) << "the computer's page offers to connect";
        EXPECT_TRUE(gtk_widget_get_sensitive(connect)) << "a stored push route reaches it";
        snapshot(window, "home-paired-computer.png");

        g_signal_emit_by_name(connect, "clicked");
        // The page's content is replaced, so the button pointer from above must not be used after
        // this. The pane itself stays, and later lookups start from it.
        ASSERT_TRUE(waitFor([&] { return named(pane, "mac.registered.detail") != nullptr; }))
            << "the page turns into the live connection page";
        EXPECT_TRUE(connections->registered()->link(peer).has_value());
        snapshot(window, "home-paired-computer-connecting.png");
        // Its close button ends the attempt and the summary comes back.
        ASSERT_TRUE(named(pane, "peer.close"));
        g_signal_emit_by_name(named(pane, "peer.close"), "clicked");
        // The return of the connect button shows that the page has gone back from the live
        // connection to the summary.
        ASSERT_TRUE(waitFor([&] { return named(pane, "peer.connect") != nullptr; }));
        // The window goes while the view and the connections still exist. Settling the fixture's
        // parent window then lets the main loop finish the closing before the block ends.
        gtk_window_destroy(window);
        settle();
    }
    MainLoop::drain();
    terminal::TerminalSurface::setWebViewFactory(nullptr);
}

}  // namespace
}  // namespace vexa::app::views
