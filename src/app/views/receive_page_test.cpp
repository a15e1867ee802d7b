// The permissions page as the window builds it: each paired device's row holds its services panel over the
// host's session model, the focused device its cards; the connected-device badge's popover shows the
// panel of each device, a guest's its guest panel.
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include "app/views/appearance_controller.h"
#include "app/views/paired_mac_page.h"
#include "app/views/receive_page.h"
#include "browser/distributed_authorities.h"
#include "dashboard/device_lists.h"
#include "files/testing/linked_sessions.h"
#include "guest/guest_connection_model.h"
#include "guest/mac_guest_reception.h"
#include "guest/views/guest_connection_view.h"
#include "guest/views/mac_guest_viewer_tools.h"
#include "screen/peer_screen_hosting.h"
#include "screen/testing/peer_screen_access.h"
#include "screen/views/screen_stream_view.h"
#include "session/terminal_sharing.h"
#include "settings/views/browser_permission_control.h"
#include "settings/views/guest_services.h"
#include "transport/testing/scripted_link.h"
#include "ui/first_that_fits.h"
#include "ui/symbols.h"
#include "ui/widgets.h"
#include "ui/testing/log_capture.h"
#include "ui/testing/png_capture.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"
#include "ui/testing/x11_driver.h"
#include "platform/input/gtk_local_windows.h"
#include <gdk/x11/gdkx.h>
#include "base/strings.h"
#include "session/testing/test_support.h"
#include "settings/connection_routes.h"
#include "routes/outgoing_connections.h"
#include "dashboard/views/details_view.h"
#include "dashboard/views/disabled_reason.h"
#include "dashboard/views/progress_diagram.h"
#include "session/cloud_exchange.h"
#include "session/session_model.h"

namespace vexa::app::views {
namespace {

// Fixture shared by the tests below. `viewer` is the paired peer and `host` the side whose page is
// shown. A test builds a page from facts and actions, puts it in `window` with show(), then finds
// widgets by name and works them. The facts are gathered when a page is built, so a test that
// changes the model mostly builds another page to see the result. The dialogs, the search text and
// the expanded row live in shared pointers here, so they can outlast a single page.
class ReceivePageServices : public ui::testing::OnDisplay<files::testing::FileSessions> {
protected:
    // Each call replaces the window. The content is managed, so it goes with the window that held
    // it: a pointer into the page shown before must not be used after the next show(). The height
    // stays at 520 and only the width varies, because the width is what the page's arrangements
    // depend on.
    Gtk::Widget& show(Gtk::Widget& content, int width) {
        window = std::make_unique<Gtk::Window>();
        window->set_default_size(width, 520);
        window->set_child(content);
        window->present();
        // Sizes, positions and computed colours are read right after show(), so the window has to
        // be laid out first. Without this step the measurements in the tests could still be those
        // of an unallocated widget.
        ui::testing::settleWindow(GTK_WIDGET(window->gobj()));
        return content;
    }
    // The page listing the paired device, shown at a width that holds its services in columns.
    ReceivePermissionsPage* listedPage() {
        // No focused device gives the list, while page(peer) gives that device's own page. The
        // window built here stays in the fixture, so the returned pointer is good until the next
        // show().
        auto* listed = page(std::nullopt);
        show(*listed, 860);
        return listed;
    }
    // Builds the facts by hand with a single device whose level is off, and connects only the
    // services to the host's model. A level other than off that appears on such a page therefore
    // came from the model and not from these facts.
    ReceivePermissionsPage* page(std::optional<std::string> focused) {
        const auto peer = viewer.identity->fingerprint();
        ReceivePageFacts facts;
        facts.devices = {{peer, "Studio", "laptopcomputer", settings::views::MacServiceLevel::off, false}};
        facts.focused = focused;
        ReceivePermissionsPage::Actions actions;
        // The action copies this local into its capture, so it reaches the model without going
        // through the fixture object.
        auto model = host.model;
        actions.services = [model](const std::string& id, bool detail) { return makeRowServices(model, id, detail); };
        return Gtk::make_managed<ReceivePermissionsPage>(facts, actions);
    }
    // The page as the window builds it over the host's own model: its listed devices, their states and
    // the model's edits.
    std::vector<dashboard::PermissionDevice> listed() {
        return dashboard::permissionDevices(host.model->listedTerminalPeople(), {}, nullptr);
    }
    // Follows the steps in order: list the viewer's device, read the devices back, make the facts
    // from them, then add the connection states. The listing comes first because listed() reads
    // what it leaves in the model. Calling this again takes a fresh reading of the model, which is
    // how the tests see a state they have just set.
    ReceivePermissionsPage* hostPage(bool alertsDisabled = false, std::optional<std::string> focused = std::nullopt,
                                     std::shared_ptr<routes::OutgoingConnections> outgoing = nullptr) {
        host.model->updateTerminalPeopleForListedDevices({viewer.identity->fingerprint()});
        const auto devices = listed();
        auto facts = receivePageFacts(devices, nullptr, focused);
        addReceiveStates(facts, devices, host.model, outgoing, alertsDisabled);
        auto actions = ReceivePermissionsPage::modelActions(host.model, outgoing);
        // These replace what modelActions supplied with the fixture's own objects, so a test can
        // reach an open dialog, read the search text after a page is gone and see which kind of
        // device was asked for.
        actions.dialogs = dialogs;
        actions.search = search;
        actions.addDevice = [this](workspace::MacRegistrationSheet::Kind kind) { added.push_back(kind); };
        return Gtk::make_managed<ReceivePermissionsPage>(facts, actions);
    }
    // The colour the status dot of a row is drawn in.
    static Gdk::RGBA dotColour(Gtk::Widget* row) {
        // A row without a dot gives a default colour instead of dereferencing null.
        auto* dot = ui::testing::findNamed(row, "receive.device.dot");
        return dot ? dot->get_style_context()->get_color() : Gdk::RGBA();
    }
    // The size a label's text is set in, in Pango units.
    static int fontSize(Gtk::Widget* widget) {
        // A missing widget gives -1, which no font size equals. Pango counts 1024 units to the
        // point, so text at 11 points gives 11264.
        return widget ? widget->get_pango_context()->get_font_description().get_size() : -1;
    }
    // The size of the callout font in `within`'s window.
    static int calloutSize(Gtk::Box& within) {
        // The class only turns into a font size once the label sits in a styled widget tree, so
        // the probe is appended, measured and taken out again. The size is read before the
        // removal, because the managed label goes with it. The box is left with the children it
        // had.
        auto* probe = Gtk::make_managed<Gtk::Label>("probe");
        probe->add_css_class("vexa-callout");
        within.append(*probe);
        const int size = fontSize(probe);
        within.remove(*probe);
        return size;
    }
    // The dashboard's toolbar buttons: 28 high inside their one-point outline.
    static void expectToolbarButtons(Gtk::Widget* root, std::initializer_list<const char*> names) {
        // The expected 30 is the button's 28 plus one for the outline at the top and one at the
        // bottom. A missing button ends this helper through ASSERT_TRUE, so the names after it are
        // not checked, but the calling test itself goes on.
        for (const char* name : names) {
            auto* button = ui::testing::findNamed(root, name);
            ASSERT_TRUE(button) << name;
            int minimum = 0, natural = 0, baseline = 0, naturalBaseline = 0;
            // The -1 asks for the height with no given width, so the result does not depend on how
            // wide the window made the button.
            button->measure(Gtk::Orientation::VERTICAL, -1, minimum, natural, baseline, naturalBaseline);
            EXPECT_EQ(natural, 30) << name;
        }
    }
    // A widget that is missing, or that is not a label, gives a text naming what was looked for. A
    // failed comparison then prints that name, and a missing label cannot be mistaken for an empty
    // one.
    static std::string labelText(Gtk::Widget* root, const std::string& name) {
        auto* found = ui::testing::findNamed(root, name);
        auto* label = dynamic_cast<Gtk::Label*>(found);
        return label ? std::string(label->get_text()) : std::string("<none: ") + name + ">";
    }
    // Activates an entry by its action name, as choosing it in the menu would, without opening the
    // popover. GTK looks the name up from the button through its ancestors. The result is not
    // checked here, so a name that resolves to nothing shows up in the caller's next expectation.
    void activate(Gtk::MenuButton& menu, const char* action, const Glib::VariantBase* value = nullptr) {
        // The cast is needed because the C function takes a non-const GVariant. An action without
        // a parameter gets null.
        gtk_widget_activate_action_variant(GTK_WIDGET(menu.gobj()), action,
                                           value ? const_cast<GVariant*>(value->gobj()) : nullptr);
        settle();
    }
    // Handed to the pages as a shared pointer, so a dialog opened from a page's menu can be looked
    // at and answered from the test.
    std::shared_ptr<ReceiveDialogs> dialogs = std::make_shared<ReceiveDialogs>();
    // The text typed into a page's search field is kept here. A page built later with the same
    // pointer starts from the same string, so a test that builds more pages clears the field
    // first.
    std::shared_ptr<std::string> search = std::make_shared<std::string>();
    // The id of the expanded row, either a paired device's fingerprint or the id made from a
    // guest's number. One value for both kinds is what limits the list to one open row. Only the
    // guest test hands it to its pages.
    std::shared_ptr<std::optional<std::string>> expanded = std::make_shared<std::optional<std::string>>();
    std::vector<workspace::MacRegistrationSheet::Kind> added;
};

// The host's session hosts screens, as the application's does: its rows tell the hosting's display and error.
class ReceivePageHosting : public ReceivePageServices {
protected:
    void SetUp() override {
        // Added before the base SetUp runs, so the feature is already in the list when the base
        // sets up the sessions. The test below then gets the hosting from the model through
        // feature().
        hostFeatures.push_back(screen::PeerScreenHosting::factory({}, {}));
        ReceivePageServices::SetUp();
    }
};

// Walks one row through its states by changing the model and building the page again: connected,
// failed by a protocol issue, waiting for a display, then a screen error. The search is tried in
// between, on the first page, and is emptied again so that the later pages list the device.
TEST_F(ReceivePageHosting, ARowTellsItsConnectionFailureAndScreenAndTheSearchKeepsItsMatches) {
    const auto peer = viewer.identity->fingerprint();
    auto* page = hostPage();
    show(*page, 900);
    EXPECT_EQ(page->layout().isWide, true);
    EXPECT_EQ(labelText(page->row(peer), "receive.device.status"), localized("connection.incoming.mac.title"));
    // A live connection's dot in the status green (#1FA855 in the light look).
    const auto live = dotColour(page->row(peer));
    // The channels are fractions of one, so 0x1F is 31 / 255, about 0.122. The tolerance of 0.01
    // is about two and a half steps of 255, enough for rounding but not for another colour.
    EXPECT_NEAR(live.get_red(), 0x1F / 255.0, 0.01);
    EXPECT_NEAR(live.get_green(), 0xA8 / 255.0, 0.01);
    EXPECT_NEAR(live.get_blue(), 0x55 / 255.0, 0.01);
    EXPECT_EQ(page->shownIDs(), std::vector<std::string>{peer});
    EXPECT_TRUE(page->dividedIDs().empty()) << "no divider below the last row";
    EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / "receive-row-incoming.png"));
    // The wide table's column titles stand over the row's services.
    auto* services = page->services(peer);
    ASSERT_TRUE(services);
    // Turns a widget's left edge into the page's coordinates, so that titles and columns with
    // different parents can be compared. A missing widget gives -1.0.
    auto leftOf = [&](Gtk::Widget* widget) {
        double x = 0, y = 0;
        return widget && widget->translate_coordinates(*page, 0, 0, x, y) ? x : -1.0;
    };
    const char* titles[] = {"receive.table.terminal.title", "receive.table.screen.sharing.title",
                            "receive.table.files.sharing.title", "receive.table.browser.title"};
    // The loop below indexes the columns by the four titles, so the count has to be right before
    // it starts.
    ASSERT_EQ(services->columns().size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(titles[i]);
        auto* title = ui::testing::findNamed(page, titles[i]);
        EXPECT_NEAR(leftOf(title), leftOf(services->columns()[i]), 1.0);
        EXPECT_EQ(title->get_width(), services->columns()[i]->get_width());
    }

