/*
 * Shows the connection page in a test window over a session model with a scripted transport. One
 * test checks placement and the error line, one the reset as the page starts it, and one calls the
 * reset task directly. The fixture records the model's phases in `seen`, and the reset tests count
 * or rule out phase changes from that list.
 */
#include "settings/views/connection_settings_page.h"

#include <gtest/gtest.h>

#include "base/task_outcome.h"
#include "session/testing/test_support.h"
#include "ui/appearance.h"
#include "ui/style_sheet.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"

namespace vexa::settings::views {
namespace {

using session::Phase;

class ConnectionPageTest : public ui::testing::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        session::SessionModel::Configuration c;
        c.role = session::Role::mac;
        c.clock = clock;
        c.cloudPreferences = UserDefaults::inMemory();
        c.identityProvider = [this] { return session::testing::identityOn(clock); };
        c.makeTransport = [] { return std::make_shared<session::testing::ScriptedTransport>(); };
        setup = session::SessionModel::create(std::move(c));
        phases = setup->phase.observe([this](const Phase& phase) { seen.push_back(phase); });
    }
    // `page` points to a widget handed over to the window, so it is cleared before the base class
    // tears down. The phase subscription ends before the model is released, and the last drain
    // runs callbacks still queued, so that none reaches the next test.
    void TearDown() override {
        page = nullptr;
        WindowTest::TearDown();
        phases.cancel();
        setup = nullptr;
        MainLoop::drain();
    }
    ConnectionSettingsPage& showPage() {
        ConnectionSettingsGroups groups;
        // The slots are listed in the order the page must place them. Each gets its own label,
        // "group 1" to "group 7", and `order` becomes the expected sequence.
        for (auto* slot : {&groups.fingerprint, &groups.routes, &groups.gateway, &groups.cloudDatabase,
                           &groups.directory, &groups.authorities, &groups.reset}) {
            auto* stand = Gtk::make_managed<Gtk::Label>("group " + std::to_string(order.size() + 1));
            order.push_back(stand);
            *slot = stand;
        }
        // The callback reads `selected` at each call, so a test can leave the section after the
        // page was built.
        page = &show(std::make_unique<ConnectionSettingsPage>(setup, [this] { return selected; }, groups));
        catchUp();
        return *page;
    }
    void setError(std::optional<std::string> text) {
        session::testing::exchangeState(*setup).error.set(std::move(text));
        catchUp();
    }
    // Counts entries into the resetting phase since `seen` was last cleared; one reset passes
    // through it once.
    int resets() const { return int(std::count(seen.begin(), seen.end(), Phase::resetting)); }

    std::shared_ptr<session::SessionModel> setup;
    ConnectionSettingsPage* page = nullptr;
    std::vector<Gtk::Widget*> order;
    bool selected = true;
    std::vector<Phase> seen;
    Subscription phases;
};

TEST_F(ConnectionPageTest, TheGroupsStandInOrderAndTheErrorLineFollowsTheModel) {
    ui::installStyles();  // as the application does at its start
    auto& connection = showPage();
    std::vector<Gtk::Widget*> placed;
    std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
        if (std::find(order.begin(), order.end(), &w) != order.end()) placed.push_back(&w);
        for (auto* c = w.get_first_child(); c; c = c->get_next_sibling()) walk(*c);
    };
    walk(connection);
    EXPECT_EQ(placed, order);
    EXPECT_FALSE(connection.errorLine().get_visible());

    const std::string text = "pairing.code.expired: the code <b>ran out</b>";  // shown as stored, no markup
    setError(text);
    EXPECT_TRUE(connection.errorLine().get_mapped());
    EXPECT_EQ(std::string(connection.errorLine().get_text()), text);
    EXPECT_TRUE(connection.errorLine().get_selectable());
    EXPECT_TRUE(ui::testing::showsInTextStyle(&connection.errorLine(), text, "vexa-callout"));
    // Selects the first seven characters, "pairing", to show that the text can really be selected
    // and not only that the property is set.
    connection.errorLine().select_region(0, 7);
    int start = 0, end = 0;
    EXPECT_TRUE(connection.errorLine().get_selection_bounds(start, end));
    EXPECT_EQ(end - start, 7);
    EXPECT_EQ(connection.get_last_child(), &connection.errorLine());
    for (bool dark : {false, true}) {
        auto look = Gtk::CssProvider::create();
        look->load_from_data(ui::paletteCSS(dark));
        auto display = Gdk::Display::get_default();
        // One step below the application priority, so rules at that priority win where both set
        // the same property. The provider is removed after each picture, so the light palette does
        // not lie under the dark one.
        Gtk::StyleContext::add_provider_for_display(display, look, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION - 1);
        Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() = dark;
        EXPECT_TRUE(snapshot(std::string("connection-page-error-") + (dark ? "dark" : "light") + ".png"));
        Gtk::StyleContext::remove_provider_for_display(display, look);
    }
    // The GTK settings object is shared by the whole process, so the dark preference must not stay
    // on for later tests.
    Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() = false;
    setError(std::nullopt);
    EXPECT_FALSE(connection.errorLine().get_visible());
}

TEST_F(ConnectionPageTest, ASetupModelThatEndedIsBroughtToRestOnceWhenThePageShows) {
    setup->setPhase(Phase::ended);  // while another page showed: nothing happens
    MainLoop::drain();
    EXPECT_EQ(resets(), 0);
    auto& connection = showPage();
    // The reset runs on the main loop, so the test turns it until the model is idle, for at most
    // five seconds. The check after it tells success from a timeout.
    MainLoop::runUntil([&] { return setup->phase.get() == Phase::idle; }, std::chrono::seconds(5));
    EXPECT_EQ(setup->phase.get(), Phase::idle);
    EXPECT_EQ(resets(), 1);
    // The model is idle, so the condition is already false and a further refresh must not start a
    // second reset.
    connection.refresh();
    catchUp();
    EXPECT_EQ(resets(), 1);

    // Ending again while the page shows rests it again.
    setup->setPhase(Phase::ended);
    // The condition was false while the model was idle, so this ending flips it to true again and
    // starts the second reset.
    MainLoop::runUntil([&] { return setup->phase.get() == Phase::idle; }, std::chrono::seconds(5));
    EXPECT_EQ(resets(), 2);
}

TEST_F(ConnectionPageTest, TheResetDoesNothingOnceTheSectionWasLeftOrWhileTheModelResets) {
    // Each row breaks one precondition: the first and last have a phase other than ended, the
    // middle one has ended but its section is not selected.
    const struct {
        const char* name;
        Phase phase;
        bool selected;
    } cases[] = {
        {"already resetting", Phase::resetting, true},
        {"another section selected", Phase::ended, false},
        {"not ended", Phase::connected, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setup->setPhase(c.phase);
        MainLoop::drain();
        // Cleared after the drain, so the phase set by the test itself is not taken for a change
        // made by the task.
        seen.clear();
        selected = c.selected;
        // No page is shown here, so what stops the reset is the task's own checks and not the
        // page's condition.
        runToCompletion(ConnectionSettingsPage::resetEndedSetup(setup, [this] { return selected; }));
        catchUp();
        EXPECT_EQ(setup->phase.get(), c.phase);
        EXPECT_TRUE(seen.empty());
    }
}

}  // namespace
}  // namespace vexa::settings::views
