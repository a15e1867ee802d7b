// The pairing forms in windows of the test display, bound to two real session models that register
// with each other over an in-memory registration channel.
#include "pairing/views/pairing_forms.h"
#include "pairing/views/fingerprint_rows.h"

#include <functional>

#include <gtest/gtest.h>

#include <cmath>

#include "base/strings.h"
#include "pairing/views/testing/views_fixture.h"
#include "platform/keychain/keychain.h"
#include "protocol/connection_keys.h"
#include "session/testing/memory_registration_channel.h"
#include "session/testing/test_support.h"
#include "signaling/testing/test_support.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/testing/log_capture.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"
#include "ui/testing/x11_driver.h"

namespace vexa::pairing::views {
namespace {

using namespace std::chrono_literals;
using keyexchange::KeyExchangeInvite;
using keyexchange::KeyExchangeNotice;
using session::RegistrationChannel;
using session::RegistrationExchange;
using session::SessionModel;
using session::testing::MemoryRegistrationChannel;

// The owner and requester devices get different push tokens, so each model has a registration of
// its own. SetUp passes them to device().
constexpr const char* ownerToken = "00abcccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc";
constexpr const char* requesterToken = "ff01dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd";

// One simulated computer. Its keychain backs both the identity and the route store, and its
// preferences are the same object the model reads, so a test can change a setting after the model
// exists and see the model follow it.
struct Device {
    std::shared_ptr<platform::keychain::MemoryKeychain> keys = std::make_shared<platform::keychain::MemoryKeychain>();
    std::shared_ptr<signaling::APNSRouteStore> routes;
    std::shared_ptr<UserDefaults> preferences = UserDefaults::inMemory();
    std::shared_ptr<SessionModel> model;
    // Null while the model is being built and filled in by SetUp. The model's openRegistration
    // callback looks it up at the moment of the call, so it has to be set before either side joins
    // or answers.
    std::shared_ptr<MemoryRegistrationChannel> channelEnd;
};

// Each test starts with two models that know nothing of each other, a push gateway already set,
// and a connected pair of channel ends. The forms under test go into `window`; sheets are windows
// themselves and are held by the tests.
class PairingFormsTest : public session::testing::SessionTest {
protected:
    // Runs before SetUp, so both models are created with a configured gateway. The tests of the
    // noGateway page replace these settings with ones read from empty defaults.
    PairingFormsTest() { pushGateway->setSettings(signaling::testing::testSettings()); }
    // Builds one device completely apart from its channel end. The configuration is filled in
    // before it is moved into the model, and the push registration follows because it is set on
    // the finished model.
    std::shared_ptr<Device> device(const char* pushToken) {
        auto d = std::make_shared<Device>();
        d->routes = std::make_shared<signaling::APNSRouteStore>("test.apnsRoutes.v1", d->keys);
        // The identity is placed on the same keychain the route store was given one line above, so
        // keys and routes of one device live together while nothing is shared with the other
        // device.
        auto c = configuration(session::testing::identityOn(clock, {1}, session::testing::freshKeys(), d->keys));
        c.cloudPreferences = d->preferences;
        c.pushRouteStore = d->routes;
        // The device owns the model, and the model is created from a configuration holding the
        // callback below. A strong capture there would let the device keep itself alive.
        std::weak_ptr<Device> weak = d;
        // Completes at once and sends nothing, so an invited owner is never woken by a push here.
        // Tests that need the owner's side to run must start it themselves through
        // answerOnChannel().
        c.sendRegistrationPush = [](signaling::PreparedRequest) -> Task<void> { co_return; };
        // Ignores the invitation, the notice and the identity it is given and hands out the end
        // prepared by SetUp. Both sides therefore meet on the same in-memory pair whatever the
        // code says.
        c.openRegistration =
            [weak](KeyExchangeInvite, std::optional<KeyExchangeNotice>,
                   std::shared_ptr<pairing::PairingIdentity>) -> Task<std::shared_ptr<RegistrationChannel>> {
            auto self = weak.lock();
            // A device already destroyed, or one whose end is not set yet, ends the attempt as a
            // cancellation instead of returning a null channel to the exchange.
            if (!self || !self->channelEnd) throw CancellationError();
            co_return self->channelEnd;
        };
        d->model = SessionModel::create(std::move(c));
        d->model->pushExchange().setRegistration(session::PushRegistration{pushToken, "sandbox"});
        return d;
    }
    void SetUp() override {
        SessionTest::SetUp();
        ASSERT_TRUE(gtk_init_check()) << "no display";
        // gtk_init_check() starts only the C library. With no Gtk::Application to do it, gtkmm's
        // own type wrappers must be set up here before a widget is created.
        Gtk::init_gtkmm_internals();
        // silentCamera() makes a GStreamer element, which requires the library to be initialised
        // first.
        gst_init(nullptr, nullptr);
        owner = device(ownerToken);
        requester = device(requesterToken);
        // Comes after both devices exist because the ends are stored in them. The two ends belong
        // together: replacing one alone would leave the sides talking past each other.
        std::tie(owner->channelEnd, requester->channelEnd) = MemoryRegistrationChannel::pair();
    }
    // The order matters: the names are checked while the form's window still exists, the window
    // goes next so no form reacts to the cancellations, and the loop is drained so that work they
    // queued runs before the base fixture is taken down.
    void TearDown() override {
        ui::testing::expectNamed(names);
        window.reset();
        owner->model->registrationExchange().cancel();
        requester->model->registrationExchange().cancel();
        MainLoop::drain();
        SessionTest::TearDown();
    }
    // Starts a registration on the owner's model and returns the invitation text, taken from the
    // code or the QR signal according to the method. The text is expected as soon as start()
    // returns; nothing waits for it.
    std::string showInvite(KeyRegistrationMethod method) {
        owner->model->registrationExchange().start(method, true);
        const auto& reg = owner->model->registrationExchange();
        const auto& text = method == KeyRegistrationMethod::code ? reg.code().get() : reg.pairingQR().get();
        // An EXPECT because an ASSERT cannot return from a function with a result. On failure the
        // model's error becomes the message and the caller goes on with an empty invitation.
        EXPECT_TRUE(text) << reg.error().get().value_or("");
        return text.value_or("");
    }
    // Runs the owner's half of the exchange, which a received push would otherwise set off. Call
    // it only once the owner holds an invitation, since the optional is dereferenced unchecked,
    // and keep the outcome so the test can wait for the run to finish.
    std::shared_ptr<session::testing::Outcome<bool>> answerOnChannel() {
        auto invite = *owner->model->registrationExchange().invite();
        KeyExchangeNotice notice;
        // The notice names the attempt of the owner's own channel end, so the run refers to the
        // attempt that belongs to this pair of ends.
        notice.attempt = owner->channelEnd->attempt();
        notice.proof.op = "channel-offer";
        return session::testing::start(RegistrationExchange::run(owner->model, invite, owner->model->identity, notice));
    }
    // Puts the widget in a fresh fixture window and returns a reference to it. The reference lasts
    // only until the next call or TearDown, because replacing `window` destroys the earlier window
    // with everything in it.
    template <typename W>
    W& present(std::unique_ptr<W> widget, int width = 520) {
        window = std::make_unique<Gtk::Window>();
        window->set_default_size(width, -1);
        auto* frame = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
        frame->set_margin(20);
        // Taken before release() empties the pointer. From the append on, the frame owns the
        // managed widget and this reference merely observes it.
        W& shown = *widget;
        frame->append(*Gtk::manage(widget.release()));
        window->set_child(*frame);
        window->present();
        settle();
        return shown;
    }
    // The form's window and the sheets shown apart from it.
    void settle() { ui::testing::settleWindows(); }
    // Presses a button as the keyboard would. GTK shows an activated button pressed for a short
    // time before it emits `clicked`, so the loop has to run until the signal arrives; checking
    // straight after activate() would be too early.
    void press(Gtk::Button& button) {
        bool clicked = false;
        auto connection = button.signal_clicked().connect([&] { clicked = true; });
        button.activate();
        // After two seconds the wait ends without failing the test, for instance when the button
        // is insensitive and never clicks. The caller has to assert the effect of the press.
        MainLoop::runUntil([&] { return clicked; }, 2s);
        // The handler refers to the local `clicked`, so it must be gone before this function
        // returns; a later press would otherwise write to a dead variable.
        connection.disconnect();
        settle();
    }
    // Saves the fixture's own window only. A sheet is a separate window and goes through
    // saveSheet().
    bool snapshot(const std::string& name) {
        settle();
        return ui::testing::saveWindowPng(*window, ui::testing::artifacts() / name);
    }
    // Raises the widget's window and clicks the middle of the widget, as a user would.
    bool click(Gtk::Button& button) { return ui::testing::clickButtonWithPointer(button); }
    // Supplies GStreamer's generated test picture in place of a camera, so forms that open a
    // reader run on a machine without one. No QR code comes from it; tests feed the reader by
    // hand.
    CameraSource silentCamera() {
        CameraSource s;
        s.make = [] { return gst_element_factory_make("videotestsrc", nullptr); };
        return s;
    }

