// The dashboard's list pages in a window of the test display, light and dark: the computers to connect
// to with their blockers, the paired computers with search, widths and agent switches, and the connect
// tab's cards with their countdown.
#include "dashboard/views/device_list_pages.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "dashboard/views/disabled_reason.h"
#include "dashboard/views/testing/status_fixture.h"
#include "pairing/views/widgets.h"
#include "ui/testing/text_styles.h"

namespace vexa::dashboard::views {
namespace {

using testing::colourOf;
using testing::findNamed;
using testing::StatusViewsTest;
using State = OutgoingDeviceState;
using workspace::MacDestination;

// Collects the names of the direct children in display order, with dividers skipped, so that a
// test can compare a page's rows or cards with a plain list. Nested widgets are not visited, and
// an empty box gives an empty list.
std::vector<std::string> childNames(Gtk::Widget& box) {
    std::vector<std::string> names;
    for (auto* w = box.get_first_child(); w; w = w->get_next_sibling())
        if (!dynamic_cast<Gtk::Separator*>(w)) names.push_back(w->get_name());
    return names;
}

class DeviceListPages : public StatusViewsTest {};

// Three sets of facts go through one list: nothing set, then five entries with both buttons
// blocked, then a busy blocker on its own. The callbacks count or record into locals, so a click
// emitted below is checked by what it added there.
TEST_F(DeviceListPages, TheOutgoingListOrdersByStateAndExplainsItsBlockers) {
    std::vector<MacDestination> opened;
    int settings = 0, added = 0;
    MacOutgoingDeviceList::Actions actions;
    actions.open = [&](const MacDestination& d) { opened.push_back(d); };
    actions.addMac = [&] { ++added; };
    actions.openConnectionSettings = [&] { ++settings; };
    auto& list = show(std::make_unique<MacOutgoingDeviceList>(actions), 640);

    MacOutgoingDeviceList::Facts facts;
    // Before any device or guest route is set, the empty text stands and there is no guest button.
    list.update(facts);
    EXPECT_TRUE(findNamed(list, "connection.mac.list.empty"));
    EXPECT_FALSE(findNamed(list, "guest.connect.action"));
    ui::testing::expectTextStyles(&list, {{localized("connection.connect.other.mac"), "vexa-title-2"},
                                          {localized("connection.mac.list.empty"), "vexa-callout"}});

    auto mac = [](const char* id, State state) {
        return OutgoingDevice{MacDestination::device(id), id, "laptopcomputer", state, "mac.connect.device"};
    };
    const Uuid g = Uuid::random();
    // The input is not in display order: A (ready) is handed in before D (working), yet the
    // working row must come out ahead of it. The guest row is passed separately and has to land
    // among the computers, right after the connected B.
    facts.devices = orderOutgoingDevices(
        {mac("B", State::connected), mac("A", State::ready), mac("D", State::working), mac("C", State::unregistered)},
        {joinedGuestRow(g, "code", "G")});
    facts.addBlocker = MacRegistrationBlocker::pushOff;
    facts.refreshBlockerKey = refreshBlockerKey(false);
    facts.guestRoute = true;
    list.update(facts);
    auto* card = findNamed(list, "mac.connect.devices");
    ASSERT_TRUE(card);
    // The four computers share one widget name, so this list fixes the guest's place as second.
    // Which computer stands where is read from the state colours and from the click on the first
    // row.
    EXPECT_EQ(childNames(*card), (std::vector<std::string>{"mac.connect.device", "guest.code.connected",
                                                            "mac.connect.device", "mac.connect.device",
                                                            "mac.connect.device"}));
    // Each row's state in its colour: connected in the accent, working in the warning colour, the others muted.
    std::vector<std::string> colours;
    // The state label is looked up inside each child. A divider has none and is passed over, which
    // leaves five colours for five rows.
    for (auto* row = card->get_first_child(); row; row = row->get_next_sibling())
        if (auto* state = findNamed(*row, "device.state")) colours.push_back(colourOf(*state));
    EXPECT_EQ(colours, (std::vector<std::string>{"#0D7137", "#0D7137", "#8F5F08", "#515B56", "#515B56"}));
    // The two blockers are separate facts. Each one disables its own button and puts up its own
    // notice, named after that button with ".blocked" at the end.
    EXPECT_FALSE(findNamed(list, "mac.connect.device.add")->get_sensitive());
    EXPECT_FALSE(findNamed(list, "pair.personal.refresh")->get_sensitive());
    auto* blocked = dynamic_cast<MacDisabledReason*>(findNamed(list, "mac.connect.device.add.blocked"));
    ASSERT_TRUE(blocked && blocked->settingsLink()) << "push off offers the settings";
    ASSERT_TRUE(findNamed(list, "pair.personal.refresh.blocked"));
    snapshotBoth("outgoing-device-list");
    {
        // A wide window: the page stays 740 wide inside its padding, in the middle.
        window_->set_default_size(1300, 600);
        // The new size must have gone through layout before the bounds are read, or they would
        // still describe the 640 window.
        settle();
        graphene_rect_t shown, page;
        // Both rectangles are in the list's own coordinates, so the card's middle can be compared
        // with the page's directly. On a page 1300 wide, a 740 card starts at 280, and 280 + 370 =
        // 650 is half of 1300.
        ASSERT_TRUE(gtk_widget_compute_bounds(card->gobj(), GTK_WIDGET(list.gobj()), &shown));
        ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(list.gobj()), GTK_WIDGET(list.gobj()), &page));
        EXPECT_GT(page.size.width, 1000);
        EXPECT_LE(shown.size.width, 740);
        EXPECT_GE(shown.size.width, 736);
        EXPECT_NEAR(shown.origin.x + shown.size.width / 2, page.size.width / 2, 1);
        EXPECT_TRUE(snapshot("outgoing-device-list-wide.png"));
        // The window goes back to its first width, so that the rest of the test runs on the layout
        // it began with.
        window_->set_default_size(640, 600);
        settle();
    }