    // Part of the fingerprint finds the device; a text nobody carries leaves the no-match note.
    page->search()->set_text("  " + peer.substr(3, 6) + " ");
    EXPECT_EQ(page->shownIDs(), std::vector<std::string>{peer});
    page->search()->set_text("no such device");
    EXPECT_TRUE(page->shownIDs().empty());
    EXPECT_EQ(labelText(page, "receive.device.note"), localized("device.search.no.matches"));
    EXPECT_EQ(*search, "no such device") << "the text outlives the page";
    page->search()->set_text("");

    // A protocol issue of this peer turns the status into a failure, with its message below, while connected.
    session::SessionModelAccess::exchange(*host.model).incomingProtocolIssue.set(
        session::ProtocolIssue{peer, "Update VEXA on the other device."});
    session::SessionModelAccess::exchange(*host.model).incomingProtocolIssue.set(
        session::ProtocolIssue{peer, "Update VEXA on the other device."});
    // The peer is still connected, so a status of failure shows that the issue outranks the live
    // connection in the row.
    auto* failed = hostPage();
    show(*failed, 900);
    EXPECT_EQ(labelText(failed->row(peer), "receive.device.status"), localized("connection.failed.status"));
    EXPECT_EQ(labelText(failed->row(peer), "receive.device.failure"), "Update VEXA on the other device.");
    EXPECT_TRUE(ui::testing::showsInTextStyle(failed->row(peer), "Update VEXA on the other device.", "vexa-caption"));
    EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / "receive-row-protocol-issue.png"));
    session::SessionModelAccess::exchange(*host.model).incomingProtocolIssue.set(
        session::ProtocolIssue{"another-peer", "Update VEXA on the other device."});
    EXPECT_FALSE(hostPage()->row(peer) && ui::testing::findNamed(hostPage()->row(peer), "receive.device.failure"))
        << "another peer's issue marks no other row";
    // Cleared so that the pages built from here on start from a row without a failure.
    session::SessionModelAccess::exchange(*host.model).incomingProtocolIssue.set(std::nullopt);

    // A chosen display not resolved yet, then a screen error that takes its place.
    host.model->updateTerminalPeople(peer, notifications::deviceChanges::screenDisplay("display-1"));
    auto* waiting = hostPage();
    show(*waiting, 600);
    EXPECT_EQ(labelText(waiting->row(peer), "receive.device.screen"), localized("screen.display.waiting"));
    EXPECT_TRUE(ui::testing::showsInTextStyle(ui::testing::findNamed(waiting->row(peer), "receive.device.screen"),
                                              localized("screen.display.waiting"), "vexa-caption"));
    EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / "receive-row-display-waiting.png"));
    auto hosting = host.model->feature<screen::PeerScreenHosting>();
    ASSERT_TRUE(hosting);
    // The chosen display is still stored and still unresolved, so both texts would have a reason
    // to show. That the error is the one read proves that it comes before the waiting text.
    screen::PeerScreenHostingAccess::registeredScreenError(*hosting).set("The display is gone.");
    EXPECT_EQ(labelText(hostPage()->row(peer), "receive.device.screen"), "The display is gone.");
}

// Two places show failures: the row has the failure that belongs to its device, and the lines
// under the list have the errors of the model as a whole. The test sets both at once with
// different texts, so a text in the wrong place is noticed.
TEST_F(ReceivePageServices, AFailedPushAnswerMarksOnlyItsDeviceAndTheLinesUnderTheListComeInOrder) {
    const auto peer = viewer.identity->fingerprint();
    // The model's own connection with the peer drops; its push answer failed.
    host.model->setAnsweredPeerForTesting(std::nullopt);
    host.model->setRegisteredConnectionRouteForTesting(settings::ConnectionRoute::apns);
    session::SessionModelAccess::exchange(*host.model).error.set("The answer could not be sent.");
    signaling::IncomingPushExchange exchange;
    exchange.peerFingerprint = peer;
    exchange.answer = signaling::IncomingPushExchange::Failed{Date{}, Date{}, "The gateway refused the answer."};
    host.model->pushExchange().incomingExchange().set(exchange);
    auto* page = hostPage();
    show(*page, 900);
    EXPECT_EQ(labelText(page->row(peer), "receive.device.status"), localized("connection.failed.status"));
    EXPECT_EQ(labelText(page->row(peer), "receive.device.failure"), "The gateway refused the answer.");
    EXPECT_EQ(labelText(page, "receive.error"), "The answer could not be sent.");
    // The reload button belongs to the identity error. The error shown at this point is the
    // exchange's own, so there is no button.
    EXPECT_FALSE(ui::testing::findNamed(page, "receive.identity.reload"));
    EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / "receive-row-push-failed.png"));
    // The same failed exchange under another fingerprint. Only the peer differs, so the vanished
    // failure line shows that the row goes by the fingerprint.
    exchange.peerFingerprint = "another-peer";
    host.model->pushExchange().incomingExchange().set(exchange);
    EXPECT_FALSE(ui::testing::findNamed(hostPage()->row(peer), "receive.device.failure")) << "another device's answer";

    // The identity error with its reload comes before the model's error; the cloud line below, none while
    // it just waits.
    host.model->identityError.set("The keys could not be read.");
    host.model->cloudExchange().setListeningForTesting(true);
    host.model->cloudExchange().setStatusForTesting("Listening through the private cloud failed.");
    page = hostPage();
    show(*page, 900);
    EXPECT_EQ(labelText(page, "receive.error"), "The keys could not be read.");
    EXPECT_TRUE(ui::testing::findNamed(page, "receive.identity.reload"));
    EXPECT_EQ(labelText(page, "receive.cloud.status"), "Listening through the private cloud failed.");
    // Both lines are set in the callout font, smaller than the body text.
    const int callout = calloutSize(*page);
    // Guards the two comparisons after it. If the callout class had no effect, the probe would
    // have the body size and labels without any style would match it too.
    EXPECT_LT(callout, fontSize(page->count()->get_parent())) << "the probe is smaller than the body text";
    EXPECT_EQ(fontSize(ui::testing::findNamed(page, "receive.error")), callout);
    EXPECT_EQ(fontSize(ui::testing::findNamed(page, "receive.cloud.status")), callout);
    // With room to spare the error stands on one line beside its button.
    auto* errorLabel = dynamic_cast<Gtk::Label*>(ui::testing::findNamed(page, "receive.error"));
    ASSERT_TRUE(errorLabel);
    EXPECT_EQ(errorLabel->get_layout()->get_line_count(), 1);
    EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / "receive-identity-error.png"));
    // The lines stay under a main area left blank by an item that is gone.
    auto* blank = hostPage(false, std::string("gone-device"));
    EXPECT_EQ(labelText(blank, "receive.error"), "The keys could not be read.");
    EXPECT_EQ(labelText(blank, "receive.cloud.status"), "Listening through the private cloud failed.");
    // The status is set to the very text of the waiting state while listening stays on, so what
    // removes the line is the text and not the end of listening.
    host.model->cloudExchange().setStatusForTesting(localized("connection.progress.waiting.for.request"));
    EXPECT_FALSE(ui::testing::findNamed(hostPage(), "receive.cloud.status"));
    host.model->identityError.set(std::nullopt);
}

// The list's title bar is the device lists' own: the search field beside the title and 30 % of the page
// wide (at most 190) from 540 on, under the title below it, and its clear icon empties it; the column
// titles and the rows sit in the device table's card.
TEST_F(ReceivePageServices, TheSearchFieldFollowsThePageWidthAndItsClearIconEmptiesIt) {
    const auto peer = viewer.identity->fingerprint();
    struct Case {
        int width;
        bool beside;
        int fieldWidth;
    };
    // At 900, 30 % would be 270, so the cap of 190 holds. At 600 it is 180, below the cap. At 520
    // the field is under the title and its width is not checked, so the 0 has no meaning.
    for (const auto& c : {Case{900, true, 190}, Case{600, true, 180}, Case{520, false, 0}}) {
        SCOPED_TRACE(c.width);
        auto* shown = page(std::nullopt);
        show(*shown, c.width);
        settle();
        auto* field = shown->search();
        ASSERT_TRUE(field);
        EXPECT_EQ(std::string(field->get_name()), "receive.device.search");
        auto* title = ui::testing::findNamed(shown, "mac.detail.title");
        ASSERT_TRUE(title);
        double x = 0, y = 0;
        // Gives the field's top left corner in the title's coordinates. A y smaller than the
        // title's height means that the field starts within the title's line, a larger one that it
        // starts below it.
        ASSERT_TRUE(field->translate_coordinates(*title, 0, 0, x, y));
        graphene_rect_t drawn;
        // Measures the field in its own coordinates with its border and padding. get_width would
        // give the content's width without them, which is less than the width the field takes up
        // in the title bar.
        ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(field->gobj()), GTK_WIDGET(field->gobj()), &drawn));
        if (c.beside) {
            EXPECT_LT(y, title->get_height()) << "beside the title";
            EXPECT_EQ(int(drawn.size.width), c.fieldWidth);
        } else {
            EXPECT_GT(y, title->get_height()) << "under the title";
        }
        // The column titles and the row share the table's card.
        auto* card = ui::testing::findNamed(shown, "receive.device.table");
        ASSERT_TRUE(card);
        EXPECT_TRUE(ui::testing::findNamed(card, "receive.table.header"));
        EXPECT_TRUE(shown->row(peer) && shown->row(peer)->is_ancestor(*card));
        EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() /
                                                      ("receive-list-header-" + std::to_string(c.width) + ".png")));
    }
    auto* shown = page(std::nullopt);
    show(*shown, 900);
    shown->search()->set_text("nothing like it");
    EXPECT_TRUE(shown->shownIDs().empty());
    // Emits what a release on the icon at the field's end emits, so the field's own handler runs
    // without a pointer.
    g_signal_emit_by_name(shown->search()->gobj(), "icon-release", GTK_ENTRY_ICON_SECONDARY);
    EXPECT_EQ(std::string(shown->search()->get_text()), "");
    // The emptied field has to run the search again too, otherwise the text would be gone while
    // the list stayed filtered.
    EXPECT_EQ(shown->shownIDs(), std::vector<std::string>{peer});
}

