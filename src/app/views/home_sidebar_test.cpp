// The home sidebar: which rows a value gives, their selection, counts, live dots, branch expansion and
// disabled reasons, as tables of cases without a display; then the view on the test display in its
// wide column and its narrow bar, clicked through, with a PNG of each form in build/test-artifacts/.
#include "base/testing/build_tree.h"
#include "app/views/home_sidebar.h"

#include <gtest/gtest.h>
#include <gtkmm/init.h>

#include <filesystem>

#include "base/main_loop.h"
#include "base/strings.h"
#include "dashboard/mac_connections.h"
#include "terminal/views/terminal_web_view.h"
#include "ui/testing/png_capture.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"

namespace vexa::app::views {
namespace {

using guest::GuestExchangeMethod;
using workspace::KeyRegistrationMethod;
using workspace::MacDestination;
using workspace::MacRegistrationSheet;
using Kind = HomeSidebarRow::Kind;
using DKind = MacDestination::Kind;

// Fills the three parts of a device the sidebar tests look at. The id belongs to the nested
// `d.device`, while the name and symbol sit on the outer struct; everything else keeps its
// default.
dashboard::PermissionDevice device(std::string id, std::string name, std::string symbol = "laptopcomputer") {
    dashboard::PermissionDevice d;
    d.device.id = id;
    d.name = std::move(name);
    d.symbol = std::move(symbol);
    return d;
}

// The fields are filled by position, so reordering them in `Target` would silently change what
// this builds. The `true` is the field the `PairedMacs` test sets to false for its "Not paired"
// target.
routes::OutgoingConnections::Target mac(std::string id, std::string name) { return {id, name, true, false}; }

// Returns a pointer into `rows`, so the caller must keep that vector in a named local and not
// resize it while the pointer is in use. The first match wins, and a missing row gives null, which
// is why most callers assert before reading through it.
const HomeSidebarRow* find(const std::vector<HomeSidebarRow>& rows, const std::string& id) {
    for (const auto& row : rows)
        if (row.identifier == id) return &row;
    return nullptr;
}

// Reduces the rows to their identifiers so that one comparison catches a missing, extra, repeated
// or misplaced row at once.
std::vector<std::string> identifiers(const std::vector<HomeSidebarRow>& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.identifier);
    return ids;
}

// The starting point of the cases: registration allowed, no blocker, all three guest methods, and
// nothing listed, selected or expanded by the user. Inside this namespace the name hides the C
// library's `free`, so an unqualified call here means this function.
MacHomeSidebar free() {
    MacHomeSidebar value;
    value.canRegister = true;
    value.hasConnectionSettings = true;
    value.guestMethods = allowedGuestMethods(true, true);
    return value;
}

// Checks the full wide list with every branch open, then the look of chosen rows. No blocker is
// set, so no footer row may appear in the share section.
TEST(HomeSidebarRows, ListTheSectionsInOrderWithTheirEntries) {
    auto value = free();
    value.devices = {device("d1", "Phone", "iphone"), device("d2", "Studio")};
    value.incomingGuests = {{3, "Guest 3"}};
    value.pairedMacs = {mac("m1", "Office"), mac("m2", "Laptop")};
    value.outgoingGuests = {{Uuid::random(), "Host"}};
    // All four branches need an entry. Share would start closed because devices are listed, and
    // the other three start closed anyway, so without these `visibleRows` would leave their
    // contents out.
    value.userExpanded = {{"home.branch.share", true},
                          {"home.branch.connect", true},
                          {"home.branch.guest.invite", true},
                          {"home.branch.guest.join", true}};
    // The expansion the value carries is the user's: the visible rows show every branch's contents.
    const auto rows = value.visibleRows();
    // The guest's id is random on each run, so the expected identifier has to be put together from
    // the value itself.
    const std::string out = "home.guest.out." + value.outgoingGuests[0].id.string();
    // Within the share section the devices come first, then the incoming guests, then the branch
    // for adding one. The outgoing guest is different: it sits inside the join branch, after its
    // header and before the join methods.
    const std::vector<std::string> expected = {"home.section.share",
                                               "home.permissions",
                                               "home.device.d1",
                                               "home.device.d2",
                                               "home.guest.in.3",
                                               "home.branch.share",
                                               "home.register.share.qr",
                                               "home.register.share",
                                               "home.section.connect",
                                               "home.paired",
                                               "home.mac.m1",
                                               "home.mac.m2",
                                               "home.branch.connect",
                                               "home.register.connect.qr",
                                               "home.register.connect",
                                               "home.section.guests",
                                               "home.branch.guest.invite",
                                               "home.guest.invite.qr",
                                               "home.guest.invite.code",
                                               "home.guest.invite.manual",
                                               "home.branch.guest.join",
                                               out,
                                               "home.guest.join.qr",
                                               "home.guest.join.code",
                                               "home.guest.join.manual"};
    EXPECT_EQ(identifiers(rows), expected);

    struct Case {
        std::string id;
        std::string icon;
        std::string title;
        std::optional<int> count;
        int indent;
    };
    // The permissions count is 3 because two devices and one incoming guest are added together;
    // the paired count is 2, the Macs alone. The registration rows have indent 2 because their
    // branch is itself at 1, whereas the guest branches are at 0 and so their contents are at 1.
    const Case cases[] = {
        {"home.permissions", "checkmark.shield", localized("permissions.title"), 3, 0},  // devices and guests
        {"home.device.d1", "iphone", "Phone", std::nullopt, 1},
        {"home.guest.in.3", "person", "Guest 3", std::nullopt, 1},
        {"home.branch.share", "plus", localized("device.add.new"), std::nullopt, 1},
        {"home.register.share.qr", "qrcode", localized("qr.code.display"), std::nullopt, 2},
        {"home.register.share", "ticket", localized("invitation.code.issue"), std::nullopt, 2},
        {"home.paired", "link", localized("pairing.paired"), 2, 0},
        {"home.mac.m2", "laptopcomputer", "Laptop", std::nullopt, 1},
        {"home.register.connect.qr", "qrcode.viewfinder", localized("qr.code.scan"), std::nullopt, 2},
        {"home.register.connect", "ticket", localized("invitation.code.enter"), std::nullopt, 2},
        {"home.branch.guest.invite", "square.and.arrow.up", localized("guest.invite.action"), std::nullopt, 0},
        {"home.guest.invite.code", "ticket", localized("invitation.code.issue"), std::nullopt, 1},
        {"home.guest.invite.manual", "doc.on.doc", localized("exchange.manual.receive"), std::nullopt, 1},
        {"home.guest.join.manual", "doc.on.doc", localized("exchange.manual.issue"), std::nullopt, 1},
        {out, "person", "Host", std::nullopt, 1},
    };
    for (const auto& c : cases) {
        // The identifier is streamed into each check because the loop shares one set of lines;
        // without it a failure would not say which case broke.
        const auto* row = find(rows, c.id);
        ASSERT_TRUE(row) << c.id;
        EXPECT_EQ(row->icon, c.icon) << c.id;
        EXPECT_EQ(row->title, c.title) << c.id;
        EXPECT_EQ(row->count, c.count) << c.id;
        EXPECT_EQ(row->indent, c.indent) << c.id;
    }
    // Every text shown is a catalogue text or a name, never a key.
    for (const auto& row : rows) EXPECT_EQ(row.title.find("home."), std::string::npos) << row.identifier;
}

// Checks what a click on each row would lead to: a page, a registration sheet or a guest exchange.
// It reads `rows()`, which keeps the contents of collapsed branches, so no branch has to be opened
// first.
TEST(HomeSidebarRows, EachEntryWritesItsDestinationOrAsksForItsSheet) {
    auto value = free();
    value.devices = {device("d1", "Studio")};
    value.incomingGuests = {{3, "Guest 3"}};
    value.pairedMacs = {mac("m1", "Office")};
    // Kept in a local because the same id is needed twice below, in the row's identifier and in
    // its destination.
    const Uuid out = Uuid::random();
    value.outgoingGuests = {{out, "Host"}};
    const auto rows = value.rows();
    struct Case {
        std::string id;
        std::optional<MacDestination> destination;
        std::optional<MacRegistrationSheet> sheet;
        std::optional<GuestExchangeMethod> join;
    };
    // Each case fills at most one of the three targets. The share section fills none as it has no
    // page, while the connect section has one. An incoming guest goes through the device page
    // under a made-up id: guest 3 becomes "guest-in-3", while its row is "home.guest.in.3".
    const Case cases[] = {
        {"home.section.share", std::nullopt, std::nullopt, std::nullopt},
        {"home.section.connect", MacDestination::of(DKind::macConnections), std::nullopt, std::nullopt},
        {"home.permissions", MacDestination::of(DKind::permissions), std::nullopt, std::nullopt},
        {"home.device.d1", MacDestination::permissionDevice("d1"), std::nullopt, std::nullopt},
        {"home.guest.in.3", MacDestination::permissionDevice("guest-in-3"), std::nullopt, std::nullopt},
        {"home.paired", MacDestination::of(DKind::pairedMacs), std::nullopt, std::nullopt},
        {"home.mac.m1", MacDestination::device("m1"), std::nullopt, std::nullopt},
        {"home.guest.invite.code", MacDestination::guestInvitation(GuestExchangeMethod::code), std::nullopt,
         std::nullopt},
        {"home.guest.out." + out.string(), MacDestination::guest(out), std::nullopt, std::nullopt},
        {"home.register.share.qr", std::nullopt,
         MacRegistrationSheet{MacRegistrationSheet::Kind::share, KeyRegistrationMethod::qr}, std::nullopt},
        {"home.register.share", std::nullopt,
         MacRegistrationSheet{MacRegistrationSheet::Kind::share, KeyRegistrationMethod::code}, std::nullopt},
        {"home.register.connect.qr", std::nullopt,
         MacRegistrationSheet{MacRegistrationSheet::Kind::connect, KeyRegistrationMethod::qr}, std::nullopt},
        {"home.register.connect", std::nullopt,
         MacRegistrationSheet{MacRegistrationSheet::Kind::connect, KeyRegistrationMethod::code}, std::nullopt},
        {"home.guest.join.qr", std::nullopt, std::nullopt, GuestExchangeMethod::qr},
    };
    for (const auto& c : cases) {
        const auto* row = find(rows, c.id);
        ASSERT_TRUE(row) << c.id;
        // Whole optionals are compared, so an empty one must match an empty one. A row that gained
        // a second target, say a sheet beside its destination, fails here too.
        EXPECT_EQ(row->destination, c.destination) << c.id;
        EXPECT_EQ(row->sheet, c.sheet) << c.id;
        EXPECT_EQ(row->join, c.join) << c.id;
    }
}

// Selection is worked out by comparing destinations, so this sets one destination after another on
// the same value and looks for the row that lights up.
TEST(HomeSidebarRows, ARowIsSelectedExactlyWhenTheDestinationEqualsItsOwn) {
    auto value = free();
    value.devices = {device("d1", "Studio"), device("d2", "Phone")};
    value.pairedMacs = {mac("m1", "Office"), mac("m2", "Laptop")};
    struct Case {
        MacDestination destination;
        std::optional<std::string> selected;
    };
    // The case "m9" names a Mac that is not in `pairedMacs`: no row may be selected, and the
    // selection may not fall back to a neighbour or to "home.paired".
    const Case cases[] = {
        {MacDestination::of(DKind::permissions), "home.permissions"},
        {MacDestination::permissionDevice("d2"), "home.device.d2"},
        {MacDestination::device("m1"), "home.mac.m1"},
        {MacDestination::device("m9"), std::nullopt},  // a computer no longer listed
        {MacDestination::of(DKind::pairedMacs), "home.paired"},
        {MacDestination::guestInvitation(GuestExchangeMethod::manual), "home.guest.invite.manual"},
        {MacDestination::guestInvitation(GuestExchangeMethod::qr), "home.guest.invite.qr"},
        {MacDestination::of(DKind::macConnections), std::nullopt},  // a section header is never selected
    };
    for (const auto& c : cases) {
        value.destination = c.destination;
        std::optional<std::string> selected;
        // `rows()` is needed here rather than `visibleRows()`: the invitation rows sit in a branch
        // that starts closed, so the cases for `manual` and `qr` would find nothing among the
        // visible ones.
        for (const auto& row : value.rows())
            if (row.selected) {
                // Tested before `selected` is overwritten, so a second selected row is reported
                // with both identifiers. The message reads `*selected` only when the check fails,
                // and then it holds a value.
                EXPECT_FALSE(selected) << "two selected rows: " << *selected << " and " << row.identifier;
                selected = row.identifier;
            }
        EXPECT_EQ(selected, c.selected) << int(c.destination.kind) << " " << c.destination.text;
    }
}

// Each kind of row looks only at its own live set, and an incoming guest needs no entry in either.
TEST(HomeSidebarRows, LiveDotsFollowTheLiveSetsAndGuestsAreAlwaysLive) {
    auto value = free();
    value.devices = {device("d1", "Studio"), device("d2", "Phone")};
    value.pairedMacs = {mac("m1", "Office"), mac("m2", "Laptop")};
    value.liveDevices = {"d2", "m1"};  // a device id in the wrong set lights nothing
    value.liveMacs = {"m2"};
    value.incomingGuests = {{1, "Guest 1"}};
    const auto rows = value.rows();
    // "d2" and "m2" are lit from the set of their own kind, while "m1" stays dark because it is
    // only in `liveDevices`. The two summary rows stay dark even though rows below them are live.
    const std::pair<const char*, bool> cases[] = {
        {"home.device.d1", false}, {"home.device.d2", true},    {"home.mac.m1", false}, {"home.mac.m2", true},
        {"home.guest.in.1", true}, {"home.permissions", false}, {"home.paired", false}};
    for (auto [id, live] : cases) {
        ASSERT_TRUE(find(rows, id)) << id;
        EXPECT_EQ(find(rows, id)->live, live) << id;
    }
}

// The open state comes from the user's choice if there is one, and otherwise from whether the
// share section lists anything.
TEST(HomeSidebarRows, TheAddDeviceBranchStartsOpenOnlyWithNothingListedUntilTheUserChooses) {
    struct Case {
        int devices;
        int guests;
        std::optional<bool> user;
        bool shareOpen;
    };
    // The first three cases have no choice: one device or one guest is enough to start the branch
    // closed. The last two turn the default round: with a device listed a stored true opens it,
    // and with nothing listed a stored false closes it.
    const Case cases[] = {
        {0, 0, std::nullopt, true}, {1, 0, std::nullopt, false}, {0, 1, std::nullopt, false},
        {1, 0, true, true},         {0, 0, false, false},
    };
    for (const auto& c : cases) {
        auto value = free();
        // Ids are made distinct, "d0" upwards for devices and 1 upwards for guests, so that no two
        // rows share an identifier.
        for (int i = 0; i < c.devices; ++i) value.devices.push_back(device("d" + std::to_string(i), "D"));
        for (int i = 0; i < c.guests; ++i) value.incomingGuests.push_back({i + 1, "G"});
        // An entry is written only when the case has a choice. A missing entry and a stored false
        // are different states: with nothing listed, the first means open and the second closed.
        if (c.user) value.userExpanded["home.branch.share"] = *c.user;
        // `visibleRows` keeps the header of a closed branch and drops its contents, so the header
        // must be found in every case while "home.register.share" comes and goes with it.
        const auto rows = value.visibleRows();
        const auto* share = find(rows, "home.branch.share");
        ASSERT_TRUE(share);
        EXPECT_EQ(share->expanded, c.shareOpen) << c.devices << c.guests;
        EXPECT_EQ(find(rows, "home.register.share") != nullptr, c.shareOpen) << c.devices << c.guests;
        // The other branches start closed.
        for (const char* id : {"home.branch.connect", "home.branch.guest.invite", "home.branch.guest.join"})
            EXPECT_FALSE(find(rows, id)->expanded) << id;
        EXPECT_FALSE(find(rows, "home.register.connect"));
    }
}

// Whether the rows are enabled follows `canRegister` alone; the explanation follows the blocker.
// The cases vary the two separately to keep them from being mixed up.
TEST(HomeSidebarRows, ABlockedRegistrationDisablesBothBranchesAndExplainsInTheShareSectionOnly) {
    struct Case {
        bool canRegister;
        std::optional<MacRegistrationBlocker> blocker;
        bool settings;  // the window supplies the connection settings
        bool footer;
        bool offersSettings;
    };
    // The settings link needs two things: a blocker the settings can lift and a window that
    // supplies them. `pushOff` with settings offers it, `pushOff` without them does not, and
    // `busy` does not even with them.
    const Case cases[] = {
        {true, std::nullopt, true, false, false},
        {false, MacRegistrationBlocker::pushOff, true, true, true},
        {false, MacRegistrationBlocker::pushOff, false, true, false},
        {false, MacRegistrationBlocker::busy, true, true, false},  // busy never offers the settings
        {false, std::nullopt, true, false, false},                 // no session yet: nothing to explain
    };
    for (const auto& c : cases) {
        auto value = free();
        value.canRegister = c.canRegister;
        value.registrationBlocker = c.blocker;
        value.hasConnectionSettings = c.settings;
        // The connect branch is closed here, so only `rows()` still holds "home.register.connect",
        // whose disabled state is checked below.
        const auto rows = value.rows();
        // Names the case in failure messages, with -1 for no blocker: the case without a session
        // reads "0/-1".
        const std::string label =
            std::to_string(c.canRegister) + "/" + std::to_string(c.blocker ? int(*c.blocker) : -1);
        for (const char* id : {"home.branch.share", "home.branch.connect"}) {
            const auto* branch = find(rows, id);
            EXPECT_EQ(branch->enabled, c.canRegister) << id << label;
            // A disabled branch without a blocker, as in the last case, has no reason to show and
            // so keeps its own title as the tooltip.
            const auto tooltip = c.blocker ? localized(registrationBlockerKey(*c.blocker)) : branch->title;
            EXPECT_EQ(branch->tooltip, tooltip) << id << label;
        }
        EXPECT_FALSE(find(rows, "home.branch.connect")->expanded) << label;
        // The share branch starts open (nothing listed): its rows show, disabled.
        for (const char* id : {"home.register.share.qr", "home.register.share", "home.register.connect"})
            EXPECT_EQ(find(rows, id)->enabled, c.canRegister) << id << label;
        const auto* footer = find(rows, "home.register.blocker");
        // Stops the test when the footer's presence is wrong; the block below then reads
        // `*c.blocker`, which holds a value in each case that expects a footer.
        ASSERT_EQ(footer != nullptr, c.footer) << label;
        if (footer) {
            EXPECT_EQ(footer->section, "share");
            EXPECT_EQ(footer->title, localized(registrationBlockerKey(*c.blocker)));
            EXPECT_EQ(footer->offersSettings, c.offersSettings) << label;
        }
    }
}

// Follows the switches through both steps: which methods they allow, and which rows those methods
// give.
TEST(HomeSidebarRows, TheGuestSectionFollowsTheAllowedMethods) {
    struct Case {
        bool guestRoute, pushRoute;
        std::vector<GuestExchangeMethod> methods;
    };
    // The guest switch rules over everything: with it off the push switch makes no difference and
    // the list is empty. With only push off, `manual` remains, since it is the one method that
    // does not depend on it.
    const Case cases[] = {
        {true, true, {GuestExchangeMethod::qr, GuestExchangeMethod::code, GuestExchangeMethod::manual}},
        {true, false, {GuestExchangeMethod::manual}},
        {false, true, {}},
        {false, false, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allowedGuestMethods(c.guestRoute, c.pushRoute), c.methods);
        auto value = free();
        // Replaces the three methods that `free()` filled in with the case's own list, so the rows
        // are tested against the expected methods and not against what `allowedGuestMethods`
        // returned.
        value.guestMethods = c.methods;
        // Both branches start closed, and `visibleRows` would then hide the method rows whether
        // they are allowed or not.
        value.userExpanded = {{"home.branch.guest.invite", true}, {"home.branch.guest.join", true}};
        const auto rows = value.visibleRows();
        // An empty list of methods removes the whole section, header included, rather than leaving
        // a heading with nothing beneath it.
        EXPECT_EQ(find(rows, "home.section.guests") != nullptr, !c.methods.empty());
        EXPECT_EQ(find(rows, "home.branch.guest.join") != nullptr, !c.methods.empty());
        EXPECT_EQ(find(rows, "home.guest.join.manual") != nullptr, !c.methods.empty());
        EXPECT_EQ(find(rows, "home.guest.invite.qr") != nullptr, c.pushRoute && c.guestRoute);
    }
}

// Zero is a real count, not the absence of one: an empty optional does not equal 0, so a row that
// dropped its count when nothing is listed would fail.
TEST(HomeSidebarRows, AnEmptyListCountsZero) {
    const auto rows = free().rows();
    EXPECT_EQ(find(rows, "home.permissions")->count, 0);
    EXPECT_EQ(find(rows, "home.paired")->count, 0);
}

// Covers the list behind the permission rows. Three sources can name a device, and the sort has to
// work on the name finally chosen, not on the one the device came with.
TEST(PermissionDevices, AreNamedByTheLiveSessionThenTheDirectoryThenTheirOwnNameAndSortedAsPeopleRead) {
    notifications::TerminalPerson person;
    auto add = [&](std::string id, std::string name) {
        notifications::TerminalPerson::Device d;
        d.id = std::move(id);
        d.name = std::move(name);
        person.devices.push_back(d);
    };
    // Added out of order on purpose, so the expected order can only come from sorting. "f1" and
    // "f4" share a name to bring out the tie-break by id.
    add("f3", "Mac 10");
    add("f1", "Mac 9");
    add("f2", "Old name");
    add("f4", "Mac 9");
    add("f0", "Phone");
    // Only "f2" and "f0" are in the directory. The other three keep their own names and get the
    // symbol for a device of unknown kind.
    const std::vector<directory::PersonalDevice> roster = {
        {"f2", "Desk", directory::PersonalDeviceKind::mac, {}, {}, {}},
        {"f0", "Pocket", directory::PersonalDeviceKind::phone, {}, {}, {}}};
    // The last argument looks up a live session's name and knows only "f0". That device has all
    // three names, "Alice's phone", "Pocket" and "Phone", and the first must win.
    const auto devices = dashboard::permissionDevices({person}, roster, [](const std::string& id) {
        return id == "f0" ? std::optional<std::string>("Alice's phone") : std::nullopt;
    });
    std::vector<std::tuple<std::string, std::string, std::string>> got;
    for (const auto& d : devices) got.emplace_back(d.id(), d.name, d.symbol);
    // "f2" sorts as "Desk", ahead of the Macs; under its own "Old name" it would come after them.
    // A plain character comparison would put "Mac 10" before "Mac 9", because '1' is less than
    // '9', so digits have to be compared as numbers.
    const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {"f0", "Alice's phone", "iphone"},  // the live session's name before the directory's
        {"f2", "Desk", "laptopcomputer"},  {"f1", "Mac 9", "display.2"},  // 9 before 10; equal names by id
        {"f4", "Mac 9", "display.2"},      {"f3", "Mac 10", "display.2"},
    };
    EXPECT_EQ(got, expected);
}