    g_signal_emit_by_name(blocked->settingsLink()->gobj(), "clicked");
    EXPECT_EQ(settings, 1);
    // The first row is the connected B, and its last child is the button that opens it. Comparing
    // the whole vector also shows that the settings click before it opened nothing.
    g_signal_emit_by_name(card->get_first_child()->get_last_child()->gobj(), "clicked");
    EXPECT_EQ(opened, std::vector<MacDestination>{MacDestination::device("B")});
    g_signal_emit_by_name(findNamed(list, "guest.connect.action")->gobj(), "clicked");
    EXPECT_EQ(opened.back(), MacDestination::of(MacDestination::Kind::connectGuest));

    // Busy: the blocker stands without a settings link.
    facts.addBlocker = MacRegistrationBlocker::busy;
    // With its key cleared the refresh button loses its notice, while the add button keeps one for
    // the busy state.
    facts.refreshBlockerKey.reset();
    list.update(facts);
    // The notice is looked up again after the update, so that the checks do not rest on a widget
    // from the earlier facts.
    blocked = dynamic_cast<MacDisabledReason*>(findNamed(list, "mac.connect.device.add.blocked"));
    ASSERT_TRUE(blocked);
    EXPECT_FALSE(blocked->settingsLink());
    EXPECT_FALSE(findNamed(list, "pair.personal.refresh.blocked"));
    // No step clicks the add button, so a count above zero would mean that an update or another
    // button had reached its callback.
    EXPECT_EQ(added, 0);
}