// A device's name too long for its row takes two lines, shortened in the middle, and the row makes room
// for both: the status line stands under them.
TEST_F(ReceivePageServices, ALongDeviceNameTakesTwoLinesShortenedInTheMiddle) {
    const auto peer = viewer.identity->fingerprint();
    ReceivePageFacts facts;
    facts.devices = {{peer, "Workshop " + std::string(70, 'W') + " Laptop " + std::string(70, 'M'), "laptopcomputer",
                      settings::views::MacServiceLevel::off, false}};
    // The actions are left empty, so the row is drawn from the facts alone.
    auto* shown = Gtk::make_managed<ReceivePermissionsPage>(facts, ReceivePermissionsPage::Actions{});
    show(*shown, 900);
    settle();
    auto* row = shown->row(peer);
    ASSERT_TRUE(row);
    auto* name = dynamic_cast<Gtk::Label*>(ui::testing::findNamed(row, "receive.device.name"));
    ASSERT_TRUE(name);
    EXPECT_EQ(name->get_layout()->get_line_count(), 2);
    EXPECT_TRUE(name->get_layout()->is_ellipsized());
    int layoutWidth = 0, layoutHeight = 0;
    name->get_layout()->get_pixel_size(layoutWidth, layoutHeight);
    // The text layout can be taller than the label that draws it, in which case the second line
    // would be cut off. Comparing the two heights rules that out.
    EXPECT_GE(name->get_height(), layoutHeight) << "both lines inside the label's own height";
    double x = 0, y = 0;
    auto* status = ui::testing::findNamed(row, "receive.device.status");
    // Gives the top of the status line in the name's coordinates, so a y at or past the text's
    // height means that the two do not overlap.
    ASSERT_TRUE(status->translate_coordinates(*name, 0, 0, x, y));
    EXPECT_GE(y, layoutHeight) << "the status line under the name";
    EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / "receive-row-long-name.png"));
}

// A connected paired computer's files tile names the one folder it shares, and says "shared folders" for
// more; the facts follow the share.
TEST_F(ReceivePageServices, APairedComputersFilesTileNamesTheFolderItShares) {
    const auto hostID = host.identity->fingerprint();
    auto outgoing = routes::OutgoingConnections::create(viewer.model);
    outgoing->links.set({{hostID, "Studio", viewer.model}});
    // Reads the facts anew on each call, so both expectations see the share as it is then. The two
    // texts in brackets tell in a failed comparison whether the link or the tile was missing.
    auto filesSubtitle = [&] {
        const auto facts = readPairedMacFacts(*outgoing, hostID);
        if (!facts.link) return std::string("(no link)");
        for (const auto& tile : dashboard::peerTiles(peerToolFacts(facts)))
            if (tile.kind == dashboard::PeerTile::Kind::files) return tile.subtitle;
        return std::string("(no files tile)");
    };
    ASSERT_TRUE(readPairedMacFacts(*outgoing, hostID).target) << "the host is a paired target";
    // With one shared folder the subtitle is that folder's own name. Adding the second folder
    // below turns it into the general text.
    EXPECT_EQ(filesSubtitle(), "Shared");
    std::filesystem::create_directories(top / "Music");
    share({shared, top / "Music"}, files::FileTransferAccess::readOnly);
    EXPECT_EQ(filesSubtitle(), localized("files.folder.shared"));
    // The links hold the viewer's model, so they are emptied before the test leaves.
    outgoing->links.set({});
}

// A same-network session being set up shows its diagram; over the hotspot the peer is drawn as a phone.
TEST_F(ReceivePageServices, ASessionBeingSetUpShowsItsProgressDiagram) {
    using settings::ConnectionRoute;
    for (auto route : {ConnectionRoute::lan, ConnectionRoute::hotspot}) {
        ReceivePageFacts facts;
        ReceiveDeviceFacts device;
        device.id = "0123456789abcdef";
        device.name = "Studio";
        device.symbol = "laptopcomputer";
        device.state.route = route;
        // The stage is derived from the route and the session's phase by the page's own function,
        // so the test uses a stage that really belongs to that route instead of naming one itself.
        device.state.stage = receiveSetUpStage(route, session::Phase::preparingAnswer);
        facts.devices = {device};
        auto* page = Gtk::make_managed<ReceivePermissionsPage>(facts, ReceivePermissionsPage::Actions{});
        show(*page, 700);
        EXPECT_EQ(labelText(page->row(device.id), "receive.device.status"), localized("connection.state.connecting"));
        // A connection being set up is not live yet: the secondary text at half strength.
        const auto idle = dotColour(page->row(device.id));
        EXPECT_NEAR(idle.get_red(), 0x51 / 255.0, 0.01);
        EXPECT_NEAR(idle.get_alpha(), 0.5, 0.01);
        auto* diagram = dynamic_cast<dashboard::views::ConnectionProgressDiagram*>(
            ui::testing::findNamed(page->row(device.id), "receive.device.progress"));
        ASSERT_TRUE(diagram);
        EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() /
                                                      (std::string("receive-row-preparing-") +
                                                       (route == ConnectionRoute::lan ? "lan" : "hotspot") + ".png")));
    }
}

// Connected guests head the list, one expanded at a time; force disconnect stops a guest and removes it.
// The colour (red, green, blue) the window draws at a point, as it draws now; empty when nothing is drawn.
static std::vector<int> drawnAt(Gtk::Window& window, double x, double y) {
    // The way to a pixel is: snapshot the window's paintable, turn the snapshot into a render
    // node, render the node to a texture with the window's own renderer, then copy the texture's
    // bytes. Each object is released as soon as the next one has been made from it.
    GdkPaintable* paintable = gtk_widget_paintable_new(GTK_WIDGET(window.gobj()));
    GtkSnapshot* snapshot = gtk_snapshot_new();
    const int w = window.get_width(), h = window.get_height();
    gdk_paintable_snapshot(paintable, snapshot, w, h);
    g_object_unref(paintable);
    // Freeing the snapshot hands over the node, which is null when nothing was drawn. That is the
    // first of the cases that give an empty result.
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    if (!node) return {};
    // Limits the texture to the window's own area, so that its top left pixel is the window's
    // point 0, 0.
    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(w), float(h));
    GdkTexture* texture = gsk_renderer_render_texture(gtk_native_get_renderer(GTK_NATIVE(window.gobj())), node, &bounds);
    gsk_render_node_unref(node);
    if (!texture) return {};
    const int tw = gdk_texture_get_width(texture), th = gdk_texture_get_height(texture);
    // Four bytes for each pixel with no padding between the rows, which is also the stride passed
    // to the download.
    std::vector<std::uint8_t> bgra(std::size_t(tw) * th * 4);
    gdk_texture_download(texture, bgra.data(), gsize(tw) * 4);
    g_object_unref(texture);
    // Scales the point by the ratio of texture to window. In a window 900 wide with a texture 1800
    // wide, x = 450 becomes pixel 900. When both have the same size, this just drops the fraction,
    // so 0.5 is pixel 0.
    const int px = int(x * tw / w), py = int(y * th / h);
    // A point on or past the right or bottom edge would index beyond the buffer, so it gives the
    // empty result too.
    if (px < 0 || py < 0 || px >= tw || py >= th) return {};
    const auto* p = &bgra[(std::size_t(py) * tw + px) * 4];
    // The bytes lie in the order blue, green, red, alpha. They are turned round here to red,
    // green, blue, and the alpha is left out.
    return {p[2], p[1], p[0]};
}

