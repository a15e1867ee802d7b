// The detail pane and the paired computer's page: which page each destination shows and what the page
// of a paired computer offers, as tables of cases; then the pane and the page under the test display,
// with named widgets, Escape through the X server and a PNG of each state.
#include "app/views/detail_pane.h"
#include "app/views/terminal_banner.h"

#include <gtest/gtest.h>

#include <gtkmm/init.h>
#include <map>

#include "base/main_loop.h"
#include "base/strings.h"
#include "base/user_defaults.h"
#include "files/views/gatekeeper_check_toggle.h"
#include "files/views/presentation_preferences.h"
#include "guest/guest_connection_model.h"
#include "pairing/views/testing/views_fixture.h"
#include "platform/video/video_image.h"
#include "screen/paired_screen.h"
#include "screen/peer_screen_viewer.h"
#include "settings/views/permission_picker.h"
#include "transport/testing/scripted_link.h"
#include "ui/appearance.h"
#include "ui/symbols.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/x11_driver.h"

// Last: Xlib defines names the headers above use.
#include <gdk/x11/gdkx.h>
#undef None
#undef Bool
#undef Status

namespace vexa::app::views {
namespace {

using workspace::MacDestination;
using Kind = workspace::MacDestination::Kind;
using session::Phase;

// The second argument is the list the destination was opened from. It is the paired list for the
// whole table, yet a permission device goes back to the permissions and a guest to the
// connections, so their way back is fixed. The device case further down shows where the argument
// matters. The third argument says whether the guest still exists.
TEST(DetailPlan, EachDestinationShowsItsPageWithItsBackRowAndIdentity) {
    const Uuid guestID = Uuid::random();
    const auto paired = MacDestination::of(Kind::pairedMacs);
    // The case holds only the kind of the back destination, since no back row here leads to a
    // destination with an id of its own. backKey stays empty in the rows without a way back, where
    // the loop skips it.
    struct Case {
        MacDestination destination;
        DetailPage page;
        std::optional<Kind> back;
        std::string identity;
        std::optional<std::string> backKey;
    };
    // The identity is what the pane keys a page on. A destination without an id of its own gets
    // "-". So does an incoming push, although it carries "r1": two requests share one identity. A
    // guest invitation uses the name of its method, so changing the method changes the identity.
    const Case cases[] = {
        {MacDestination::of(Kind::permissions), DetailPage::receiveTab, std::nullopt, "-", std::nullopt},
        {MacDestination::permissionDevice("guest-in-7"), DetailPage::receiveTab, Kind::permissions, "guest-in-7",
         "permissions.title"},
        {MacDestination::incomingPush("r1"), DetailPage::connectionRequestReview, std::nullopt, "-", std::nullopt},
        {MacDestination::device("peer-a"), DetailPage::pairedMac, Kind::pairedMacs, "peer-a", "pairing.paired"},
        {MacDestination::guestInvitation(guest::GuestExchangeMethod::code), DetailPage::guestReception, std::nullopt,
         guest::methodName(guest::GuestExchangeMethod::code), std::nullopt},
        {MacDestination::of(Kind::inviteGuest), DetailPage::guestReception, std::nullopt, "-", std::nullopt},
        {MacDestination::guest(guestID), DetailPage::guestDetail, Kind::macConnections, guestID.string(),
         "connection.connect.other.mac"},
        {MacDestination::of(Kind::macConnections), DetailPage::outgoingDeviceList, std::nullopt, "-", std::nullopt},
        {MacDestination::of(Kind::pairedMacs), DetailPage::pairedDeviceList, std::nullopt, "-", std::nullopt},
        {MacDestination::of(Kind::connectGuest), DetailPage::connectTab, Kind::macConnections, "-",
         "connection.connect.other.mac"},
    };
    for (const auto& c : cases) {
        const auto plan = detailPlan(c.destination, paired, true);
        // Fatal, because the lines below read through the optional. The kind is printed as a
        // number to tell which row failed.
        ASSERT_TRUE(plan) << int(c.destination.kind);
        EXPECT_EQ(plan->page, c.page) << int(c.destination.kind);
        EXPECT_EQ(plan->backTo ? std::optional<Kind>(plan->backTo->kind) : std::nullopt, c.back)
            << int(c.destination.kind);
        EXPECT_EQ(plan->identity, c.identity);
        if (plan->backTo) {
            EXPECT_EQ(backRowTitleKey(*plan->backTo), c.backKey);
        }
    }
    // The paired page returns to the list that opened it; a guest that is gone shows nothing.
    const auto fromConnections =
        detailPlan(MacDestination::device("p"), MacDestination::of(Kind::macConnections), true);
    // For a device the origin list decides: opened from the paired list the table expects
    // "pairing.paired", opened from the connections the same kind of page names the connections
    // instead.
    EXPECT_EQ(backRowTitleKey(*fromConnections->backTo), "connection.connect.other.mac");
    // The same guest destination gave a plan in the table. With the last argument false the plan
    // is empty, which is how the pane comes to show nothing for a guest that has left.
    EXPECT_FALSE(detailPlan(MacDestination::guest(guestID), paired, false));
    // A permission device opens the receive page that also serves the plain permissions, so its id
    // has to travel in focusedID for the page to know which row to mark.
    EXPECT_EQ(detailPlan(MacDestination::permissionDevice("x"), paired, true)->focusedID, "x");
    EXPECT_EQ(
        detailPlan(MacDestination::guestInvitation(guest::GuestExchangeMethod::manual), paired, true)->initialMethod,
        guest::GuestExchangeMethod::manual);
}

// The first check counts on localized() giving back the key itself when the catalogue lacks it.
// The second catches a title that is merely the page's widget identifier.
TEST(DetailPlan, EveryPageHasACataloguedTitleOtherThanItsIdentifier) {
    // This list is written by hand, so a page added to DetailPage is covered only once it is added
    // here too.
    const DetailPage pages[] = {DetailPage::receiveTab,       DetailPage::connectionRequestReview,
                                DetailPage::pairedMac,        DetailPage::guestReception,
                                DetailPage::guestDetail,      DetailPage::outgoingDeviceList,
                                DetailPage::pairedDeviceList, DetailPage::connectTab};
    for (auto page : pages) {
        const auto key = detailPageTitleKey(page);
        EXPECT_NE(localized(key), key) << key << " is not in the catalogue";
        EXPECT_NE(localized(key), detailPageIdentifier(page));
    }
}

// The starting point of most tests here: a registered computer that can also be reached through
// the cloud, with no link, no error and no start under way. Tests then change just the facts they
// are about. Target takes id, name, registered and cloud in that order; the two flags are easy to
// swap unnoticed.
PairedMacFacts registeredMac(bool connectable = true) {
    PairedMacFacts facts;
    facts.target = PairedMacFacts::Target{"peer-a", "Studio", true, true};
    facts.connectable = connectable;
    return facts;
}

TEST(PairedMacForm, LiveWhileALinkIsBusyOrStartingSummaryOtherwise) {
    using Link = PairedMacFacts::Link;
    // Link is filled by position: the phase, two flags for exchanges under way, then the error.
    // Either flag alone is enough to keep an idle link live.
    struct Case {
        std::optional<Link> link;
        bool starting;
        PairedMacForm form;
    };
    // An idle link is the delicate phase. Without error or flag it gives the summary, or the live
    // form if a start is under way; with the error "refused" it is live, so that the failure can
    // be read there. An ended link gives the summary even with the error "gone". A start without a
    // link is still the summary.
    const Case cases[] = {
        {std::nullopt, false, PairedMacForm::summary},
        {std::nullopt, true, PairedMacForm::summary},
        {Link{Phase::idle, false, false, std::nullopt}, true, PairedMacForm::live},
        {Link{Phase::idle, false, false, std::nullopt}, false, PairedMacForm::summary},
        {Link{Phase::idle, false, false, "refused"}, false, PairedMacForm::live},
        {Link{Phase::idle, true, false, std::nullopt}, false, PairedMacForm::live},
        {Link{Phase::idle, false, true, std::nullopt}, false, PairedMacForm::live},
        {Link{Phase::ended, false, false, "gone"}, false, PairedMacForm::summary},
        {Link{Phase::connecting, false, false, std::nullopt}, false, PairedMacForm::live},
        {Link{Phase::connected, false, false, std::nullopt}, false, PairedMacForm::live},
        {Link{Phase::resetting, false, false, std::nullopt}, false, PairedMacForm::live},
    };
    for (const auto& c : cases) {
        auto facts = registeredMac();
        facts.link = c.link;
        facts.starting = c.starting;
        // The phase can be named only if the row has a link, hence the choice inside the message.
        EXPECT_EQ(pairedMacForm(facts), c.form)
            << (c.link ? std::string(session::phaseName(c.link->phase)) : "no link") << " starting " << c.starting;
    }
    // Facts without a target give no form at all. The display tests below rely on this for a
    // computer that is no longer known.
    EXPECT_EQ(pairedMacForm(PairedMacFacts{}), PairedMacForm::none);
}

// The rows settle two orders of precedence. For the line: the link's error, then the own error,
// then the missing route, then nothing. For the second button: the computer must be registered,
// allow the cloud and have a push route; after that the cloud method only picks which of two texts
// it carries.
TEST(PairedMacSummary, ButtonsAndStatusLineFollowTheTargetRoutesAndErrors) {
    using Line = PairedMacSummary::Line;
    // linkError goes into a link and ownError into the facts beside it, so a row can set both and
    // show which one is displayed. The line's text is a catalogue key for a missing route but the
    // message itself for an error.
    struct Case {
        std::string name;
        bool registered, connectable, canPair, pushRoute, cloudTarget, cloudMethod;
        std::optional<std::string> linkError, ownError;
        std::string status, primary;
        bool enabled;
        std::optional<std::string> second;
        Line line;
        std::string lineText;
    };
    const Case cases[] = {
        {"connectable",
         true,
         true,
         false,
         false,
         true,
         false,
         {},
         {},
         "connection.state.disconnected",
         "connection.connect.mac",
         true,
         {},
         Line::none,
         ""},
        {"no route now",
         true,
         false,
         false,
         false,
         true,
         false,
         {},
         {},
         "connection.state.disconnected",
         "connection.connect.mac",
         false,
         {},
         Line::noRoute,
         "connection.route.none"},
        {"own error wins over no route",
         true,
         false,
         false,
         false,
         true,
         false,
         {},
         "offline",
         "connection.state.disconnected",
         "connection.connect.mac",
         false,
         {},
         Line::error,
         "offline"},
        {"link error before own",
         true,
         true,
         false,
         false,
         true,
         false,
         "timed out",
         "offline",
         "connection.state.disconnected",
         "connection.connect.mac",
         true,
         {},
         Line::error,
         "timed out"},
        {"push route",
         true,
         true,
         false,
         true,
         true,
         false,
         {},
         {},
         "connection.state.disconnected",
         "connection.connect.mac",
         true,
         "connection.push.connect",
         Line::none,
         ""},
        {"cloud method",
         true,
         true,
         false,
         true,
         true,
         true,
         {},
         {},
         "connection.state.disconnected",
         "connection.connect.mac",
         true,
         "cloud.connect.action",
         Line::none,
         ""},
        {"no cloud for the target",
         true,
         true,
         false,
         true,
         false,
         true,
         {},
         {},
         "connection.state.disconnected",
         "connection.connect.mac",
         true,
         {},
         Line::none,
         ""},
        {"not paired",
         false,
         false,
         true,
         true,
         true,
         false,
         {},
         {},
         "connection.state.unregistered",
         "pairing.confirm.action",
         true,
         {},
         Line::none,
         ""},
        {"not paired, pairing busy",
         false,
         false,
         false,
         false,
         false,
         false,
         {},
         {},
         "connection.state.unregistered",
         "pairing.confirm.action",
         false,
         {},
         Line::none,
         ""},
    };
    // The main button is enabled by connectable for a registered computer and by canPair for an
    // unregistered one. An error does not disable it: in "link error before own" the button stays
    // enabled under "timed out". An unregistered computer gets no missing-route line although it
    // is not connectable.
    for (const auto& c : cases) {
        PairedMacFacts facts;
        facts.target = PairedMacFacts::Target{"peer-a", "Studio", c.registered, c.cloudTarget};
        facts.connectable = c.connectable;
        facts.canStartPersonalPairing = c.canPair;
        facts.hasPushRoute = c.pushRoute;
        facts.cloudSignaling = c.cloudMethod;
        facts.ownError = c.ownError;
        // The error is placed on an ended link because that phase leads to the summary; an idle
        // link with an error would take the live form. Rows without a link error keep the facts
        // free of a link.
        if (c.linkError) facts.link = PairedMacFacts::Link{Phase::ended, false, false, c.linkError};
        const auto summary = pairedMacSummary(facts);
        EXPECT_EQ(summary.name, "Studio") << c.name;
        EXPECT_EQ(summary.statusKey, c.status) << c.name;
        EXPECT_EQ(summary.primaryKey, c.primary) << c.name;
        EXPECT_EQ(summary.primaryEnabled, c.enabled) << c.name;
        EXPECT_EQ(summary.secondKey, c.second) << c.name;
        EXPECT_EQ(summary.line, c.line) << c.name;
        EXPECT_EQ(summary.lineText, c.lineText) << c.name;
    }
}

TEST(AgentPeer, OnlyAReachablePairedComputerWithARegistrationGetsControls) {
    const Uuid r1 = Uuid::random(), r2 = Uuid::random();
    // Device "a" is listed twice, first without a registration and then with r2. The expected
    // answer for "a" is the second entry, name included, so the search has to pass over an entry
    // without a registration rather than stop at the first matching id.
    const std::vector<AgentCandidate> candidates = {
        {"a", "Studio", std::nullopt}, {"b", "Laptop", r1}, {"a", "Again", r2}};
    EXPECT_EQ(agentPeerFor("b", candidates, true), (AgentPeer{"b", r1, "Laptop"}));
    EXPECT_EQ(agentPeerFor("a", candidates, true), (AgentPeer{"a", r2, "Again"}));
    // The same "b" that was found above gives nothing once the last argument, its reachability, is
    // false. Being listed with a registration is not enough.
    EXPECT_FALSE(agentPeerFor("b", candidates, false));
    EXPECT_FALSE(agentPeerFor("c", candidates, true));
}

// Puts a real pane in the fixture's window and feeds it from the members below. The pane's inputs
// are functions that read those members when called, so a test changes facts_ or guestFacts_ and
// then calls refresh(), or moves with go(). Clicks come back as entries in the id lists or as the
// disconnect count.
class DetailPaneOnDisplay : public pairing::views::testing::ViewsTest {
protected:
    void SetUp() override {
        ViewsTest::SetUp();
        // Keys are sent through the X server, so another display backend cannot run these tests. A
        // fatal failure in SetUp keeps the test body from running. The base SetUp comes first
        // since the default display is asked for here.
        ASSERT_TRUE(GDK_IS_X11_DISPLAY(gdk_display_get_default()));
        // The empty weak pointer stands for no terminal workspace: navigation has to work here
        // without one.
        navigation_ = std::make_shared<workspace::MacWindowNavigation>(
            std::make_shared<workspace::MacWorkspaceNavigation>(), std::weak_ptr<workspace::TerminalWorkspace>());
        // Two computers cover both kinds of summary: "peer-a" is registered and can be connected,
        // "peer-b" is unregistered, has no route and can start pairing. An id outside this map
        // counts as a computer that is gone.
        facts_["peer-a"] = registeredMac(true);
        auto unpaired = registeredMac(false);
        unpaired.target = PairedMacFacts::Target{"peer-b", "Office", false, false};
        unpaired.canStartPersonalPairing = true;
        facts_["peer-b"] = unpaired;
    }
    // Fills in the inputs the tests share and overwrites whatever the caller put there; agentPeer
    // is kept if given. Inputs not named here, such as the agent settings or device preferences,
    // pass through as the caller set them. The window keeps the pane; the caller gets a reference.
    DetailPane& showPane(DetailPane::Inputs inputs = {}, int width = 640) {
        inputs.navigation = navigation_;
        inputs.guestExists = [this](const Uuid& id) { return id == liveGuest_; };
        // Looks before it indexes, because operator[] would insert blank facts for an unknown id.
        // The facts returned for such an id have no target, so the pane finds nothing to show.
        inputs.pairedMac = [this](const std::string& id) {
            return facts_.contains(id) ? facts_[id] : PairedMacFacts{};
        };
        if (!inputs.agentPeer) inputs.agentPeer = [](const std::string&) { return std::nullopt; };
        // natDiagnosis_ and moreActions_ are read when the pane asks for the actions, not when it
        // is created, so a test can change them between two pages. moreActions_ runs last and can
        // therefore replace an action set above it.
        inputs.pairedMacActions = [this](const std::string& id) {
            PairedMacPage::Actions actions;
            actions.connect = [this, id] { connected_.push_back(id); };
            actions.pair = [this, id] { paired_.push_back(id); };
            actions.openTerminal = [this, id] { terminals_.push_back(id); };
            if (natDiagnosis_) actions.natEnvironment = [] { return diagnostics::views::NATDiagnosticEnvironment{}; };
            if (moreActions_) moreActions_(actions);
            return actions;
        };
        // The same facts answer for whichever guest is asked about. Which guests exist at all is
        // decided by guestExists, and that accepts liveGuest_ alone.
        inputs.guestPage = [this](const Uuid&) { return guestFacts_; };
        inputs.guestActions = [this](const Uuid&) {
            PairedMacPage::Actions actions;
            actions.disconnect = [this] { ++guestDisconnects_; };
            return actions;
        };
        return show(std::make_unique<DetailPane>(std::move(inputs)), width);
    }
    // Sets the destination directly, without the navigation's own opening methods, and lets the
    // main loop run so that the pane has followed before the caller looks at it.
    void go(const MacDestination& destination) {
        navigation_->navigation()->destination.set(destination);
        settle();
    }
    // The key travels through the X server, so it may not have arrived when this returns; callers
    // wait for its effect. Settling first lets pending layout and focus work finish. The fatal
    // check leaves this helper but not the test that called it.
    void pressEscape() {
        settle();
        std::string why;
        ASSERT_TRUE(ui::testing::sendKey(GTK_WIDGET(window_->gobj()), "Escape", why)) << why;
    }
    // Reads the text of a button whose child is a row of widgets, such as a chevron and a label.
    // With several labels the last one wins. A row without a label gives an empty string. The
    // button must have a child.
    static std::string buttonText(Gtk::Button& button) {
        std::string text;
        for (auto* w = button.get_child()->get_first_child(); w; w = w->get_next_sibling())
            if (auto* label = dynamic_cast<Gtk::Label*>(w)) text = std::string(label->get_text());
        return text;
    }
    // Depth first, the root included, and the first match wins. A null root gives null, so the
    // page of an empty pane can be passed without a check. Visibility is not looked at: a hidden
    // widget is found too, and a null result means that the widget does not exist under the root.
    static Gtk::Widget* named(Gtk::Widget* root, const std::string& name) {
        if (!root) return nullptr;
        if (std::string(root->get_name()) == name) return root;
        for (auto* child = root->get_first_child(); child; child = child->get_next_sibling())
            if (auto* found = named(child, name)) return found;
        return nullptr;
    }

