// The connected-device badge over real session models: who it lists and who never, its texts, the
// durations on the test clock, and what its disconnect buttons end. PNGs of each state, light and dark.
#include "dashboard/views/connected_badge.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "dashboard/views/testing/status_fixture.h"
#include "guest/guest_connection_model.h"
#include "guest/mac_guest_reception.h"
#include "session/session_model.h"
#include "session/testing/test_support.h"
#include "transport/testing/scripted_link.h"
#include "ui/appearance.h"
#include "ui/testing/accessible_names.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"

namespace vexa::dashboard::views {
namespace {

using session::Phase;
using testing::colourOf;
using testing::findNamed;
using namespace std::chrono_literals;

// Sets up one Mac, `own`, with two paired peers and a stranger. Tests put sessions into `model`
// and guests into `reception`, then call `refresh` on the badge, which does not follow the models
// by itself.
class ConnectedBadgeTest : public session::testing::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        // The widgets need a display; without one the test stops here instead of failing later
        // inside GTK.
        ASSERT_TRUE(gtk_init_check()) << "no display";
        Gtk::init_gtkmm_internals();
        session::testing::pair(*own, *studio);
        session::testing::pair(*own, *laptop);
        model = makeModel(own);
        // Only the laptop gets a directory entry. The studio is paired but unlisted, so tests can
        // compare a name taken from the directory with one reported by the peer.
        model->personalDirectory().setDevices({{laptop->fingerprint(), "Laptop", session::PersonalDevice::Kind::mac}});
    }
    void TearDown() override {
        EXPECT_TRUE(names.readable()) << "run with GTK_A11Y=test";
        for (const auto& fault : names.unnamed()) ADD_FAILURE() << "no accessible name: " << fault;
        // The window goes first because it owns the badge, which holds its own reference to the
        // model. The sessions are then taken out of the model before it is released.
        window.reset();
        model->incomingRegisteredSessions().set({});
        model.reset();
        SessionTest::TearDown();
    }
    // An incoming session on which `peer` authenticated, connected since the test clock's now.
    std::shared_ptr<session::SessionModel> incoming(const pairing::PairingIdentity& peer, std::optional<std::string> name,
                                                    bool connecting = false) {
        auto c = configuration(own);
        // Ties the session to the peer's fingerprint, the same one that is later set as the
        // answered peer.
        c.incomingPeerFingerprint = peer.fingerprint();
        auto m = session::SessionModel::create(std::move(c));
        m->peerDisplayName().set(std::move(name));
        enter(*m, Phase::connected);
        m->setAnsweredPeerForTesting(peer.fingerprint());
        // With `connecting` true the session stands for one this Mac started; the flag is all that
        // sets it apart from an incoming one.
        m->isConnectingToPeer().set(connecting);
        return m;
    }
    std::shared_ptr<guest::GuestConnectionModel> guest(bool host) {
        auto g = std::make_shared<guest::GuestConnectionModel>(
            transport::Transport::create(std::make_shared<transport::testing::ScriptedLink>()));
        g->phase.set(guest::GuestConnectionModel::Phase::connected);
        // Decides whether the badge lists the guest: true for one this Mac hosts, false for one it
        // views.
        g->isHost.set(host);
        // Set by hand from the test clock, so that advancing the clock gives an exact duration.
        g->connectedAt = clock->now();
        return g;
    }
    MacConnectedDeviceBadge& show() {
        // The window's widget tree owns the badge; `badge` is a plain pointer that is valid only
        // while the window lives.
        badge = Gtk::make_managed<MacConnectedDeviceBadge>(model, reception, [this] { ++permissionsOpened; }, clock);
        window = std::make_unique<Gtk::Window>();
        window->set_default_size(360, 60);
        auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
        box->set_margin(12);
        box->append(*badge);
        window->set_child(*box);
        window->present();
        settle();
        return *badge;
    }
    void settle() {
        // The condition never holds, so the main loop runs for the whole 150 ms. That gives idle
        // callbacks, such as the refresh after a disconnect, time to run.
        MainLoop::runUntil([] { return false; }, 150ms);
        if (window) ui::testing::settleWindow(GTK_WIDGET(window->gobj()));
    }
    void snapshotBoth(const std::string& name) {
        for (const bool dark : {false, true}) {
            auto look = Gtk::CssProvider::create();
            look->load_from_data(ui::paletteCSS(dark));
            auto display = Gdk::Display::get_default();
            // One step below application priority, so styles installed at that priority still win
            // over this palette.
            Gtk::StyleContext::add_provider_for_display(display, look, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION - 1);
            Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() = dark;
            settle();
            ui::testing::saveWindowPng(*window, ui::testing::artifacts() / (name + (dark ? "-dark.png" : "-light.png")));
            if (badge->popover().get_visible()) {
                // The popover is a surface of its own.
                std::string why;
                ui::testing::savePng(badge->popover(), ui::testing::artifacts() / (name + "-popover" + (dark ? "-dark.png" : "-light.png")), why);
            }
            // Taken away after each look; otherwise the light palette would still be installed
            // while the dark one is drawn.
            Gtk::StyleContext::remove_provider_for_display(display, look);
        }
        // The setting belongs to the whole process, so it is put back for the tests that follow.
        Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() = false;
    }