    std::shared_ptr<Device> owner, requester;
    std::unique_ptr<Gtk::Window> window;
    ui::testing::NamesWatch names;
};

// Takes one registration all the way through the requester's form, using the Paste button and the
// confirm button. The owner shows no window here and is driven through its model.
TEST_F(PairingFormsTest, APastedCodeJoinsComparesAndCompletes) {
    const std::string code = showInvite(KeyRegistrationMethod::code);
    int registered = 0;
    auto& form = present(std::make_unique<PushRegistrationForm>(
        requester->model, 240, KeyRegistrationMethod::code, [&] { ++registered; }, silentCamera(), clock));
    EXPECT_EQ(form.page(), PushRegistrationForm::Page::entry);
    EXPECT_TRUE(form.codeInput().get_visible()) << "a form opened for a code shows the field at once";
    EXPECT_TRUE(snapshot("pairing-push-form-code-entry.png"));
    ui::testing::expectTextStyles(&form, {{localized("invitation.code.paste"), "vexa-headline"},
                                          {localized("exchange.mac.paste.to.verify"), "vexa-footnote"},
                                          {localized("exchange.code.enter"), "vexa-callout"},
                                          {localized("pairing.open.remote.app.hint"), "vexa-subheadline"}});

    // The blanks before the code and the newline after it imitate a sloppy copy. The submission is
    // compared with the bare code below, so this fails if the form stops trimming.
    ASSERT_TRUE(ui::copyToPasteboard("  " + code + "\n"));
    // The paste panel's button, found by its name.
    std::function<Gtk::Widget*(Gtk::Widget*)> find = [&](Gtk::Widget* w) -> Gtk::Widget* {
        if (!w) return nullptr;
        if (w->get_name() == "registration.code.paste") return w;
        for (auto* c = w->get_first_child(); c; c = c->get_next_sibling())
            if (auto* f = find(c)) return f;
        return nullptr;
    };
    // The cast gives null both when no widget has the name and when the widget is not a button, so
    // the one assertion covers both.
    auto* button = dynamic_cast<Gtk::Button*>(find(&form));
    ASSERT_NE(button, nullptr);
    press(*button);
    // Reading the clipboard is asynchronous in GTK, so the submission is not there yet when the
    // press returns.
    ASSERT_TRUE(MainLoop::runUntil([&] { return form.submission().has_value(); }, 5s));
    EXPECT_EQ(form.submission()->token, code) << "trimmed";
    // Joining, and comparing as soon as the channel gives this side the code.
    EXPECT_NE(form.page(), PushRegistrationForm::Page::entry);
    EXPECT_NE(form.page(), PushRegistrationForm::Page::failure);

    // The owner starts answering only now, after the form's join is under way. Before this, the
    // form may be joining or already comparing, which is why the checks above only exclude the
    // entry and failure pages.
    auto answered = answerOnChannel();
    ASSERT_TRUE(MainLoop::runUntil([&] { return form.page() == PushRegistrationForm::Page::comparison; }, 5s));
    EXPECT_TRUE(snapshot("pairing-push-form-comparison.png"));
    const auto ownerCode = owner->model->registrationExchange().fingerprintCheck().get()->comparisonCode;
    EXPECT_EQ(requester->model->registrationExchange().fingerprintCheck().get()->comparisonCode, ownerCode);
    // The joining computer names itself in its hello; the owner's name comes only with its reply.
    EXPECT_TRUE(owner->model->registrationExchange().fingerprintCheck().get()->peerName.has_value());
    EXPECT_FALSE(requester->model->registrationExchange().fingerprintCheck().get()->peerName.has_value());

    auto* confirm = dynamic_cast<Gtk::Button*>([&] {
        std::function<Gtk::Widget*(Gtk::Widget*)> mapped = [&](Gtk::Widget* w) -> Gtk::Widget* {
            if (!w) return nullptr;
            // The decision buttons hold one confirm button for the row layout and one for the
            // stacked layout, both built from the same identifier. The mapped test picks the one
            // on screen; a search by name alone could find the hidden one.
            if (w->get_name() == "registration.fingerprint.confirm" && w->get_mapped()) return w;
            for (auto* c = w->get_first_child(); c; c = c->get_next_sibling())
                if (auto* f = mapped(c)) return f;
            return nullptr;
        };
        return mapped(&form);
    }());
    ASSERT_NE(confirm, nullptr);
    press(*confirm);
    // The owner confirms through its model, passing the id of the check it currently holds. The
    // requester has confirmed with its button just before, so both sides have now agreed.
    owner->model->registrationExchange().confirmFingerprint(
        owner->model->registrationExchange().fingerprintCheck().get()->id);
    ASSERT_TRUE(MainLoop::runUntil([&] { return registered == 1; }, 10s));
    ASSERT_TRUE(answered->waitFor());
    // Equality with a list of one shows that the owner was stored, that it was stored once, and
    // that nothing else was.
    EXPECT_EQ(requester->model->identity->registeredFingerprints(),
              std::vector<std::string>{owner->model->identity->fingerprint()});
    EXPECT_TRUE(snapshot("pairing-push-form-registered.png"));
}

TEST_F(PairingFormsTest, AJoinWithoutAReasonFailsWithPairingIncompleteAndRetryReturnsToEntry) {
    requester->preferences->set("connection.apns", false);  // the model refuses without a message
    int registered = 0;
    auto& form = present(std::make_unique<PushRegistrationForm>(
        requester->model, 240, KeyRegistrationMethod::code, [&] { ++registered; }, silentCamera(), clock));
    // The code's content does not matter in this test, because the switched-off preference makes
    // the model refuse the join.
    form.submitCode("VEXAC1.somecode");
    ASSERT_TRUE(MainLoop::runUntil([&] { return form.page() == PushRegistrationForm::Page::failure; }, 5s));
    EXPECT_EQ(form.failure(), localized("pairing.incomplete"));
    EXPECT_EQ(form.failureText().get_text().raw(), localized("pairing.incomplete"));
    EXPECT_EQ(form.retryButton().get_label().raw(), localized("exchange.code.paste.again"));
    EXPECT_TRUE(form.submission()) << "the submission stays behind the failure";
    EXPECT_TRUE(snapshot("pairing-push-form-failure.png"));
    EXPECT_TRUE(ui::testing::showsInTextStyle(&form, localized("pairing.mac.failed"), "vexa-headline"));
    // Inside the details, which are folded.
    EXPECT_TRUE(ui::testing::showsInTextStyle(&form.failureText(), localized("pairing.incomplete"), "vexa-callout"));
    // Retry drops the submission along with the failure but keeps the method, so a person who
    // pasted a code returns to the code page rather than to the QR reader.
    press(form.retryButton());
    EXPECT_EQ(form.page(), PushRegistrationForm::Page::entry);
    EXPECT_FALSE(form.submission());
    EXPECT_EQ(form.method(), KeyRegistrationMethod::code);
    EXPECT_EQ(registered, 0);
}

// The typed-code toggle shows its chevron beside its text: down while the field is open, forward while closed.
TEST_F(PairingFormsTest, TheManualEntryToggleShowsItsChevron) {
    auto& form = present(std::make_unique<PushRegistrationForm>(requester->model, 240, KeyRegistrationMethod::code,
                                                                nullptr, silentCamera(), clock));
    // Collects icons and labels in tree order. Comparing the whole list therefore checks that the
    // chevron stands before the text and that the button holds no further icon or label.
    auto contents = [&] {
        std::vector<std::string> found;
        std::function<void(Gtk::Widget&)> collect = [&](Gtk::Widget& w) {
            if (auto* image = dynamic_cast<Gtk::Image*>(&w)) found.push_back("icon:" + image->get_icon_name());
            if (auto* label = dynamic_cast<Gtk::Label*>(&w)) found.push_back("text:" + label->get_text());
            for (auto* child = w.get_first_child(); child; child = child->get_next_sibling()) collect(*child);
        };
        collect(form.manualToggle());
        return found;
    };
    const std::string text = "text:" + localized("exchange.code.enter");
    EXPECT_EQ(contents(), (std::vector<std::string>{"icon:" + ui::iconForSymbol("chevron.down"), text}));
    // A form opened for a code starts with the field open, so the first press closes it: the icon
    // goes from chevron.down to chevron.forward while the text stays the same.
    press(form.manualToggle());
    EXPECT_EQ(contents(), (std::vector<std::string>{"icon:" + ui::iconForSymbol("chevron.forward"), text}));
}

TEST_F(PairingFormsTest, ALateJoinResultAfterAResetChangesNothing) {
    const std::string code = showInvite(KeyRegistrationMethod::code);
    int registered = 0;
    auto& form = present(std::make_unique<PushRegistrationForm>(
        requester->model, 240, KeyRegistrationMethod::code, [&] { ++registered; }, silentCamera(), clock));
    // The submission exists as soon as submitCode() returns, while the join it started is still
    // running. No one answers for the owner, so the join stays open for the reset to abandon.
    form.submitCode(code);
    ASSERT_TRUE(form.submission());
    EXPECT_NE(form.page(), PushRegistrationForm::Page::entry);
    form.submitCode("VEXAC1.other");
    EXPECT_EQ(form.submission()->token, code) << "a submission present is never replaced by a code";
    // The reset has to come before the cancellation below. In the other order the join would end
    // while the form still belonged to it, and showing the failure would be correct.
    form.reset();
    // The abandoned join ends now, with a failure the form must not show.
    requester->model->registrationExchange().cancel();
    // A time in which its failure would show.
    MainLoop::runUntil([] { return false; }, 300ms);
    settle();
    EXPECT_EQ(form.page(), PushRegistrationForm::Page::entry);
    EXPECT_FALSE(form.failure());
    EXPECT_EQ(registered, 0);
}

TEST_F(PairingFormsTest, AScannedInvitationJoinsWithoutAComparisonPage) {
    const std::string qr = showInvite(KeyRegistrationMethod::qr);
    auto& form = present(std::make_unique<PushRegistrationForm>(
        requester->model, 240, std::nullopt, [] {}, silentCamera(), clock));
    EXPECT_EQ(form.method(), KeyRegistrationMethod::qr);
    ASSERT_NE(form.reader(), nullptr);
    EXPECT_TRUE(snapshot("pairing-push-form-qr-entry.png"));
    // Splits the invitation into its QR frames and hands them to the reader one by one, as a
    // camera would deliver them. The submission must exist right after the last frame, with no
    // turn of the main loop between.
    for (const auto& part : SignalQR::frames(qr, SignalQR::Kind::keyRegistration)) form.reader()->receive(part);
    ASSERT_TRUE(form.submission());
    EXPECT_EQ(form.submission()->method, KeyRegistrationMethod::qr);
    // The owner's side is never started in this test, so the join cannot finish and the joining
    // page is what remains to be seen.
    EXPECT_EQ(form.page(), PushRegistrationForm::Page::joining);
    EXPECT_TRUE(snapshot("pairing-push-form-qr-joining.png"));
}

TEST_F(PairingFormsTest, MethodPickerReportsEveryPressAndShowsTheSelection) {
    std::vector<KeyRegistrationMethod> picks;
    auto& picker = present(std::make_unique<RegistrationMethodPicker>(
        "QR", std::nullopt, [&](KeyRegistrationMethod m) { picks.push_back(m); }));
    struct Case {
        std::optional<KeyRegistrationMethod> selected;
        bool qr, code;
    };
    // The last case leaves the code segment selected. The first press further down relies on that,
    // since it has to hit a segment that is already selected; reordering the cases would lose that
    // check.
    const Case cases[] = {{std::nullopt, false, false},
                          {KeyRegistrationMethod::qr, true, false},
                          {KeyRegistrationMethod::code, false, true}};
    for (const auto& c : cases) {
        picker.setSelected(c.selected);
        EXPECT_EQ(picker.isSelected(KeyRegistrationMethod::qr), c.qr);
        EXPECT_EQ(picker.isSelected(KeyRegistrationMethod::code), c.code);
        EXPECT_EQ(picker.segment(KeyRegistrationMethod::qr).has_css_class("selected"), c.qr);
    }
    EXPECT_TRUE(snapshot("pairing-method-picker-code.png"));
    press(picker.segment(KeyRegistrationMethod::code));
    press(picker.segment(KeyRegistrationMethod::qr));
    EXPECT_EQ(picks, (std::vector<KeyRegistrationMethod>{KeyRegistrationMethod::code, KeyRegistrationMethod::qr}))
        << "the selected segment reports its press too";
    EXPECT_EQ(picker.segment(KeyRegistrationMethod::qr).get_name(), "push.registration.method.qr");

    // Each segment's symbol is a themed icon, not a file of that name (which shows as a broken image).
    for (auto method : {KeyRegistrationMethod::qr, KeyRegistrationMethod::code}) {
        std::vector<Gtk::Image*> images;
        std::function<void(Gtk::Widget&)> collect = [&](Gtk::Widget& w) {
            if (auto* image = dynamic_cast<Gtk::Image*>(&w)) images.push_back(image);
            for (auto* child = w.get_first_child(); child; child = child->get_next_sibling()) collect(*child);
        };
        collect(picker.segment(method));
        ASSERT_EQ(images.size(), 1u);
        // gtkmm's Image built from a plain string treats it as a file path, which gives a
        // different storage type. A name that only looks right would pass the other checks but not
        // this one.
        EXPECT_EQ(images[0]->get_storage_type(), Gtk::Image::Type::ICON_NAME);
        EXPECT_NE(images[0]->get_icon_name(), "image-missing");
        EXPECT_FALSE(images[0]->get_icon_name().empty());
    }
}

// Finds a widget only while it is mapped. A null result thus means "not on show", which some tests
// assert, and not that the widget does not exist.
Gtk::Widget* findNamed(Gtk::Widget* root, const std::string& name) { return ui::testing::findMapped(root, name); }

// The counterpart of snapshot() for sheets and dialogs. It settles the given window itself, so
// layout and page changes are finished before the picture is taken.
bool saveSheet(Gtk::Window& sheet, const std::string& name) {
    ui::testing::settleWindow(GTK_WIDGET(sheet.gobj()));
    return ui::testing::saveWindowPng(sheet, ui::testing::artifacts() / name);
}

// The typed-code road on one display: the sheet's code is copied through the clipboard into the form,
// both sides confirm the same tiles, the sheet names the new device and removes it again on request.
TEST_F(PairingFormsTest, TheSheetsCodeIsPastedComparedCompletedAndRemoved) {
    // An available token keeps the sheet off its push pages, so it opens on the choice of method.
    owner->model->pushExchange().setDeviceTokenAvailable(true);
    std::vector<std::string> removed, permissionsOpened;
    auto sheet = std::make_unique<MacDeviceRegistrationSheet>(
        owner->model, std::nullopt, [&](const std::string& fingerprint) { permissionsOpened.push_back(fingerprint); },
        [&](const std::string& fingerprint) { removed.push_back(fingerprint); }, clock);
    EXPECT_TRUE(sheet->get_modal());
    // The other device's window lives in this same process here: a modal sheet would keep its clicks out.
    sheet->set_modal(false);
    sheet->present();
    settle();
    EXPECT_EQ(sheet->page(), MacDeviceRegistrationSheet::Page::method);
    EXPECT_EQ(sheet->currentSheetWidth(), 400);
    EXPECT_TRUE(saveSheet(*sheet, "pairing-sheet-method.png"));
    ui::testing::expectTextStyles(sheet.get(), {{localized("device.add"), "vexa-title-3"},
                                                {localized("invitation.code.title"), "vexa-subheadline"}});
    press(sheet->picker().segment(KeyRegistrationMethod::code));
    // Picking the method makes the sheet ask the model for an invitation, and the code page
    // follows once the sheet has refreshed. The wider sheet, 508 instead of 400, belongs to this
    // page.
    ASSERT_TRUE(MainLoop::runUntil([&] { return sheet->page() == MacDeviceRegistrationSheet::Page::code; }, 5s));
    EXPECT_EQ(sheet->currentSheetWidth(), 508);
    EXPECT_TRUE(saveSheet(*sheet, "pairing-sheet-code.png"));
    ui::testing::expectTextStyles(sheet.get(), {{*owner->model->registrationExchange().code().get(), "vexa-footnote"},
                                                {localized("connection.code.fingerprint.deadline"), "vexa-callout"}});
    ASSERT_TRUE(click(sheet->copyButton())) << "invitation.code.copy";

    int registered = 0;
    auto& form = present(std::make_unique<PushRegistrationForm>(
        requester->model, 240, KeyRegistrationMethod::code, [&] { ++registered; }, silentCamera(), clock));
    auto* paste = dynamic_cast<Gtk::Button*>(findNamed(&form, "registration.code.paste"));
    ASSERT_NE(paste, nullptr);
    ASSERT_TRUE(click(*paste)) << "registration.code.paste";
    ASSERT_TRUE(MainLoop::runUntil([&] { return form.submission().has_value(); }, 5s));
    EXPECT_EQ(form.submission()->token, *owner->model->registrationExchange().code().get());

    auto answered = answerOnChannel();
    // Each model receives its check by itself, so one window can reach the comparison before the
    // other. Waiting for both in one condition keeps the clicks below from hitting a page that is
    // not there yet.
    ASSERT_TRUE(MainLoop::runUntil(
        [&] {
            return sheet->page() == MacDeviceRegistrationSheet::Page::comparison &&
                   form.page() == PushRegistrationForm::Page::comparison;
        },
        5s));
    EXPECT_TRUE(saveSheet(*sheet, "pairing-sheet-comparison.png"));
    EXPECT_TRUE(snapshot("pairing-push-form-comparison-with-sheet.png"));
    EXPECT_EQ(owner->model->registrationExchange().fingerprintCheck().get()->comparisonCode,
              requester->model->registrationExchange().fingerprintCheck().get()->comparisonCode)
        << "both show the same tiles";
    // Confirms in both windows with the pointer, the owner's sheet first and then the requester's
    // form. Only after both clicks does the test wait for completion.
    for (Gtk::Widget* root : {static_cast<Gtk::Widget*>(sheet.get()), static_cast<Gtk::Widget*>(&form)}) {
        auto* confirm = dynamic_cast<Gtk::Button*>(findNamed(root, "registration.fingerprint.confirm"));
        ASSERT_NE(confirm, nullptr);
        ASSERT_TRUE(click(*confirm)) << "registration.fingerprint.confirm";
    }
    ASSERT_TRUE(MainLoop::runUntil([&] { return sheet->page() == MacDeviceRegistrationSheet::Page::completion; }, 10s));
    ASSERT_TRUE(answered->waitFor());
    EXPECT_EQ(registered, 1);
    // What the owner's sheet calls the registered device is the requester's fingerprint, and the
    // same value must later reach the permissions and the removal callbacks.
    const auto added = requester->model->identity->fingerprint();
    EXPECT_EQ(sheet->registered(), added);
    EXPECT_TRUE(saveSheet(*sheet, "pairing-sheet-completion.png"));
    // The check mark stands at the top, beside the title, however tall the texts beside it are.
    auto* title = findNamed(sheet.get(), "registration.completed.name");
    ASSERT_NE(title, nullptr);
    // Climbs from the name to the column of texts and on to the row around it, whose first child
    // is the mark. Another container between the name and the row would break this path.
    auto* mark = dynamic_cast<Gtk::Image*>(title->get_parent()->get_parent()->get_first_child());
    ASSERT_NE(mark, nullptr);
    // The bound is relative to the icon size: a mark of 24 pixels may take up to 48. A mark
    // stretched to the height of the texts beside it would exceed that.
    EXPECT_LE(mark->get_height(), 2 * mark->get_pixel_size()) << "not stretched down the whole row";
    // Return (the window's default action) sets up the new device's permissions.
    EXPECT_TRUE(permissionsOpened.empty());
    g_signal_emit_by_name(sheet->gobj(), "activate-default");
    // A button pressed by the keyboard shows itself pressed for a moment before it acts.
    MainLoop::runUntil([&] { return !permissionsOpened.empty(); }, 2s);
    EXPECT_EQ(permissionsOpened, std::vector<std::string>{added});

    // This click only opens the confirmation. The unregister callback has to wait for the dialog's
    // accept button, so `removed` is checked after that press and not here.
    ASSERT_TRUE(click(sheet->unregisterButton())) << "registration.completed.unregister";
    ASSERT_NE(sheet->removalDialog(), nullptr);
    ui::testing::settleWindow(GTK_WIDGET(sheet->removalDialog()->gobj()));
    auto* dialog = sheet->removalDialog();
    auto* remove = dynamic_cast<Gtk::Button*>(dialog->get_widget_for_response(Gtk::ResponseType::ACCEPT));
    ASSERT_NE(remove, nullptr);
    EXPECT_TRUE(saveSheet(*dialog, "pairing-sheet-removal.png"));
    press(*remove);
    EXPECT_EQ(removed, std::vector<std::string>{added});
    // The sheet owns the dialog and drops it once it is answered. The earlier `dialog` pointer
    // must not be used after the press, so the check asks the sheet again.
    EXPECT_EQ(sheet->removalDialog(), nullptr);
    sheet.reset();
}

// The push retry follows the model's preferences, as the rest of the sheet does, whatever the
// standard preferences say.
TEST_F(PairingFormsTest, PushRetryReadsTheModelsPreferences) {
    struct Case {
        const char* name;
        // Three states rather than two: no value means the key is removed from the preferences,
        // which must count as switched on and produce one request.
        std::optional<bool> apns;
        int requests;
    };
    const Case cases[] = {{"switched off", false, 0}, {"switched on", true, 1}, {"never set", std::nullopt, 1}};
    for (const auto& c : cases) {
        auto prefs = owner->preferences;
        // `prefs` is the very object given to the model, so the change reaches it without the
        // model being built anew. Each case sets or removes the key, leaving nothing over from the
        // case before.
        if (c.apns) prefs->set("connection.apns", *c.apns);
        else prefs->remove("connection.apns");
        owner->model->pushExchange().setDeviceTokenAvailable(false);
        // A missing token together with a status text brings the sheet to its push failure page.
        // The gateway itself is configured, so the noGateway page does not apply.
        owner->model->pushExchange().setStatus(std::string("The push service refused this computer."));
        auto sheet = std::make_unique<MacDeviceRegistrationSheet>(owner->model, KeyRegistrationMethod::qr, nullptr,
                                                                  nullptr, clock);
        int requests = 0;
        sheet->requestPushRegistration = [&] { ++requests; };
        sheet->present();
        settle();
        EXPECT_EQ(sheet->page(), MacDeviceRegistrationSheet::Page::pushFailure) << c.name;
        if (c.requests) {
            EXPECT_TRUE(saveSheet(*sheet, "pairing-sheet-push-failure.png"));
        }
        // The button works in all three cases; what differs is whether the press leads to a
        // request. With the preference off the page stays useful for reading the reason but asks
        // for nothing.
        press(sheet->pushRetryButton());
        EXPECT_EQ(requests, c.requests) << c.name;
    }
}

// While the identity waits for the keyring to be unlocked the sheet says so and registers nothing; a
// failed load then shows its error with the button that loads the keys again.
TEST_F(PairingFormsTest, TheSheetWaitsForTheKeyringThenShowsTheIdentitysFailure) {
    owner->model->pushExchange().setDeviceTokenAvailable(true);
    // Set before the sheet is created, so the sheet meets a loading identity when it opens. It was
    // given the QR method and would otherwise start an invitation at once.
    owner->model->identityLoading.set(true);
    auto sheet =
        std::make_unique<MacDeviceRegistrationSheet>(owner->model, KeyRegistrationMethod::qr, nullptr, nullptr, clock);
    sheet->present();
    settle();
    EXPECT_EQ(sheet->page(), MacDeviceRegistrationSheet::Page::identityFailure);
    EXPECT_EQ(sheet->identityText().get_text().raw(), localized("pairing.keyring.waiting"));
    EXPECT_FALSE(sheet->reloadKeysButton().get_visible());
    EXPECT_FALSE(sheet->identityText().has_css_class("pairing-failure-text")) << "a wait, not a failure";
    EXPECT_FALSE(owner->model->registrationExchange().pairingQR().get()) << "no invitation without the identity";
    EXPECT_TRUE(saveSheet(*sheet, "pairing-sheet-keyring-waiting.png"));

    owner->model->identityLoading.set(false);
    // Loading is cleared first and the error set after it. Both announcements reach the sheet by
    // the time settle() returns, and the page stays identityFailure while its text, style class
    // and reload button change.
    owner->model->identityError.set(std::string("The keychain is locked."));
    settle();
    EXPECT_EQ(sheet->page(), MacDeviceRegistrationSheet::Page::identityFailure);
    EXPECT_EQ(sheet->identityText().get_text().raw(), "The keychain is locked.");
    EXPECT_TRUE(sheet->identityText().has_css_class("pairing-failure-text"));
    EXPECT_TRUE(sheet->reloadKeysButton().get_visible());
}

TEST_F(PairingFormsTest, SheetOpenedWithAMethodAsksOnceAndBackCancels) {
    owner->model->pushExchange().setDeviceTokenAvailable(true);
    auto sheet =
        std::make_unique<MacDeviceRegistrationSheet>(owner->model, KeyRegistrationMethod::qr, nullptr, nullptr, clock);
    sheet->present();
    // No segment is pressed: a sheet opened with a method starts the invitation by itself and goes
    // to the QR page.
    ASSERT_TRUE(MainLoop::runUntil([&] { return sheet->page() == MacDeviceRegistrationSheet::Page::qr; }, 5s));
    EXPECT_EQ(sheet->currentSheetWidth(), sheet->currentQRSide() + 260);
    EXPECT_TRUE(saveSheet(*sheet, "pairing-sheet-qr.png"));
    // Below the code, the clock beside the waiting text.
    auto* waiting = findNamed(sheet.get(), "qr.scan.waiting");
    ASSERT_NE(waiting, nullptr);
    auto* clockSymbol = dynamic_cast<Gtk::Image*>(waiting->get_first_child());
    ASSERT_NE(clockSymbol, nullptr);
    EXPECT_EQ(clockSymbol->get_icon_name().raw(), ui::iconForSymbol("clock"));
    auto* text = dynamic_cast<Gtk::Label*>(clockSymbol->get_next_sibling());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->get_text().raw(), localized("qr.scan.waiting"));
    // The invitation text is kept and compared after further turns of the loop. If a refresh
    // started another registration, the sheet would show a new code while someone is scanning the
    // first.
    const auto first = owner->model->registrationExchange().pairingQR().get();
    settle();
    EXPECT_EQ(owner->model->registrationExchange().pairingQR().get(), first) << "one request per opening";
    // The page and the withdrawn invitation are checked without running the loop, so back() must
    // do both before it returns.
    sheet->back();
    EXPECT_EQ(sheet->page(), MacDeviceRegistrationSheet::Page::method);
    EXPECT_FALSE(owner->model->registrationExchange().pairingQR().get()) << "going back cancels the registration";
}

TEST_F(PairingFormsTest, PairingResetShowsEachFailureApartAndFollowsThePairings) {
    // One entry per reset: the first reports two devices that failed, the second reports none. The
    // counter below picks the entry, so the test may run the removal twice and no more.
    std::vector<std::vector<std::string>> results{{"Studio: the keychain refused.", "Laptop: no route stored."}, {}};
    int calls = 0;
    auto unregister = [&]() -> Task<std::vector<std::string>> { co_return results[static_cast<std::size_t>(calls++)]; };
    auto& section = present(std::make_unique<PairingResetSection>(owner->model, unregister));
    EXPECT_FALSE(section.removeButton().get_sensitive()) << "no paired device";

    // Pair the two devices through the models so that there is something to remove.
    const std::string code = showInvite(KeyRegistrationMethod::code);
    // Pairs the devices without any form: the requester joins through the exchange directly, while
    // the section under test watches the owner's model.
    auto joined =
        session::testing::start(RegistrationExchange::join(requester->model, code, KeyRegistrationMethod::code));
    // Gives the requester's join a chance to run before the owner begins to answer.
    MainLoop::drain();
    auto answered = answerOnChannel();
    ASSERT_TRUE(MainLoop::runUntil(
        [&] { return owner->model->registrationExchange().fingerprintCheck().get().has_value(); }, 5s));
    // Each side gets its check separately, so the loop waits for the one it is about to confirm
    // before reading the id from it.
    for (const auto& d : {owner, requester}) {
        ASSERT_TRUE(MainLoop::runUntil(
            [&] { return d->model->registrationExchange().fingerprintCheck().get().has_value(); }, 5s));
        d->model->registrationExchange().confirmFingerprint(
            d->model->registrationExchange().fingerprintCheck().get()->id);
    }
    ASSERT_TRUE(answered->waitFor());
    settle();
    EXPECT_TRUE(section.removeButton().get_sensitive());

    // The devices stay paired throughout, so the button turning insensitive can only come from the
    // prompt. Removing the prompt has to bring it back, which the press further down depends on.
    owner->model->personalDirectory().showPairingForTesting(session::PersonalPairingPrompt{"Studio", "", false, true});
    settle();
    EXPECT_FALSE(section.removeButton().get_sensitive()) << "a personal pairing is under way";
    owner->model->personalDirectory().showPairingForTesting(std::nullopt);
    settle();

    press(section.removeButton());
    ASSERT_NE(section.confirmation(), nullptr);
    EXPECT_TRUE(ui::testing::saveWindowPng(*section.confirmation(),
                                           ui::testing::artifacts() / "pairing-reset-confirmation.png"));
    section.confirmation()->response(Gtk::ResponseType::ACCEPT);
    // The counter rises when the removal starts, before the section has dealt with its result.
    // Waiting for resetting() to end as well means the failures are ready to be read.
    ASSERT_TRUE(MainLoop::runUntil([&] { return calls == 1 && !section.resetting(); }, 5s));
    settle();
    // The failures stand in the order returned, with an empty line between them, so a long message
    // cannot be mistaken for the start of the next.
    EXPECT_EQ(section.failures().get_text().raw(), "Studio: the keychain refused.\n\nLaptop: no route stored.");
    EXPECT_TRUE(section.failures().get_visible());
    EXPECT_TRUE(snapshot("pairing-reset-failures.png"));

    // Starts the second removal directly, passing over the confirmation that the first went
    // through. Its empty result must hide the text left by the first.
    section.startReset();
    ASSERT_TRUE(MainLoop::runUntil([&] { return calls == 2 && !section.resetting(); }, 5s));
    EXPECT_FALSE(section.failures().get_visible()) << "the next attempt clears the old failures";
}

// A keychain in memory whose reads fail while `locked`.
class LockedReadsKeychain final : public platform::keychain::Keychain {
public:
    // Public so that a test can switch it while a model is already using the keychain. It affects
    // find() alone; adding, updating and removing keep working on the inner store.
    bool locked = false;
    platform::keychain::Result<platform::keychain::Item> find(const platform::keychain::Query& q) override {
        // The error differs from an item that was not found, so a caller can tell "cannot be read"
        // from "there is none". The test below rests on that difference.
        if (locked) return std::unexpected(platform::keychain::Status::interactionNotAllowed);
        return memory.find(q);
    }
    platform::keychain::Status add(const std::string& service, const std::string& account,
                                   const platform::keychain::Item& item) override {
        return memory.add(service, account, item);
    }
    platform::keychain::Status update(const platform::keychain::Query& q, const Bytes& data,
                                      const std::optional<Bytes>& generic) override {
        return memory.update(q, data, generic);
    }
    platform::keychain::Status remove(const platform::keychain::Query& q) override { return memory.remove(q); }

private:
    platform::keychain::MemoryKeychain memory;
};

// The paired devices that cannot be read do not keep the removal from the user; none read does.
TEST_F(PairingFormsTest, PairingResetIsOfferedWhenThePairedDevicesCannotBeRead) {
    auto keychain = std::make_shared<LockedReadsKeychain>();
    auto c = configuration(session::testing::identityOn(clock, {1}, session::testing::freshKeys(), keychain));
    auto model = SessionModel::create(std::move(c));
    auto unregister = []() -> Task<std::vector<std::string>> { co_return std::vector<std::string>{}; };
    auto& section = present(std::make_unique<PairingResetSection>(model, unregister));
    EXPECT_FALSE(section.removeButton().get_sensitive()) << "no paired device";
    // Locked only after the model and section exist, so the identity is created with readable keys
    // and the first check sees a true "no paired device".
    keychain->locked = true;
    // Locking the keychain announces no change of the model, so the section would not look again
    // by itself.
    section.refresh();
    EXPECT_TRUE(section.removeButton().get_sensitive()) << "the paired devices cannot be read";
    // The section stays in the fixture's window until TearDown, so the keychain is made readable
    // again for whatever still uses it.
    keychain->locked = false;
}

TEST_F(PairingFormsTest, AFingerprintsLabelIsACaptionAndItsValueAFootnote) {
    ui::installStyles();
    // A value of 64 characters makes sixteen groups of four. The expected text comes from the same
    // grouping function, so the test is about the text styles and not about the grouping.
    auto& fingerprint = present(std::make_unique<Fingerprint>("This computer", std::string(64, 'a')));
    ui::testing::expectTextStyles(&fingerprint, {{"This computer", "vexa-caption"},
                                                 {protocol::groupedFingerprint(std::string(64, 'a')), "vexa-footnote"}});
}

TEST_F(PairingFormsTest, OwnFingerprintInGroupsOrUnavailable) {
    auto& row = present(std::make_unique<OwnFingerprintRow>(owner->model));
    EXPECT_EQ(row.get_name(), "settings.device.fingerprint");
    EXPECT_EQ(row.shownValue(), owner->model->ownFingerprint.get());
    EXPECT_TRUE(snapshot("pairing-own-fingerprint.png"));
    owner->model->ownFingerprint.set("");
    settle();
    EXPECT_EQ(row.shownValue(), localized("status.unavailable"));
    // The fingerprint is still empty from the step before, so both conditions hold at once.
    // Waiting for the keyring must win over "unavailable", because the value may yet arrive.
    owner->model->identityLoading.set(true);
    settle();
    EXPECT_EQ(row.shownValue(), localized("pairing.keyring.waiting"));
}

// The comparison names the other computer by the name the exchange gave, or as the other computer, and
// draws a computer either way.
TEST_F(PairingFormsTest, TheRegistrationComparisonNamesTheOtherComputer) {
    auto& confirmation = present(std::make_unique<RegistrationFingerprintConfirmation>(owner->model, nullptr, clock));
    const std::string own = owner->model->ownFingerprint.get();
    struct Case {
        const char* name;
        // Whether this computer takes the owner's part in the check. It decides which of the two
        // fingerprints below is its own.
        bool owner;
        std::optional<std::string> peerName;
        std::string label, prompt;
    };
    const Case cases[] = {
        {"owner, named by the hello", true, "Studio", "Studio", "Compare this code with the one on Studio."},
        {"owner, no name", true, std::nullopt, "Other computer",
         "Compare this code with the one on the other computer."},
        {"joining", false, std::nullopt, "Other computer", "Compare this code with the one on the other computer."},
    };
    for (const auto& c : cases) {
        keyexchange::RegistrationFingerprintCheck check;
        check.id = Uuid::random();
        // Exactly one of the two fingerprints is this model's. For an owner the check holds its
        // own value and 64 times "b"; for the joining side it holds 64 times "a" and its own
        // value.
        check.ownerFingerprint = c.owner ? own : std::string(64, 'a');
        check.requesterFingerprint = c.owner ? std::string(64, 'b') : own;
        check.comparisonCode = "1234 5678 9012 3456 7890 1234";
        check.peerName = c.peerName;
        owner->model->registrationExchange().showFingerprintCheckForTesting(check);
        settle();
        // Asked for again after every check, since the panel belongs to the confirmation and
        // exists only while there is a check; a pointer kept from an earlier case might no longer
        // be valid.
        ASSERT_NE(confirmation.panel(), nullptr) << c.name;
        EXPECT_EQ(std::string(confirmation.panel()->prompt().get_text()), c.prompt) << c.name;
        EXPECT_EQ(confirmation.panel()->diagram().peerName(), c.label) << c.name;
        EXPECT_EQ(confirmation.panel()->diagram().peerSymbol(), "desktopcomputer") << c.name;
    }
    EXPECT_TRUE(snapshot("pairing-registration-comparison-named.png"));
}

// GTK measures each widget with no width and with a huge one and warns ("Expect overlapping widgets") when
// the first comes out lower; the comparison was laid out again, and warned, several times a second.
TEST_F(PairingFormsTest, TheComparisonLaysOutWithoutOverlapWarnings) {
    // Created before the first window, so warnings from the very first layout are caught too.
    ui::testing::LogCapture log;
    // One width with room and one that is tight, because the decision buttons and wrapping texts
    // are arranged differently when space runs short.
    for (int width : {520, 380}) {
        SCOPED_TRACE(width);
        // Each pass replaces the fixture's window, destroying the confirmation of the pass before.
        // Only one of them is laid out at a time.
        auto& confirmation =
            present(std::make_unique<RegistrationFingerprintConfirmation>(owner->model, nullptr, clock), width);
        keyexchange::RegistrationFingerprintCheck check;
        check.id = Uuid::random();
        check.ownerFingerprint = std::string(64, 'a');
        check.requesterFingerprint = owner->model->ownFingerprint.get();
        check.comparisonCode = "1234 5678 9012 3456 7890 1234";
        owner->model->registrationExchange().showFingerprintCheckForTesting(check);
        settle();
        ASSERT_NE(confirmation.panel(), nullptr);
        // Guards the test against passing for nothing: with the hint hidden, the row in question
        // would not be measured and no warning could appear.
        ASSERT_TRUE(confirmation.panel()->mismatchHint().get_visible()) << "the hint's row is the one that warned";
        // The countdown's tick lays the view out again.
        confirmation.queue_resize();
        settle();
        EXPECT_TRUE(snapshot("pairing-registration-comparison-" + std::to_string(width) + ".png"));
    }
    // Every captured message becomes a failure of its own, reported after both widths have run, so
    // one run shows all the warnings.
    for (const auto& message : log.messages()) ADD_FAILURE() << message;
}

// While the registration works on its own the sheet says so beside a spinner, on one line: given only its
// minimum width, the wrapping text once stood one word per line.
TEST_F(PairingFormsTest, TheSheetsBusyPageSaysAddingTheDeviceOnOneLine) {
    owner->model->pushExchange().setDeviceTokenAvailable(true);
    auto sheet = std::make_unique<MacDeviceRegistrationSheet>(
        owner->model, std::nullopt, [](const std::string&) {}, [](const std::string&) {}, clock);
    sheet->set_modal(false);
    sheet->present();
    settle();
    press(sheet->picker().segment(KeyRegistrationMethod::code));
    ASSERT_TRUE(MainLoop::runUntil([&] { return sheet->page() == MacDeviceRegistrationSheet::Page::code; }, 5s));
    // Sets the model's busy state directly, since a real registration would pass through it too
    // quickly to measure. The invitation is still there, so this also shows that busy takes
    // precedence over the code page.
    session::testing::registrationState(*owner->model).registrationBusy.set(true);
    ASSERT_TRUE(MainLoop::runUntil([&] { return sheet->page() == MacDeviceRegistrationSheet::Page::busy; }, 2s));
    settle();
    auto* row = dynamic_cast<ui::BusyRow*>(findNamed(sheet.get(), "registration.busy"));
    ASSERT_NE(row, nullptr);
    auto& label = row->label();
    EXPECT_EQ(std::string(label.get_text()), localized("pairing.device.in.progress"));
    int minimum = 0, natural = 0, ignored = 0;
    // Measured with no height given, the natural width is that of the unwrapped text. If it is 180
    // pixels, the label must have been given at least 180. The baselines are not needed, so both
    // go to one variable.
    label.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, ignored, ignored);
    EXPECT_GE(label.get_width(), natural) << "the whole text on one line";
    EXPECT_TRUE(saveSheet(*sheet, "pairing-sheet-busy.png"));
    // Ends the artificial state before the sheet is destroyed, so that it does not last into the
    // teardown of the model.
    session::testing::registrationState(*owner->model).registrationBusy.set(false);
}