// The notice stands on one row while the message and its link fit, else the link goes under the message.
TEST_F(DeviceListPages, ADisabledReasonKeepsToOneRowWhileItFits) {
    int opened = 0;
    struct Case {
        int width;
        int form;
    };
    // At 900 the message and its link fit side by side, which is form 0; at 160 they do not, which
    // is form 1. The numbers follow the order in which the two layouts are added to the notice.
    for (const auto& c : {Case{900, 0}, Case{160, 1}}) {
        auto& reason = show(std::make_unique<MacDisabledReason>(localized("registration.blocked.push.off"), false,
                                                                [&] { ++opened; }),
                            c.width);
        settle();
        EXPECT_EQ(reason.form(), c.form) << c.width;
        EXPECT_EQ(std::string(reason.message().get_text()), localized("registration.blocked.push.off"));
        ASSERT_TRUE(reason.settingsLink());
        EXPECT_TRUE(snapshot("disabled-reason-" + std::to_string(c.width) + ".png"));
    }
    // The window now holds the notice shown last, the 160 one. Both notices count into the same
    // variable, so a total of 1 also shows that showing and measuring them ran no callback.
    g_signal_emit_by_name(findNamed(*window_->get_child(), "disabled.reason.settings")->gobj(), "clicked");
    EXPECT_EQ(opened, 1);
    // With no function to call, the link is built in neither layout, so the accessor and the
    // search by name both come back empty.
    auto& plain = show(std::make_unique<MacDisabledReason>(localized("registration.blocked.busy"), false, nullptr), 900);
    EXPECT_FALSE(plain.settingsLink());
    EXPECT_FALSE(findNamed(plain, "disabled.reason.settings"));
}