    // All identities share the clock of the base fixture, which is constructed before these
    // members.
    std::shared_ptr<pairing::PairingIdentity> own = session::testing::identityOn(clock);
    std::shared_ptr<pairing::PairingIdentity> studio = session::testing::identityOn(clock);
    std::shared_ptr<pairing::PairingIdentity> laptop = session::testing::identityOn(clock);
    // Never paired in `SetUp`, which makes it the peer the badge has to leave out.
    std::shared_ptr<pairing::PairingIdentity> stranger = session::testing::identityOn(clock);
    std::shared_ptr<session::SessionModel> model;
    std::shared_ptr<guest::MacGuestReception> reception = std::make_shared<guest::MacGuestReception>(nullptr);
    MacConnectedDeviceBadge* badge = nullptr;
    std::unique_ptr<Gtk::Window> window;
    // Counts calls of the permissions callback, so a test can tell one call from none or several.
    int permissionsOpened = 0;
    ui::testing::NamesWatch names;
};

// Follows one badge from idle to three devices and back to two. The steps build on each other: the
// entries that must not be listed stay in the models throughout, so each later count proves again
// that they are left out.
TEST_F(ConnectedBadgeTest, ListsIncomingMacsAndHostedGuestsOnlyAndCountsThem) {
    auto& shown = show();
    EXPECT_FALSE(shown.get_visible()) << "nobody connected: no badge";
    snapshotBoth("badge-idle");

    // Never listed: a session this Mac started, a peer that is not paired, a guest this Mac views.
    auto outgoing = incoming(*studio, "Studio", true);
    auto unpaired = incoming(*stranger, "Stranger");
    model->incomingRegisteredSessions().set({outgoing, unpaired});
    // This viewed guest stays in the reception to the end, which is why one entry remains after
    // the hosted guest is disconnected.
    reception->addEntry(guest(false));
    shown.refresh();
    EXPECT_TRUE(shown.devices().empty());
    EXPECT_FALSE(shown.get_visible());

    // Same peer and name as `outgoing`, yet this one is listed, so the choice cannot rest on the
    // peer alone.
    auto desk = incoming(*studio, "Studio");
    model->incomingRegisteredSessions().set({outgoing, unpaired, desk});
    shown.refresh();
    settle();
    ASSERT_EQ(shown.devices().size(), 1u);
    EXPECT_TRUE(shown.get_visible());
    EXPECT_EQ(shown.text(), "Studio");
    // A screen reader reads the button by what it is for, and the name shown as its value.
    for (const auto& [property, text] :
         {std::pair{GTK_ACCESSIBLE_PROPERTY_LABEL, localized("connection.incoming.mac.devices")},
          std::pair{GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, std::string("Studio")}}) {
        // GTK returns null on a match, else a newly allocated description of the difference, which
        // has to be freed.
        char* fault = gtk_test_accessible_check_property(GTK_ACCESSIBLE(shown.button().gobj()), property, text.c_str());
        EXPECT_EQ(fault, nullptr) << (fault ? fault : "");
        g_free(fault);
    }
    EXPECT_EQ(shown.devices()[0].symbol, "display.2") << "no directory entry, whatever its own name";
    EXPECT_EQ(colourOf(*findNamed(shown, "mac.unified.connectedDevices.text")), "#72EC7A")
        << "the badge's text is the live-connection green";
    snapshotBoth("badge-one");

    // The session brings no name, so "Laptop" below can come only from the directory entry.
    auto second = incoming(*laptop, std::nullopt);
    model->incomingRegisteredSessions().set({outgoing, unpaired, desk, second});
    // The number given to the entry is kept, because both the device's id and its shown name are
    // made from it.
    const auto hosted = reception->addEntry(guest(true)).id;
    shown.refresh();
    ASSERT_EQ(shown.devices().size(), 3u);
    // With more than one device the badge shows the count instead of a name.
    EXPECT_EQ(shown.text(), localizedFormat("device.connected.count", {"3"}));
    EXPECT_EQ(shown.devices()[1].name, "Laptop");
    EXPECT_EQ(shown.devices()[1].symbol, "laptopcomputer");
    EXPECT_EQ(shown.devices()[2].id, "guest-in-" + std::to_string(hosted));
    EXPECT_EQ(shown.devices()[2].name, localizedFormat("guest.number", {std::to_string(hosted)}));

    // The durations follow the test clock once the popover shows.
    shown.popover().popup();
    settle();
    // 3725 s is 1 h, 2 min and 5 s, so the value reaches the form with hours.
    clock->advance(3725s);
    // Called directly, so the check does not depend on when the popover's one-second timer fires.
    shown.tick();
    // Rows follow the order of `devices()`, so index 2 is the hosted guest.
    auto* row = shown.rows().at(2);
    auto* duration = dynamic_cast<Gtk::Label*>(findNamed(*row, "mac.unified.device.duration"));
    ASSERT_TRUE(duration);
    EXPECT_EQ(std::string(duration->get_text()), "1:02:05");
    ui::testing::expectTextStyles(&shown.popover(), {{localized("connection.incoming.mac.title"), "vexa-caption"},
                                                     {"1:02:05", "vexa-caption"}});
    snapshotBoth("badge-three");

    // Disconnecting the guest drops its entry at once; the popover stays open.
    auto* end = dynamic_cast<Gtk::Button*>(findNamed(*row, "mac.unified.device.disconnect"));
    ASSERT_TRUE(end);
    EXPECT_EQ(colourOf(*end->get_child()), "#FF6B5E") << "a destructive button in the dark popover, in either look";
    // Emits the signal without pointer input. The handler puts off its refresh to an idle call,
    // which the `settle` below lets run; after that `row` and `end` belong to a removed row and
    // must not be used.
    g_signal_emit_by_name(end->gobj(), "clicked");
    settle();
    // The reception still counts the viewed guest, while the badge's two devices are the desk and
    // the laptop.
    EXPECT_TRUE(reception->connectedEntries().size() == 1u) << "only the viewer-side guest is left";
    EXPECT_EQ(shown.devices().size(), 2u);
    EXPECT_TRUE(shown.popover().get_visible());

    // The permissions link closes the popover, then opens the page.
    auto* link = dynamic_cast<Gtk::Button*>(findNamed(shown.popover(), "mac.unified.openPermissions"));
    ASSERT_TRUE(link);
    g_signal_emit_by_name(link->gobj(), "clicked");
    settle();
    EXPECT_EQ(permissionsOpened, 1);
    EXPECT_FALSE(shown.popover().get_visible());
    // Ends the exchanges of the sessions still in the model, then lets the main loop finish
    // pending work before the fixture is taken down.
    for (auto& s : model->incomingRegisteredSessions().get()) s->cancelExchange();
    MainLoop::drain();
}

