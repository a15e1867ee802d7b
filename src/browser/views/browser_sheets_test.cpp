/*
 * Drives the port sheet, the settings sheet with its authority page and the site dialog presenter
 * on a GTK main loop, and checks both their widgets and the stores behind them. The window tests
 * share a fixture that first shows a parent window. Sheets answer through tasks and signals, so a
 * test acts, lets the loop run until a condition holds, and then checks; where no turn of the loop
 * lies between, the effect must come within the call itself. Clears are held open by a helper,
 * which lets a test look at the sheet while one is running.
 */
#include "browser/views/browser_sheets.h"

#include <gtest/gtest.h>

#include <map>

#include "base/strings.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"
#include "ui/testing/x11_driver.h"

namespace vexa::browser::views {
namespace {

using Kind = BrowserWebsiteData::Kind;

// Every test on this fixture starts with a shown window, because the sheets and the presenter are
// built over window_.
class BrowserSheets : public ui::testing::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        show(std::make_unique<Gtk::Label>("browser window"), 640);
    }
    // Settles the window before saving, so the picture shows the finished layout. The callers drop
    // the result, so a picture that could not be saved fails no test.
    bool shot(Gtk::Window& window, const std::string& name) {
        settle(window);
        return ui::testing::saveWindowPng(window, ui::testing::artifacts() / ("browser-sheet-" + name + ".png"));
    }
};

TEST(BrowserPortSheetField, AcceptsOnlyAPortThatIsNeitherThePagesNorAllowedAlready) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> port;
    };
    // The page's port is 3000 and 9000 is allowed already, so both are refused though they are
    // valid numbers. The value counts and not the length: zeros in front of 8080 are accepted
    // however many there are, while the twenty nines exceed even 64 bits and must be refused
    // rather than wrap round to some port.
    const Case cases[] = {
        {"3000", std::nullopt},  {"8080", 8080},         {"+8080", std::nullopt}, {"8080 ", std::nullopt},
        {" 8080", std::nullopt}, {"65536", std::nullopt}, {"65535", 65535},       {"0", std::nullopt},
        {"08080", 8080},         {"9000", std::nullopt}, {"", std::nullopt},     {"80a", std::nullopt},
        {"99999999999999999999", std::nullopt}, {"00000000000000000008080", 8080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(BrowserPortSettingsView::parsedPort(c.text, 3000, {9000}), c.port);
    }
}

TEST_F(BrowserSheets, PortSheetOfATabWithoutALoopbackPageShowsOnlyTheInactiveText) {
    auto tab = RemoteBrowserWebTab::create(nullptr, nullptr, std::nullopt, {});
    BrowserPortSettingsView sheet(tab, window_.get());
    sheet.present();
    settle(sheet);
    EXPECT_TRUE(sheet.inactiveLabel().get_visible());
    // is_drawable() needs the widget to be mapped as well, so it is false when only a parent is
    // hidden; get_visible() would report just the widget's own flag.
    EXPECT_FALSE(sheet.field().is_drawable());
    EXPECT_FALSE(sheet.reloadButton().is_drawable());
    // With no page port and nothing allowed, 8080 passes parsedPort(), so a button that stays
    // insensitive shows that the missing page is what blocks adding.
    sheet.field().set_text("8080");
    EXPECT_FALSE(sheet.addButton().get_sensitive());
    shot(sheet, "port");
    sheet.hide();
}