TEST_F(PairingFormsTest, PersonalPairingShowsWhatThePromptHolds) {
    int approvals = 0, cancels = 0;
    auto& confirmation = present(std::make_unique<PersonalPairingConfirmation>(
        owner->model, [&] { ++approvals; }, [&] { ++cancels; }, clock));
    EXPECT_FALSE(confirmation.get_visible()) << "nothing without a prompt";
    struct Case {
        const char* name;
        session::PersonalPairingPrompt prompt;
        bool panel;
        bool waitingDiagram;
        bool cancelButton;  // the separate cancel, beside or instead of the decision
    };
    // Going by the case names, the third field of the prompt says this side has approved and the
    // fourth that the request came in. Approval keeps the panel but replaces the decision with the
    // separate cancel button.
    const Case cases[] = {
        {"waiting", {"Studio", "", false, true}, false, true, true},
        {"incoming", {"Studio", "AB12 CD34 EF56", false, true}, true, false, false},
        {"outgoing", {"Studio", "AB12 CD34 EF56", false, false}, true, false, false},
        {"approved", {"Studio", "AB12 CD34 EF56", true, false}, true, false, true},
    };
    for (const auto& c : cases) {
        owner->model->personalDirectory().showPairingForTesting(c.prompt);
        settle();
        EXPECT_TRUE(confirmation.get_visible()) << c.name;
        EXPECT_EQ(confirmation.panel() != nullptr, c.panel) << c.name;
        EXPECT_EQ(confirmation.waitingDiagram().get_visible(), c.waitingDiagram) << c.name;
        EXPECT_EQ(confirmation.cancelButton().get_visible(), c.cancelButton) << c.name;
        // Exactly one cancel is on show whenever anything is.
        int cancelsShown = 0;
        std::function<void(Gtk::Widget*)> count = [&](Gtk::Widget* w) {
            // Several widgets share this name: the separate cancel and the ones inside the
            // decision's two layouts. Counting only the mapped ones shows that no state offers two
            // cancels, or none.
            if (w->get_name() == "pair.personal.cancel" && w->get_mapped()) ++cancelsShown;
            for (auto* child = w->get_first_child(); child; child = child->get_next_sibling()) count(child);
        };
        count(&confirmation);
        EXPECT_EQ(cancelsShown, 1) << c.name;
        EXPECT_TRUE(snapshot(std::string("pairing-personal-") + c.name + ".png"));
    }
    // The loop ended with an approved prompt, which has no decision to press. An unapproved one
    // brings both buttons back for the steps below.
    owner->model->personalDirectory().showPairingForTesting(
        session::PersonalPairingPrompt{"Studio", "AB12", false, false});
    settle();
    owner->model->personalDirectory().setBusyForTesting(true);
    settle();
    // No second action while one runs.
    for (const char* name : {"pair.personal.confirm", "pair.personal.cancel"}) {
        auto* button = findNamed(&confirmation, name);
        ASSERT_NE(button, nullptr) << name;
        EXPECT_FALSE(button->get_sensitive()) << name;
    }
    owner->model->personalDirectory().setBusyForTesting(false);
    settle();
    // The same button that was insensitive a moment ago must work again once the directory is
    // idle. One approval and no cancel show that the two callbacks are not mixed up.
    press(*dynamic_cast<Gtk::Button*>(findNamed(&confirmation, "pair.personal.confirm")));
    EXPECT_EQ(approvals, 1);
    EXPECT_EQ(cancels, 0);

    // While there is an exchange, the time it has left counts down at the top, above the codes.
    auto& discovery = owner->model->personalDirectory().discoveryForTesting();
    discovery.exchange = directory::PersonalDeviceExchange{};
    // Leaves 125 seconds, or two minutes and five seconds, measured on the fixture's clock. The
    // confirmation was given that same clock, so the remaining time does not depend on how fast
    // the test runs.
    discovery.exchange->expiresAt = clock->now() + std::chrono::seconds(125);
    // Writing the exchange into the discovery announces nothing. Showing a prompt after it makes
    // the view refresh and find the exchange, so the two steps cannot be swapped.
    owner->model->personalDirectory().showPairingForTesting(
        session::PersonalPairingPrompt{"Studio", "AB12 CD34 EF56", false, true});
    settle();
    auto* remaining = findNamed(&confirmation, "pair.personal.remaining");
    ASSERT_NE(remaining, nullptr);
    EXPECT_EQ(confirmation.get_first_child(), remaining);
    EXPECT_EQ(remaining->get_next_sibling(), confirmation.panel());
    EXPECT_TRUE(snapshot("pairing-personal-countdown.png"));
    // Again the exchange changes first and the prompt second. This time the countdown must
    // disappear although the codes remain on show.
    discovery.exchange.reset();
    owner->model->personalDirectory().showPairingForTesting(
        session::PersonalPairingPrompt{"Studio", "AB12 CD34 EF56", false, false});
    settle();
    EXPECT_EQ(findNamed(&confirmation, "pair.personal.remaining"), nullptr);
}
}  // namespace
}  // namespace vexa::pairing::views