// Each target stands for one reason to be kept or dropped: "a" is listed as a Mac, "b" is listed
// as a phone, "c" and "d" are not listed, and "e" is not registered.
TEST(PairedMacs, AreTheRegisteredTargetsThatAreMacs) {
    const std::vector<routes::OutgoingConnections::Target> targets = {{"a", "Listed Mac", true, false},
                                                                      {"b", "Listed phone", true, false},
                                                                      {"c", "Unlisted", true, false},
                                                                      {"d", "Only reaches us", true, false},
                                                                      {"e", "Not paired", false, false}};
    const std::vector<directory::PersonalDevice> roster = {{"a", "A", directory::PersonalDeviceKind::mac, {}, {}, {}},
                                                           {"b", "B", directory::PersonalDeviceKind::phone, {}, {}, {}},
                                                           // listed: the kind decides over the push route
                                                           {"d2", "D", directory::PersonalDeviceKind::mac, {}, {}, {}}};
    // The predicate is true for "a" and "d". For "d", which the directory does not know, that is
    // enough to drop it; for "a" the listed kind wins and it stays. "c" is unlisted too, but the
    // predicate is false for it, so it is kept.
    const auto macs =
        routes::pairedMacs(targets, roster, [](const std::string& id) { return id == "d" || id == "a"; });
    std::vector<std::string> ids;
    for (const auto& m : macs) ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
}