    std::shared_ptr<workspace::MacWindowNavigation> navigation_;
    std::map<std::string, PairedMacFacts> facts_;
    Uuid liveGuest_ = Uuid::random();
    // Logs of ids in click order, written by the actions in showPane(). Comparing a whole list
    // also catches a click that was delivered twice or to another computer.
    std::vector<std::string> connected_, paired_, terminals_;
    // Empty and holding blank facts are different answers. While it is empty the live guest still
    // has a page; with facts that have no target it has none.
    std::optional<PairedMacFacts> guestFacts_;
    int guestDisconnects_ = 0;
    bool natDiagnosis_ = true;
    std::function<void(PairedMacPage::Actions&)> moreActions_;
};

TEST_F(DetailPaneOnDisplay, BackRowsReturnWithTheirButtonOrEscapeAndPagesAreKeyedOnTheirIdentity) {
    auto& pane = showPane();
    ASSERT_TRUE(pane.page());
    // No destination has been set yet, so this is the page a fresh navigation starts on. Being a
    // top page, it has no back row.
    EXPECT_EQ(std::string(pane.page()->get_name()), "mac.detail.permissions");
    // A page not built yet shows its localized title, never its identifier.
    auto* title = dynamic_cast<Gtk::Label*>(named(pane.page(), "mac.detail.title"));
    ASSERT_TRUE(title);
    EXPECT_EQ(std::string(title->get_text()), localized("permissions.title"));
    EXPECT_FALSE(pane.backButton());
    snapshot("detail-pane-permissions.png");

    go(MacDestination::permissionDevice("guest-in-7"));
    ASSERT_TRUE(pane.backButton());
    EXPECT_EQ(buttonText(*pane.backButton()), localized("permissions.title"));
    {  // 12 px, medium, in the secondary text colour, the chevron as the text
        // The button's row holds the chevron first and the text last; both lookups below depend on
        // that order.
        auto* text = dynamic_cast<Gtk::Label*>(pane.backButton()->get_child()->get_last_child());
        ASSERT_TRUE(text);
        const auto font = text->get_pango_context()->get_font_description();
        // Pango counts font sizes in units of PANGO_SCALE, 1024 to one, so 12 reads as 12288.
        EXPECT_EQ(font.get_size(), 12 * PANGO_SCALE);
        EXPECT_EQ(font.get_weight(), Pango::Weight::MEDIUM);
        const auto colour = text->get_style_context()->get_color();
        const auto chevron = pane.backButton()->get_child()->get_first_child()->get_style_context()->get_color();
        EXPECT_TRUE(colour.get_red() == chevron.get_red() && colour.get_green() == chevron.get_green() &&
                    colour.get_blue() == chevron.get_blue());
        // The palette stores channels from 0 to 255 and GTK reports 0 to 1, so the palette value
        // is divided. The tolerance of 0.01 is about two and a half steps of 255. The light
        // variant is compared, so the test expects the light appearance.
        const auto secondary = ui::paletteColor("secondaryText")->light;
        EXPECT_NEAR(colour.get_red(), secondary.red / 255.0, 0.01);
        EXPECT_NEAR(colour.get_green(), secondary.green / 255.0, 0.01);
    }
    snapshot("detail-pane-permission-device.png");
    pressEscape();
    // Waits for the destination instead of settling once, since the key event has to come back
    // from the X server first. The wait ends as soon as the condition holds.
    ASSERT_TRUE(MainLoop::runUntil(
        [&] { return navigation_->navigation()->destination.get() == MacDestination::of(Kind::permissions); },
        std::chrono::seconds(10)));

    navigation_->pairedMacsOpen("peer-a");
    settle();
    ASSERT_EQ(std::string(pane.page()->get_name()), "mac.device.page");
    EXPECT_EQ(buttonText(*pane.backButton()), localized("pairing.paired"));
    // A cast of null is null, so the one assertion after it covers both a missing widget and one
    // of another type. The same pattern is used throughout.
    auto* connect = dynamic_cast<Gtk::Button*>(named(pane.page(), "peer.connect"));
    ASSERT_TRUE(connect);
    EXPECT_TRUE(connect->get_sensitive());
    // Connectable and without an error there is nothing to say, and the line is left out
    // altogether rather than kept empty.
    EXPECT_FALSE(named(pane.page(), "peer.status.line"));
    snapshot("paired-mac-summary.png");
    // Clicked as a person does: nothing of its card lies over it.
    EXPECT_TRUE(ui::testing::clickButtonWithPointer(*connect));
    EXPECT_EQ(connected_, std::vector<std::string>{"peer-a"});
    // Held, so that a fresh page cannot be given the freed one's address.
    GObject* first = G_OBJECT(g_object_ref(pane.page()->gobj()));

    go(MacDestination::device("peer-b"));
    EXPECT_NE(G_OBJECT(pane.page()->gobj()), first) << "another computer gets a fresh page";
    // The extra reference has done its work once the two addresses have been compared, and is
    // given back here so that the old page can be freed.
    g_object_unref(first);
    // "peer-b" is unregistered, so its main button pairs. It carries another widget name than the
    // connect button, which is how the two are told apart.
    EXPECT_TRUE(named(pane.page(), "peer.pair"));
    EXPECT_FALSE(named(pane.page(), "peer.connect"));
    snapshot("paired-mac-unpaired.png");
    press(*pane.backButton());
    EXPECT_EQ(navigation_->navigation()->destination.get(), MacDestination::of(Kind::pairedMacs));

    // "peer-gone" is not in facts_. The plan for a device has a way back, yet the pane must drop
    // the back row together with the page when the facts have no target.
    go(MacDestination::device("peer-gone"));
    EXPECT_FALSE(pane.page());
    EXPECT_FALSE(pane.backButton()) << "no back row for a computer that is no longer a target";

    // A random id differs from liveGuest_, so guestExists answers false and there is no plan. The
    // next move, to the guest that does exist, shows that the destination's kind is not the cause.
    // guestFacts_ is still empty there, which leaves the guest a page.
    go(MacDestination::guest(Uuid::random()));
    EXPECT_FALSE(pane.page());
    go(MacDestination::guest(liveGuest_));
    ASSERT_TRUE(pane.page());
    EXPECT_EQ(buttonText(*pane.backButton()), localized("connection.connect.other.mac"));
}

TEST_F(DetailPaneOnDisplay, APairedComputersAgentControlsHoldItsPresentationPoliciesAndReceivedFileCheck) {
    // The choices are stored under the registration's id and not under the device id "peer-a".
    // Keeping the value here lets the test build the expected keys.
    const Uuid registration = Uuid::random();
    // The pane is handed this same store, so what the controls write can be read back below
    // without going through the widgets.
    auto preferences = UserDefaults::inMemory();
    DetailPane::Inputs inputs;
    inputs.agentPeer = [registration](const std::string& id) { return AgentPeer{id, registration, "Studio"}; };
    inputs.agentSettings = [] { return std::make_shared<agent::MCPSettings>(UserDefaults::inMemory()); };
    inputs.devicePreferences = [preferences] { return preferences; };
    auto& pane = showPane(std::move(inputs));
    navigation_->pairedMacsOpen("peer-a");
    settle();
    auto* controls = named(pane.page(), "mcp.device.controls");
    ASSERT_TRUE(controls);
    auto* check = dynamic_cast<files::views::GatekeeperCheckToggle*>(named(controls, "files.gatekeeper"));
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->toggle().get_active()) << "on until switched off";
    // Switching the widget from code fires the same change as a click, and the value is in the
    // store when the call returns: the next line reads it without running the main loop.
    check->toggle().set_active(false);
    EXPECT_EQ(preferences->boolean("gatekeeper." + registration.string()), false);
    auto* presentations =
        dynamic_cast<files::views::PeerPresentationPreferences*>(named(controls, "mcp.viewer.presentations"));
    ASSERT_TRUE(presentations);
    // The false picks the picker whose choice is stored under the ".file" ending. Its first entry,
    // 0, is the unset state, and entry 2 is stored as the word "deny" rather than as its index.
    EXPECT_EQ(presentations->picker(false).get_selected(), 0u) << "asks until chosen";
    presentations->picker(false).set_selected(2);
    EXPECT_EQ(preferences->string("presentation." + registration.string() + ".file"), "deny");
    snapshot("paired-mac-agent-controls.png");
}

TEST_F(DetailPaneOnDisplay, ThePairedComputersPageTurnsLiveWhileItsLinkIsBusyAndShowsWhyItCannotConnect) {
    auto& pane = showPane();
    go(MacDestination::device("peer-a"));
    // Idle with an error takes the live form, so the reason is expected in the live page's own
    // error label and not in the summary's status line.
    facts_["peer-a"].link = PairedMacFacts::Link{Phase::idle, false, false, "The peer refused."};
    pane.refresh();
    settle();
    ASSERT_TRUE(named(pane.page(), "mac.registered.detail"));
    auto* why = dynamic_cast<Gtk::Label*>(named(pane.page(), "peer.connection.error"));
    ASSERT_TRUE(why) << "the live page says why the attempt failed";
    EXPECT_EQ(std::string(why->get_text()), "The peer refused.");
    snapshot("paired-mac-live.png");

    // The same computer with an ended link returns to the summary. There is now an error and no
    // route as well; the line has room for one of them and the error wins, while the missing route
    // still shows in the disabled connect button.
    facts_["peer-a"].link = PairedMacFacts::Link{Phase::ended, false, false, "The connection ended."};
    facts_["peer-a"].connectable = false;
    pane.refresh();
    settle();
    auto* line = named(pane.page(), "peer.status.line");
    ASSERT_TRUE(line);
    EXPECT_TRUE(named(pane.page(), "peer.connect") && !named(pane.page(), "peer.connect")->get_sensitive());
    // The error's symbol and text, both in the error colour at the callout size.
    auto* symbol = dynamic_cast<Gtk::Image*>(line->get_first_child());
    ASSERT_TRUE(symbol);
    EXPECT_EQ(std::string(symbol->get_icon_name()), ui::iconForSymbol("exclamationmark.circle"));
    // The classes are checked on the line and on its last child, the text, since the symbol takes
    // its colour from the line around it.
    for (auto* part : {line, line->get_last_child()})
        EXPECT_TRUE(part->has_css_class("vexa-danger-text") && part->has_css_class("vexa-callout"));
    snapshot("paired-mac-ended-with-error.png");

    // Without the link the error is gone and the missing route can show. The push route adds the
    // second button, because registeredMac() made a target that allows the cloud.
    facts_["peer-a"].link.reset();
    facts_["peer-a"].hasPushRoute = true;
    pane.refresh();
    settle();
    // For a missing route the widget of this name is the label itself; for an error it was a row
    // with a symbol and a text. Code that looks it up has to expect both shapes.
    auto* noRoute = dynamic_cast<Gtk::Label*>(named(pane.page(), "peer.status.line"));
    ASSERT_TRUE(noRoute);
    EXPECT_EQ(std::string(noRoute->get_text()), localized("connection.route.none"));
    EXPECT_TRUE(noRoute->has_css_class("vexa-callout") && noRoute->has_css_class("vexa-secondary-text"));
    EXPECT_TRUE(named(pane.page(), "peer.connect.route"));
    // Name, state and every action share one card.
    auto* card = named(pane.page(), "mac.peer.summary");
    ASSERT_TRUE(card);
    EXPECT_TRUE(card->has_css_class("vexa-card"));
    for (const char* part : {"peer.name", "peer.phase", "peer.connect", "peer.connect.route", "peer.status.line"})
        EXPECT_TRUE(named(card, part)) << part << " is not in the card";
    // A screen reader reads each action by its text.
    for (const auto& [part, key] : {std::pair{"peer.connect", "connection.connect.mac"},
                                    std::pair{"peer.connect.route", "connection.push.connect"}}) {
        // GTK returns null if the property has the expected value, and otherwise a newly allocated
        // string with the value it found. The message is put together only on failure, so a null
        // is not printed, and g_free accepts null.
        char* fault = gtk_test_accessible_check_property(GTK_ACCESSIBLE(named(card, part)->gobj()),
                                                         GTK_ACCESSIBLE_PROPERTY_LABEL, localized(key).c_str());
        EXPECT_EQ(fault, nullptr) << part << ": " << fault;
        g_free(fault);
    }
    snapshot("paired-mac-no-route.png");
}

TEST(PairedMacLive, TheTerminalTileShowsWhileAllowedAndOpensOnceTheChannelIsUp) {
    // The tile expects two answers, whether it is shown and whether it can be opened. It is shown
    // when the link is connected and the host allows terminals. To be opened it also needs a ready
    // channel, a link joined to the peer and room for another tab.
    struct Case {
        const char* name;
        Phase phase;
        bool allowed, ready, toPeer, room;
        PeerTerminalTile tile;
        std::string status;
    };
    const Case cases[] = {
        {"connected and ready", Phase::connected, true, true, true, true, {true, true}, "connection.active"},
        {"the host keeps its terminals",
         Phase::connected,
         false,
         true,
         true,
         true,
         {false, false},
         "connection.active"},
        {"the channel is not up yet", Phase::connected, true, false, true, true, {true, false}, "connection.active"},
        {"no room for another tab", Phase::connected, true, true, true, false, {true, false}, "connection.active"},
        {"not joined to the peer", Phase::connected, true, true, false, true, {true, false}, "connection.active"},
        {"still connecting", Phase::connecting, true, true, true, true, {false, false}, "connection.state.connecting"},
    };
    for (const auto& c : cases) {
        auto facts = registeredMac(true);
        // After the error come the name and three flags: terminals allowed, terminal channel
        // ready, joined to the peer. Room for a tab belongs to the facts and not to the link.
        facts.link = PairedMacFacts::Link{c.phase, false, false, std::nullopt, "Studio", c.allowed, c.ready, c.toPeer};
        facts.terminalRoom = c.room;
        EXPECT_EQ(peerTerminalTile(facts), c.tile) << c.name;
        EXPECT_EQ(liveStatusKey(facts), c.status) << c.name;
    }
    // An error on an ended link reads as failed. With starting set on the same facts the status is
    // connecting, so the start is looked at before the error.
    auto failed = registeredMac(true);
    failed.link = PairedMacFacts::Link{Phase::ended, false, false, "The peer refused."};
    EXPECT_EQ(liveStatusKey(failed), "connection.failed.status");
    failed.starting = true;
    EXPECT_EQ(liveStatusKey(failed), "connection.state.connecting") << "a new start hides the old failure";
}

TEST_F(DetailPaneOnDisplay, AConnectedComputersPageOpensItsTerminalAndKeepsItsControlsWhileNothingChanges) {
    auto& pane = showPane();
    go(MacDestination::device("peer-a"));
    // Terminals are allowed and the link is joined to the peer, but the channel is not ready.
    // Together with the free room set below, the channel is the one thing keeping the tile
    // disabled.
    facts_["peer-a"].link =
        PairedMacFacts::Link{Phase::connected, false, false, std::nullopt, "Studio", true, false, true};
    facts_["peer-a"].terminalRoom = true;
    pane.refresh();
    settle();
    auto* open = named(pane.page(), "peer.terminal.open");
    ASSERT_TRUE(open);
    EXPECT_FALSE(open->get_sensitive()) << "the terminal channel is not up yet";
    auto* state = dynamic_cast<Gtk::Label*>(named(pane.page(), "peer.phase"));
    ASSERT_TRUE(state);
    EXPECT_EQ(std::string(state->get_text()), localized("connection.active"));

    facts_["peer-a"].link->terminalChannelReady = true;
    pane.refresh();
    settle();
    // Looked up again because the changed facts may have given the pane a new page, and the
    // earlier pointer would then belong to the old one.
    open = named(pane.page(), "peer.terminal.open");
    ASSERT_TRUE(open && open->get_sensitive());
    snapshot("paired-mac-connected.png");
    // The same facts again: the page and its focused control stay.
    Gtk::Widget* page = pane.page();
    // The counter is compared along with the page's address, since a rebuilt page could be placed
    // where the old one was.
    const int built = pane.pagesBuilt();
    open->grab_focus();
    pane.refresh();
    EXPECT_EQ(pane.page(), page);
    EXPECT_EQ(pane.pagesBuilt(), built);
    // Focus is what a person would lose if refresh() rebuilt the page without need, for example
    // while moving through it with the keyboard.
    EXPECT_TRUE(open->has_focus());
    press(*dynamic_cast<Gtk::Button*>(open));
    EXPECT_EQ(terminals_, std::vector<std::string>{"peer-a"});
}

TEST_F(DetailPaneOnDisplay, AConnectedPageOffersOnlyDisconnectAndAnAttemptOffersRetryAndClose) {
    auto& pane = showPane();
    go(MacDestination::device("peer-a"));
    // Asks the pane for its page on each call, so the same lambda stays right after a refresh has
    // replaced the page.
    auto shown = [&](const char* name) { return named(pane.page(), name) != nullptr; };
    struct Case {
        const char* name;
        // Changes a fresh set of facts for a connectable computer, so no row inherits a link, a
        // flag or an error from the row before it.
        std::function<void(PairedMacFacts&)> facts;
        std::vector<const char*> present, absent;
        const char* snapshotName;
    };
    const std::vector<Case> cases = {
        {"connected",
         [](auto& f) {
             // Terminals are not allowed here while the other three tools are available. The
             // terminal tile must be missing, and because something has been granted, the note
             // about pending permission must be missing too.
             f.link = PairedMacFacts::Link{Phase::connected, false, false, std::nullopt, "Studio", false, false, true};
             f.link->screenAvailable = f.link->filesAvailable = f.link->browserAvailable = true;
         },
         {"peer.disconnect", "peer.screen.open", "peer.files.open", "peer.browser.open"},
         {"peer.retry", "peer.connect", "peer.close", "peer.terminal.open", "peer.permission.pending",
          "connection.nat.open"},
         "paired-mac-tools.png"},
        {"connected, nothing granted yet",
         [](auto& f) { f.link = PairedMacFacts::Link{Phase::connected, false, false, std::nullopt, "Studio"}; },
         {"peer.disconnect", "peer.permission.pending"},
         {"peer.retry", "peer.screen.open"},
         nullptr},
        {"connected with every shell in use",
         [](auto& f) {
             // Shells are running and there is no room for another. The terminal tile stays,
             // unlike when the host does not allow terminals, and a note about the limit is added
             // to it.
             f.link = PairedMacFacts::Link{Phase::connected, false, false, std::nullopt, "Studio", true, true, true};
             for (int i = 1; i <= 7; ++i) f.link->terminalTabs.push_back({std::to_string(i), "zsh"});
             f.terminalRoom = false;
         },
         {"peer.disconnect", "peer.terminal.open", "peer.terminal.limit"},
         {"peer.retry"},
         "paired-mac-shell-limit.png"},
        {"failed, can retry",
         [](auto& f) { f.link = PairedMacFacts::Link{Phase::idle, false, false, "The peer refused."}; },
         {"peer.retry", "peer.close", "peer.connection.error", "connection.nat.open"},
         {"peer.disconnect", "peer.route.none"},
         "paired-mac-failed.png"},
        {"refused by the host",
         [](auto& f) {
             f.link = PairedMacFacts::Link{Phase::idle, false, false, "The peer refused."};
             // A refusal is an answer from the other computer, so the connection itself worked.
             // The error is shown as in the row before, but without the offer to diagnose the
             // network.
             f.link->rejected = true;
         },
         {"peer.connection.error"},
         {"connection.nat.open"},
         nullptr},
        {"failed, no route",
         [](auto& f) {
             // Without a route the page names that as the cause and offers no diagnosis. Retry is
             // still listed as present; that it is disabled is checked after the loop.
             f.link = PairedMacFacts::Link{Phase::idle, false, false, "The peer refused."};
             f.connectable = false;
         },
         {"peer.retry", "peer.close", "peer.route.none"},
         {"peer.disconnect", "connection.nat.open"},
         "paired-mac-failed-no-route.png"},
        {"failed while a cloud exchange runs",
         [](auto& f) { f.link = PairedMacFacts::Link{Phase::idle, true, false, "The peer refused."}; },
         {"peer.close"},
         {"peer.retry"},
         nullptr},
        {"a same-network start before any progress",
         [](auto& f) {
             // Nothing has been reported yet, but the route of the start is known. That is enough
             // for the diagram, and the plain spinner must then stay away.
             f.link = PairedMacFacts::Link{Phase::idle, false, false, std::nullopt};
             f.starting = true;
             f.startingRoute = session::LocalDirectRoute::sameNetwork;
         },
         {"peer.close", "peer.connection.progress"},
         {"peer.retry", "peer.connection.spinner"},
         "paired-mac-connecting.png"},
        {"a push exchange without progress",
         [](auto& f) {
             // The opposite of the row above: a push exchange with a status text but no progress
             // to draw, so the spinner takes the place of the diagram.
             f.link = PairedMacFacts::Link{Phase::preparingOffer, false, true, std::nullopt};
             f.link->statusText = "Sending the offer";
         },
         {"peer.close", "peer.connection.spinner"},
         {"peer.connection.progress"},
         nullptr},
    };
    for (const auto& c : cases) {
        auto facts = registeredMac(true);
        c.facts(facts);
        // Replaces the whole entry instead of patching it, which clears what the previous row had
        // set.
        facts_["peer-a"] = facts;
        pane.refresh();
        settle();
        for (const char* name : c.present) EXPECT_TRUE(shown(name)) << c.name << ": " << name;
        for (const char* name : c.absent) EXPECT_FALSE(shown(name)) << c.name << ": " << name;
        // Rows without a file name are checked but leave no picture.
        if (c.snapshotName) snapshot(c.snapshotName);
    }
    // The retry button is disabled without a route.
    auto facts = registeredMac(true);
    facts.link = PairedMacFacts::Link{Phase::idle, false, false, "The peer refused."};
    facts.connectable = false;
    facts_["peer-a"] = facts;
    pane.refresh();
    settle();
    EXPECT_FALSE(named(pane.page(), "peer.retry")->get_sensitive());

    // Given no diagnosis to run, a failed attempt offers none.
    natDiagnosis_ = false;
    // The new error text, and the route given back below, make these facts differ from the last
    // ones. The pane therefore builds a new page and asks for its actions again, this time without
    // a diagnosis. Equal facts would have left the old page in place.
    facts.link = PairedMacFacts::Link{Phase::idle, false, false, "The peer refused again."};
    facts.connectable = true;
    facts_["peer-a"] = facts;
    pane.refresh();
    settle();
    EXPECT_TRUE(shown("peer.connection.error"));
    EXPECT_FALSE(shown("connection.nat.open"));
}

// The attempt's diagram is at most 620 wide: in a narrower pane it narrows with it instead of pushing the
// window wider than the person made it.
TEST_F(DetailPaneOnDisplay, AnAttemptsDiagramIsAtMost620WideAndNarrowsWithThePane) {
    // One width below the limit and one above it. At 560 the diagram may be at most min(620, 520)
    // = 520 wide; at 1000 it may be min(620, 960) = 620 and must use that in full.
    for (const int width : {560, 1000}) {
        auto& pane = showPane({}, width);
        go(MacDestination::device("peer-a"));
        auto facts = registeredMac(true);
        facts.link = PairedMacFacts::Link{Phase::idle, false, false, std::nullopt};
        facts.starting = true;
        facts.startingRoute = session::LocalDirectRoute::sameNetwork;
        facts_["peer-a"] = facts;
        pane.refresh();
        settle();
        auto* diagram = named(pane.page(), "peer.connection.progress");
        ASSERT_NE(diagram, nullptr) << width;
        // A child that asks for more than the pane has would make GTK widen the window, and the
        // diagram would then pass a check against its own width. The window is therefore measured
        // first.
        EXPECT_EQ(window_->get_width(), width) << "the window was pushed wider";
        graphene_rect_t box;
        // Measured against the widget itself, which gives the drawn size without its position in
        // the page.
        ASSERT_TRUE(gtk_widget_compute_bounds(diagram->gobj(), diagram->gobj(), &box));
        const int shown = static_cast<int>(graphene_rect_get_width(&box));
        EXPECT_LE(shown, std::min(620, width - 40)) << width;
        // The exact width is asked for in the wide pane only. In the narrow one the upper bound is
        // enough, because the page's own margins decide the rest.
        if (width > 700) {
            EXPECT_EQ(shown, 620);
        }
    }
}

TEST_F(DetailPaneOnDisplay, AScreenReaderReadsEachToolTileByItsTitle) {
    auto& pane = showPane();
    go(MacDestination::device("peer-a"));
    auto facts = registeredMac(true);
    // Connected, with terminals allowed, the channel ready and the peer joined; the next line adds
    // the other three tools, so that the four tiles are on the page together.
    facts.link = PairedMacFacts::Link{Phase::connected, false, false, std::nullopt, "Studio", true, true, true};
    facts.link->screenAvailable = facts.link->filesAvailable = facts.link->browserAvailable = true;
    facts_["peer-a"] = facts;
    pane.refresh();
    settle();
    const std::pair<const char*, const char*> tiles[] = {{"peer.terminal.open", "terminal.title"},
                                                         {"peer.screen.open", "screen.sharing.title"},
                                                         {"peer.files.open", "files.transfer.title"},
                                                         {"peer.browser.open", "browser.title"}};
    for (const auto& [name, key] : tiles) {
        auto* tile = named(pane.page(), name);
        ASSERT_TRUE(tile) << name;
        // Asked before the value is compared, so that a tile without a label fails as such and not
        // as a label with the wrong text.
        ASSERT_TRUE(gtk_test_accessible_has_property(GTK_ACCESSIBLE(tile->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL)) << name;
        char* fault = gtk_test_accessible_check_property(GTK_ACCESSIBLE(tile->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                                         localized(key).c_str());
        EXPECT_EQ(fault, nullptr) << name << ": " << fault;
        g_free(fault);
    }
}

TEST_F(DetailPaneOnDisplay, AConnectedPageHasItsDetailsButtonItsScreenPreviewAndEndsWithItsStatusSections) {
    int detailsBuilt = 0;
    // Set before the pane is shown, because showPane() consults it whenever a page asks for its
    // actions. The counter tells how often the content behind the details button has been built.
    moreActions_ = [&](PairedMacPage::Actions& actions) {
        actions.details = [&](std::function<void()>) -> std::unique_ptr<Gtk::Widget> {
            ++detailsBuilt;
            return std::make_unique<Gtk::Label>("details");
        };
        // The widgets made here and on the next line are managed, so the container they are put
        // into owns them. The details content above is handed over in a unique_ptr instead.
        actions.statusSections = [] { return Gtk::make_managed<Gtk::Label>("sections"); };
        actions.screenPreview = [] { return Gtk::make_managed<MacScreenPreview>(); };
    };
    const auto agent = AgentPeer{"peer-a", Uuid::random(), "Studio"};
    // The agent peer is given so that the page also gets its agent controls; the position of the
    // status sections is checked against a page that has them.
    auto& pane = showPane({.agentPeer = [agent](const std::string&) { return agent; }});
    go(MacDestination::device("peer-a"));
    auto facts = registeredMac(true);
    facts.link = PairedMacFacts::Link{Phase::idle, false, false, "The peer refused."};
    facts_["peer-a"] = facts;
    pane.refresh();
    settle();
    EXPECT_FALSE(named(pane.page(), "peer.details")) << "an attempt has no details yet";
    EXPECT_FALSE(named(pane.page(), "peer.status.sections"));

    facts.link = PairedMacFacts::Link{Phase::connected, false, false, std::nullopt, "Studio", true, true, true};
    facts.link->screenAvailable = true;
    facts.link->terminalTabs = {{"1", "zsh"}};
    facts.terminalRoom = true;
    facts_["peer-a"] = facts;
    pane.refresh();
    settle();
    auto* details = dynamic_cast<ui::ConnectionDetailsButton*>(named(pane.page(), "peer.details"));
    ASSERT_TRUE(details);
    // Being direct siblings is stricter than both being present: nothing may be placed between the
    // two buttons.
    EXPECT_EQ(details->get_next_sibling(), named(pane.page(), "peer.disconnect")) << "details, then disconnect";
    // After the tiles and the agent controls.
    auto* sections = named(pane.page(), "peer.status.sections");
    ASSERT_TRUE(sections);
    EXPECT_EQ(sections, pane.page()->get_last_child());
    EXPECT_TRUE(named(pane.page(), "mcp.device.controls"));
    // Searched inside the screen tile, so a preview placed elsewhere on the page would not count.
    EXPECT_TRUE(named(named(pane.page(), "peer.screen.open"), "peer.screen.preview"));
    snapshot("paired-mac-details-and-sections.png");
    EXPECT_FALSE(details->showing());
    press(*details);
    // The sheet may take a few turns of the main loop to appear. The result of the wait is not
    // used, because the next line checks the same condition and reports it.
    MainLoop::runUntil([&] { return details->showing(); }, std::chrono::seconds(10));
    EXPECT_TRUE(details->showing());
    EXPECT_EQ(detailsBuilt, 1);

    // A shell's new title is listed in place: the sheet stays open over the same page.
    auto previewText = [&] {
        // Finds the tile and its preview anew on each call. The outer loop runs once at most and
        // only gives the preview a name when there is one; a tile without a preview gives an empty
        // text.
        std::string text;
        auto* tile = named(pane.page(), "peer.terminal.open");
        for (auto* preview = named(tile, "peer.tile.preview"); preview; preview = nullptr)
            // Each line: its chevron, then its text.
            for (auto* line = preview->get_first_child(); line; line = line->get_next_sibling())
                for (auto* part = line->get_first_child(); part; part = part->get_next_sibling())
                    if (auto* label = dynamic_cast<Gtk::Label*>(part)) text += std::string(label->get_text()) + "\n";
        return text;
    };
    EXPECT_NE(previewText().find("zsh"), std::string::npos) << previewText();
    // Taken while the sheet is open. The page's address and the counter must both be unchanged
    // after the tabs change.
    Gtk::Widget* page = pane.page();
    const int built = pane.pagesBuilt();
    // The first tab has a new title and a second tab is added; nothing else differs. A change
    // limited to the tabs must update the preview lines without a new page, because a new page
    // would take the open sheet down with it.
    facts_["peer-a"].link->terminalTabs = {{"1", "vim notes.txt"}, {"2", "make"}};
    pane.refresh();
    settle();
    EXPECT_EQ(pane.page(), page);
    EXPECT_EQ(pane.pagesBuilt(), built);
    EXPECT_TRUE(details->showing());
    EXPECT_NE(previewText().find("vim notes.txt"), std::string::npos) << previewText();
    EXPECT_EQ(previewText().find("zsh"), std::string::npos) << previewText();
    // Closed before the next change, which does replace the page that holds the sheet's button.
    details->dismiss();
    // Anything else is a page of its own.
    facts_["peer-a"].link->filesAvailable = true;
    pane.refresh();
    settle();
    EXPECT_EQ(pane.pagesBuilt(), built + 1);
    EXPECT_TRUE(named(pane.page(), "peer.files.open"));
}

TEST_F(DetailPaneOnDisplay, TheScreenPreviewShowsTheNewestPictureAtMostTwiceASecondAndFollowsTheSessionsScreen) {
    using Picture = MacScreenPreview::Picture;
    // Four bytes for each pixel and four rows, so a width of 8 takes 8 * 4 * 4 = 128 bytes. The
    // pixels are all alike; tests recognise a picture by its width.
    auto picture = [](int width) {
        auto image = std::make_shared<platform::video::VideoImage>();
        image->width = width;
        image->height = 4;
        image->bgra.assign(std::size_t(width) * 4 * 4, 0x80);
        return Picture(image);
    };
    // The preview takes its time from the fixture's clock, so the interval between two pictures
    // passes only when the test advances it.
    auto& preview = show(std::make_unique<MacScreenPreview>(clock));
    // Gives 0 both when the picture is hidden and when there is nothing to draw, so one number
    // tells which picture is up or that there is none.
    auto shownWidth = [&] {
        auto paintable = preview.picture().get_paintable();
        return preview.picture().get_visible() && paintable ? paintable->get_intrinsic_width() : 0;
    };
    EXPECT_TRUE(preview.glyph().get_visible());
    int changes = 0;
    auto counting = preview.picture().property_paintable().signal_changed().connect([&] { ++changes; });

    Published<Picture> pictures;
    // Following starts with the value already published, here an empty picture. That one counts as
    // shown and starts the interval, which is why the picture set next has to wait.
    preview.follow(pictures);
    pictures.set(picture(8));
    EXPECT_EQ(shownWidth(), 0) << "within the interval of the empty picture it started with";
    // The interval is over at 500 ms, and the picture that was held back appears without another
    // one having to arrive.
    clock->advance(std::chrono::milliseconds(500));
    EXPECT_EQ(shownWidth(), 8);
    clock->advance(std::chrono::seconds(1));
    pictures.set(picture(10));
    EXPECT_EQ(shownWidth(), 10) << "the first picture after a quiet while shows at once";
    EXPECT_FALSE(preview.glyph().get_visible());
    // Sixty a second for a second: two shown at most, the newest last.
    changes = 0;
    // The steps add up to 60 * 16667 = 1000020 microseconds, just over a second. The widths run
    // from 12 to 130, so each picture differs from the others.
    for (int i = 1; i <= 60; ++i) {
        clock->advance(std::chrono::microseconds(16'667));
        pictures.set(picture(10 + 2 * i));
    }
    // The last picture arrives inside an interval. This step lets the interval run out, so that
    // the newest picture is not lost.
    clock->advance(std::chrono::milliseconds(500));
    // Up to two changes during the second and one more for the picture held back at its end. The
    // width of 130 is 10 + 2 * 60, the last picture sent.
    EXPECT_LE(changes, 3);
    EXPECT_EQ(shownWidth(), 130);
    clock->advance(std::chrono::seconds(1));
    pictures.set(nullptr);
    EXPECT_TRUE(preview.glyph().get_visible()) << "no picture: the glyph again";
    EXPECT_EQ(shownWidth(), 0);

    // A registered session's screen comes and goes; the preview shows the one it holds.
    Published<std::shared_ptr<screen::RegisteredScreen>> screens;
    clock->advance(std::chrono::seconds(1));
    preview.followScreens(screens);
    // A session needs a transport, and the scripted link stands at its other end. The link reports
    // that it has loaded before the session is created on top of it.
    auto page = std::make_shared<transport::testing::ScriptedLink>();
    auto transport = transport::Transport::create(page, clock);
    page->finishLoading();
    screen::ScreenSession::Environment environment;
    environment.preferences = UserDefaults::inMemory();
    environment.clock = clock;
    screen::PairedScreen::Session session;
    session.transport = transport;
    session.screenID = Uuid::random();
    session.preference = {protocol::GuestVideoQuality::high, 30};
    auto screen = screen::PairedScreen::create(std::move(session), std::move(environment));
    // The picture is there before the screen is published. The preview must pick up what the
    // screen already holds and not wait for a next picture.
    screen->screen()->media.receivedImage.set(picture(40));
    screens.set(screen);
    // Steps past the interval, since the preview may have counted a picture shortly before and
    // would then hold this one back.
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(shownWidth(), 40);
    screens.set(nullptr);
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(preview.glyph().get_visible());
    // The test still owns the ended screen and can publish on it. A preview that kept listening
    // would show the width of 50.
    screen->screen()->media.receivedImage.set(picture(50));
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(shownWidth(), 0) << "an ended screen's pictures no longer show";
    // The handler writes to a local variable of this test. It is taken off before the function
    // returns, so a later change of the picture cannot reach a variable that is gone.
    counting.disconnect();
    screen->finish();
}

TEST_F(DetailPaneOnDisplay, AJoinedGuestsPageShowsItsToolsOnlyWithATerminalSession) {
    auto& pane = showPane();
    guestFacts_ = PairedMacFacts{};  // no terminal session yet
    go(MacDestination::guest(liveGuest_));
    EXPECT_EQ(pane.page(), nullptr) << "nothing without a terminal session";

    // The guest's id serves as the target's id, and the guest cannot be reached through the cloud.
    // With a target and a connected link the guest gets the same kind of page as a paired
    // computer.
    PairedMacFacts facts;
    facts.target = PairedMacFacts::Target{liveGuest_.string(), "Guest 3", true, false};
    facts.link = PairedMacFacts::Link{Phase::connected, false, false, std::nullopt, "Guest 3", true, true, true};
    facts.link->screenAvailable = true;
    facts.terminalRoom = true;
    guestFacts_ = facts;
    pane.refresh();
    settle();
    ASSERT_TRUE(pane.page());
    EXPECT_TRUE(named(pane.page(), "peer.terminal.open"));
    EXPECT_TRUE(named(pane.page(), "peer.screen.open"));
    snapshot("guest-page.png");
    auto* disconnect = dynamic_cast<Gtk::Button*>(named(pane.page(), "peer.disconnect"));
    ASSERT_TRUE(disconnect);
    press(*disconnect);
    // guestActions() sets nothing but disconnect, so the count shows that the guest's page was
    // given the guest's actions and not those of a paired computer.
    EXPECT_EQ(guestDisconnects_, 1);
}

TEST(ReceivePage, EachListedDeviceReadsItsTerminalLevelAndAFocusOnAnUnlistedDeviceFocusesNothing) {
    auto device = [](std::string id, std::string name) {
        dashboard::PermissionDevice d;
        d.device.id = std::move(id);
        d.name = std::move(name);
        d.symbol = "laptopcomputer";
        return d;
    };
    const std::vector<dashboard::PermissionDevice> devices = {device("a", "Attic"), device("b", "Basement"),
                                                              device("c", "Cellar"), device("d", "Den")};
    // Input without the terminal grants nothing: the level looks at input only with the terminal.
    const std::map<std::string, notifications::ReceiverPermissions> granted = {
        {"a", {.terminal = false, .input = true}},
        {"b", {.terminal = true, .input = false}},
        {"c", {.terminal = true, .input = true, .imagePaste = true}},
    };
    // "d" has no entry and falls back to default permissions, which must read as off. The map is
    // const, so at() is used after the check.
    auto permissions = [&](const std::string& id) {
        return granted.contains(id) ? granted.at(id) : notifications::ReceiverPermissions{};
    };
    const auto facts = receivePageFacts(devices, permissions, std::string("b"));
    using settings::views::MacServiceLevel;
    // "a" has input without the terminal and must read as off, not as interact. "b" has the
    // terminal alone and gives view, "c" has both and gives interact. The last flag is image
    // paste.
    const std::vector<ReceiveDeviceFacts> expected = {
        {"a", "Attic", "laptopcomputer", MacServiceLevel::off, false},
        {"b", "Basement", "laptopcomputer", MacServiceLevel::view, false},
        {"c", "Cellar", "laptopcomputer", MacServiceLevel::interact, true},
        {"d", "Den", "laptopcomputer", MacServiceLevel::off, false},
    };
    EXPECT_EQ(facts.devices, expected);
    EXPECT_EQ(facts.focused, "b");
    // The id is valid as a destination but no listed device has it. The facts must leave the focus
    // empty instead of naming a row the page does not have.
    EXPECT_FALSE(receivePageFacts(devices, permissions, std::string("guest-in-7")).focused);
    EXPECT_FALSE(receivePageFacts(devices, permissions, std::nullopt).focused);
}

TEST_F(DetailPaneOnDisplay, ThePermissionsPageGrantsATerminalLevelAndImagePasteOnlyWithInput) {
    using settings::views::MacServiceLevel;
    ReceivePageFacts facts;
    facts.devices = {{"peer-a", "Attic", "laptopcomputer", MacServiceLevel::off, false},
                     {"peer-b", "Basement", "display.2", MacServiceLevel::interact, true}};
    std::vector<std::pair<std::string, MacServiceLevel>> levels;
    std::vector<std::pair<std::string, bool>> pastes;
    // Filled by hand and not through showPane(), so the inputs for paired computers and guests
    // stay unset. This test may visit the permissions pages only.
    DetailPane::Inputs inputs;
    inputs.navigation = navigation_;
    // Works on a copy, so the focus of one visit does not stay in the shared facts for the next
    // one.
    inputs.receivePage = [&](const std::optional<std::string>& focused) {
        auto shown = facts;
        shown.focused = focused;
        return shown;
    };
    inputs.receiveActions = [&] {
        ReceivePermissionsPage::Actions actions;
        actions.setTerminalLevel = [&](const std::string& id, MacServiceLevel level) {
            levels.emplace_back(id, level);
            // As the model does: the stored level comes back as the page's facts.
            for (auto& d : facts.devices)
                if (d.id == id) d.terminal = level;
        };
        actions.setImagePaste = [&](const std::string& id, bool allowed) { pastes.emplace_back(id, allowed); };
        return actions;
    };
    auto& pane = show(std::make_unique<DetailPane>(std::move(inputs)), 640);
    auto* page = dynamic_cast<ReceivePermissionsPage*>(pane.page());
    ASSERT_TRUE(page);
    auto* picker = dynamic_cast<settings::views::MacPermissionPicker*>(page->terminalPicker("peer-a"));
    ASSERT_TRUE(picker);
    // The segments follow the levels: 0 is off and 2, used below, is interact.
    EXPECT_EQ(picker->selection(), 0);
    // The first device is off and the second has interact. The switch follows the level in the
    // facts, so it can be used for the second device only.
    EXPECT_FALSE(page->imagePasteSwitch("peer-a")->get_sensitive()) << "image paste needs terminal input";
    EXPECT_TRUE(page->imagePasteSwitch("peer-b")->get_sensitive());
    EXPECT_TRUE(page->imagePasteSwitch("peer-b")->get_active());
    snapshot("receive-page.png");

    picker->segment(2).set_active(true);
    // The choice may reach the action only after the main loop has run, so the test waits for the
    // log to fill before it compares it.
    ASSERT_TRUE(MainLoop::runUntil([&] { return !levels.empty(); }, std::chrono::seconds(2)));
    EXPECT_EQ(levels, (std::vector<std::pair<std::string, MacServiceLevel>>{{"peer-a", MacServiceLevel::interact}}));
    // The action has already put the new level into facts; refresh() makes the pane read it. Page
    // and picker are looked up again, because changed facts may bring a new page.
    pane.refresh();
    page = dynamic_cast<ReceivePermissionsPage*>(pane.page());
    ASSERT_TRUE(page);
    EXPECT_EQ(dynamic_cast<settings::views::MacPermissionPicker*>(page->terminalPicker("peer-a"))->selection(), 2);
    ASSERT_TRUE(page->imagePasteSwitch("peer-a")->get_sensitive());
    page->imagePasteSwitch("peer-a")->set_active(true);
    // A single entry: the second device's switch was built in the on position, and that alone must
    // not have called the action.
    EXPECT_EQ(pastes, (std::vector<std::pair<std::string, bool>>{{"peer-a", true}}));

    // A device page of the list is the same list, focused on that device, under a back row.
    go(MacDestination::permissionDevice("peer-b"));
    ASSERT_TRUE(pane.backButton());
    ASSERT_TRUE(dynamic_cast<ReceivePermissionsPage*>(pane.page()));
    snapshot("receive-page-focused.png");

    // The facts are asked for again on the next visit, so emptying them here is enough to reach
    // the page's empty state.
    facts.devices.clear();
    go(MacDestination::of(Kind::permissions));
    EXPECT_TRUE(named(pane.page(), "receive.empty")) << "without devices the page says so";
}

TEST_F(DetailPaneOnDisplay, TheNotificationSwitchShowsWhatIsStoredAfterEachWrite) {
    using settings::views::MacServiceLevel;
    ReceivePageFacts facts;
    // The two states differ in the third flag and in the last key. The flag decides whether the
    // switch can be moved, and the last key is the one shown as its tooltip.
    const notifications::DeviceToggleState off{false, false, true, "terminal.recipient.title",
                                               "terminal.recipient.phone"};
    const notifications::DeviceToggleState unlisted{false, false, false, "terminal.recipient.title",
                                                    "terminal.recipient.hint"};
    facts.devices = {{"peer-a", "Attic", "laptopcomputer", MacServiceLevel::view, false, off},
                     {"peer-b", "Basement", "display.2", MacServiceLevel::off, false, unlisted}};
    // Stands for the store: while it is false a write is logged but the stored value stays as it
    // was.
    bool saves = true;
    std::vector<std::pair<std::string, bool>> writes;
    DetailPane::Inputs inputs;
    inputs.navigation = navigation_;
    inputs.receivePage = [&](const std::optional<std::string>&) { return facts; };
    inputs.receiveActions = [&] {
        ReceivePermissionsPage::Actions actions;
        // Returns the state that is stored after the attempt and not the one asked for. The switch
        // takes its position from this answer, so a refused write shows as a switch that goes
        // back.
        actions.setNotifications = [&](const std::string& id, bool enabled) {
            writes.emplace_back(id, enabled);
            auto& device = facts.devices[id == "peer-a" ? 0 : 1];
            if (saves) device.notifications.enabled = enabled;
            return device.notifications;
        };
        return actions;
    };
    auto& pane = show(std::make_unique<DetailPane>(std::move(inputs)), 640);
    auto* page = dynamic_cast<ReceivePermissionsPage*>(pane.page());
    ASSERT_TRUE(page);
    auto* attic = page->notificationsSwitch("peer-a");
    ASSERT_TRUE(attic);
    EXPECT_TRUE(attic->get_sensitive());
    EXPECT_FALSE(attic->get_active());
    EXPECT_EQ(std::string(attic->get_tooltip_text()), localized("terminal.recipient.phone"));
    EXPECT_FALSE(page->notificationsSwitch("peer-b")->get_sensitive()) << "an unlisted device cannot be switched";

    // The action answers within the call, so the position can be checked at once, without running
    // the main loop.
    attic->set_active(true);
    EXPECT_TRUE(attic->get_active());
    // The keychain refuses the next save: the switch goes back to the stored value without writing it again.
    saves = false;
    attic->set_active(false);
    EXPECT_TRUE(attic->get_active());
    // Moving the switch back changes it a second time. If that change were passed on, a third
    // entry, "peer-a" with true, would follow these two.
    EXPECT_EQ(writes, (std::vector<std::pair<std::string, bool>>{{"peer-a", true}, {"peer-a", false}}));
    snapshot("receive-page-notifications.png");
}

TEST_F(DetailPaneOnDisplay, TheTerminalBannerShowsARefusedAlertOpensItAndCloses) {
    // A clock of its own, shared with the notifications alone, so the banner's lifetime runs only
    // when the last part of the test advances it.
    auto clock = std::make_shared<TestClock>();
    auto notices = notifications::TerminalNotifications::create(nullptr, clock);
    auto& banner = show(std::make_unique<TerminalNotificationBanner>(notices), 360);
    EXPECT_FALSE(banner.get_visible());

    int opened = 0;
    protocol::TerminalNotice notice;
    notice.id = Uuid::random();
    notice.tab = Uuid::random();
    notice.status = protocol::TerminalProgramStatus::question;
    // Refers to the notice declared above, so a later change to its status or message goes into
    // the next post. The post is a task that is merely started here; settle() gives it the time to
    // reach the banner.
    auto post = [&] {
        spawn(notifications::TerminalNotifications::postLocal(notices, notice, "Studio", [&] { ++opened; }));
        settle();
    };
    post();
    ASSERT_TRUE(banner.get_visible());
    EXPECT_EQ(std::string(banner.titleLabel().get_text()), "Studio \u00B7 " + localized("terminal.title"));
    EXPECT_EQ(std::string(banner.bodyLabel().get_text()), localized("notification.terminal.question"));
    ui::testing::expectTextStyles(&banner, {{banner.titleLabel().get_text(), "vexa-headline"},
                                            {localized("notification.terminal.question"), "vexa-callout"}});
    snapshot("terminal-banner.png");
    // Opening also puts the banner away. The count of 1 is the reference for the rest of the test:
    // the remaining ways to close must leave it there.
    press(banner.openButton());
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(banner.get_visible());

    // Closed by its button, or by itself after 8 seconds: nothing opens.
    post();
    press(banner.closeButton());
    EXPECT_FALSE(banner.get_visible());

    // Long texts stay inside the banner's width: the title on one line, the body on at most three.
    notice.status = protocol::TerminalProgramStatus::done;
    // One unbroken word, so there is no space to wrap at. A label that breaks between words only
    // would ask for the full width and stretch the banner.
    notice.message = std::string(320, 'w');
    spawn(notifications::TerminalNotifications::postLocal(notices, notice, std::string(300, 'W'), [] {}));
    settle();
    ASSERT_TRUE(banner.get_visible());
    graphene_rect_t bounds;
    ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(banner.gobj()), GTK_WIDGET(banner.gobj()), &bounds));
    EXPECT_EQ(int(bounds.size.width), TerminalNotificationBanner::width);
    // The line counts come from the layouts GTK really uses for the two labels, so they include
    // wrapping and shortening at the present width.
    auto* layout = gtk_label_get_layout(GTK_LABEL(banner.bodyLabel().gobj()));
    EXPECT_LE(pango_layout_get_line_count(layout), 3);
    EXPECT_EQ(pango_layout_get_line_count(gtk_label_get_layout(GTK_LABEL(banner.titleLabel().gobj()))), 1);
    snapshot("terminal-banner-long.png");
    press(banner.closeButton());
    notice.status = protocol::TerminalProgramStatus::question;
    // Without its own message the notice falls back to the text for its status, as at the start of
    // the test.
    notice.message.reset();

    post();
    // Advances by exactly the banner's lifetime, taken from the constant, so the test keeps
    // working if that time is changed.
    clock->advance(notifications::TerminalNotifications::bannerLife);
    settle();
    EXPECT_FALSE(banner.get_visible());
    EXPECT_EQ(opened, 1);
}

}  // namespace
}  // namespace vexa::app::views