// Two guests in one reception, next to the one paired device. The test goes through the expansion,
// the look of a row, the search, a guest's own page and at last the disconnect, whose effect on
// the expanded row needs all of the earlier state.
TEST_F(ReceivePageServices, GuestRowsExpandOneAtATimeAndForceDisconnectRemovesTheGuest) {
    auto reception = std::make_shared<guest::MacGuestReception>(UserDefaults::inMemory());
    std::vector<std::shared_ptr<guest::GuestConnectionModel>> models;
    for (int i = 0; i < 2; ++i) {
        // The link is scripted, so no network is involved. The role and the phase are set by hand
        // before the entry is added, which makes each model a connected guest that this computer
        // hosts.
        auto model = std::make_shared<guest::GuestConnectionModel>(
            transport::Transport::create(std::make_shared<transport::testing::ScriptedLink>()));
        model->isHost.set(true);
        model->phase.set(guest::GuestConnectionModel::Phase::connected);
        reception->addEntry(model);
        models.push_back(model);
    }
    // Only the second guest gets a name. The first has to be shown and found by its number, which
    // the search below relies on.
    models[1]->peerDisplayName.set("Kitchen");
    // The same steps as hostPage, with the guests added to the facts and the shared expanded id
    // added to the actions. Later pages built by it therefore carry on with the row that was open.
    auto build = [&] {
        host.model->updateTerminalPeopleForListedDevices({viewer.identity->fingerprint()});
        const auto devices = listed();
        auto facts = receivePageFacts(devices, nullptr, std::nullopt);
        addReceiveStates(facts, devices, host.model, nullptr, false);
        facts.guests = receiveGuestFacts(*reception);
        auto actions = ReceivePermissionsPage::modelActions(host.model, {});
        actions.expanded = expanded;
        actions.search = search;
        actions.guestControls = [reception](std::int64_t n) { return makeGuestControls(reception, n); };
        return Gtk::make_managed<ReceivePermissionsPage>(facts, actions);
    };
    auto* page = build();
    show(*page, 900);
    // One paired device: it is the expanded row, which no guest row is.
    EXPECT_EQ(*expanded, viewer.identity->fingerprint());
    // The ids are copied out as numbers, so they stay usable after the second entry has been
    // removed.
    const auto first = reception->entries()[0].id, second = reception->entries()[1].id;
    ASSERT_TRUE(page->guestRow(first) && page->guestRow(second));
    // Their heading is the semibold subheadline in the secondary text colour.
    auto* heading = ui::testing::findNamed(page, "receive.guest.heading");
    ASSERT_TRUE(heading);
    EXPECT_EQ(labelText(page, "receive.guest.heading"), localized("guest.connected.devices"));
    const auto font = heading->get_pango_context()->get_font_description();
    EXPECT_EQ(font.get_weight(), Pango::Weight::SEMIBOLD);
    EXPECT_EQ(font.get_size(), 11 * PANGO_SCALE);
    EXPECT_FALSE(page->guestRow(first)->get_expanded());
    // Opening the guest's row replaces the paired device's fingerprint in the shared id. The next
    // expectation reads that id rather than the widget, since the id is what a new page starts
    // from.
    page->guestRow(first)->set_expanded(true);
    EXPECT_EQ(*expanded, workspace::receivedGuestDeviceID(first));
    page->guestRow(second)->set_expanded(true);
    EXPECT_FALSE(page->guestRow(first)->get_expanded()) << "expanding the second collapsed the first";
    EXPECT_EQ(*expanded, workspace::receivedGuestDeviceID(second));
    settle();
    EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / "receive-guest-rows.png"));
    // The expanded controls stand on the page colour in a rounded card: its corner shows what lies under it.
    {
        auto* card = page->guestRow(second)->get_child();
        ASSERT_TRUE(card);
        graphene_rect_t box;
        ASSERT_TRUE(gtk_widget_compute_bounds(card->gobj(), GTK_WIDGET(window->gobj()), &box));
        const double left = box.origin.x, top = box.origin.y, width = box.size.width;
        // Makes sure that the middle of the top edge is well away from both corners, whose radius
        // of 8 each would otherwise come into play.
        ASSERT_GT(width, 40);
        const auto edge = drawnAt(*window, left + width / 2, top + 1);
        // For a radius of 8 the arc's centre is 8 in and 8 down. This point is 7.5 from it each
        // way, about 10.6 in all, so it lies outside the arc and shows the page. The next point is
        // the centre itself and shows the card.
        const auto corner = drawnAt(*window, left + 0.5, top + 0.5);
        const auto inset = drawnAt(*window, left + 8, top + 8);
        // An empty reading would equal another empty reading, and the comparison of inset and edge
        // would then pass with nothing drawn.
        ASSERT_FALSE(edge.empty());
        EXPECT_NE(corner, edge) << "the card's corner is rounded";
        EXPECT_EQ(inset, edge) << "within its radius of 8 the card is filled";
    }
    // Each guest row carries the incoming badge: the arrow, then the word, in the accent green.
    auto* badge = ui::testing::findNamed(page->guestRow(first), "receive.guest.badge");
    ASSERT_TRUE(badge);
    auto* arrow = dynamic_cast<Gtk::Image*>(badge->get_first_child());
    ASSERT_TRUE(arrow);
    EXPECT_EQ(std::string(arrow->get_icon_name()), ui::iconForSymbol("arrow.down.left"));
    auto* word = dynamic_cast<Gtk::Label*>(arrow->get_next_sibling());
    ASSERT_TRUE(word);
    EXPECT_EQ(std::string(word->get_text()), localized("connection.incoming.mac.badge"));
    EXPECT_TRUE(ui::testing::showsInTextStyle(badge, localized("connection.incoming.mac.badge"), "vexa-caption"));
    // The accent is darker than the live dot's green: 0x0D is about 0.051 and 0x71 about 0.443.
    const auto accent = word->get_style_context()->get_color();
    EXPECT_NEAR(accent.get_red(), 0x0D / 255.0, 0.01);
    EXPECT_NEAR(accent.get_green(), 0x71 / 255.0, 0.01);
    // A guest is found by the name its peer sent, one without by its number.
    page->search()->set_text("kitch");
    EXPECT_TRUE(page->guestRow(second)->get_visible());
    EXPECT_FALSE(page->guestRow(first)->get_visible());
    // Builds the text from the same localized format and the guest's number, so the test holds in
    // any language.
    page->search()->set_text(localizedFormat("guest.number", {std::to_string(first)}));
    EXPECT_TRUE(page->guestRow(first)->get_visible());
    page->search()->set_text("");

    // The guest's own page; a page for a guest that is not connected, or for a device gone, stays blank.
    auto focusedOn = [&](const std::string& id) {
        host.model->updateTerminalPeopleForListedDevices({viewer.identity->fingerprint()});
        const auto devices = listed();
        auto facts = receivePageFacts(devices, nullptr, id);
        facts.guests = receiveGuestFacts(*reception);
        // receivePageFacts was given the id while the facts had no guests yet. The focus is set
        // once more after the guests are in, so that a guest's id can be resolved.
        focusReceivePage(facts, id);
        auto actions = ReceivePermissionsPage::modelActions(host.model, {});
        actions.guestControls = [reception](std::int64_t n) { return makeGuestControls(reception, n); };
        actions.reception = reception;
        return Gtk::make_managed<ReceivePermissionsPage>(facts, actions);
    };
    auto* guestPage = focusedOn(workspace::receivedGuestDeviceID(second));
    show(*guestPage, 900);
    EXPECT_TRUE(ui::testing::findNamed(guestPage, "receive.guest.page"));
    EXPECT_EQ(labelText(guestPage, "mac.detail.title"), "Kitchen");
    expectToolbarButtons(guestPage, {"receive.guest.details", "receive.guest.end"});
    EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / "receive-guest-page.png"));
    // Neither id belongs to anything in the facts: 99 is not the number of one of the two guests,
    // and the other has the form of a device that is not listed.
    for (const auto& gone : {workspace::receivedGuestDeviceID(99), std::string("no-such-device")})
    {
        // The page is only built, not shown. Its first child is the main area, which has to be
        // there, be empty and have nothing after it.
        auto* blank = focusedOn(gone)->get_first_child();
        ASSERT_TRUE(blank) << gone;
        EXPECT_EQ(std::string(blank->get_name()), "receive.blank") << gone;
        EXPECT_EQ(blank->get_first_child(), nullptr) << gone;
        EXPECT_EQ(blank->get_next_sibling(), nullptr) << gone << ": no lines were due";
    }
    show(*build(), 900);
    // The page pointer from the start went with its window when the guest's page was shown, so the
    // current page is taken from the new window.
    page = dynamic_cast<ReceivePermissionsPage*>(window->get_child());
    ASSERT_TRUE(page);

    auto* disconnect = dynamic_cast<Gtk::Button*>(ui::testing::findNamed(page->guestRow(second), "receive.guest.disconnect"));
    ASSERT_TRUE(disconnect);
    // The force disconnect is a small button: lower than a regular one of the same text beside it.
    {
        auto* holder = dynamic_cast<Gtk::Box*>(disconnect->get_parent());
        ASSERT_TRUE(holder);
        // The comparison button gets the same text and the same container, so the only thing that
        // can make the heights differ is the size style. It is taken out again before the click,
        // which leaves the row as the page built it.
        auto* regular = Gtk::make_managed<Gtk::Button>(localized("connection.force.disconnect"));
        ui::styleSecondary(*regular, true);
        holder->append(*regular);
        settle();
        int minimum = 0, small = 0, normal = 0, baseline = 0;
        disconnect->measure(Gtk::Orientation::VERTICAL, -1, minimum, small, baseline, baseline);
        regular->measure(Gtk::Orientation::VERTICAL, -1, minimum, normal, baseline, baseline);
        EXPECT_LT(small, normal);
        holder->remove(*regular);
    }
    g_signal_emit_by_name(disconnect->gobj(), "clicked");
    EXPECT_EQ(reception->entries().size(), 1u);
    // The reception has dropped the guest, but the test's own list still holds the model, so its
    // phase can be read: the guest was stopped and not merely taken off the list.
    EXPECT_NE(models[1]->phase.get(), guest::GuestConnectionModel::Phase::connected);
    // The expanded guest is gone: the only paired device expands again.
    show(*build(), 900);
    EXPECT_EQ(*expanded, viewer.identity->fingerprint());
    // The page's controls hold the reception, so the window goes first, then the reception, then
    // the models.
    window.reset();
    reception.reset();
    models.clear();
}

// The rows of each connection state and the empty state, light and dark.
TEST_F(ReceivePageServices, EachStateLightAndDark) {
    auto defaults = UserDefaults::inMemory();
    AppearanceController appearance(defaults, nullptr);
    appearance.start();
    // Makes the facts of one row. The two flags and the optional failure are the inputs that set
    // the rows below apart, and the subtitle comes from the page's own function.
    auto device = [](std::string id, std::string name, std::string person, bool in, bool out,
                     std::optional<std::string> failure) {
        ReceiveDeviceFacts d;
        d.id = std::move(id);
        d.name = std::move(name);
        d.symbol = "laptopcomputer";
        d.personName = person;
        d.subtitle = receiveSubtitle(person, d.name, d.id, false);
        d.state.incomingConnected = in;
        d.state.outgoingConnected = out;
        d.state.failure = std::move(failure);
        return d;
    };
    ReceivePageFacts facts;
    // One row for each state in turn: not connected, outwards only, inwards only, both ways, and
    // failed. The third has the same text as person and as device name, which lets the picture
    // show how the subtitle deals with that.
    facts.devices = {device("0a1b2c3d4e5f", "Attic", "Ana", false, false, std::nullopt),
                     device("1b2c3d4e5f60", "Basement", "Ana", false, true, std::nullopt),
                     device("2c3d4e5f6071", "Cellar", "Cellar", true, false, std::nullopt),
                     device("3d4e5f607182", "Den", "Ben", true, true, std::nullopt),
                     device("4e5f60718293", "Eaves", "Ben", false, false, "The gateway refused the answer.")};
    for (const char* look : {"light", "dark"}) {
        // The look is changed through the stored setting, which the started controller reads, and
        // not by setting styles here. It comes before the pages of this round are built.
        defaults->set(ui::kAppearanceSchemeKey.key, look);
        show(*Gtk::make_managed<ReceivePermissionsPage>(facts, ReceivePermissionsPage::Actions{}), 700);
        EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / (std::string("receive-rows-") + look + ".png")));
        ReceivePageFacts empty;
        empty.banner = true;
        empty.accountHint = true;
        auto actions = ReceivePermissionsPage::Actions{};
        actions.addDevice = [](workspace::MacRegistrationSheet::Kind) {};
        show(*Gtk::make_managed<ReceivePermissionsPage>(empty, actions), 700);
        EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / (std::string("receive-empty-") + look + ".png")));
        show(*Gtk::make_managed<ReceivePermissionsPage>(empty, actions), 360);
        EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / (std::string("receive-empty-narrow-") + look + ".png")));
        // A device's own page, and the focused device connected inwards over the host's model.
        auto focused = facts;
        focused.focused = "3d4e5f607182";
        show(*Gtk::make_managed<ReceivePermissionsPage>(focused, ReceivePermissionsPage::Actions{}), 900);
        EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / (std::string("receive-device-page-") + look + ".png")));
        show(*hostPage(false, viewer.identity->fingerprint()), 900);
        EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / (std::string("receive-device-page-connected-") + look + ".png")));
    }
    window.reset();
}