// --- the view on the test display ---------------------------------------------------------------------

class HomeSidebarViewTest : public ::testing::Test {
protected:
    // `gtk_init_check` reports a missing display by returning false, where `gtk_init` would end
    // the whole test program. A failed assertion here makes the test body be skipped. GTK is
    // started through its C interface, so gtkmm's wrapper tables have to be set up separately
    // before `Glib::wrap` is used.
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        Gtk::init_gtkmm_internals();
    }
    static void settle(GtkWindow* window) { ui::testing::settleWindow(GTK_WIDGET(window)); }
    // Searches depth first, `root` included, and returns the first widget with that name. The
    // pointer is borrowed from the widget tree, so after an update that redraws the rows it has to
    // be looked up again.
    static GtkWidget* named(GtkWidget* root, const std::string& name) {
        if (name == gtk_widget_get_name(root)) return root;
        for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c))
            if (GtkWidget* found = named(c, name)) return found;
        return nullptr;
    }
    // Creating the directories is no error when they already exist. A picture that cannot be saved
    // fails the test but does not stop it, so the checks after it still run.
    static void snapshot(GtkWindow* window, const std::string& file) {
        const auto artifacts = std::filesystem::path(::vexa::testing::binaryDir()) / "test-artifacts";
        std::filesystem::create_directories(artifacts);
        EXPECT_TRUE(ui::testing::savePng(GTK_WIDGET(window), artifacts / file));
    }

