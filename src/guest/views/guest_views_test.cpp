// The guest screens on the test display, over models on scripted transports.
#include <gtest/gtest.h>

#include "base/debug_log.h"
#include "base/strings.h"
#include "base/testing/build_tree.h"
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "guest/views/guest_code_input.h"
#include "guest/views/guest_connection_view.h"
#include "guest/views/mac_guest_reception_section.h"
#include "guest/views/mac_guest_viewer_tools.h"
#include "guest/views/manual_guest_steps.h"
#include "pairing/errors.h"
#include "pairing/views/qr_codec.h"
#include "pairing/views/qr_views.h"
#include "ui/testing/png_capture.h"
#include "session/session_model.h"
#include "session/remote_terminal_attachment.h"
#include "session/terminal_sharing.h"
#include "session/testing/test_support.h"
#include "pairing/views/pairing_forms.h"
#include "signaling/post.h"
#include "settings/connection_routes.h"
#include "transport/testing/scripted_link.h"
#include "ui/symbols.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"
#include "ui/testing/x11_driver.h"

namespace vexa::guest::views {
namespace {

using namespace std::chrono_literals;
using Phase = GuestConnectionModel::Phase;
using Reply = transport::TransportPage::Reply;
using transport::testing::ScriptedLink;
using ui::testing::findNamed;

// A minimal session description with one host candidate. `who` goes into the origin line, so the
// viewer's and the host's descriptions differ in text. Lines end in CRLF, as SDP requires.
std::string sdp(const char* who) {
    return std::string("v=0\r\no=") + who +
           " 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
           "a=candidate:0 1 udp 2122260223 192.168.1.20 50000 typ host\r\n";
}

// Builds models whose transports run over scripted pages, and finds widgets by name in up to two
// windows. The environments it hands out capture `this`, so the models made from them must not ask
// for a transport after the test object is gone.
class GuestViews : public ui::testing::WindowTest {
protected:
    void SetUp() override { WindowTest::SetUp(); }
    void TearDown() override {
        // The second window goes first, while what the base class tears down is still there for
        // its widgets.
        second_.reset();
        WindowTest::TearDown();
    }
    GuestConnectionModel::Environment environment(GuestExchangeMethod method) {
        GuestConnectionModel::Environment e;
        e.preferences = preferences;
        e.method = method;
        e.clock = clock;
        // Each call makes a page and a transport of its own, so two models in one test share no
        // scripted state. The answers are in place before the transport exists, so a call made as
        // soon as the page has loaded already finds its reply.
        e.makeTransport = [this] {
            auto page = std::make_shared<ScriptedLink>();
            for (const auto* name : {"close", "acceptAnswer", "releaseManualGuestCandidates", "sendDisplayName"})
                page->answers[name] = {Reply::ofValue("")};
            page->answers["createOffer"] = {Reply::ofValue(sdp("viewer"))};
            page->answers["createAnswer"] = {Reply::ofValue(sdp("host"))};
            auto t = transport::Transport::create(page, clock);
            // Comes after the transport was created, which is then there when the page reports
            // that it has loaded.
            page->finishLoading();
            pages.push_back(page);
            return t;
        };
        return e;
    }
    std::shared_ptr<GuestConnectionModel> model(GuestExchangeMethod method) {
        auto e = environment(method);
        // The transport is made while `e` is still whole; the next line moves `e` away, and its
        // factory with it.
        auto t = e.makeTransport();
        return GuestConnectionModel::create(std::move(t), std::move(e));
    }
    GuestConnectionParts parts() {
        GuestConnectionParts p;
        p.clock = clock;
        return p;
    }
    // A second window beside the fixture's.
    template <typename W>
    W& showBeside(std::unique_ptr<W> widget, int width = 520) {
        // Replaces an earlier second window together with its content. The reference is taken
        // before the pointer is released, and the window owns the widget from then on, so the
        // reference returned is good only until `second_` is reset or replaced.
        second_ = std::make_unique<Gtk::Window>();
        second_->set_default_size(width, -1);
        W& shown = *widget;
        second_->set_child(*Gtk::manage(widget.release()));
        second_->present();
        settle();
        return shown;
    }
    template <typename T = Gtk::Widget>
    T* named(Gtk::Widget& root, const std::string& name) {
        // Null when no widget has the name and also when the one found is not a `T`, so a null
        // check covers both.
        return dynamic_cast<T*>(findNamed(&root, name));
    }
    // The error panel's text, unfolded.
    std::string errorShown(Gtk::Widget& root) {
        // The error label is the child of a folded expander, so it is unfolded and laid out before
        // the text is read. An empty string means that no error panel exists.
        auto* details = named<Gtk::Expander>(root, "guest.error.details");
        if (!details) return "";
        details->set_expanded(true);
        settle();
        return text(root, "guest.error");
    }
    std::string text(Gtk::Widget& root, const std::string& name) {
        // A missing label and an empty one both read as "", so a test that must tell them apart
        // has to look the widget up with `named`.
        auto* label = named<Gtk::Label>(root, name);
        return label ? std::string(label->get_text()) : "";
    }