// A device's page: while it is connected inwards, its details and a Disconnect that ends that session only.
TEST_F(ReceivePageServices, ADevicesPageDisconnectsItsIncomingSessionAndUnpairsOnlyAfterAsking) {
    const auto peer = viewer.identity->fingerprint();
    auto* page = hostPage(false, peer);
    show(*page, 900);
    ASSERT_TRUE(ui::testing::findNamed(page, "receive.device.page"));
    EXPECT_EQ(labelText(page, "receive.device.status"), localized("connection.active"));
    EXPECT_TRUE(ui::testing::findNamed(page, "receive.device.details"));
    EXPECT_TRUE(page->services(peer)) << "its services, as cards";
    expectToolbarButtons(page, {"receive.device.details", "receive.device.end", "receive.device.unregister"});
    auto* heading = ui::testing::findNamed(page, "receive.device.permissions");
    ASSERT_TRUE(heading);
    EXPECT_EQ(labelText(page, "receive.device.permissions"), localized("permissions.title"));
    // Read through the C interface, since it is the role given to assistive technologies that
    // counts here and not the look of the text.
    EXPECT_EQ(gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(heading->gobj())), GTK_ACCESSIBLE_ROLE_HEADING);
    EXPECT_TRUE(ui::testing::showsInTextStyle(heading, localized("permissions.title"), "vexa-headline"));
    // The services' cards are headed in the semibold subheadline.
    auto* cardTitle = ui::testing::findNamed(page, "receive.services.card.title");
    ASSERT_TRUE(cardTitle);
    const auto cardFont = cardTitle->get_pango_context()->get_font_description();
    EXPECT_EQ(cardFont.get_weight(), Pango::Weight::SEMIBOLD);
    EXPECT_EQ(cardFont.get_size(), 11 * PANGO_SCALE);
    EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / "receive-device-page-connected.png"));
    auto* end = dynamic_cast<Gtk::Button*>(ui::testing::findNamed(page, "receive.device.end"));
    ASSERT_TRUE(end);
    g_signal_emit_by_name(end->gobj(), "clicked");
    // The click only starts the end of the session. The main loop has to run until the phase
    // leaves connected, for at most three seconds.
    ASSERT_TRUE(MainLoop::runUntil([&] { return host.model->phase.get() != session::Phase::connected; },
                                   std::chrono::seconds(3)));

    // Not connected inwards: no toolbar, still its permissions, fingerprint and unpair, which asks first.
    host.model->setAnsweredPeerForTesting(std::nullopt);
    page = hostPage(false, peer);
    show(*page, 900);
    EXPECT_EQ(labelText(page, "receive.device.status"), localized("connection.state.disconnected"));
    EXPECT_FALSE(ui::testing::findNamed(page, "receive.device.details"));
    EXPECT_FALSE(ui::testing::findNamed(page, "receive.device.end"));
    EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / "receive-device-page.png"));
    auto* unpair = dynamic_cast<Gtk::Button*>(ui::testing::findNamed(page, "receive.device.unregister"));
    ASSERT_TRUE(unpair);
    g_signal_emit_by_name(unpair->gobj(), "clicked");
    ASSERT_TRUE(dialogs->unpairDialog());
    EXPECT_EQ(listed().size(), 1u) << "nothing removed before the confirmation";
    // The dialog's answer is handled by the main loop, so the list is read only after settling.
    dialogs->unpairDialog()->response(Gtk::ResponseType::CANCEL);
    settle();
    EXPECT_EQ(listed().size(), 1u);
}

// Connected both ways: the menu's force disconnect ends the incoming session, then the outgoing link.
TEST_F(ReceivePageServices, ForceDisconnectEndsTheIncomingSessionThenTheOutgoingLink) {
    const auto peer = viewer.identity->fingerprint();
    auto outgoing = routes::OutgoingConnections::create(host.model);
    outgoing->links.set({{peer, "Studio", viewer.model}});
    std::vector<std::string> ended;
    // Adds an entry for each phase other than connected that is reported, so there may be several.
    // The result of observe is kept in a variable for the rest of the test, as is the one for the
    // links.
    auto phase = host.model->phase.observe([&](session::Phase p) {
        if (p != session::Phase::connected) ended.push_back("incoming");
    });
    auto links = outgoing->links.observe([&](const auto& list) {
        if (list.empty()) ended.push_back("outgoing");
    });
    auto* page = hostPage(false, std::nullopt, outgoing);
    show(*page, 900);
    EXPECT_EQ(labelText(page->row(peer), "receive.device.status"), localized("connection.bidirectional"));
    activate(*page->menu(peer), "row.disconnect");
    // Waits for the links to become empty, since that is the later of the two events. Waiting for
    // the phase could stop before the outgoing link had ended.
    ASSERT_TRUE(MainLoop::runUntil([&] { return outgoing->links.get().empty(); }, std::chrono::seconds(3)));
    ASSERT_FALSE(ended.empty());
    // Compares the first and the last entry and not the whole list, because the number of entries
    // depends on how many phases the session passes through.
    EXPECT_EQ(ended.front(), "incoming");
    EXPECT_EQ(ended.back(), "outgoing");
    window.reset();
}

// Connected both ways: the menu's two details entries each open a details sheet over the window, which
// its close action takes away.
TEST_F(ReceivePageServices, TheMenusDetailsEntriesOpenTheSheetOfTheirConnection) {
    const auto peer = viewer.identity->fingerprint();
    auto outgoing = routes::OutgoingConnections::create(host.model);
    outgoing->links.set({{peer, "Studio", viewer.model}});
    auto* page = hostPage(false, std::nullopt, outgoing);
    show(*page, 900);
    const struct {
        const char* action;
        const char* png;
    } cases[] = {{"row.details-incoming", "receive-details-incoming.png"},
                 {"row.details-outgoing", "receive-details-outgoing.png"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        activate(*page->menu(peer), c.action);
        auto* sheet = dialogs->detailsSheet();
        ASSERT_TRUE(sheet);
        EXPECT_TRUE(sheet->get_visible());
        EXPECT_EQ(sheet->get_transient_for(), window.get()) << "over the window the menu was opened in";
        EXPECT_TRUE(dynamic_cast<dashboard::views::ConnectionDetailsView*>(sheet->get_child()));
        EXPECT_TRUE(ui::testing::savePng(*sheet, ui::testing::artifacts() / c.png));
        // Declared outside the block, so that the messages outlive the capture. The block covers
        // only the closing and what the main loop does afterwards, so a message from opening the
        // sheet is not counted.
        std::vector<std::string> logged;
        {
            ui::testing::LogCapture log;
            // Closes through the window's own action, the way a user would, instead of destroying
            // the sheet directly.
            gtk_widget_activate_action(GTK_WIDGET(sheet->gobj()), "window.close", nullptr);
            settle();
            logged = log.messages();
        }
        EXPECT_FALSE(dialogs->detailsSheet()) << "closed";
        // The text after << is evaluated only when the expectation fails, which means that the
        // list has an entry. Reading the first one is therefore in range whenever it happens.
        EXPECT_TRUE(logged.empty()) << "the details view leaves without touching a widget already gone: " << logged[0];
    }
    window.reset();
}

// The steps build on each other: the rename first, then a second paired device that is assigned
// and split off, then a sheet left open over a person that has gone, and the disconnect last,
// because it ends the session. The page is built again after each change, so its menus fit the new
// people.
TEST_F(ReceivePageServices, TheManageMenuRenamesAssignsSplitsAndForceDisconnectsOverTheHostsModel) {
    const auto peer = viewer.identity->fingerprint();
    auto* page = hostPage();
    show(*page, 900);
    auto* menu = page->menu(peer);
    ASSERT_TRUE(menu);
    auto model = menu->get_menu_model();
    ASSERT_TRUE(model);
    // One person, one device, connected in: no assignment, no split; details, force disconnect, unpair.
    EXPECT_EQ(model->get_n_items(), 2) << "two sections around the divider";

    // Rename: 200 characters are kept as 128; spaces alone keep Save disabled; Return saves.
    activate(*menu, "row.rename");
    ASSERT_TRUE(dialogs->renameWindow());
    // A text of spaces counts as empty, so Save stays off. The 200 letters after it are accepted
    // by the field and cut to 128 when stored.
    dialogs->renameField()->set_text("   ");
    EXPECT_FALSE(dialogs->renameSave()->get_sensitive());
    dialogs->renameField()->set_text(std::string(200, 'n'));
    EXPECT_TRUE(dialogs->renameSave()->get_sensitive());
    g_signal_emit_by_name(dialogs->renameField()->gobj(), "activate");  // Return
    // The rename window closing is the sign that the name was saved, so the list is read after
    // that.
    EXPECT_TRUE(MainLoop::runUntil([&] { return !dialogs->renameWindow(); }, std::chrono::seconds(3)));
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_EQ(listed()[0].person.customName, std::string(128, 'n'));

    // A second paired device of its own person: the menu offers to assign to the other person.
    auto third = session::testing::identityOn(clock);
    session::testing::pair(*third, *host.identity);
    host.model->reloadTerminalPeople();
    host.model->updateTerminalPeopleForListedDevices({peer, third->fingerprint()});
    ASSERT_EQ(host.model->listedTerminalPeople().size(), 2u);
    page = hostPage();
    show(*page, 900);
    // Looks up the person of the first device. Its id is the target of the assignment, and later
    // of the move that makes the third device's person disappear.
    Uuid owner;
    for (const auto& d : listed())
        if (d.id() == peer) owner = d.person.id;
    // The entry's action takes the person as a string parameter, so the id is wrapped as a string
    // variant.
    const auto target = Glib::Variant<Glib::ustring>::create(owner.string());
    activate(*page->menu(third->fingerprint()), "row.assign", &target);
    ASSERT_EQ(host.model->listedTerminalPeople().size(), 1u) << "the third device joined the viewer's person";
    // One person with two devices shows that the device was moved and not dropped. The count of
    // people alone would be the same in both cases.
    EXPECT_EQ(host.model->listedTerminalPeople()[0].devices.size(), 2u);
    page = hostPage();
    show(*page, 900);
    activate(*page->menu(third->fingerprint()), "row.separate");
    ASSERT_EQ(host.model->listedTerminalPeople().size(), 2u) << "split off into a person of its own";

    // A person removed meanwhile: the open rename sheet's save changes nothing.
    page = hostPage();
    show(*page, 900);
    activate(*page->menu(third->fingerprint()), "row.rename");
    ASSERT_TRUE(dialogs->renameWindow());
    const auto thirdID = third->fingerprint();
    host.model->updateTerminalPeopleFromSettings([&](notifications::TerminalPeople& people) {
        notifications::moveDevice(people, thirdID, owner, host.model->terminalAccess.confirmedOwnTerminalDevices);
    });
    // Taken after the move and before the save, so any difference found below would come from the
    // save alone.
    const auto before = host.model->listedTerminalPeople();
    dialogs->renameField()->set_text("Cleo");
    g_signal_emit_by_name(dialogs->renameSave()->gobj(), "clicked");
    settle();
    EXPECT_EQ(host.model->listedTerminalPeople(), before);

    // Force disconnect ends the incoming connection.
    page = hostPage();
    show(*page, 900);
    activate(*page->menu(peer), "row.disconnect");
    ASSERT_TRUE(MainLoop::runUntil([&] { return host.model->phase.get() != session::Phase::connected; },
                                   std::chrono::seconds(3)));
}

// The menu's button is a 26 by 24 frame; its entries that end something are in the danger colour, carry
// their identifiers and act when chosen; force disconnect only while a connection is live.
TEST_F(ReceivePageServices, TheManageMenusEndingEntriesAreMarkedAndAct) {
    const auto peer = viewer.identity->fingerprint();
    // Two widths, to show that the button keeps its frame and is not stretched by a wider row.
    for (const int width : {900, 1300}) {
        auto* page = hostPage();
        show(*page, width);
        auto* menu = page->menu(peer);
        ASSERT_TRUE(menu);
        EXPECT_EQ(menu->get_width(), 26) << width;
        EXPECT_EQ(menu->get_height(), 24) << width;
        // The ellipsis in the secondary text colour, as the row's status line.
        auto* symbol = menu->get_first_child() ? menu->get_first_child()->get_first_child() : nullptr;
        ASSERT_TRUE(symbol);
        auto* status = ui::testing::findNamed(page->row(peer), "receive.device.status");
        ASSERT_TRUE(status);
        EXPECT_EQ(symbol->get_style_context()->get_color().to_string(), status->get_style_context()->get_color().to_string());
    }
    auto* page = hostPage();
    show(*page, 900);
    auto* menu = page->menu(peer);
    // The popover has to be open before its entries are looked up and drawn, hence the settling
    // after it.
    menu->popup();
    settle();
    auto* popover = menu->get_popover();
    ASSERT_TRUE(popover && popover->get_visible());
    auto* disconnect = dynamic_cast<Gtk::Button*>(ui::testing::findNamed(popover, "receive.device.disconnect"));
    auto* unpair = dynamic_cast<Gtk::Button*>(ui::testing::findNamed(popover, "receive.device.unregister"));
    ASSERT_TRUE(disconnect);
    ASSERT_TRUE(unpair);
    const auto danger = dynamic_cast<Gtk::Label*>(unpair->get_child());
    ASSERT_TRUE(danger);
    EXPECT_EQ(std::string(danger->get_text()), localized("pairing.unpair"));
    // A label with no style of its own gives the ordinary text colour to compare with. It is put
    // into the page so that it gets the same theme.
    auto* plain = Gtk::make_managed<Gtk::Label>("plain");
    page->append(*plain);
    EXPECT_NE(danger->get_style_context()->get_color().to_string(), plain->get_style_context()->get_color().to_string())
        << "drawn in the danger colour";
    EXPECT_TRUE(ui::testing::savePng(*popover, ui::testing::artifacts() / "receive-manage-menu.png"));

    // Unpair asks first; the menu closes.
    g_signal_emit_by_name(unpair->gobj(), "clicked");
    settle();
    EXPECT_FALSE(popover->get_visible());
    ASSERT_TRUE(dialogs->unpairDialog());
    dialogs->unpairDialog()->response(Gtk::ResponseType::CANCEL);
    settle();
    EXPECT_EQ(listed().size(), 1u);

    // Force disconnect ends the incoming connection at once.
    menu->popup();
    settle();
    // This is the button found when the menu was first opened. The test relies on the popover
    // keeping its entries from one opening to the next.
    g_signal_emit_by_name(disconnect->gobj(), "clicked");
    ASSERT_TRUE(MainLoop::runUntil([&] { return host.model->phase.get() != session::Phase::connected; },
                                   std::chrono::seconds(3)));

    // Nothing live: no force disconnect, still unpair.
    host.model->setAnsweredPeerForTesting(std::nullopt);
    page = hostPage();
    show(*page, 900);
    page->menu(peer)->popup();
    settle();
    EXPECT_FALSE(ui::testing::findNamed(page->menu(peer)->get_popover(), "receive.device.disconnect"));
    EXPECT_TRUE(ui::testing::findNamed(page->menu(peer)->get_popover(), "receive.device.unregister"));
    page->menu(peer)->popdown();
    window.reset();
}

// Injected input from a controlling viewer never reaches a level picker of the page, nor its dialogs.
TEST_F(ReceivePageServices, InjectedInputNeverReachesThePageOrItsDialogs) {
    const auto peer = viewer.identity->fingerprint();
    auto* page = hostPage();
    show(*page, 900);
    auto* picker = page->terminalPicker(peer);
    ASSERT_TRUE(picker);
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window->gobj()));
    // The functions below exist for X11 surfaces only, so another display backend has to stop the
    // test here.
    ASSERT_TRUE(GDK_IS_X11_SURFACE(surface));
    Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    int x = 0, y = 0;
    Window child = 0;
    // Gives the position of the surface's corner on the root window, since the check takes a point
    // in screen coordinates.
    XTranslateCoordinates(display, gdk_x11_surface_get_xid(surface), DefaultRootWindow(display), 0, 0, &x, &y, &child);
    double sx = 0, sy = 0;
    // The window's content may start some way inside its surface, for instance where decorations
    // or shadows are drawn. This offset has to be added, or the point would be off by that margin.
    gtk_native_get_surface_transform(GTK_NATIVE(window->gobj()), &sx, &sy);
    graphene_rect_t bounds;
    ASSERT_TRUE(gtk_widget_compute_bounds(picker->gobj(), GTK_WIDGET(window->gobj()), &bounds));
    // Adds the surface's place, the offset within it, the picker's place in the window and half
    // its size. With 100, 20, 300 and a width of 80, x would be 100 + 20 + 300 + 40 = 460.
    const platform::input::Point centre{x + sx + bounds.origin.x + bounds.size.width / 2,
                                        y + sy + bounds.origin.y + bounds.size.height / 2};
    EXPECT_TRUE(platform::input::gtkLocalWindows()->pointIsOnRefusingWindow(centre));

    activate(*page->menu(peer), "row.unpair");
    ASSERT_TRUE(dialogs->unpairDialog());
    EXPECT_TRUE(platform::input::isProtectedWindow(GTK_WINDOW(dialogs->unpairDialog()->gobj())));
    // Answered before the next entry is chosen, so that the rename window is not opened while the
    // unpair dialog still waits.
    dialogs->unpairDialog()->response(Gtk::ResponseType::CANCEL);
    activate(*page->menu(peer), "row.rename");
    ASSERT_TRUE(dialogs->renameWindow());
    EXPECT_TRUE(platform::input::isProtectedWindow(dialogs->renameWindow()->gobj()));
}