protected:
    // Runs after the body even when an assertion ended it early, so the names are checked for each
    // test that uses the fixture.
    void TearDown() override {
        ui::testing::expectNamed(names);
        ::testing::Test::TearDown();
    }
    // As a member it is built with the fixture, before `SetUp` and before the body creates a
    // widget, and there is a fresh one for each test.
    ui::testing::NamesWatch names;
};

// One long run through a single view: the steps build on each other, since a branch opened in one
// is still expected to be open in later ones.
TEST_F(HomeSidebarViewTest, TheWideColumnSelectsTogglesAndRegistersByClicks) {
    // The callbacks write to these by reference. They are declared before the view, so they are
    // destroyed after it.
    std::vector<MacDestination> selected;
    std::vector<MacRegistrationSheet> sheets;
    int settings = 0;
    MacHomeSidebarView::Actions actions;
    actions.select = [&](const MacDestination& d) { selected.push_back(d); };
    actions.registerSheet = [&](const MacRegistrationSheet& s) { sheets.push_back(s); };
    actions.openConnectionSettings = [&] { ++settings; };
    MacHomeSidebarView view(actions);
    GtkWindow* window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_child(window, view.widget());
    // The width matters: at 240 the long name of "m1" cannot fit, which the checks on shortening
    // depend on.
    gtk_window_set_default_size(window, 240, 640);
    gtk_window_present(window);

    // No device is listed, so the share branch starts open; a later step relies on that to see it
    // close.
    auto value = free();
    value.pairedMacs = {mac("m1", "Office with a rather long name that does not fit"), mac("m2", "Laptop")};
    value.liveMacs = {"m1"};
    // The selected Mac is "m2" and the live one "m1", so a row that mixed up the two marks would
    // be caught.
    value.destination = MacDestination::device("m2");
    view.update(value);
    settle(window);
    GtkWidget* office = named(view.widget(), "home.mac.m1");
    ASSERT_TRUE(office);
    // Looked up inside the row and not in the whole view, so a dot on some other row would not
    // satisfy it.
    EXPECT_TRUE(named(office, "home.sidebar.live"));
    EXPECT_TRUE(gtk_widget_has_css_class(named(view.widget(), "home.mac.m2"), "home-selected"));
    EXPECT_FALSE(gtk_widget_has_css_class(office, "home-selected"));
    EXPECT_LE(gtk_widget_get_width(office), 240) << "a long name shortens rather than widening the column";
    {
        // It stays on one line and is shortened.
        GtkWidget* text = nullptr;
        // The title is found by type among the direct children of the button's content, since it
        // has no name of its own here. If there were several labels, the last would be taken.
        for (GtkWidget* w = gtk_widget_get_first_child(gtk_button_get_child(GTK_BUTTON(office))); w;
             w = gtk_widget_get_next_sibling(w))
            if (GTK_IS_LABEL(w)) text = w;
        ASSERT_TRUE(text);
        PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(text));
        // Three separate facts: the text did not wrap, something was really cut, and the cut is in
        // the middle, which keeps both the start and the end of a name readable.
        EXPECT_EQ(pango_layout_get_line_count(layout), 1);
        EXPECT_TRUE(pango_layout_is_ellipsized(layout));
        EXPECT_EQ(pango_layout_get_ellipsize(layout), PANGO_ELLIPSIZE_MIDDLE);
    }
    snapshot(window, "home-sidebar-wide.png");
    EXPECT_TRUE(ui::testing::showsInTextStyle(Glib::wrap(named(view.widget(), "home.paired")), "2", "vexa-caption"));

    // The same facts again keep the rows, and with them the keyboard focus.
    gtk_widget_grab_focus(office);
    // Comparing widget pointers shows that the row was kept, not replaced by an equal one; a new
    // button would not have the focus.
    view.update(value);
    EXPECT_EQ(named(view.widget(), "home.mac.m1"), office);
    EXPECT_TRUE(gtk_widget_has_focus(office));
    // Emitting the signal runs the handlers before it returns, so the result can be checked on the
    // next line without running the main loop.
    g_signal_emit_by_name(office, "clicked");
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0], MacDestination::device("m1"));

    // The connect branch opens and closes by its header, and stays as the user left it through updates.
    EXPECT_FALSE(named(view.widget(), "home.register.connect"));
    g_signal_emit_by_name(named(view.widget(), "home.branch.connect"), "clicked");
    ASSERT_TRUE(named(view.widget(), "home.register.connect"));
    // This `value` carries no expansion of its own. The branch stays open only because `update`
    // puts the view's stored choice in its place; otherwise each change of facts would undo the
    // user's click.
    view.update(value);
    ASSERT_TRUE(named(view.widget(), "home.register.connect"));
    g_signal_emit_by_name(named(view.widget(), "home.register.connect"), "clicked");
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0], (MacRegistrationSheet{MacRegistrationSheet::Kind::connect, KeyRegistrationMethod::code}));

    // The share branch, open while nothing is listed, closes by itself when a device comes.
    ASSERT_TRUE(named(view.widget(), "home.register.share"));
    // The user has not touched the share header, so no choice is stored and the branch goes back
    // to where it starts, which is closed once something is listed.
    value.devices = {device("d1", "Studio")};
    view.update(value);
    EXPECT_FALSE(named(view.widget(), "home.register.share"));
    EXPECT_TRUE(named(view.widget(), "home.device.d1"));

    // Blocked: the branches do nothing, the footer explains and opens the settings.
    value.canRegister = false;
    // The two facts are set together: `canRegister` disables the rows, and the blocker supplies
    // the tooltip and the footer.
    value.registrationBlocker = MacRegistrationBlocker::pushOff;
    view.update(value);
    settle(window);
    GtkWidget* header = named(view.widget(), "home.branch.connect");
    EXPECT_FALSE(gtk_widget_get_sensitive(header));
    // A disabled branch neither opens nor closes.
    ASSERT_TRUE(named(view.widget(), "home.register.connect"));
    // An emitted signal reaches its handlers even on an insensitive widget, unlike a real click,
    // so this shows that the activation itself refuses a disabled branch.
    g_signal_emit_by_name(header, "clicked");
    // Fetched again because a click may redraw the column, which would leave the earlier pointer
    // pointing at a widget that is gone.
    header = named(view.widget(), "home.branch.connect");
    ASSERT_TRUE(named(view.widget(), "home.register.connect"));
    EXPECT_FALSE(gtk_widget_get_sensitive(named(view.widget(), "home.register.connect")));
    EXPECT_EQ(std::string(gtk_widget_get_tooltip_text(header)), localized("registration.blocked.push.off"));
    GtkWidget* footer = named(view.widget(), "home.register.blocker");
    ASSERT_TRUE(footer);
    GtkWidget* link = named(footer, "disabled.reason.settings");
    ASSERT_TRUE(link);
    snapshot(window, "home-sidebar-wide-blocked.png");
    g_signal_emit_by_name(link, "clicked");
    EXPECT_EQ(settings, 1);
    // The window goes first, while the view and the vectors its callbacks write to still exist;
    // these are destroyed only after the drain has returned.
    gtk_window_destroy(window);
    MainLoop::drain();
}