namespace vexa::pairing::views {
namespace {

// Without a gateway nothing registers, so neither sheet may wait on one: both say what is missing, name
// the set-up command and offer the gateway's settings.
TEST_F(PairingFormsTest, WithNoGatewayBothSheetsOfferTheGatewayInsteadOfWaiting) {
    // Settings read from empty defaults describe no gateway, replacing the ones the fixture's
    // constructor set.
    pushGateway->setSettings(signaling::GatewaySettings::fromDefaults(*UserDefaults::inMemory()));
    owner->model->pushExchange().setDeviceTokenAvailable(false);
    owner->model->pushExchange().setStatus(localized("push.gateway.none"));
    auto sheet = std::make_unique<MacDeviceRegistrationSheet>(owner->model, KeyRegistrationMethod::code, nullptr,
                                                              nullptr, clock);
    int requests = 0;
    sheet->requestPushRegistration = [&] { ++requests; };
    sheet->present();
    settle();
    // The sheet was opened for a code, but the missing gateway takes precedence: no invitation is
    // started that nobody could be told about.
    EXPECT_EQ(sheet->page(), MacDeviceRegistrationSheet::Page::noGateway);
    auto& rows = sheet->gatewayRows();
    EXPECT_TRUE(rows.get_mapped());
    EXPECT_TRUE(rows.addressEntry().get_mapped());
    EXPECT_TRUE(rows.authorityEntry().get_mapped());
    EXPECT_FALSE(rows.useButton().get_sensitive()) << "nothing to use before an address";
    EXPECT_TRUE(saveSheet(*sheet, "pairing-sheet-no-gateway.png"));

    // An address the client would not post to is refused in place, and nothing registers.
    rows.addressEntry().set_text("http://push.example.org");
    // Any address enables the button; whether it is acceptable is decided on the press. An http
    // address therefore gets as far as a visible problem text, while the page and the request
    // count stay unchanged.
    EXPECT_TRUE(rows.useButton().get_sensitive());
    press(rows.useButton());
    EXPECT_TRUE(rows.problemText().get_visible());
    EXPECT_FALSE(rows.problemText().get_text().empty());
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(sheet->page(), MacDeviceRegistrationSheet::Page::noGateway);
    sheet.reset();

    auto& form = present(std::make_unique<PushRegistrationForm>(requester->model, 200, KeyRegistrationMethod::code,
                                                                nullptr, silentCamera(), clock));
    EXPECT_EQ(form.page(), PushRegistrationForm::Page::noGateway);
    EXPECT_TRUE(form.gatewayRows().addressEntry().get_mapped());
    // The form stops at the gateway rows before a reader is made.
    EXPECT_EQ(form.reader(), nullptr) << "no camera for a join that cannot happen";
    EXPECT_TRUE(snapshot("pairing-form-no-gateway.png"));
}

// A gateway once set can still be changed or removed: the sheets name the command that sets one up as a
// person runs it, and link to the gateway's rows in Settings, also where they show only the error and
// Register Again.
TEST_F(PairingFormsTest, TheSheetsLinkToTheGatewayRowsInSettings) {
    // Counts across all three places that offer the link: the sheet's failure page is the first,
    // the form the second and the gateway rows the third. A jump by two would betray a press
    // reported twice.
    int opened = 0;
    auto open = [&] { ++opened; };
    const std::string reason = localizedFormat("push.gateway.unreachable", {"Connection refused"});
    owner->model->pushExchange().setDeviceTokenAvailable(false);
    owner->model->pushExchange().setStatus(reason);
    auto sheet = std::make_unique<MacDeviceRegistrationSheet>(owner->model, KeyRegistrationMethod::code, nullptr,
                                                              nullptr, clock);
    sheet->present();
    settle();
    ASSERT_EQ(sheet->page(), MacDeviceRegistrationSheet::Page::pushFailure);
    EXPECT_FALSE(sheet->gatewaySettingsButton().get_visible()) << "a link with nowhere to go";
    // The way to Settings may arrive after the sheet is already on show, and the hidden link has
    // to appear then.
    sheet->setOpenGatewaySettings(open);
    settle();
    EXPECT_TRUE(sheet->gatewaySettingsButton().get_mapped());
    press(sheet->gatewaySettingsButton());
    EXPECT_EQ(opened, 1);
    sheet.reset();

    requester->model->pushExchange().setDeviceTokenAvailable(false);
    requester->model->pushExchange().setStatus(reason);
    auto form = std::make_unique<PushRegistrationForm>(requester->model, 200, KeyRegistrationMethod::code, nullptr,
                                                       silentCamera(), clock);
    // Here the callback is set before the form is shown, the other order from the sheet above.
    // Both must lead to a visible link.
    form->setOpenGatewaySettings(open);
    auto& shown = present(std::move(form));
    // The same trouble looks different on the two sides: the sheet turns to a page of its own,
    // while the form stays on entry and shows the reason and the link there.
    ASSERT_EQ(shown.page(), PushRegistrationForm::Page::entry);
    EXPECT_TRUE(shown.gatewaySettingsButton().get_mapped());
    press(shown.gatewaySettingsButton());
    EXPECT_EQ(opened, 2);

    // Without a gateway: the rows' command and their own link.
    pushGateway->setSettings(signaling::GatewaySettings::fromDefaults(*UserDefaults::inMemory()));
    owner->model->pushExchange().setStatus(localized("push.gateway.none"));
    auto bare = std::make_unique<MacDeviceRegistrationSheet>(owner->model, KeyRegistrationMethod::code, nullptr,
                                                             nullptr, clock);
    // One call serves both links, the one beside the push retry and the one in the gateway rows,
    // which is the one visible on this page.
    bare->setOpenGatewaySettings(open);
    bare->present();
    settle();
    ASSERT_EQ(bare->page(), MacDeviceRegistrationSheet::Page::noGateway);
    const auto* command = dynamic_cast<Gtk::Label*>(findNamed(&bare->gatewayRows(), "push.gateway.command"));
    ASSERT_TRUE(command);
    // Spelled out rather than taken from PushGatewayRows::setupCommand, so a change of the
    // constant has to be made here on purpose as well.
    EXPECT_EQ(command->get_text().raw(), "sudo vexa-push-gateway setup --host NAME --enable");
    EXPECT_TRUE(bare->gatewayRows().settingsButton().get_mapped());
    press(bare->gatewayRows().settingsButton());
    EXPECT_EQ(opened, 3);
}

TEST_F(PairingFormsTest, AGatewayOutOfReachShowsItsReasonAndTheRetryOnBothSheets) {
    const std::string reason =
        localizedFormat("push.gateway.unreachable", {"Could not connect to push.example.org: Connection refused"});
    owner->model->pushExchange().setDeviceTokenAvailable(false);
    owner->model->pushExchange().setStatus(reason);
    auto sheet = std::make_unique<MacDeviceRegistrationSheet>(owner->model, KeyRegistrationMethod::code, nullptr,
                                                              nullptr, clock);
    // Shared by the sheet and the form, so the expected count is 1 after the sheet's retry and 2
    // after the form's.
    int requests = 0;
    sheet->requestPushRegistration = [&] { ++requests; };
    sheet->present();
    settle();
    EXPECT_EQ(sheet->page(), MacDeviceRegistrationSheet::Page::pushFailure);
    EXPECT_TRUE(sheet->pushRetryButton().get_mapped());
    EXPECT_TRUE(saveSheet(*sheet, "pairing-sheet-gateway-unreachable.png"));
    press(sheet->pushRetryButton());
    EXPECT_EQ(requests, 1);
    sheet.reset();

    requester->model->pushExchange().setDeviceTokenAvailable(false);
    requester->model->pushExchange().setStatus(reason);
    auto& form = present(std::make_unique<PushRegistrationForm>(requester->model, 200, KeyRegistrationMethod::code,
                                                                nullptr, silentCamera(), clock));
    // Set after the form is on show, so the callback has to be looked up when the button is
    // pressed and not when the form is built.
    form.requestPushRegistration = [&] { ++requests; };
    EXPECT_EQ(form.page(), PushRegistrationForm::Page::entry);
    EXPECT_TRUE(form.pushStatusText().get_mapped());
    EXPECT_EQ(form.pushStatusText().get_text().raw(), reason);
    EXPECT_TRUE(snapshot("pairing-form-gateway-unreachable.png"));
    press(form.pushRetryButton());
    EXPECT_EQ(requests, 2);

    // A token ends the trouble: the text and the button go.
    requester->model->pushExchange().setDeviceTokenAvailable(true);
    // The token was made available just before, and clearing the status removes the old reason
    // with it. Both changes are in place before settle() lets the form refresh.
    requester->model->pushExchange().setStatus(std::nullopt);
    settle();
    EXPECT_FALSE(form.pushStatusText().get_mapped());
    EXPECT_FALSE(form.pushRetryButton().get_mapped());
}

}  // namespace
}  // namespace vexa::pairing::views