// The badge is as wide as its name up to 150 points; a longer name fills the 150 and is shortened in the
// middle.
TEST_F(ConnectedBadgeTest, TheBadgeGrowsWithItsNameUpToItsCapAndShortensItPastIt) {
    auto desk = incoming(*studio, "Studio");
    // Set before `show`, so the refresh in the badge's constructor already finds the device.
    model->incomingRegisteredSessions().set({desk});
    auto& shown = show();
    struct Case {
        const char* name;
        bool whole;
    };
    // The names that fit must come first and grow in width, as each is compared with the one
    // before it.
    const Case cases[] = {{"Studio", true},
                          {"Studio Mac", true},
                          {"The workstation in the recording studio upstairs", false},
                          {"WWWWWWWWWWWWWWWWWWWWWW", false}};
    double previous = 0;
    for (const auto& c : cases) {
        desk->peerDisplayName().set(std::string(c.name));
        // Changing the peer's name does not reach the badge until it is refreshed.
        shown.refresh();
        settle();
        // The label keeps the whole name even when it is drawn shortened, so the shortening has to
        // be read from its layout.
        ASSERT_EQ(shown.text(), c.name);
        auto* label = dynamic_cast<Gtk::Label*>(findNamed(shown, "mac.unified.connectedDevices.text"));
        ASSERT_TRUE(label);
        graphene_rect_t box;
        ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(shown.button().gobj()), GTK_WIDGET(window->gobj()), &box));
        EXPECT_EQ(label->get_layout()->is_ellipsized(), !c.whole) << c.name;
        if (c.whole) {
            EXPECT_LT(box.size.width, MacConnectedDeviceBadge::maximumWidth) << c.name;
            EXPECT_GT(box.size.width, previous) << c.name << ": a longer name, a wider badge";
            previous = box.size.width;
        } else {
            // The width must be exactly the cap: a shortened name uses all the room there is.
            EXPECT_EQ(box.size.width, MacConnectedDeviceBadge::maximumWidth) << c.name;
        }
    }
    snapshotBoth("badge-long-name");
    desk->cancelExchange();
    MainLoop::drain();
}

}  // namespace
}  // namespace vexa::dashboard::views