// Opens the dialog twice: the first time it is left with Escape, the second time it is confirmed.
// The count in between shows that leaving it has changed nothing.
TEST_F(ReceivePageServices, UnpairAsksFirstEscapeKeepsThePairingAndConfirmingRemovesIt) {
    const auto peer = viewer.identity->fingerprint();
    auto* page = hostPage();
    show(*page, 900);
    activate(*page->menu(peer), "row.unpair");
    ASSERT_TRUE(dialogs->unpairDialog());
    EXPECT_TRUE(ui::testing::savePng(*dialogs->unpairDialog(), ui::testing::artifacts() / "receive-unpair.png"));
    // GTK reports a dialog closed without a choice by this response, which is neither the cancel
    // nor the accept button's. It has to count as no.
    dialogs->unpairDialog()->response(Gtk::ResponseType::DELETE_EVENT);  // Escape
    EXPECT_TRUE(MainLoop::runUntil([&] { return !dialogs->unpairDialog(); }, std::chrono::seconds(3)));
    EXPECT_EQ(listed().size(), 1u) << "still paired";

    activate(*page->menu(peer), "row.unpair");
    ASSERT_TRUE(dialogs->unpairDialog());
    dialogs->unpairDialog()->response(Gtk::ResponseType::ACCEPT);
    // The pairing is removed by way of the main loop. The phase is read only after the list is
    // empty, so the expectation that follows belongs to a finished removal.
    ASSERT_TRUE(MainLoop::runUntil([&] { return host.model->pairedPeers().empty(); }, std::chrono::seconds(3)));
    EXPECT_NE(host.model->phase.get(), session::Phase::connected) << "removing the device ended its connection";
}