// One list is taken through its states in turn, and later steps depend on earlier ones being
// undone: the search is cleared and the short name restored before rows are looked up by ID.
TEST_F(DeviceListPages, ThePairedListSearchesLaysOutByWidthAndSwitchesTheAgent) {
    std::vector<std::pair<Uuid, bool>> switched;
    MacPairedDeviceList::Actions actions;
    actions.setAgent = [&](const Uuid& r, bool on) { switched.push_back({r, on}); };
    auto& list = show(std::make_unique<MacPairedDeviceList>(actions), 640);
    MacPairedDeviceList::Facts facts;
    list.update(facts);
    EXPECT_FALSE(list.searchField().get_visible()) << "no peers, no search";
    EXPECT_TRUE(findNamed(list, "paired.device.empty"));

    const Uuid studio = Uuid::random(), mac2 = Uuid::random(), mac10 = Uuid::random();
    facts.peers = {{{"AB12CD34EF", studio, "Studio"}, State::connected, true, true},
                   {{"2222", mac2, "Mac 2"}, State::ready, true, false},
                   {{"1010", mac10, "Mac 10"}, State::working, false, false}};
    facts.agentServiceOn = false;
    list.update(facts);
    // The list is told its width by the caller and does not take it from the window, so the layout
    // can be tested at exact values without resizing.
    list.setWidth(600);
    // The rows scroll inside what the window gives: a window opened on the empty list is made taller.
    window_->set_default_size(640, 640);
    EXPECT_TRUE(list.searchField().get_visible());
    EXPECT_TRUE(findNamed(list, "mcp.device.globaloff")->get_visible());
    // The rows keep the order of the facts. A sort by name would have put Studio last.
    EXPECT_EQ(list.shownIDs(), (std::vector<std::string>{"AB12CD34EF", "2222", "1010"}));
    snapshotBoth("paired-device-list");
    ui::testing::expectTextStyles(&list, {{"Studio", "vexa-headline"},
                                          {localized(presentation(State::connected).labelKey), "vexa-caption"},
                                          {localized("mcp.device.globaloff"), "vexa-callout"}});
    {
        // In the wide header the field keeps its own height, not the row's 52 px.
        auto& field = list.searchField();
        graphene_rect_t bounds;
        // The bounds include the field's padding and border, as the measured height does, whereas
        // get_height gives the content alone. The two numbers can therefore be compared.
        ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(field.gobj()), GTK_WIDGET(field.gobj()), &bounds));
        int minimum = 0, natural = 0, ignored = 0;
        field.measure(Gtk::Orientation::VERTICAL, int(bounds.size.width), minimum, natural, ignored, ignored);
        EXPECT_EQ(int(bounds.size.height), natural);
    }

    // Setting the text is enough to filter, with no update call. "cd34" is found in the middle of
    // the ID AB12CD34EF, whatever the case of the letters.
    list.searchField().set_text("cd34");
    EXPECT_EQ(list.shownIDs(), std::vector<std::string>{"AB12CD34EF"});
    list.searchField().set_text("nothing");
    EXPECT_TRUE(list.shownIDs().empty());
    // The same empty text serves a search without a match and a list without peers.
    EXPECT_TRUE(findNamed(list, "paired.device.empty"));
    list.searchField().set_text("");

    struct Width {
        double width;
        bool wide;
        int padding;
    };
    // 489 and 490 are the two sides of the step to the wide layout. The padding does not change
    // with it: 490 is wide and still has 16, while 560 has 26.
    for (const auto& w : {Width{489, false, 16}, Width{490, true, 16}, Width{560, true, 26}}) {
        list.setWidth(w.width);
        EXPECT_EQ(list.layout().wide, w.wide) << w.width;
        EXPECT_EQ(list.layout().horizontalPadding, w.padding) << w.width;
    }
    list.setWidth(489);
    snapshotBoth("paired-device-list-narrow");
    EXPECT_TRUE(ui::testing::showsInTextStyle(&list, localized("mcp.list.expose"), "vexa-callout"));

    {
        // A name too long for the row: two lines, shortened in the middle, the chevron after it.
        auto withLong = facts;
        // 60 + 8 + 60 makes 128 characters, with spaces just around "Studio", so the long runs of
        // wide letters have to break inside a word.
        withLong.peers[0].peer.name = std::string(60, 'W') + " Studio " + std::string(60, 'M');
        list.update(withLong);
        // Line count and shortening depend on the width the label was given, so they are read
        // after layout.
        settle();
        auto* row = findNamed(list, "paired.device.AB12CD34EF");
        ASSERT_TRUE(row);
        auto* name = dynamic_cast<Gtk::Label*>(findNamed(*row, "paired.device.name"));
        auto* chevron = findNamed(*row, "paired.device.chevron");
        ASSERT_TRUE(name && chevron);
        EXPECT_EQ(name->get_layout()->get_line_count(), 2);
        EXPECT_TRUE(name->get_layout()->is_ellipsized());
        double x = 0, y = 0;
        // The chevron's left edge is converted to the name's coordinates, where it must lie at or
        // past the name's right edge, with one pixel allowed for rounding.
        ASSERT_TRUE(chevron->translate_coordinates(*name, 0, 0, x, y));
        EXPECT_GE(x, name->get_width() - 1) << "the chevron follows the name";
        snapshotBoth("paired-device-list-long-name");
        list.update(facts);
    }
    // The switch of the second row (Mac 2) writes through the settings.
    auto* row = findNamed(list, "paired.device.2222");
    ASSERT_TRUE(row);
    auto* agent = dynamic_cast<Gtk::Switch*>(findNamed(*row, "mcp.list.expose"));
    ASSERT_TRUE(agent);
    // The callback gets the peer's Uuid, not the "2222" the row is named by. A single entry also
    // proves that the earlier updates, which set up the switches, reported nothing.
    agent->set_active(true);
    EXPECT_EQ(switched, (std::vector<std::pair<Uuid, bool>>{{mac2, true}}));
    // A working computer offers Open, a ready one that cannot be reached a disabled Connect.
    EXPECT_TRUE(findNamed(*findNamed(list, "paired.device.1010"), "paired.device.open"));
    auto* connect = findNamed(*row, "paired.device.connect");
    ASSERT_TRUE(connect);
    EXPECT_TRUE(connect->get_sensitive());
}