// Reaches the entries through the menu's model and action rather than by clicking widgets, since
// the bar has no row widgets to click.
TEST_F(HomeSidebarViewTest, TheNarrowBarOffersTheSameEntriesInItsMenu) {
    std::vector<MacDestination> selected;
    std::vector<MacRegistrationSheet> sheets;
    MacHomeSidebarView::Actions actions;
    actions.select = [&](const MacDestination& d) { selected.push_back(d); };
    actions.registerSheet = [&](const MacRegistrationSheet& s) { sheets.push_back(s); };
    MacHomeSidebarView view(actions);
    GtkWindow* window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_child(window, view.widget());
    gtk_window_set_default_size(window, 480, 300);
    gtk_window_present(window);
    auto value = free();
    // The form is chosen by this flag in the value. The view is told which one to draw, and the
    // window's width of 480 above only gives the bar a realistic size.
    value.compact = true;
    value.pairedMacs = {mac("m1", "Office")};
    view.update(value);
    settle(window);
    GtkWidget* menu = named(view.widget(), "home.sidebar.menu");
    ASSERT_TRUE(menu);
    // A new selection or a live dot changes nothing in the menu: it stays as it is (an open menu stays
    // open); a new entry redraws it.
    value.destination = MacDestination::device("m1");
    value.liveMacs = {"m1"};
    // Both changes arrive in one update and the button must still be the same widget, as replacing
    // it would close a menu the user has open.
    view.update(value);
    EXPECT_EQ(named(view.widget(), "home.sidebar.menu"), menu);
    value.pairedMacs.push_back(mac("m2", "Laptop"));
    view.update(value);
    EXPECT_NE(named(view.widget(), "home.sidebar.menu"), menu);
    // Takes the second Mac out again so that the count expected in the label below is 1.
    value.pairedMacs.pop_back();
    view.update(value);
    // Each redraw makes a new button, so the pointer has to be fetched again before its model is
    // read.
    menu = named(view.widget(), "home.sidebar.menu");
    EXPECT_FALSE(named(view.widget(), "home.mac.m1")) << "the narrow bar lists its entries in the menu only";
    GMenuModel* model = gtk_menu_button_get_menu_model(GTK_MENU_BUTTON(menu));
    ASSERT_TRUE(model);
    // Collect the menu's labels and actions, submenus included.
    std::vector<std::pair<std::string, int>> items;
    // A `std::function` and not a plain lambda variable, because the walk has to call itself for
    // nested menus.
    std::function<void(GMenuModel*)> walk = [&](GMenuModel* m) {
        for (int i = 0; i < g_menu_model_get_n_items(m); ++i) {
            gchar* label = nullptr;
            g_menu_model_get_item_attribute(m, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
            // Null unless the target is a 32-bit integer. When it is not null the caller owns a
            // reference, released below; the label is likewise a copy to be freed, and freeing a
            // null one does nothing.
            GVariant* target =
                g_menu_model_get_item_attribute_value(m, i, G_MENU_ATTRIBUTE_TARGET, G_VARIANT_TYPE_INT32);
            // Only entries with both a label and a number are kept. Sections and submenu headings
            // are not entries themselves but are still entered through their links below.
            if (label && target) items.emplace_back(label, g_variant_get_int32(target));
            if (target) g_variant_unref(target);
            g_free(label);
            // An item can lead to a section or to a submenu, and skipping either kind would lose
            // the entries in it. Each link comes back with a reference of its own, hence the unref
            // after the walk.
            for (const char* link : {G_MENU_LINK_SECTION, G_MENU_LINK_SUBMENU})
                if (GMenuModel* inner = g_menu_model_get_item_link(m, i, link)) {
                    walk(inner);
                    g_object_unref(inner);
                }
        }
    };
    walk(model);
    // The first match wins, which matters because titles can repeat: "invitation.code.issue" names
    // both a registration row and a guest invitation row.
    auto item = [&](const std::string& label) -> std::optional<int> {
        for (const auto& [l, t] : items)
            if (l == label) return t;
        return std::nullopt;
    };
    // The menu has no separate place for a count, so it is part of the label, after two spaces and
    // in brackets. A count of zero is written out too.
    EXPECT_TRUE(item(localized("pairing.paired") + "  (1)"));
    EXPECT_TRUE(item(localized("permissions.title") + "  (0)"));
    ASSERT_TRUE(item("Office"));
    // This entry belongs to the connect branch, which nobody has opened: the menu offers the
    // contents of collapsed branches as well.
    ASSERT_TRUE(item(localized("invitation.code.enter")));
    // The action is looked up from the button upwards through its parents, and the number must be
    // passed as the same 32-bit type the action declares.
    gtk_widget_activate_action(menu, "sidebar.row", "i", *item("Office"));
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0], MacDestination::device("m1"));
    // The number was read before the first activation and still fits, because the `select`
    // callback only records the destination and no update has redrawn the menu since.
    gtk_widget_activate_action(menu, "sidebar.row", "i", *item(localized("invitation.code.enter")));
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0], (MacRegistrationSheet{MacRegistrationSheet::Kind::connect, KeyRegistrationMethod::code}));
    settle(window);
    snapshot(window, "home-sidebar-narrow.png");
    // Activating the button opens its menu, and settling once more lets it be laid out before the
    // second picture is taken.
    gtk_widget_activate(menu);
    settle(window);
    snapshot(window, "home-sidebar-narrow-menu.png");
    gtk_window_destroy(window);
    MainLoop::drain();
}

}  // namespace
}  // namespace vexa::app::views