    std::shared_ptr<UserDefaults> preferences = UserDefaults::inMemory();
    std::vector<std::shared_ptr<ScriptedLink>> pages;
    std::unique_ptr<Gtk::Window> second_;
};

// Plays both sides of the exchange by hand. The viewer is a whole connection screen, the host only
// its manual steps in a second window, and each side's `outboundCode` is passed to the other
// directly. The order is fixed: viewer's offer, host's answer, viewer's approval, host's approval.
TEST_F(GuestViews, AManualExchangeBetweenTwoScreensReachesTheTransportOnBothSides) {
    auto viewerModel = model(GuestExchangeMethod::manual);
    auto& viewer = show(std::make_unique<GuestConnectionView>(false, std::nullopt, GuestExchangeMethod::manual, true,
                                                              viewerModel, nullptr, parts()),
                        560);
    settle();
    // Nothing was pressed before this: showing the screen is enough to bring the model from its
    // start to the offer.
    ASSERT_EQ(viewerModel->phase.get(), Phase::viewerOffer) << "the steps start the offer when shown";
    ASSERT_NE(named(viewer, "signal.copy"), nullptr);
    EXPECT_EQ(named(viewer, "guest.end"), nullptr) << "a manual viewer has no end button";
    EXPECT_NE(named(viewer, "offer.remaining"), nullptr);
    snapshot("guest-manual-viewer-offer.png");
    // The screen's title reads as the steps' header: each in its own style.
    EXPECT_TRUE(
        ui::testing::showsInTextStyle(named(viewer, "guest.title"), text(viewer, "guest.title"), "vexa-title-3"));
    ui::testing::expectTextStyles(viewer.methodPart(), {{localized("connection.manual.connect"), "vexa-headline"},
                                                        {localized("exchange.codes.hint"), "vexa-footnote"}});

    auto hostModel = model(GuestExchangeMethod::manual);
    auto& host = showBeside(std::make_unique<ManualGuestHostSteps>(hostModel, std::nullopt, clock));
    ASSERT_NE(named(host, "guest.manual.acceptOffer"), nullptr);
    host.acceptOffer(viewerModel->exchange.outboundCode.get());
    // Taking the offer finishes over later turns of the loop. The result of the wait is not looked
    // at; the assertion on the phase below is what fails when the ten seconds run out.
    MainLoop::runUntil([&] { return hostModel->phase.get() == Phase::hostApproval; }, std::chrono::seconds(10));
    settle();
    ASSERT_EQ(hostModel->phase.get(), Phase::hostApproval);
    EXPECT_NE(named(host, "guest.manual.copyAnswer"), nullptr);
    ASSERT_NE(named(host, "guest.approve.host"), nullptr);
    EXPECT_EQ(named(host, "guest.manual.acceptOffer"), nullptr) << "pasting again is impossible";

    // A blank answer is ignored, a bad one shows its error and the steps stay.
    auto* steps = dynamic_cast<ManualGuestViewerSteps*>(viewer.methodPart());
    // The cast reaches the steps that live inside the screen, so that the answer can be given to
    // them without going through a paste.
    ASSERT_NE(steps, nullptr);
    // The blank answer comes first and the malformed one second. Both must leave the phase at
    // `viewerOffer`, and the error read afterwards shows that the malformed one was really looked
    // at.
    steps->acceptAnswer(" \n ");
    steps->acceptAnswer("VMA1.nonsense");
    settle();
    EXPECT_EQ(viewerModel->phase.get(), Phase::viewerOffer);
    const auto refused = errorShown(viewer);
    EXPECT_FALSE(refused.empty());
    EXPECT_TRUE(ui::testing::showsInTextStyle(named(viewer, "guest.error"), refused, "vexa-callout"));

    // A refused answer does not use up the offer: the right one is still taken by the same steps
    // and moves the viewer on to the comparison.
    steps->acceptAnswer(hostModel->exchange.outboundCode.get());
    settle();
    ASSERT_EQ(viewerModel->phase.get(), Phase::viewerApproval);
    EXPECT_EQ(named(viewer, "guest.exchange.cancel"), nullptr) << "no cancel while comparing";
    // Looked up only now, because the approval button appears with the approval phase.
    auto* approve = named<Gtk::Button>(viewer, "guest.approve.viewer");
    ASSERT_NE(approve, nullptr);
    snapshot("guest-manual-viewer-compare.png");
    press(*approve);
    settle();
    // The viewer's decision is its own: it goes on to connecting while the host still has its
    // approval button, which is pressed separately below.
    EXPECT_EQ(viewerModel->phase.get(), Phase::connecting);

    auto* allow = named<Gtk::Button>(host, "guest.approve.host");
    ASSERT_NE(allow, nullptr);
    press(*allow);
    settle();
    EXPECT_EQ(hostModel->phase.get(), Phase::hostAnswer);
    EXPECT_EQ(named(host, "guest.approve.host"), nullptr) << "the waiting row replaces the buttons";
}

// Runs the same checks for the two methods that make an invitation. The table pairs the screen's
// method with the method written into the invitation and with the names of the widget and the
// countdown that must show.
TEST_F(GuestViews, TheHostsInvitationShowsAsAQRCodeOrAsATextCodeWithItsCountdown) {
    struct Case {
        GuestExchangeMethod method;
        keyexchange::KeyRegistrationMethod inviteMethod;
        const char* shown;
        const char* countdown;
    };
    const Case cases[] = {
        {GuestExchangeMethod::qr, keyexchange::KeyRegistrationMethod::qr, "guest.qr", "guest.qr.host.remaining"},
        {GuestExchangeMethod::code, keyexchange::KeyRegistrationMethod::code, "guest.code.copy",
         "guest.code.host.remaining"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(methodName(c.method));
        auto host = model(c.method);
        auto& screen = show(std::make_unique<GuestConnectionView>(true, std::nullopt, c.method, false, host, nullptr,
                                                                  parts()),
                            1100);
        EXPECT_EQ(std::string(named<Gtk::Button>(screen, "guest.close")->get_label()), localized("action.close"));
        // The callback stands in for the real making of an invitation. It gets the guest code the
        // model chose and has to put that same code into the invitation it returns.
        host->prepareKeyInvitation([&](const std::string& code) {
            keyexchange::KeyExchangeInvite invite;
            invite.mode = keyexchange::KeyExchangeMode::guest;
            invite.method = c.inviteMethod;
            invite.guestCode = code;
            invite.qr = "VXXG1.abcdefghijklmnopqrstuvwxyz";
            // Counted from the test's own clock, which the screen also gets through `parts()`, so
            // the countdown starts at five minutes and does not depend on the real time.
            invite.expires = clock->now() + 300s;
            return invite;
        });
        settle();
        EXPECT_NE(named(screen, c.shown), nullptr);
        EXPECT_NE(named(screen, c.countdown), nullptr);
        if (c.method == GuestExchangeMethod::qr)
            EXPECT_TRUE(ui::testing::showsInTextStyle(&screen, localized("guest.scan.on.device.hint"), "vexa-callout"));
        else
            ui::testing::expectTextStyles(&screen, {{localized("guest.invitation.code.field"), "vexa-headline"},
                                                    {localized("guest.share.code.hint"), "vexa-callout"}});
        // Null in the text code case, where this check is skipped. The 40 leaves room for the
        // caption, so the whole display may be up to 488 points high.
        if (auto* qr = named<pairing::views::SignalQRDisplay>(screen, "guest.qr")) {
            EXPECT_LE(qr->get_height(), 448 + 40) << "never above 448 points, with its caption";
        }
        // On a wide window the column keeps to 600 points, centred.
        // Once the new column has been laid out.
        Gtk::Widget* column = nullptr;
        // The column is looked up anew on each turn, because a rebuild replaces it and a pointer
        // from before would be stale. A width above 0 shows that the new one has been allocated.
        MainLoop::runUntil([&] {
            column = named(screen, "guest.column");
            return column && column->get_width() > 0;
        }, std::chrono::seconds(10));
        ASSERT_NE(column, nullptr);
        graphene_rect_t bounds;
        // The bounds are in the screen's coordinates, which both checks below rely on. With its
        // margins of 40 the column may be at most 560 wide. In a screen 1100 wide such a column
        // would start at 270, and 270 + 280 gives the centre, 550. The tolerance of 2 takes up
        // rounding.
        ASSERT_TRUE(gtk_widget_compute_bounds(column->gobj(), GTK_WIDGET(screen.gobj()), &bounds));
        EXPECT_LE(bounds.size.width + 40, GuestConnectionView::kColumnMaximumWidth) << "within its margins";
        EXPECT_NEAR(bounds.origin.x + bounds.size.width / 2, screen.get_width() / 2.0, 2);
        snapshot("guest-host-invitation-" + methodName(c.method) + ".png");
        // A stand-alone screen stops its model when closed.
        press(*named<Gtk::Button>(screen, "guest.close"));
        settle();
        // The screen was made with `retained` false, so closing it ends the model too. A retained
        // screen would leave that to its owner.
        EXPECT_EQ(host->phase.get(), Phase::ended);
    }
}

// Checks the QR code's side at two window heights: in a short window the column limits it, in a
// tall one the 448 points do.
TEST_F(GuestViews, TheHostsQRCodeFillsTheVisibleColumnUpTo448Points) {
    auto host = model(GuestExchangeMethod::qr);
    auto& screen = show(std::make_unique<GuestConnectionView>(true, std::nullopt, GuestExchangeMethod::qr, false, host,
                                                              nullptr, parts()),
                        700);
    // As short as the screen may be: less room than the 448 points the code may take.
    window_->set_default_size(700, 500);
    host->prepareKeyInvitation([&](const std::string& code) {
        keyexchange::KeyExchangeInvite invite;
        invite.mode = keyexchange::KeyExchangeMode::guest;
        invite.method = keyexchange::KeyRegistrationMethod::qr;
        invite.guestCode = code;
        invite.qr = "VXXG1.abcdefghijklmnopqrstuvwxyz";
        invite.expires = clock->now() + 300s;
        return invite;
    });
    settle();
    // The white square of the code, and the part of the column that shows.
    auto square = [&]() -> Gtk::Widget* {
        auto* picture = named(screen, "qr.display.code");
        return picture ? picture->get_parent() : nullptr;
    };
    // Walks up from the column to the scrolled window around it. That one's height is what can be
    // seen, while the column itself may be taller and scroll. Gives 0 while either is missing,
    // which the wait below treats as not ready.
    auto visible = [&]() -> int {
        Gtk::Widget* scroll = named(screen, "guest.column");
        while (scroll && !dynamic_cast<Gtk::ScrolledWindow*>(scroll)) scroll = scroll->get_parent();
        return scroll ? scroll->get_height() : 0;
    };
    ASSERT_NE(square(), nullptr);
    // The side follows the column's height, which is known only after a layout, so this takes
    // several turns. The 8 is the column's top margin: with 400 visible, the square may be at most
    // 392.
    EXPECT_TRUE(MainLoop::runUntil([&] {
        return visible() > 0 && square()->get_height() > 0 && square()->get_height() <= visible() - 8;
    }, std::chrono::seconds(10))) << "the code fits the column's height: " << square()->get_height() << " in "
                                  << visible();
    // Guards the check above. From 456 visible points on, a code at its full 448 would fit as
    // well, and the wait would say nothing about shrinking.
    EXPECT_LT(visible(), 448 + 8);
    const int shortSide = square()->get_height();
    window_->set_default_size(700, 1100);
    // First the growth over the short window's side, then the cap. The growth alone would also
    // pass for a code that follows the window without limit.
    EXPECT_TRUE(MainLoop::runUntil([&] { return square()->get_height() > shortSide; }, std::chrono::seconds(10)))
        << "a taller window grows it: " << square()->get_height();
    EXPECT_LE(square()->get_height(), 448);
    screen.close();
}

// The section decides by its own height, not the window's, whether the hint above a hosted QR code
// shows. The limit is 540, and the hint is hidden below it.
TEST_F(GuestViews, TheHintAboveAHostedQRCodeGivesWayWhenTheSectionIsGivenUnder540PointsHigh) {
    auto reception = std::make_shared<MacGuestReception>(preferences);
    reception->modelEnvironment = environment(GuestExchangeMethod::qr);
    // Entries exist for both methods before the section is made, so choosing a method shows a
    // hosted entry rather than the card that starts one.
    reception->addEntry(GuestExchangeMethod::qr, {false, ""});
    reception->addEntry(GuestExchangeMethod::manual, {false, ""});
    // The page the section sits on, as tall as the test makes it.
    auto page = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    // Keeps the page from stretching to the window's height, so that the size request in `given`
    // decides how tall it gets.
    page->set_valign(Gtk::Align::START);
    auto* section = Gtk::make_managed<MacGuestReceptionSection>(reception, nullptr, std::nullopt, nullptr, parts());
    page->append(*section);
    auto& shown = show(std::move(page), 600);
    section->selectMethod(GuestExchangeMethod::qr);
    ASSERT_TRUE(section->showing());
    // Gives the section `height` and waits until it has it and the hint shows or not.
    auto given = [&](int height, bool hinted) {
        shown.set_size_request(600, height);
        return MainLoop::runUntil([&] {
            auto* hint = named(*section, "guest.permissions.hint");
            return section->get_height() == height && hint && hint->get_visible() == hinted;
        }, std::chrono::seconds(10));
    };
    ui::testing::expectTextStyles(section, {{localized("guest.invite.action"), "vexa-headline"},
                                            {localized("guest.permissions.after.connect.hint"), "vexa-callout"}});
    // Crosses the limit in both directions and then tries its two sides: 539 hides the hint and
    // 540 shows it, so the limit itself belongs to the tall side.
    EXPECT_TRUE(given(440, false)) << "under 540 points: room for the code";
    EXPECT_TRUE(given(620, true)) << "more than 540 points: the hint is back";
    EXPECT_TRUE(given(539, false));
    EXPECT_TRUE(given(540, true));
    section->selectMethod(GuestExchangeMethod::manual);
    shown.set_size_request(600, 440);
    EXPECT_TRUE(MainLoop::runUntil([&] {
        auto* hint = named(*section, "guest.permissions.hint");
        // The size request is only a minimum and the manual steps may need more than 440, so the
        // height is checked to be under the limit rather than equal to the request.
        return section->get_height() < 540 && hint && hint->get_visible();
    }, std::chrono::seconds(10))) << "the manual steps keep it on a short page: " << section->get_height();
}

// Follows a typed code from the form to the parser. The parser is replaced by one that counts its
// calls and always refuses, so the test sees what reaches it and what the screen makes of its
// error.
TEST_F(GuestViews, TheCodeFormIgnoresBlanksAndShowsWhyACodeIsRefused) {
    auto viewerModel = model(GuestExchangeMethod::code);
    auto p = parts();
    int reads = 0;
    p.parseInvite = [&reads](std::string_view text, bool qr) -> keyexchange::KeyExchangeInvite {
        ++reads;
        EXPECT_FALSE(qr) << "typed";
        EXPECT_EQ(text, "VEXAC1.pairing");
        // This kind of failure has a text of its own on the screen, the one about a refused
        // gateway that is expected below.
        throw pairing::APNSGatewayError(pairing::APNSGatewayFailure::invalidURL);
    };
    auto& screen = show(std::make_unique<GuestConnectionView>(false, std::nullopt, GuestExchangeMethod::code, true,
                                                              viewerModel, nullptr, p));
    EXPECT_EQ(text(screen, "guest.title"), localized("invitation.code.connect"));
    EXPECT_EQ(std::string(named<Gtk::Button>(screen, "guest.close")->get_label()), localized("action.back"));
    // Only white space: it is dropped before the parser, as the count of 0 shows.
    screen.submitCode(" \n\t");
    settle();
    EXPECT_EQ(reads, 0);
    // White space at both ends is cut, so the parser gets just "VEXAC1.pairing", as its own check
    // demands.
    screen.submitCode("\nVEXAC1.pairing  \n");
    settle();
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(errorShown(screen), localized("invitation.gateway.refused"));
    // A refused code leaves the model where it was, ready for another try.
    EXPECT_EQ(viewerModel->phase.get(), Phase::idle);
    snapshot("guest-code-refused.png");
}

// The switch is turned off before the section is built. The section is then asked for QR codes but
// falls back to the manual exchange, the one method that needs no push route.
TEST_F(GuestViews, WithThePushRouteOffTheSectionHostsOnlyByHandAndCancelEndsTheEntry) {
    settings::setEnabled(settings::ConnectionRoute::apns, false, *preferences);
    auto reception = std::make_shared<MacGuestReception>(preferences);
    reception->modelEnvironment = environment(GuestExchangeMethod::manual);
    auto& section = show(std::make_unique<MacGuestReceptionSection>(reception, nullptr, GuestExchangeMethod::qr,
                                                                    nullptr, parts()),
                         600);
    settle();
    EXPECT_EQ(named(section, "guest.method"), nullptr) << "no picker";
    EXPECT_EQ(section.method(), GuestExchangeMethod::manual);
    ASSERT_TRUE(section.showing()) << "a fixed method starts when shown";
    // Entry ids start at 1 in a new reception, and the id after the cancel below is counted from
    // here.
    EXPECT_EQ(section.showing()->id, 1);
    auto* paste = named(section, "guest.manual.acceptOffer");
    ASSERT_NE(paste, nullptr);
    // As tall as the app's home page.
    window_->set_default_size(600, 620);
    settle();
    // Within the part of the screen's scrolled column that shows, not cut off below it.
    Gtk::Widget* scroll = paste->get_parent();
    while (scroll && !dynamic_cast<Gtk::ScrolledWindow*>(scroll)) scroll = scroll->get_parent();
    ASSERT_NE(scroll, nullptr);
    graphene_rect_t bounds;
    // Measured against the scrolled window and not the column, so the lower edge is compared with
    // what can be seen without scrolling.
    ASSERT_TRUE(gtk_widget_compute_bounds(paste->gobj(), scroll->gobj(), &bounds));
    EXPECT_LE(bounds.origin.y + bounds.size.height, scroll->get_height()) << "the paste field is cut off";
    snapshot("guest-reception-manual.png");

    // Cancelling removes the entry from the reception as well as from the section, which goes back
    // to the card that starts one.
    section.cancel();
    settle();
    EXPECT_TRUE(reception->entries().empty());
    EXPECT_FALSE(section.showing());
    ASSERT_NE(named(section, "guest.manual.receive"), nullptr);
    section.start();
    // The id of the cancelled entry is not used again, so something that still holds id 1 cannot
    // mistake the new entry for it.
    EXPECT_EQ(section.showing()->id, 2) << "a new entry after a cancel";
}

// Each method keeps its own entry. Turning to another method and back must find the same one,
// neither ended nor started again.
TEST_F(GuestViews, SwitchingMethodsShowsEachMethodsEntryUnderWay) {
    auto reception = std::make_shared<MacGuestReception>(preferences);
    reception->modelEnvironment = environment(GuestExchangeMethod::manual);
    auto& section = show(std::make_unique<MacGuestReceptionSection>(reception, nullptr, std::nullopt, nullptr, parts()),
                         600);
    section.selectMethod(GuestExchangeMethod::manual);
    section.start();
    settle();
    ASSERT_TRUE(section.showing());
    const auto hosted = section.showing()->id;
    // A manual host has nothing to send at first: it stays idle until the guest's offer is pasted.
    ASSERT_EQ(section.showing()->model->phase.get(), Phase::idle) << "waiting for the guest's offer";
    ASSERT_NE(named(section, "guest.manual.acceptOffer"), nullptr);

    section.selectMethod(GuestExchangeMethod::code);
    settle();
    EXPECT_FALSE(section.showing()) << "no code entry under way: its card";
    EXPECT_NE(named(section, "guest.code.host"), nullptr);
    section.selectMethod(GuestExchangeMethod::manual);
    settle();
    ASSERT_TRUE(section.showing()) << "the manual entry that waits for its offer";
    // The same id, together with the single entry below, shows that coming back neither made a
    // second entry nor replaced the first.
    EXPECT_EQ(section.showing()->id, hosted);
    EXPECT_NE(named(section, "guest.manual.acceptOffer"), nullptr);
    EXPECT_EQ(reception->entries().size(), 1u);
    section.cancel();
}

// An invitation by code or QR code goes through the push gateway: without one the card says so and offers
// the gateway's rows and the way to them in Settings, instead of a start that does nothing visible; the
// manual exchange needs none.
TEST_F(GuestViews, WithoutAGatewayTheInvitationOffersTheGatewayRows) {
    session::SessionModel::Configuration c;
    c.role = session::Role::mac;
    c.clock = clock;
    c.cloudPreferences = preferences;
    c.identityProvider = [this] { return session::testing::identityOn(clock); };
    // The session gets a scripted transport, and it is needed here for its gateway settings and
    // identity, not for a connection.
    c.makeTransport = [] { return std::make_shared<session::testing::ScriptedTransport>(); };
    auto setup = session::SessionModel::create(std::move(c));
    // A precondition of the test: with a gateway already set, the section would show its start
    // button at once and the checks below would have no rows to find.
    ASSERT_FALSE(pairing::views::PushGatewayRows::configured(*setup->gateway()));
    auto reception = std::make_shared<MacGuestReception>(preferences);
    reception->modelEnvironment = environment(GuestExchangeMethod::code);
    auto withLinks = parts();
    // The two counters tell the links apart: the settings button must only open Settings, and
    // entering an address must only ask for a registration.
    int registrations = 0, opened = 0;
    withLinks.requestPushRegistration = [&] { ++registrations; };
    withLinks.openGatewaySettings = [&](Gtk::Widget&) { ++opened; };
    auto& section = show(std::make_unique<MacGuestReceptionSection>(reception, setup, GuestExchangeMethod::code,
                                                                    nullptr, withLinks));
    auto* rows = named<pairing::views::PushGatewayRows>(section, "guest.invitation.gateway");
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(named(section, "guest.code.host"), nullptr) << "a start that cannot start";
    snapshot("guest-reception-no-gateway.png");
    press(rows->settingsButton());
    settle();
    EXPECT_EQ(opened, 1);

    // Using the address does three things in one go: it stores it as the production gateway, asks
    // once for a registration, and replaces the rows with the start button.
    rows->addressEntry().set_text("https://gw.example.org:8443");
    press(rows->useButton());
    settle();
    EXPECT_EQ(registrations, 1);
    EXPECT_EQ(setup->gateway()->settings().production, "https://gw.example.org:8443");
    EXPECT_EQ(named(section, "guest.invitation.gateway"), nullptr);
    EXPECT_NE(named(section, "guest.code.host"), nullptr);
    section.cancel();
    // Drops the test's own reference and then runs what is still posted, while the objects
    // captured by the configuration's lambdas exist.
    setup = nullptr;
    MainLoop::drain();
}

// A failure belongs to the method it happened on. It shows on that method's card, leaves no entry
// behind, and goes away when the section turns to another method, by choice or because the push
// route was switched off.
TEST_F(GuestViews, AFailedInvitationShowsItsTextOnTheCardAndLeavesNoEntry) {
    auto reception = std::make_shared<MacGuestReception>(preferences);
    reception->modelEnvironment = environment(GuestExchangeMethod::qr);
    auto& section = show(std::make_unique<MacGuestReceptionSection>(reception, nullptr, std::nullopt, nullptr, parts()));
    ASSERT_NE(named(section, "guest.method"), nullptr);
    section.start();  // no session model: no identity keys
    settle();
    EXPECT_EQ(text(section, "guest.reception.error"), localized("guest.invitation.reload.keys.hint"));
    EXPECT_TRUE(ui::testing::showsInTextStyle(&section, localized("guest.invitation.reload.keys.hint"), "vexa-callout"));
    EXPECT_TRUE(reception->entries().empty());
    EXPECT_FALSE(section.showing());
    // Another method's card does not carry that failure.
    section.selectMethod(GuestExchangeMethod::manual);
    settle();
    EXPECT_EQ(named(section, "guest.reception.error"), nullptr);
    EXPECT_FALSE(section.error());
    section.selectMethod(GuestExchangeMethod::qr);
    // The failure is brought about again, since choosing the manual method cleared the first one
    // and the push switch needs one to clear.
    section.start();
    settle();
    ASSERT_NE(named(section, "guest.reception.error"), nullptr);
    // Nor does the manual card the push route's switch turns to.
    settings::setEnabled(settings::ConnectionRoute::apns, false, *preferences);
    settle();
    EXPECT_EQ(section.method(), GuestExchangeMethod::manual);
    EXPECT_EQ(named(section, "guest.reception.error"), nullptr);
    EXPECT_TRUE(MacGuestReceptionSection::compact(GuestExchangeMethod::qr, 539));
    // The limit as a plain function, without a layout: a QR code is compact at 539 and no longer
    // at 540, and a text code is not compact even at 300.
    EXPECT_FALSE(MacGuestReceptionSection::compact(GuestExchangeMethod::qr, 540));
    EXPECT_FALSE(MacGuestReceptionSection::compact(GuestExchangeMethod::code, 300));
}

}  // namespace
}  // namespace vexa::guest::views

namespace vexa::guest::views {
namespace {

// A code drawn into a light picture of `width` × `height`, `factor` pixels a module, saved as PNG.
std::string drawCode(const std::string& name, const std::string& text, int width, int height, int factor,
                     GdkPixbufRotation rotation = GDK_PIXBUF_ROTATE_NONE) {
    // The code starts in the picture's top left corner and is cut off where the picture ends.
    const auto matrix = pairing::views::qrMatrix(text);
    EXPECT_TRUE(matrix);
    GdkPixbuf* canvas = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(canvas, 0xffffffff);
    const int stride = gdk_pixbuf_get_rowstride(canvas);
    guchar* pixels = gdk_pixbuf_get_pixels(canvas);
    // Whole-number division maps pixels to modules: with a factor of 4, pixels 0 to 3 belong to
    // module 0 and 4 to 7 to module 1. Both bounds are needed, since a picture smaller than the
    // code must not be written past its edge.
    for (int y = 0; y < matrix->side * factor && y < height; ++y)
        for (int x = 0; x < matrix->side * factor && x < width; ++x)
            if (matrix->at(x / factor, y / factor)) {
                // A row may be padded beyond its three bytes a pixel, so its start comes from the
                // stride and not from the width.
                guchar* p = pixels + y * stride + x * 3;
                p[0] = p[1] = p[2] = 0;
            }
    // Gives a new picture even without a rotation, so both have to be released. A quarter turn
    // also swaps the sides: 400 by 300 comes out as 300 by 400.
    GdkPixbuf* turned = gdk_pixbuf_rotate_simple(canvas, rotation);
    const auto path = (ui::testing::artifacts() / name).string();
    EXPECT_TRUE(gdk_pixbuf_save(turned, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(turned);
    g_object_unref(canvas);
    return path;
}

TEST(GuestImageCodes, CodesAreReadFromScreenshotsRotatedOrLargerThanTheDecodingSize) {
    // The flag is the reader's request to stop, so false lets it run. It is atomic because it may
    // be set from another thread while pictures are being read.
    const std::atomic<bool> going{false};
    const std::string code = "VXXG1.abcdefghijklmnopqrstuvwxyz0123456789";
    const auto plain = drawCode("guest-image-plain.png", code, 400, 300, 4);
    const auto turned = drawCode("guest-image-turned.png", code, 400, 300, 4, GDK_PIXBUF_ROTATE_CLOCKWISE);
    // A 5120-pixel screenshot is decoded at 2400 pixels: the modules still come out whole.
    const auto large = drawCode("guest-image-large.png", code, 5120, 2880, 12);
    // A single pixel: a valid picture without a readable code, as opposed to the missing file
    // tried beside it below.
    const auto empty = drawCode("guest-image-empty.png", "x", 1, 1, 1);
    EXPECT_EQ(readImageCodes({plain}, going), std::vector<std::string>{code});
    EXPECT_EQ(readImageCodes({turned}, going), std::vector<std::string>{code});
    EXPECT_EQ(readImageCodes({large}, going), std::vector<std::string>{code});
    EXPECT_TRUE(readImageCodes({empty, "/nonexistent.png"}, going).empty());
    // The picture without a code leaves no gap in the result, and the same code read from two
    // pictures is given twice.
    EXPECT_EQ(readImageCodes({plain, empty, turned}, going), (std::vector<std::string>{code, code})) << "in order";
    const std::atomic<bool> cancelled{true};
    // With the flag already set, even a picture known to be readable gives nothing.
    EXPECT_TRUE(readImageCodes({plain}, cancelled).empty());
}

class GuestCodeInputs : public ui::testing::WindowTest {};

// A long token travels as several QR codes, and their pictures may come in separate imports. The
// input has to gather the parts, refuse one from another transfer, and hand the joined token on a
// single time.
TEST_F(GuestCodeInputs, ThePartsOfATransferAddUpAcrossImportsAndAreHandedOnOnce) {
    std::string body;
    // Steps of 7 through 64 characters visit each one before repeating, as 7 and 64 have no common
    // factor. The body is 4000 characters long and the token 4006, which makes the three parts
    // asserted below.
    for (int i = 0; i < 4000; ++i) body += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[(i * 7) % 64];
    const auto token = "VXXG1." + body;
    const auto parts = pairing::SignalQR::frames(token, pairing::SignalQR::Kind::keyGuest);
    ASSERT_EQ(parts.size(), 3u);
    auto otherBody = body;
    // Index 0 picks 'A', so this one turns into 'B'. One differing character is enough for another
    // transfer of the same length, whose second part becomes the stray.
    otherBody[0] = otherBody[0] == 'A' ? 'B' : 'A';
    const auto stray = pairing::SignalQR::frames("VXXG1." + otherBody, pairing::SignalQR::Kind::keyGuest)[1];

    std::vector<std::pair<std::string, GuestConnectionModel::Source>> received;
    // The callback records the payload as a plain function and only then makes an empty coroutine
    // to return. The record is thus there as soon as it is called, and the coroutine refers to
    // none of the lambda's captures. The camera source gives no element, so pictures are the only
    // input.
    auto& input = show(std::make_unique<GuestCodeInput>(
        pairing::SignalQR::Kind::keyGuest, "title", "label",
        [&](std::string payload, GuestConnectionModel::Source source) -> Task<void> {
            received.emplace_back(std::move(payload), source);
            return []() -> Task<void> { co_return; }();
        },
        pairing::views::CameraSource{[] { return static_cast<GstElement*>(nullptr); }, [] { return false; }, {}}));
    auto progress = [&] {
        auto* label = dynamic_cast<Gtk::Label*>(ui::testing::findNamed(&input, "guest.input.progress"));
        return label ? std::string(label->get_text()) : std::string();
    };

    // An import in which no code was found is an error the user must see, unlike one that brought
    // just a part.
    input.takeImageCodes({});
    settle();
    EXPECT_EQ(input.imageError(), localized("qr.image.no.code"));
    // One part of three: the progress row appears and the error of the import before is cleared.
    input.takeImageCodes({parts[0]});
    settle();
    EXPECT_EQ(progress(), localizedFormat("qr.scan.progress", {"1", "3"}));
    EXPECT_FALSE(input.imageError());
    ui::testing::expectTextStyles(&input, {{"title", "vexa-headline"},
                                           {localized("qr.received.image.or.code"), "vexa-subheadline"},
                                           {progress(), "vexa-footnote"}});
    snapshot("guest-code-input-progress.png");
    // The stray part is refused with an error, and nothing is handed on.
    input.takeImageCodes({stray});
    settle();
    EXPECT_TRUE(input.imageError()) << "another transfer's part";
    EXPECT_TRUE(ui::testing::showsInTextStyle(&input, *input.imageError(), "vexa-callout"));
    EXPECT_TRUE(received.empty());
    // The remaining parts come in reverse, with the first one once more. Neither the order nor the
    // repeat matters: the token comes out whole, and just once.
    input.takeImageCodes({parts[2], parts[1], parts[0]});
    settle();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, token);
    EXPECT_EQ(received[0].second, GuestConnectionModel::Source::transferred);
    EXPECT_EQ(progress(), "") << "the row goes with the completed transfer";
}

// The button under `root` whose label reads `text`.
Gtk::Button* buttonReading(Gtk::Widget* root, const std::string& text) {
    // Searches depth first below `root`, which is not tested itself. A button whose content is a
    // widget of its own, such as an icon beside a title, has no label string and is not matched by
    // the title it shows.
    for (auto* child = root->get_first_child(); child; child = child->get_next_sibling()) {
        if (auto* button = dynamic_cast<Gtk::Button*>(child)) {
            if (std::string(button->get_label()) == text) return button;
        }
        if (auto* found = buttonReading(child, text)) return found;
    }
    return nullptr;
}

// The icon a button shows beside its title, or "" without one.
std::string iconOf(Gtk::Widget* root) {
    // A null root gives "", so a failed lookup can be passed straight in. The first image found
    // decides, even if it has no icon name.
    for (auto* child = root ? root->get_first_child() : nullptr; child; child = child->get_next_sibling()) {
        if (auto* image = dynamic_cast<Gtk::Image*>(child)) return image->get_icon_name();
        if (auto icon = iconOf(child); !icon.empty()) return icon;
    }
    return "";
}

TEST_F(GuestCodeInputs, TheButtonsCarryTheirSymbolsAndLeavingTheWindowEndsAnImportQuietly) {
    int received = 0;
    auto& input = show(std::make_unique<GuestCodeInput>(
        pairing::SignalQR::Kind::keyGuest, "title", "label",
        [&](std::string, GuestConnectionModel::Source) -> Task<void> {
            ++received;
            return []() -> Task<void> { co_return; }();
        },
        pairing::views::CameraSource{[] { return static_cast<GstElement*>(nullptr); }, [] { return false; }, {}}));
    auto* closeCamera = buttonReading(&input, localized("camera.close"));
    ASSERT_NE(closeCamera, nullptr);
    // The input opens with its camera part showing; closing that brings up the buttons whose icons
    // are checked next.
    press(*closeCamera);
    settle();
    EXPECT_EQ(iconOf(findNamed(&input, "guest.input.direct")), ui::iconForSymbol("qrcode.viewfinder"));
    EXPECT_EQ(iconOf(findNamed(&input, "guest.input.image")), ui::iconForSymbol("photo"));
    EXPECT_TRUE(ui::testing::showsInTextStyle(&input, localized("qr.scan.nearby.hint"), "vexa-footnote"));

    // The picture holds a readable code, so an import that went on after the input was hidden
    // would have something to hand on.
    const auto image = drawCode("guest-image-import.png", "VXXG1.abcdefghijklmnopqrstuvwxyz0123456789", 400, 300, 4);
    input.importImages({image});
    // Checked before the loop runs again: the reading is marked as under way by the call itself
    // and has not finished within it.
    EXPECT_TRUE(input.readingImages());
    // Hiding the input stands for leaving the window. The import ends without an error, since the
    // user did not ask for a result any more.
    input.set_visible(false);
    settle();
    EXPECT_FALSE(input.readingImages()) << "the import ends with the input's place in the window";
    EXPECT_FALSE(input.imageError());
    input.set_visible(true);
    settle();
    auto* open = findNamed(&input, "guest.input.image");
    ASSERT_NE(open, nullptr);
    // The image button works again after the return; it would stay disabled if the ended import
    // still counted as running.
    EXPECT_TRUE(open->get_sensitive());
    EXPECT_EQ(received, 0);
}

// A connected viewer (its guest terminal model is the side connecting to the peer) whose host offers a
// guest terminal over a scripted session transport; the tools' panes are stand-ins noting how they were
// asked for.
class GuestViewerTools : public GuestViews {
protected:
    // The tools' terminal straight over the session's own terminal sharing.
    struct SharingTerminal final : ViewerTerminal {
        // Holds the session as a shared pointer, so the sharing that its methods return references
        // into lives at least as long as this adapter.
        explicit SharingTerminal(std::shared_ptr<session::SessionModel> model) : model(std::move(model)) {}
        Published<bool>& terminalAllowed() override { return session::testing::sharingOf(*model).remoteTerminalAllowed(); }
        Published<bool>& terminalChannelReady() override { return session::testing::sharingOf(*model).terminalChannelReady(); }
        protocol::TerminalState primaryState() override {
            return session::testing::sharingOf(*model).primaryTerminal()->state.get();
        }
        void open(int columns, int rows) override { session::testing::sharingOf(*model).openRemoteTerminal(columns, rows); }
        std::shared_ptr<session::SessionModel> model;
    };

    void SetUp() override {
        GuestViews::SetUp();
        guest = model(GuestExchangeMethod::manual);
        // Set directly, which skips the whole exchange: these tests begin where a connection
        // already stands.
        guest->phase.set(Phase::connected);
        terminal = session::SessionModel::createGuestTerminal(
            {terminalTransport, true, clock->now(), std::nullopt, true, clock, nullptr});
        panes.terminalOf = [](const std::shared_ptr<session::SessionModel>& shown) {
            return std::make_shared<SharingTerminal>(shown);
        };
        // The label takes the place of the real terminal pane. Its name is what the tests look
        // for, and the counter tells a pane made anew from one that was kept.
        panes.makeTerminal = [this](const std::shared_ptr<session::SessionModel>& shown) -> Gtk::Widget* {
            ++terminalsMade;
            EXPECT_EQ(shown, terminal);
            auto* pane = Gtk::make_managed<Gtk::Label>("terminal");
            pane->set_name("test.terminal");
            return pane;
        };
        panes.makeScreen = [this](const std::shared_ptr<GuestConnectionModel>& shown,
                                  std::function<void()> onReturn) -> Gtk::Widget* {
            EXPECT_EQ(shown, guest);
            // Kept so that a test can call the way back as the real screen would. It is empty when
            // the screen was given no return action.
            screenReturn = std::move(onReturn);
            auto* pane = Gtk::make_managed<Gtk::Label>("screen");
            pane->set_name("test.screen");
            return pane;
        };
    }
    void TearDown() override {
        // The callback may refer to the tools it came from, so it goes before they do. The session
        // is released only after the windows that show it, and the drain comes last to run what
        // that release has posted.
        screenReturn = nullptr;
        GuestViews::TearDown();
        terminal.reset();
        MainLoop::drain();
    }
    session::TerminalSharing& sharing() { return session::testing::sharingOf(*terminal); }
    // The names in the bar, left to right, of what is shown.
    std::vector<std::string> bar(Gtk::Widget& root) {
        std::vector<std::string> names;
        // An empty list means that there is no bar or that it is hidden, which is how the tests
        // recognise the screen tool.
        auto* row = named(root, "guest.tools.bar");
        if (!row || !row->get_visible()) return names;
        for (auto* child = row->get_first_child(); child; child = child->get_next_sibling())
            if (const std::string name = child->get_name(); name.find('.') != std::string::npos)
                names.push_back(name);  // identified, not GTK's type name
        return names;
    }
    bool until(const std::function<bool()>& condition) {
        return MainLoop::runUntil(condition, std::chrono::seconds(10));
    }
    // What a screen reader calls it.
    static std::string readAs(Gtk::Widget* widget, const std::string& expected) {
        if (!widget) return "(none)";
        // GTK's check returns null when the label matches and otherwise a newly allocated string
        // with the value it found. That string is copied before it is freed, and g_free accepts
        // the null of a match.
        char* fault = gtk_test_accessible_check_property(GTK_ACCESSIBLE(widget->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                                         expected.c_str());
        const std::string read = fault ? fault : expected;
        g_free(fault);
        return read;
    }

    std::shared_ptr<GuestConnectionModel> guest;
    std::shared_ptr<session::testing::ScriptedTransport> terminalTransport =
        std::make_shared<session::testing::ScriptedTransport>();
    std::shared_ptr<session::SessionModel> terminal;
    ViewerToolPanes panes;
    int terminalsMade = 0;
    std::function<void()> screenReturn;
};

// Follows the chooser from nothing allowed to both tools, then opens the terminal three times: on
// a new shell, on one still opening, and on one that has closed. Only the first and the last may
// ask the host for a shell.
TEST_F(GuestViewerTools, TheChooserOffersWhatTheHostAllowsAsItAllowsIt) {
    auto& tools = show(std::make_unique<MacGuestViewerTools>(terminal, guest, std::nullopt, panes), 560);
    using Names = std::vector<std::string>;
    EXPECT_EQ(bar(tools), Names{"guest.tools.pending"}) << "a host that allows nothing yet";
    EXPECT_EQ(text(tools, "guest.tools.pending"), localized("guest.mac.permission.pending"));
    EXPECT_EQ(readAs(named(tools, "guest.tools.pending"), localized("guest.mac.permission.pending")),
              localized("guest.mac.permission.pending"));
    snapshot("guest-viewer-tools-pending.png");

    // The terminal allowed later: its button joins the chooser, nothing else changes.
    sharing().remoteTerminalAllowed().set(true);
    ASSERT_TRUE(until([&] { return bar(tools) == Names{"peer.terminal.open"}; })) << "terminal allowed";
    EXPECT_FALSE(tools.tool().has_value());
    auto* launch = named<TerminalLaunchButton>(tools, "peer.terminal.open");
    ASSERT_NE(launch, nullptr);
    EXPECT_EQ(launch->get_accessible_role(), Gtk::Accessible::Role::BUTTON);
    EXPECT_FALSE(launch->get_sensitive()) << "no terminal channel yet";
    // Called directly, because a press on a disabled button would not arrive. The launch itself
    // must check that the channel is ready.
    launch->launch();
    settle();
    EXPECT_FALSE(tools.tool().has_value()) << "a press before the channel is ready does nothing";
    sharing().terminalChannelReady().set(true);
    ASSERT_TRUE(until([&] { return launch->get_sensitive(); }));

    // The screen joins to the right of the terminal, and the order in the expected list is part of
    // the check.
    guest->screen()->media.remoteScreenAvailable.set(true);
    ASSERT_TRUE(until([&] { return bar(tools) == Names({"peer.terminal.open", "guest.tools.screen"}); }));
    for (const auto& [name, key] :
         {std::pair{"peer.terminal.open", "terminal.open"}, {"guest.tools.screen", "screen.sharing.open"}})
        EXPECT_EQ(readAs(named(tools, name), localized(key)), localized(key)) << name;
    snapshot("guest-viewer-tools-chooser.png");

    // The terminal: the host's shell is asked for once, the pane shows with a way back.
    press(*named<Gtk::Button>(tools, "peer.terminal.open"));
    ASSERT_TRUE(until([&] { return named(tools, "test.terminal") != nullptr; }));
    EXPECT_EQ(sharing().primaryTerminal()->state.get().kind, protocol::TerminalState::Kind::opening);
    // While the terminal is shown the bar holds just the way back, and the chooser's buttons
    // return when it is used.
    EXPECT_EQ(bar(tools), Names{"guest.tools.back"});
    press(*named<Gtk::Button>(tools, "guest.tools.back"));
    ASSERT_TRUE(until([&] { return !tools.tool().has_value(); }));
    EXPECT_EQ(named(tools, "test.terminal"), nullptr);
    EXPECT_EQ(bar(tools), Names({"peer.terminal.open", "guest.tools.screen"}));

    // Reopening a shell that is already opening asks for nothing more.
    const auto framesBefore = terminalTransport->terminalFrames.size();
    press(*named<Gtk::Button>(tools, "peer.terminal.open"));
    ASSERT_TRUE(until([&] { return named(tools, "test.terminal") != nullptr; }));
    EXPECT_EQ(terminalTransport->terminalFrames.size(), framesBefore);
    // Each opening makes a new pane, even though the shell behind it is kept and not asked for
    // again.
    EXPECT_EQ(terminalsMade, 2);

    // A shell that closed (the host's tab list never came) is asked for again, at 80 by 24 whatever grid
    // the pane held, and each press is noted in the log.
    press(*named<Gtk::Button>(tools, "guest.tools.back"));
    ASSERT_TRUE(until([&] { return !tools.tool().has_value(); }));
    auto primary = sharing().primaryTerminal();
    primary->state.set(protocol::TerminalState::closed(localized("terminal.remote.tab.list.failed")));
    // A grid unlike the default, so that the 80 by 24 found afterwards can only come from the new
    // request.
    primary->grid = {132, 50};
    // The log is shared by the whole process and may already hold such lines, so the difference
    // between two counts is compared and not the count itself.
    auto presses = [] {
        const auto entries = DebugLogStore::shared().entries();
        return std::count_if(entries.begin(), entries.end(), [](const DebugLogStore::Entry& e) {
            return e.line.find("viewer.terminal.tapped") != std::string::npos;
        });
    };
    const auto pressesBefore = presses();
    press(*named<Gtk::Button>(tools, "peer.terminal.open"));
    ASSERT_TRUE(until([&] { return named(tools, "test.terminal") != nullptr; }));
    EXPECT_EQ(primary->state.get().kind, protocol::TerminalState::Kind::opening);
    EXPECT_EQ(primary->grid, (session::RemoteTerminalAttachment::GridSize{80, 24}));
    // Exactly one more frame, and it asks for the host's tabs: that request is how a closed shell
    // is opened again.
    ASSERT_EQ(terminalTransport->terminalFrames.size(), framesBefore + 1);
    EXPECT_TRUE(terminalTransport->terminalFrames.back().as<protocol::frames::RequestTabs>());
    EXPECT_EQ(presses(), pressesBefore + 1);
}

// A shown tool depends on the host's permission. When that goes, the tools return to the chooser
// with what is left, while changes to the tool that is not shown leave the view alone.
TEST_F(GuestViewerTools, TheHostWithdrawingTheShownToolReturnsToTheChooser) {
    sharing().remoteTerminalAllowed().set(true);
    sharing().terminalChannelReady().set(true);
    guest->screen()->media.remoteScreenAvailable.set(true);
    using Names = std::vector<std::string>;
    using Tool = MacGuestViewerTools::Tool;
    // Both tools are allowed before this line, so the tool given at construction can be shown at
    // once, without passing through the chooser.
    auto& tools = show(std::make_unique<MacGuestViewerTools>(terminal, guest, Tool::terminal, panes), 560);
    ASSERT_NE(named(tools, "test.terminal"), nullptr) << "the tool it was given";

    sharing().remoteTerminalAllowed().set(false);
    ASSERT_TRUE(until([&] { return !tools.tool().has_value(); })) << "the terminal withdrawn while shown";
    EXPECT_EQ(named(tools, "test.terminal"), nullptr);
    EXPECT_EQ(bar(tools), Names{"guest.tools.screen"});

    press(*named<Gtk::Button>(tools, "guest.tools.screen"));
    ASSERT_TRUE(until([&] { return named(tools, "test.screen") != nullptr; }));
    EXPECT_TRUE(bar(tools).empty()) << "the screen's own return is the way back";
    snapshot("guest-viewer-tools-screen.png");
    // The terminal coming and going again while the screen is shown changes nothing visible.
    sharing().remoteTerminalAllowed().set(true);
    // Each change is given its own turns of the loop. Set one right after the other, the two could
    // be taken as no change at all.
    settle();
    sharing().remoteTerminalAllowed().set(false);
    settle();
    EXPECT_NE(named(tools, "test.screen"), nullptr);
    EXPECT_TRUE(bar(tools).empty());

    ASSERT_TRUE(screenReturn);
    screenReturn();
    ASSERT_TRUE(until([&] { return !tools.tool().has_value(); })) << "the screen's return action";
    // Choosing a tool by call takes effect at once, so the pane is expected without a wait.
    tools.select(Tool::screen);
    ASSERT_NE(named(tools, "test.screen"), nullptr);
    guest->screen()->media.remoteScreenAvailable.set(false);
    ASSERT_TRUE(until([&] { return !tools.tool().has_value(); })) << "the screen gone while shown";
    // The terminal was withdrawn earlier, so with the screen gone nothing is left to choose and
    // the waiting text is back.
    EXPECT_EQ(bar(tools), Names{"guest.tools.pending"});
}

// A connected manual viewer shows the tools while a guest terminal is offered, keeps the chosen tool
// across the model's other changes, and shows the host's screen once the terminal is gone.
TEST_F(GuestViewerTools, TheConnectedViewersScreenShowsTheToolsWhileAGuestTerminalIsOffered) {
    auto p = parts();
    p.viewerPanes = panes;
    guest->screen()->media.remoteScreenAvailable.set(true);
    auto& screen = show(std::make_unique<GuestConnectionView>(false, std::nullopt, GuestExchangeMethod::manual, true,
                                                              guest, nullptr, p),
                        560);
    ASSERT_NE(named(screen, "test.screen"), nullptr) << "no terminal: the host's screen";
    EXPECT_FALSE(screenReturn) << "the screen alone has no return action";

    // The offer arrives after the connection, and the tools then take the place of the bare
    // screen.
    guest->connection.terminalSession.set(terminal);
    ASSERT_TRUE(until([&] { return named(screen, "guest.viewer.tools") != nullptr; }));
    auto* tools = named<MacGuestViewerTools>(screen, "guest.viewer.tools");
    ASSERT_NE(tools, nullptr);
    EXPECT_EQ(tools->terminal(), terminal);
    EXPECT_FALSE(tools->tool().has_value()) << "shown with no tool chosen";
    press(*named<Gtk::Button>(screen, "guest.tools.screen"));
    ASSERT_TRUE(until([&] { return named(screen, "test.screen") != nullptr; }));

    // Changes the screen rebuilds for keep the same tools and their choice.
    guest->peerDisplayName.set("Studio");
    guest->exchange.comparisonCode.set("1234");
    // The new title proves that the rebuild has happened. Without this wait the comparison below
    // could look at the tools before anything had been rebuilt.
    ASSERT_TRUE(until([&] { return text(screen, "guest.title") == "Studio"; }));
    // The same pointer means the same widget: the tools were carried over the rebuild and not made
    // again, which is what keeps the chosen tool.
    EXPECT_EQ(named<MacGuestViewerTools>(screen, "guest.viewer.tools"), tools);
    ASSERT_TRUE(tools->tool().has_value());
    EXPECT_EQ(*tools->tool(), MacGuestViewerTools::Tool::screen);

    guest->connection.terminalSession.set(nullptr);
    ASSERT_TRUE(until([&] { return named(screen, "guest.viewer.tools") == nullptr; }));
    // The screen pane is now shown directly by the connection view, without the tools around it.
    EXPECT_NE(named(screen, "test.screen"), nullptr) << "the terminal gone: the screen alone";
}

// The screen's title by side, method, phase and the peer's name: the host's invite action, the viewer's
// way in, and a connected viewer's peer.
TEST(GuestScreenTitles, FollowTheSideTheMethodAndAConnectedViewersPeer) {
    using M = GuestExchangeMethod;
    // One row for each rule: a host's title follows the method even when connected, a viewer's
    // does so until it is connected, and then the peer's name takes over, or a general title when
    // the peer has none.
    struct Case {
        bool hosting;
        M method;
        Phase phase;
        std::optional<std::string> peer;
        std::string title;
    };
    const Case cases[] = {
        {true, M::qr, Phase::hostInvitation, std::nullopt, localized("guest.invite.with.qr")},
        {true, M::code, Phase::connected, "Studio", localized("guest.invite.with.code")},
        {true, M::manual, Phase::connected, "Studio", localized("guest.connect.with.code")},
        {false, M::qr, Phase::idle, "Studio", localized("guest.connect.with.qr")},
        {false, M::code, Phase::viewerApproval, std::nullopt, localized("invitation.code.connect")},
        {false, M::manual, Phase::viewerOffer, std::nullopt, localized("guest.connect.with.code")},
        {false, M::qr, Phase::connected, "Studio", "Studio"},
        {false, M::manual, Phase::connected, std::nullopt, localized("guest.screen.sharing")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // A fresh model for each row, with phase and name set directly. The title is worked out
        // from these values alone, so no window or exchange is needed.
        auto model = std::make_shared<GuestConnectionModel>(transport::Transport::create(std::make_shared<ScriptedLink>()));
        model->phase.set(c.phase);
        model->peerDisplayName.set(c.peer);
        EXPECT_EQ(guestScreenTitle(c.hosting, c.method, *model), c.title);
    }
}

}  // namespace
}  // namespace vexa::guest::views