// The cards are built from connectCards under four sets of arguments, and the countdown is
// followed on the test clock, so no real time passes.
TEST_F(DeviceListPages, TheConnectTabContinuesAnUnfinishedSessionWithItsCountdown) {
    std::vector<guest::GuestExchangeMethod> opened;
    // The guest exchanges' own countdown, on the test clock.
    auto countdown = [this](Date deadline, const std::string& name, const std::string& identifier) -> Gtk::Widget* {
        // The widget is managed, so the container it is put in owns it. The factory hands it over
        // without keeping a pointer.
        return Gtk::make_managed<pairing::views::GuestExchangeCountdown>(deadline, name, identifier, clock);
    };
    auto& tab = show(std::make_unique<MacConnectTab>([&](guest::GuestExchangeMethod m) { opened.push_back(m); }, countdown),
                     520);
    tab.update(connectCards(true, true, {}));
    EXPECT_EQ(childNames(tab), (std::vector<std::string>{"guest.connect.title", "offer.qr.create", "guest.code.join", "offer.create"}));
    EXPECT_TRUE(ui::testing::showsInTextStyle(&tab, localized("guest.connect.action"), "vexa-title-2"));
    // A missing card or title gives "(none)", so that a failed comparison prints something
    // readable instead of reading through a null pointer.
    auto cardTitle = [&](const char* card) {
        auto* shown = findNamed(tab, card);
        auto* title = shown ? dynamic_cast<Gtk::Label*>(findNamed(*shown, "guest.connect.card.title")) : nullptr;
        return title ? std::string(title->get_text()) : std::string("(none)");
    };
    // Each card names what it starts, or what it continues.
    EXPECT_EQ(cardTitle("offer.qr.create"), localized("connection.connect.with.qr"));
    EXPECT_EQ(cardTitle("guest.code.join"), localized("invitation.code.connect"));
    EXPECT_EQ(cardTitle("offer.create"), localized("exchange.offer.create.and.copy"));
    const Uuid pending = Uuid::random();
    // The pending session is of the "code" kind, so the join card changes its title and the QR
    // card keeps its own. 125 seconds are left, shown as 2:05.
    tab.update(connectCards(true, true, {{pending, "code", false, clock->now() + std::chrono::seconds(125)}}));
    EXPECT_EQ(cardTitle("guest.code.join"), localized("invitation.code.continue"));
    EXPECT_EQ(cardTitle("offer.qr.create"), localized("connection.connect.with.qr"));
    // The shared countdown: its timer symbol, its time left, and the warning colour in the last minute.
    auto* shown = dynamic_cast<pairing::views::GuestExchangeCountdown*>(findNamed(tab, "guest.code.remaining"));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->text(), "2:05");
    EXPECT_FALSE(shown->warning());
    // The tab is not updated here: the countdown follows the clock by itself. 125 - 5 = 120
    // seconds gives 2:00, and 61 more leave 59, shown as 0:59 with the warning on.
    clock->advance(std::chrono::seconds(5));
    EXPECT_EQ(shown->text(), "2:00");
    snapshotBoth("connect-tab");
    clock->advance(std::chrono::seconds(61));
    EXPECT_EQ(shown->text(), "0:59");
    EXPECT_TRUE(shown->warning());
    // A card that continues a session reports the same method as one that starts it.
    g_signal_emit_by_name(findNamed(tab, "guest.code.join")->gobj(), "clicked");
    EXPECT_EQ(opened, std::vector<guest::GuestExchangeMethod>{guest::GuestExchangeMethod::code});

    // The second argument off takes away the QR and code cards and leaves the offer; the first one
    // off leaves the title alone, even with the second on.
    tab.update(connectCards(true, false, {}));
    EXPECT_EQ(childNames(tab), (std::vector<std::string>{"guest.connect.title", "offer.create"}));
    tab.update(connectCards(false, true, {}));
    EXPECT_EQ(childNames(tab), std::vector<std::string>{"guest.connect.title"});
}

}  // namespace
}  // namespace vexa::dashboard::views