// Follows the empty state through its variants: both buttons usable, narrow and wide arrangements,
// the banner, then adding blocked by the push route or by a pairing under way, and at last no add
// action at all.
TEST_F(ReceivePageServices, TheEmptyStateAddsDevicesUnlessPushIsOffAndTheBannerNeedsThePushRoute) {
    // No listed device: the empty state with its two add buttons.
    ReceivePageFacts facts;
    facts.banner = true;
    auto actions = ReceivePermissionsPage::modelActions(host.model, {});
    actions.addDevice = [this](workspace::MacRegistrationSheet::Kind kind) { added.push_back(kind); };
    auto* page = Gtk::make_managed<ReceivePermissionsPage>(facts, actions);
    show(*page, 700);
    ASSERT_TRUE(ui::testing::findNamed(page, "receive.notifications.off"));
    // Assistive technologies meet the empty state's title as its heading.
    auto* emptyTitle = ui::testing::findNamed(page, "receive.empty.title");
    ASSERT_TRUE(emptyTitle);
    EXPECT_EQ(emptyTitle->get_accessible_role(), Gtk::Accessible::Role::HEADING);
    auto* qr = dynamic_cast<Gtk::Button*>(ui::testing::findNamed(page, "receive.empty.add.qr"));
    auto* code = dynamic_cast<Gtk::Button*>(ui::testing::findNamed(page, "receive.empty.add.code"));
    ASSERT_TRUE(qr && code);
    g_signal_emit_by_name(qr->gobj(), "clicked");
    g_signal_emit_by_name(code->gobj(), "clicked");
    // The buttons were pressed in the order QR, then code, so the kinds have to be recorded in
    // that order: share for the first and connect for the second.
    EXPECT_EQ(added, (std::vector<workspace::MacRegistrationSheet::Kind>{workspace::MacRegistrationSheet::Kind::share,
                                                                         workspace::MacRegistrationSheet::Kind::connect}));
    EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / "receive-empty-banner.png"));
    // Narrow: the add buttons one above the other.
    auto* narrow = Gtk::make_managed<ReceivePermissionsPage>(facts, actions);
    show(*narrow, 300);
    // The button sits in one of the arrangements, which sits in the widget that chooses between
    // them, hence the two steps up. Index 1 is the second arrangement, the stacked one.
    auto* fits = dynamic_cast<ui::FirstThatFits*>(ui::testing::findNamed(narrow, "receive.empty.add.qr")->get_parent()->get_parent());
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->shown(), 1);
    EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / "receive-empty-narrow.png"));
    // At most 420 wide inside its padding of 24, however wide the window; narrower, the window's width.
    for (const auto& [width, expected] : {std::pair{1100, 420}, std::pair{700, 420}, std::pair{400, 400 - 2 * 24}}) {
        SCOPED_TRACE(width);
        auto* sized = Gtk::make_managed<ReceivePermissionsPage>(facts, actions);
        show(*sized, width);
        auto* empty = ui::testing::findNamed(sized, "receive.empty");
        ASSERT_TRUE(empty);
        EXPECT_EQ(empty->get_width(), expected);
        auto* detail = ui::testing::findNamed(empty, "receive.empty.detail");
        ASSERT_TRUE(detail);
        EXPECT_EQ(detail->get_width(), expected) << "the detail wraps at the cap";
    }

    // The banner: its button at the end of one line while that fits, else under the texts; the shown one opens
    // the desktop's settings.
    int opened = 0;
    // A copy gets the settings action, so the banner's button is counted separately from the pages
    // built with the plain actions.
    auto withSettings = actions;
    withSettings.openNotificationSettings = [&] { ++opened; };
    // At 1100 the texts and the button fit on one line, which is arrangement 0. At 320 they do
    // not, and arrangement 1 puts the button underneath.
    for (const auto& [width, arrangement] : {std::pair{1100, 0}, std::pair{320, 1}}) {
        SCOPED_TRACE(width);
        auto* shown = Gtk::make_managed<ReceivePermissionsPage>(facts, withSettings);
        show(*shown, width);
        auto* banner = dynamic_cast<ui::FirstThatFits*>(ui::testing::findNamed(shown, "receive.notifications.off"));
        ASSERT_TRUE(banner);
        EXPECT_EQ(banner->shown(), arrangement);
        // Looks for the button that is mapped, because a button of that name may also sit in the
        // arrangement that is not shown. A click there would not be one that a user can make.
        auto* open = dynamic_cast<Gtk::Button*>(ui::testing::findMapped(banner, "receive.notifications.settings"));
        ASSERT_TRUE(open);
        // Leaves 16 on each side. At 320 the button may therefore be at most 288 wide.
        EXPECT_LE(open->get_width() + 2 * 16, width) << "the button stays inside the window";
        // It names the desktop's settings (the text was once the lid service's install button's).
        EXPECT_NE(std::string(open->get_label()).find("Settings"), std::string::npos) << open->get_label();
        g_signal_emit_by_name(open->gobj(), "clicked");
        EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / ("receive-banner-" + std::to_string(width) + ".png")));
    }
    // One click at each of the two widths, so each arrangement's button is connected and neither
    // fires twice.
    EXPECT_EQ(opened, 2);

    // The push route off: no banner, the buttons disabled and the reason with its settings button.
    settings::setEnabled(settings::ConnectionRoute::apns, false, *host.model->cloudPreferences());
    ReceivePageFacts off;
    // Alerts are passed as disabled, which would call for the banner if push were on. That the
    // banner stays off shows that the route is looked at first.
    addReceiveStates(off, {}, host.model, nullptr, true);
    EXPECT_FALSE(off.banner);
    EXPECT_EQ(off.addBlocker, dashboard::MacRegistrationBlocker::pushOff);
    int settingsOpened = 0;
    actions.openConnectionSettings = [&] { ++settingsOpened; };
    auto* blocked = Gtk::make_managed<ReceivePermissionsPage>(off, actions);
    show(*blocked, 700);
    EXPECT_FALSE(ui::testing::findNamed(blocked, "receive.notifications.off"));
    EXPECT_FALSE(ui::testing::findNamed(blocked, "receive.empty.add.qr")->get_sensitive());
    auto* reason = dynamic_cast<dashboard::views::MacDisabledReason*>(ui::testing::findNamed(blocked, "receive.empty.blocked"));
    ASSERT_TRUE(reason);
    EXPECT_EQ(std::string(reason->message().get_text()), localized("registration.blocked.push.off"));
    auto* link = dynamic_cast<Gtk::Button*>(ui::testing::findNamed(reason, "disabled.reason.settings"));
    ASSERT_TRUE(link && link->get_child());
    const auto colour = link->get_child()->get_style_context()->get_color();
    // Compares the channels instead of naming an exact colour. Ordinary grey text has nearly equal
    // red and green and would not pass a margin of 0.2.
    EXPECT_GT(colour.get_green(), colour.get_red() + 0.2) << "the settings link in the accent green";
    g_signal_emit_by_name(link->gobj(), "clicked");
    EXPECT_EQ(settingsOpened, 1);
    EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / "receive-empty-push-off.png"));

    // A pairing under way: the busy reason, without a settings button.
    ReceivePageFacts busy;
    // Set directly in the facts, so no pairing has to be running. Only the way the page presents
    // the reason is looked at.
    busy.addBlocker = dashboard::MacRegistrationBlocker::busy;
    auto* waiting = Gtk::make_managed<ReceivePermissionsPage>(busy, actions);
    show(*waiting, 700);
    auto* busyReason = dynamic_cast<dashboard::views::MacDisabledReason*>(ui::testing::findNamed(waiting, "receive.empty.blocked"));
    ASSERT_TRUE(busyReason);
    EXPECT_EQ(std::string(busyReason->message().get_text()), localized("registration.blocked.busy"));
    EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / "receive-empty-busy.png"));

    // Without an add action: the icon and the texts only, even while adding would be blocked.
    actions.addDevice = nullptr;
    auto* plain = Gtk::make_managed<ReceivePermissionsPage>(off, actions);
    show(*plain, 700);
    EXPECT_FALSE(ui::testing::findNamed(plain, "receive.empty.add.qr"));
    EXPECT_FALSE(ui::testing::findNamed(plain, "receive.empty.blocked"));
}

// Changes the terminal level in the list's row, then builds the same device's own page and finds
// the change there. The stored permissions are what links the two.
TEST_F(ReceivePageServices, EachRowHoldsItsDevicesServicesAndTheFocusedOneItsCards) {
    const auto peer = viewer.identity->fingerprint();
    auto* listed = listedPage();
    auto* services = listed->services(peer);
    ASSERT_TRUE(services);
    EXPECT_EQ(services->layout(), settings::views::MacReceiverServices::Layout::columns);
    // The page's own picker gave way to the panel's terminal service.
    EXPECT_EQ(listed->terminalPicker(peer), &services->terminalPicker());
    EXPECT_TRUE(listed->notificationsSwitch(peer)) << "the notification switch stays with the row";
    // Segment 2 is the level that includes input. The choice is written by way of the main loop,
    // so the test waits until the model says that input is allowed.
    services->terminalPicker().segment(2).set_active(true);
    ASSERT_TRUE(MainLoop::runUntil([&] { return host.model->receiverPermissions(peer).input; }, std::chrono::seconds(3)));
    EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / "receiver-services-receive-page.png"));

    auto* focused = page(peer);
    show(*focused, 1180);
    ASSERT_TRUE(focused->services(peer));
    EXPECT_EQ(focused->services(peer)->layout(), settings::views::MacReceiverServices::Layout::detail);
    // The facts behind this page say off, as they do for each page made by page(). A selection of
    // 2 can therefore only come from the host's model.
    EXPECT_EQ(focused->services(peer)->terminalPicker().selection(), 2) << "read from the stored permissions";
    EXPECT_TRUE(focused->services(peer)->gatekeeper());
    EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / "receiver-services-receive-page-focused.png"));
}

// A row's notification switch over the host's model: it writes there, and follows a change made elsewhere
// (another window, the agent) without the page being built again; an unknown device cannot be switched.
TEST_F(ReceivePageServices, TheDeviceSwitchWritesToTheModelAndFollowsItsChanges) {
    const auto peer = viewer.identity->fingerprint();
    auto* page = hostPage();
    show(*page, 900);
    auto* toggle = page->notificationsSwitch(peer);
    ASSERT_TRUE(toggle);
    EXPECT_TRUE(toggle->get_sensitive());
    const bool before = toggle->get_active();
    // Flips whatever value was stored, so the test does not depend on the default. The stored
    // value is read straight after, without running the main loop.
    toggle->set_active(!before);
    EXPECT_EQ(notifications::deviceToggleState(*host.model, peer).enabled, !before);

    host.model->setTerminalNotificationsEnabled(before, peer);
    settle();
    EXPECT_EQ(toggle->get_active(), before) << "the switch shows what is stored now";
    // Brings the switch to on whatever it was before, because the waiting text checked below
    // belongs to a switch that is on.
    host.model->setTerminalNotificationsEnabled(true, peer);
    settle();
    ASSERT_TRUE(toggle->get_active());
    auto* line = dynamic_cast<MacTerminalDeviceToggle*>(toggle->get_parent());
    ASSERT_TRUE(line);
    // On, with no push registration or live alert channel to the device yet: the plain bell and the waiting text.
    EXPECT_FALSE(line->state().routed);
    // The line has no named label, so its direct children are searched. With more than one label
    // the last would be kept.
    std::string shown;
    for (auto* child = line->get_first_child(); child; child = child->get_next_sibling())
        if (auto* label = dynamic_cast<Gtk::Label*>(child)) shown = label->get_text();
    EXPECT_EQ(shown, localized("terminal.recipient.waiting"));

    // Built on its own, outside a page, since a page would not list such a device. It has to be
    // insensitive as well as off, so that nothing can be stored for an id that no one has.
    MacTerminalDeviceToggle unknown(host.model, host.model, "no-such-device");
    EXPECT_FALSE(unknown.toggle().get_sensitive());
    EXPECT_FALSE(unknown.toggle().get_active());
}

// A row's browser level over the host's people records: a pick is stored there, and a change made elsewhere
// shows at once.
TEST_F(ReceivePageServices, TheBrowserLevelWritesToThePeopleRecordsAndFollowsTheirChanges) {
    const auto peer = viewer.identity->fingerprint();
    auto* services = listedPage()->services(peer);
    ASSERT_TRUE(services);
    auto* control = dynamic_cast<settings::views::MacBrowserPermissionControl*>(services->browser());
    ASSERT_TRUE(control);
    EXPECT_EQ(control->selection(), 0) << "never set: off";
    control->segment(1).set_active(true);
    // Waits for the stored level to be true. A level that was never set shows as off in the
    // control, so the comparison would not hold before the pick arrived.
    ASSERT_TRUE(MainLoop::runUntil([&] { return browser::browserLevel(*host.model, peer) == true; },
                                   std::chrono::seconds(3)));
    ui::testing::settleWindow(GTK_WIDGET(window->gobj()));
    EXPECT_EQ(control->selection(), 1);
    // Written past the control, as another window would do it. The tooltip is checked as well,
    // because it describes the level and has to change along with the selection.
    browser::setBrowserLevel(*host.model, false, peer);
    ASSERT_TRUE(MainLoop::runUntil([&] { return control->selection() == 0; }, std::chrono::seconds(3)));
    EXPECT_EQ(std::string(control->get_tooltip_text()), localized("browser.level.off.hint"));
}

// The same function makes both panels, and what it is given decides which: the second device
// carries a guest connection, the first only a fingerprint.
TEST_F(ReceivePageServices, TheBadgePopoverShowsAPairedDevicesPanelAndAGuestsOwn) {
    dashboard::BadgeDevice paired;
    paired.id = viewer.identity->fingerprint();
    auto* panel = dynamic_cast<settings::views::MacReceiverServices*>(makeBadgeServices(host.model, paired));
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->layout(), settings::views::MacReceiverServices::Layout::popover);
    EXPECT_TRUE(panel->notifications()) << "the popover starts with the notification switch";
    EXPECT_FALSE(panel->screen().displayPicker());
    show(*panel, 360);
    EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / "receiver-services-badge-popover.png"));

    dashboard::BadgeDevice guest;
    guest.id = "guest-in-1";
    guest.guest = std::make_shared<guest::GuestConnectionModel>(
        transport::Transport::create(std::make_shared<transport::testing::ScriptedLink>()));
    guest.guest->isHost.set(true);
    guest.guest->phase.set(guest::GuestConnectionModel::Phase::connected);
    auto* guestPanel = makeBadgeServices(host.model, guest);
    EXPECT_TRUE(dynamic_cast<settings::views::MacGuestServices*>(guestPanel));
    show(*guestPanel, 360);
    // The panel was made over this guest's connection, so the window with the panel goes before
    // the test lets go of the model.
    window.reset();
    guest.guest.reset();
}