// Clears that wait until the test settles them.
struct SteeredClears {
    std::vector<Kind> asked;
    // One slot only: a second clear running at the same time would overwrite the first one's
    // resolver, and the first would never finish.
    std::optional<Resolver<bool>> pending;
    // The action keeps a pointer to this object, so the object must outlive the sheet; the test
    // declares it first for that. The kind is noted before the wait, so a request can be seen
    // while its clear still runs.
    BrowserSettingsView::ClearData action() {
        return [this](Kind kind) -> Task<bool> {
            asked.push_back(kind);
            auto waiting = suspendWith<bool>([this](Resolver<bool> r) { pending = r; });
            co_return co_await std::move(waiting);
        };
    }
    // Waits for the request, as the clear may reach its wait on a later turn. The slot is emptied
    // before resolving, so the next call waits for a new request instead of finding the old one. A
    // failed wait leaves only this function, not the test.
    void settle(bool cleared) {
        ASSERT_TRUE(MainLoop::runUntil([&] { return pending.has_value(); }));
        auto r = *std::exchange(pending, std::nullopt);
        r.resolve(cleared);
    }
};

TEST_F(BrowserSheets, SettingsClearOnceAtATimeAndSayWhetherItWorked) {
    SteeredClears clears;
    BrowserPreferences preferences(UserDefaults::inMemory());
    BrowserSettingsView sheet(nullptr, std::nullopt, clears.action(), preferences, window_.get());
    sheet.present();
    settle(sheet);
    EXPECT_EQ(sheet.authoritiesButton(), nullptr) << "no store: no authority section";

    sheet.userAgentPicker().set_selected(1);
    // The choice reaches the preferences at once, with no save step and no turn of the loop.
    EXPECT_EQ(preferences.userAgent().get(), BrowserUserAgent::safari);

    press(sheet.cacheButton());
    // Called directly, this passes by the button, so it is clear() itself that must refuse while
    // another clear runs.
    sheet.clear(Kind::cache);
    settle();
    EXPECT_EQ(clears.asked, std::vector<Kind>{Kind::cache}) << "a second request while one runs is ignored";
    EXPECT_TRUE(sheet.clearing());
    EXPECT_FALSE(sheet.form().get_sensitive());
    clears.settle(true);
    ASSERT_TRUE(MainLoop::runUntil([&] { return !sheet.clearing(); }));
    EXPECT_EQ(sheet.completion(), "browser.settings.cache.cleared");
    EXPECT_TRUE(sheet.form().get_sensitive());
    EXPECT_EQ(std::string(sheet.status().get_text()), localized("browser.settings.cache.cleared"));
    EXPECT_TRUE(ui::testing::showsInTextStyle(&sheet.status(), localized("browser.settings.cache.cleared"),
                                              "vexa-callout"));
    shot(sheet, "settings");

    struct Case {
        const char* name;
        bool answer;      // the confirmation's destructive button, else Cancel
        bool cleared;     // what the clear reports
        std::optional<std::string> completion;
    };
    // The cases share one sheet, so their order matters. A cancelled confirmation must leave the
    // earlier message alone, which is why the first case still expects the one from the cache
    // clear; its cleared value is not used.
    const Case cases[] = {
        {"cancelled", false, true, "browser.settings.cache.cleared"},
        {"cleared", true, true, "browser.settings.data.cleared"},
        {"failed", true, false, "browser.settings.clear.failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests add up over the cases: one from the cache clear, still one after the cancelled
        // case, then two and three.
        const auto before = clears.asked.size();
        press(sheet.clearAllButton());
        ASSERT_TRUE(sheet.confirmation());
        if (std::string(c.name) == "cancelled") shot(*sheet.confirmation(), "clear-all");
        sheet.confirmation()->response(c.answer ? Gtk::ResponseType::ACCEPT : Gtk::ResponseType::CANCEL);
        ASSERT_TRUE(MainLoop::runUntil([&] { return !sheet.confirmation(); }));
        if (c.answer) {
            clears.settle(c.cleared);
            ASSERT_TRUE(MainLoop::runUntil([&] { return !sheet.clearing(); }));
            EXPECT_EQ(clears.asked.back(), Kind::all);
        }
        EXPECT_EQ(clears.asked.size(), before + (c.answer ? 1 : 0));
        EXPECT_EQ(sheet.completion(), c.completion);
        EXPECT_TRUE(sheet.form().get_sensitive()) << "the sheet stays usable";
    }
    EXPECT_EQ(std::string(sheet.status().get_text()), localized("browser.settings.clear.failed"));
    sheet.hide();
}

TEST_F(BrowserSheets, TrustingAnAuthorityWaitsForItsConfirmationAndAStaleOneCloses) {
    auto defaults = UserDefaults::inMemory();
    auto store = BrowserAuthorities::create(Uuid::random(), defaults, [] { return true; });
    const BrowserAuthority root{Bytes{1}, "AA:BB:CC", "Home Root CA", false};
    const BrowserAuthority lab{Bytes{2}, "DD:EE:FF", "Lab CA", false};
    // Filling the list directly skips any import, so the short byte values need not be real
    // certificates.
    store->items.set({root, lab});
    BrowserPreferences preferences(UserDefaults::inMemory());
    // The clear action is left empty, which is enough here because the test starts no clear.
    BrowserSettingsView sheet(store, std::string("Studio"), {}, preferences, window_.get());
    sheet.present();
    ASSERT_TRUE(sheet.authoritiesButton());
    press(*sheet.authoritiesButton());
    auto& page = *sheet.authorityPage();
    EXPECT_EQ(std::string(sheet.pages().get_visible_child_name()), "authorities");
    ui::testing::expectTextStyles(&page, {{localized("browser.certificate.fingerprint"), "vexa-caption"},
                                          {root.id, "vexa-caption"}});

    // Calls what a switch would trigger, without the widget. Turning on only sets the pending
    // authority and opens the confirmation; the store changes in confirm().
    page.switched(root.id, true);
    ASSERT_TRUE(page.pending());
    ASSERT_TRUE(page.confirmation());
    EXPECT_FALSE(store->items.get()[0].enabled) << "nothing changes before the confirmation";
    ui::testing::expectTextStyles(page.confirmation(), {{localized("browser.ca.confirm"), "vexa-headline"},
                                                        {localized("browser.certificate.fingerprint"), "vexa-caption"},
                                                        {root.id, "vexa-caption"}});
    shot(*page.confirmation(), "authority");
    page.cancelConfirmation();
    EXPECT_FALSE(page.pending());
    EXPECT_FALSE(store->items.get()[0].enabled);

    page.switched(root.id, true);
    page.confirm();
    EXPECT_TRUE(store->items.get()[0].enabled);
    page.switched(root.id, false);
    EXPECT_FALSE(store->items.get()[0].enabled) << "distrusting needs no confirmation";

    // Through the switch itself: its knob goes back to the stored value while the confirmation waits.
    page.cancelConfirmation();
    auto* toggle = page.toggle(root.id);
    ASSERT_TRUE(toggle);
    toggle->set_active(true);
    MainLoop::drain();
    ASSERT_TRUE(page.pending());
    // A Gtk::Switch keeps the knob's position (active) apart from the setting it controls (state),
    // so both are checked: a knob left on would show a trust that the store does not hold.
    EXPECT_FALSE(toggle->get_active()) << "still distrusted";
    EXPECT_FALSE(toggle->get_state());
    page.cancelConfirmation();
    MainLoop::drain();
    // The switch is looked up again by its id, since a rebuild of the page may have replaced the
    // widget and left the earlier pointer dangling.
    EXPECT_FALSE(page.toggle(root.id)->get_active());
    page.toggle(root.id)->set_active(true);
    MainLoop::drain();
    page.confirm();
    MainLoop::drain();
    EXPECT_TRUE(page.toggle(root.id)->get_active());
    EXPECT_TRUE(page.toggle(root.id)->get_state());
    page.toggle(root.id)->set_active(false);
    MainLoop::drain();
    EXPECT_FALSE(store->items.get()[0].enabled);
    EXPECT_FALSE(page.toggle(root.id)->get_active());

    page.switched(lab.id, true);
    ASSERT_TRUE(page.confirmation());
    // Sets the list again with lab still in it: a change of the list alone must not drop the
    // question. The next list lacks lab, and the checks follow without a turn of the loop, so the
    // confirmation has to close during set().
    store->items.set({root, lab});
    EXPECT_TRUE(page.pending()) << "still listed: still pending";
    store->items.set({root});
    EXPECT_FALSE(page.pending());
    EXPECT_FALSE(page.confirmation()) << "its authority left the list: the confirmation closed";
    sheet.hide();
}

TEST_F(BrowserSheets, SiteDialogsShowAsAlertsOverTheWindowAndAnswerThePage) {
    BrowserSiteDialogs dialogs;
    BrowserSiteDialogPresenter presenter(dialogs, *window_);
    // The presenter shows dialogs only while available, so this must come before the first
    // request.
    presenter.setAvailable(true);
    std::vector<std::string> answers;
    // A cancelled dialog answers with no value, recorded here as "null" to keep it apart from an
    // empty text. The wait's result is not checked here; the callers assert that the alert or its
    // field exists.
    auto ask = [&](platform::webview::PageDialog::Kind kind, std::string message, std::string text = {}) {
        dialogs.show({kind, std::move(message), std::move(text),
                      [&](std::optional<std::string> answer) { answers.push_back(answer.value_or("null")); }},
                     std::string("http://localhost:3000/"));
        // The alert is presented on a later turn of the loop: waited for, however slow the machine.
        MainLoop::runUntil([&] { return presenter.alert() && presenter.alert()->get_visible(); });
        settle();
    };
    using PageKind = platform::webview::PageDialog::Kind;

    ask(PageKind::alert, "Saved.");
    ASSERT_TRUE(presenter.alert());
    // The heading is the page's origin: scheme, host and port, without the closing slash of the
    // address passed in.
    EXPECT_EQ(std::string(presenter.alert()->property_text().get_value()), "http://localhost:3000");
    shot(*presenter.alert(), "alert");
    presenter.alert()->response(Gtk::ResponseType::OK);
    ASSERT_TRUE(MainLoop::runUntil([&] { return answers.size() == 1; }));

    ask(PageKind::confirm, "Delete the draft?");
    ASSERT_TRUE(presenter.alert());
    shot(*presenter.alert(), "confirm");
    std::string why;
    // With xdotool the key goes through the X server to the alert. Without it the test emits the
    // response a GTK dialog gives when it is closed without a button.
    if (ui::testing::hasXdotool()) {
        ASSERT_TRUE(ui::testing::sendKey(GTK_WIDGET(presenter.alert()->gobj()), "Escape", why)) << why;
    } else {
        presenter.alert()->response(Gtk::ResponseType::DELETE_EVENT);
    }
    ASSERT_TRUE(MainLoop::runUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers[1], "null") << "Escape cancels the confirm";

    ask(PageKind::prompt, "Your name?", "Ada");
    ASSERT_TRUE(presenter.field());
    EXPECT_EQ(std::string(presenter.field()->get_text()), "Ada");
    shot(*presenter.alert(), "prompt");
    presenter.field()->set_text("");
    presenter.alert()->response(Gtk::ResponseType::OK);
    ASSERT_TRUE(MainLoop::runUntil([&] { return answers.size() == 3; }));
    EXPECT_EQ(answers[2], "") << "an emptied field gives an empty text, not null";

    ask(PageKind::confirm, "Leave?");
    ASSERT_TRUE(presenter.alert());
    presenter.setAvailable(false);
    // Checked before the loop runs again, so the answer must be given inside setAvailable(). The
    // answer before it was an empty text, so "null" can only come from this dialog. The alert
    // itself may go later, hence the settle.
    EXPECT_EQ(answers.back(), "null") << "leaving the page in front cancels the pending dialog";
    settle();
    EXPECT_FALSE(presenter.alert());
}

}  // namespace
}  // namespace vexa::browser::views