// The reception section's screen of a guest this computer hosts, once connected: the guest's own services
// panel rather than the screen's stand-in, and the details page of that connection under the peer's name.
TEST_F(ReceivePageServices, AConnectedHostedGuestsScreenShowsItsServicesAndItsDetails) {
    auto model = std::make_shared<guest::GuestConnectionModel>(
        transport::Transport::create(std::make_shared<transport::testing::ScriptedLink>()));
    model->isHost.set(true);
    model->peerDisplayName.set("Kitchen");
    model->phase.set(guest::GuestConnectionModel::Phase::connected);
    guest::views::GuestConnectionParts parts;
    addHostedGuestParts(parts);
    auto* screen = Gtk::make_managed<guest::views::GuestConnectionView>(
        true, std::nullopt, guest::GuestExchangeMethod::manual, true, model, [] {}, std::move(parts));
    show(*screen, 600);
    EXPECT_TRUE(dynamic_cast<settings::views::MacGuestServices*>(ui::testing::findNamed(screen, "receive.guest.services")));
    EXPECT_FALSE(ui::testing::findNamed(screen, "guest.services")) << "the stand-in";
    // Looks for the button by its type, depth first. It is a std::function because the lambda has
    // to call itself by name.
    std::function<ui::ConnectionDetailsButton*(Gtk::Widget*)> detailsButton = [&](Gtk::Widget* w) {
        if (auto* found = dynamic_cast<ui::ConnectionDetailsButton*>(w)) return found;
        for (auto* c = w->get_first_child(); c; c = c->get_next_sibling())
            if (auto* found = detailsButton(c)) return found;
        // The cast gives this return the same type as the others. A bare nullptr has a type of its
        // own, and the lambda's return type could not be deduced.
        return static_cast<ui::ConnectionDetailsButton*>(nullptr);
    };
    auto* details = detailsButton(screen);
    ASSERT_TRUE(details);
    EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / "guest-hosted-connected.png"));
    g_signal_emit_by_name(details->gobj(), "clicked");
    // The sheet may appear some turns of the main loop after the click, so the test waits for it,
    // for up to ten seconds.
    ASSERT_TRUE(MainLoop::runUntil([&] { return details->sheet() != nullptr; }, std::chrono::seconds(10)));
    auto* page = dynamic_cast<dashboard::views::ConnectionDetailsView*>(details->sheet()->get_child());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->displayedPeerName(), "Kitchen");
    // The sheet is dismissed first, then the window with the button goes, and the connection is
    // stopped last, when nothing shows it any more.
    details->dismiss();
    window.reset();
    model->stop();
}

// The hosted guest's panel as the reception section composes it: its terminal levels are the guest terminal
// session's own consent, and the picker follows what that session's channel and the viewer's allowance say.
TEST_F(ReceivePageServices, AHostedGuestsTerminalLevelsAreItsTerminalSessionsConsent) {
    auto clock = std::make_shared<TestClock>();
    auto model = std::make_shared<guest::GuestConnectionModel>(
        transport::Transport::create(std::make_shared<transport::testing::ScriptedLink>()));
    model->isHost.set(true);
    model->phase.set(guest::GuestConnectionModel::Phase::connected);
    auto terminal = session::SessionModel::createGuestTerminal(
        {std::make_shared<session::testing::ScriptedTransport>(), false, clock->now(), std::nullopt, false, clock,
         nullptr});
    // Set before the panel is made, so the panel finds a terminal session and gives it a row.
    model->connection.terminalSession.set(terminal);
    guest::views::GuestConnectionParts parts;
    addHostedGuestParts(parts);
    auto* services = dynamic_cast<settings::views::MacGuestServices*>(parts.makeServices(model));
    ASSERT_TRUE(services);
    show(*services, 440);
    ASSERT_TRUE(services->terminal()) << "a terminal row for the terminal session";
    auto& picker = services->terminal()->picker();
    auto& sharing = session::testing::sharingOf(*terminal);
    // Until the channel is ready the picker cannot be used. The flag is set next, and the picker
    // follows at once without a new panel.
    EXPECT_FALSE(picker.is_sensitive()) << "before the terminal channel is ready";
    sharing.terminalChannelReady().set(true);
    EXPECT_TRUE(picker.is_sensitive());
    struct Case {
        int segment;
        bool consent, input;
    };
    // The picker hands a press on at the next turn of the main loop, and shows what the session then holds.
    auto press = [&](int segment) {
        picker.segment(segment).set_active(true);
        return MainLoop::runUntil([&] { return picker.selection() == segment; }, std::chrono::seconds(3));
    };
    // Goes from the highest level down: 2 allows the terminal and its input, 1 the terminal
    // without input, 0 neither. Segment 1 is what shows that input can be withdrawn on its own.
    for (const auto& c : {Case{2, true, true}, Case{1, true, false}, Case{0, false, false}}) {
        ASSERT_TRUE(press(c.segment)) << c.segment;
        EXPECT_EQ(sharing.guestTerminalConsent(), c.consent) << c.segment;
        EXPECT_EQ(sharing.guestTerminalInputConsent(), c.input) << c.segment;
    }
    // While it connects, the level follows what the viewer heard it may use, not what this side allows it.
    ASSERT_TRUE(press(2));
    terminal->isConnectingToPeer().set(true);
    // This side allows the terminal while the other value says that it is not allowed. The two
    // disagree on purpose, so the selection shows which of them the picker goes by.
    sharing.allowRemoteTerminal().set(true);
    sharing.remoteTerminalAllowed().set(false);
    EXPECT_EQ(picker.selection(), 0);
    sharing.remoteTerminalAllowed().set(true);
    EXPECT_EQ(picker.selection(), 2);
    // The window with the picker goes first, then the model lets go of the session, then the test
    // does. Draining the main loop at the end runs what the stop has left queued.
    window.reset();
    model->connection.terminalSession.set(nullptr);
    terminal.reset();
    model->stop();
    MainLoop::drain();
}

// A joined guest's screen once connected, as the joining sheet composes it: with a guest terminal offered,
// the tools open the host's own screen view (its back control returning to the chooser) and the host's
// primary terminal; without one, the screen view alone, with no back control.
TEST_F(ReceivePageServices, AConnectedViewersToolsOpenTheHostsScreenAndTerminal) {
    auto clock = std::make_shared<TestClock>();
    auto model = std::make_shared<guest::GuestConnectionModel>(
        transport::Transport::create(std::make_shared<transport::testing::ScriptedLink>()));
    model->phase.set(guest::GuestConnectionModel::Phase::connected);
    // Both the screen and the terminal are made available before the view is built, so it starts
    // with the chooser and not with one of the tools.
    model->screen()->media.remoteScreenAvailable.set(true);
    auto terminal = session::SessionModel::createGuestTerminal(
        {std::make_shared<session::testing::ScriptedTransport>(), true, clock->now(), std::nullopt, true, clock,
         nullptr});
    session::testing::sharingOf(*terminal).remoteTerminalAllowed().set(true);
    session::testing::sharingOf(*terminal).terminalChannelReady().set(true);
    model->connection.terminalSession.set(terminal);
    guest::views::GuestConnectionParts parts;
    addJoinedGuestParts(parts, UserDefaults::inMemory());
    auto* screen = Gtk::make_managed<guest::views::GuestConnectionView>(
        false, std::nullopt, guest::GuestExchangeMethod::manual, true, model, nullptr, std::move(parts));
    show(*screen, 640);
    auto named = [&](const char* name) { return ui::testing::findNamed(screen, name); };
    // Opening and leaving a tool takes effect through the main loop, so the steps wait for their
    // result. Ten seconds is only the upper limit.
    auto until = [](const std::function<bool()>& condition) {
        return MainLoop::runUntil(condition, std::chrono::seconds(10));
    };
    ASSERT_TRUE(named("guest.viewer.tools"));
    EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / "guest-viewer-tools-connected.png"));

    // Finds the screen view by its type, wherever the composed view has put it. A null result is
    // used below as the sign that it is closed.
    std::function<screen::views::ScreenStreamView*(Gtk::Widget*)> streamView = [&](Gtk::Widget* w) {
        if (auto* found = dynamic_cast<screen::views::ScreenStreamView*>(w)) return found;
        for (auto* c = w->get_first_child(); c; c = c->get_next_sibling())
            if (auto* found = streamView(c)) return found;
        return static_cast<screen::views::ScreenStreamView*>(nullptr);
    };
    EXPECT_FALSE(streamView(screen)) << "no tool chosen yet";
    auto* tools = dynamic_cast<guest::views::MacGuestViewerTools*>(named("guest.viewer.tools"));
    ASSERT_TRUE(tools);
    // The screen is opened twice because it can close in two ways: in the first round through its
    // back control, in the second because the host stops offering it. The second round also shows
    // that it can be opened again.
    for (int round = 0; round < 2; ++round) {
        g_signal_emit_by_name(named("guest.tools.screen")->gobj(), "clicked");
        ASSERT_TRUE(until([&] { return streamView(screen) != nullptr; })) << "the host's screen view";
        if (round == 0) {
            EXPECT_TRUE(
                ui::testing::savePng(*window, ui::testing::artifacts() / "guest-viewer-tools-connected-screen.png"));
            auto* back = ui::testing::findNamed(streamView(screen), "screen.back");
            ASSERT_TRUE(back) << "the screen view's own way back";
            g_signal_emit_by_name(back->gobj(), "clicked");
        } else {
            model->screen()->media.remoteScreenAvailable.set(false);
        }
        // Asks for both: no tool is chosen any more and the screen view is gone from the tree.
        // Either could be true a moment before the other.
        ASSERT_TRUE(until([&] { return !tools->tool().has_value() && !streamView(screen); })) << round;
    }

    g_signal_emit_by_name(named("peer.terminal.open")->gobj(), "clicked");
    ASSERT_TRUE(until([&] { return ui::testing::findNamed(screen, "guest.tools.terminal") != nullptr; }))
        << "the host's terminal pane";
    EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / "guest-viewer-tools-connected-terminal.png"));
    // The host takes back its permission while the pane is open. The pane has to close by itself,
    // with no press on this side.
    session::testing::sharingOf(*terminal).remoteTerminalAllowed().set(false);
    ASSERT_TRUE(until([&] { return ui::testing::findNamed(screen, "guest.tools.terminal") == nullptr; }))
        << "the terminal withdrawn";

    // The second round left the screen unavailable, so it is offered again before the terminal
    // session is taken away. Otherwise nothing would remain to be shown.
    model->screen()->media.remoteScreenAvailable.set(true);
    model->connection.terminalSession.set(nullptr);
    ASSERT_TRUE(until([&] { return ui::testing::findNamed(screen, "guest.viewer.tools") == nullptr; }));
    ASSERT_TRUE(streamView(screen)) << "no terminal: the screen alone";
    // The back control leads to the chooser. With the screen as the only thing on offer there is
    // no chooser, and so the control must be missing.
    EXPECT_FALSE(ui::testing::findNamed(streamView(screen), "screen.back"));
    // The same order as with the hosted guest: first the widgets, then the terminal session, then
    // the connection, and at last whatever the main loop still has queued.
    window.reset();
    terminal.reset();
    model->stop();
    MainLoop::drain();
}

}  // namespace
}  // namespace vexa::app::views
