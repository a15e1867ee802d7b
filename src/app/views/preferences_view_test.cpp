// The settings page on the test display: its layouts at the widths that matter, the section list and
// picker bound to the navigation, each section's page, and the general page's appearance picker driving
// the windows' look. Saves a PNG of every section, wide and narrow, light and dark, in build/test-artifacts/.
#include "app/views/preferences_view.h"

#include <gtest/gtest.h>
#include <gtkmm/init.h>

#include "agent/views/mcp_settings_view.h"
#include "app/views/appearance_controller.h"
#include "app/views/debug_log_view.h"
#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "platform/input/gtk_local_windows.h"
#include "settings/views/general_page.h"
#include "ui/testing/png_capture.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"
#include "ui/testing/x11_driver.h"

// Last: Xlib defines names such as None and Bool as macros.
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>

namespace vexa::app::views {
namespace {

using ui::SettingsSection;

// The cases sit on either side of each change of rule: 599.9 and 600 for the switch to a sidebar,
// 750 where 0.24 of the width first equals 180, and 983, which at 235.92 is just short of the
// upper bound.
TEST(SettingsSidebar, IsAQuarterOfTheWidthWithinItsBoundsFrom600Points) {
    struct Case {
        double width;
        // Empty where no sidebar is expected, which is a different result from a width of zero.
        std::optional<double> sidebar;
    } cases[] = {{320, std::nullopt}, {599, std::nullopt}, {599.9, std::nullopt}, {600, 180}, {700, 180},
                 {750, 180},          {900, 216},          {950, 228},            {983, 235.92}, {1100, 236},
                 {2400, 236}};
    for (const auto& c : cases) {
        const auto sidebar = settingsSidebarWidth(c.width);
        // Stops the test on a mismatch, so the dereference of the expected width below happens
        // only when both have a value.
        ASSERT_EQ(sidebar.has_value(), c.sidebar.has_value()) << c.width;
        if (sidebar) {
            EXPECT_NEAR(*sidebar, *c.sidebar, 1e-9) << c.width;
        }
    }
}

// Checks the list order, the identifiers and the way back from text to section. The expected pairs
// are written out here rather than taken from the code, so a renamed identifier or a moved section
// fails.
TEST(SettingsSections, AreListedInOrderAndMadeFromTheirExactRawText) {
    const std::vector<std::pair<SettingsSection, std::string>> expected = {
        {SettingsSection::connection, "connection"}, {SettingsSection::terminal, "terminal"},
        {SettingsSection::screen, "screen"},         {SettingsSection::mcp, "mcp"},
        {SettingsSection::general, "general"},       {SettingsSection::debugLog, "debugLog"}};
    ASSERT_EQ(settingsSections().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(settingsSections()[i], expected[i].first);
        EXPECT_EQ(rawValue(expected[i].first), expected[i].second);
        EXPECT_EQ(settingsSectionFromRaw(expected[i].second), expected[i].first);
    }
    // Near misses: empty text, wrong case at the start and in the middle, a trailing space, and a
    // word that is no section. A lookup that trimmed or ignored case would fail here.
    for (const char* other : {"", "Terminal", "debuglog", "general ", "settings"})
        EXPECT_EQ(settingsSectionFromRaw(other), std::nullopt) << other;
}

TEST(SettingsVersionLine, ShowsBothTextsAndUnknownWhereTheyAreMissing) {
    // The expected line is formatted from the same catalogue, so the test does not depend on the
    // wording or on the language in use.
    EXPECT_EQ(settingsVersionLine("1.4", "212"), localizedFormat("app.version.build", {"1.4", "212"}));
    const auto line = settingsVersionLine("unknown", "unknown");
    EXPECT_NE(line.find("unknown"), std::string::npos);
    // The second search starts one character after the first match, so it can succeed only on a
    // second "unknown": one for the version and one for the build.
    EXPECT_NE(line.find("unknown", line.find("unknown") + 1), std::string::npos) << line;
}

// Puts a real view in a real window, with the navigation and an in-memory settings store shared
// between the test, the view and the appearance controller. Tests change the navigation or the
// store and call settle() before they look at the widgets.
class PreferencesViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test's body from running, so without a display the
        // tests fail here and not on a null view.
        ASSERT_TRUE(gtk_init_check()) << "no display";
        // GTK was initialised through its C function, which knows nothing of gtkmm, so gtkmm's own
        // type tables have to be set up before the first wrapped widget.
        Gtk::init_gtkmm_internals();
        MainLoop::adoptCurrentThread();
        // Works on the same store as the view, which is how a choice on the general page can reach
        // the windows' look.
        appearance = std::make_unique<AppearanceController>(defaults, nullptr);
        appearance->start();
        // The connection page's services are left out, so in these tests that section shows its
        // placeholder with the title only.
        SettingsServices services;
        services.profiles = std::make_shared<terminal::TerminalProfileStore>(defaults);
        services.agentSettings = std::make_shared<agent::MCPSettings>(defaults);
        // The login item's file lies in the test's temporary directory, so the general page works
        // on that path and not on the user's own autostart entry.
        services.loginItem = {std::filesystem::path(::testing::TempDir()) / "preferences-autostart" / "entry.desktop",
                              "/opt/vexa/bin/vexa"};
        view = std::make_unique<MacPreferencesView>(navigation, defaults, std::move(services));
        window = std::make_unique<Gtk::Window>();
        window->set_child(view->widget());
        window->set_default_size(900, 640);
        window->present();
        settle();
    }
    // The window goes before the view because its child is the view's root box, a member of the
    // view. The loop is drained last, to run what the teardown has queued.
    void TearDown() override {
        ui::testing::expectNamed(names);
        window.reset();
        view.reset();
        appearance.reset();
        MainLoop::drain();
    }
    // The view lays itself out from a frame callback.
    void settle() {
        EXPECT_TRUE(ui::testing::settleWindowAndFrameCallbacks(GTK_WIDGET(window->gobj()))) << "no frame drawn";
    }
    // The width is verified after settling, as a default size is only a request. An ASSERT in a
    // helper returns from the helper alone, so the calling test continues after a mismatch.
    void resize(int width) {
        window->set_default_size(width, 640);
        settle();
        ASSERT_EQ(view->widget().get_width(), width);
    }
    // Goes through the navigation, as a row or the picker does, and so exercises the view's
    // observer too.
    void select(SettingsSection section) {
        navigation->preferences.set(section);
        settle();
    }

    // These are made before SetUp and outlive the view and the controller, which are released in
    // TearDown.
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<workspace::MacWorkspaceNavigation> navigation = std::make_shared<workspace::MacWorkspaceNavigation>();
    std::unique_ptr<AppearanceController> appearance;
    std::unique_ptr<MacPreferencesView> view;
    std::unique_ptr<Gtk::Window> window;
    ui::testing::NamesWatch names;
};

// Checks on real widgets what settingsSidebarWidth promises in numbers: 600 still has a sidebar,
// 599 has the top bar. It asks for mapped, not visible, since a widget can be marked visible while
// an ancestor is hidden.
TEST_F(PreferencesViewTest, TheSidebarShowsFrom600PointsAtItsBoundedWidth) {
    struct Case {
        int width;
        bool wide;
        int sidebar;
    } cases[] = {{1100, true, 236}, {900, true, 216}, {700, true, 180}, {600, true, 180}, {599, false, 0}, {480, false, 0}};
    for (const auto& c : cases) {
        resize(c.width);
        EXPECT_EQ(view->isWide(), c.wide) << c.width;
        EXPECT_EQ(view->sidebar().get_mapped(), c.wide) << c.width;
        EXPECT_EQ(view->topBar().get_mapped(), !c.wide) << c.width;
        if (c.wide) {
            // Its padding included, as the page beside it starts after it.
            EXPECT_EQ(view->sidebar().get_allocation().get_width(), c.sidebar) << c.width;
        }
    }
}

// Follows the control path in both layouts: the wide one through each row, the narrow one through
// the picker. Each time the navigation must change first and the view then show the same section.
TEST_F(PreferencesViewTest, ARowOrThePickerSetsTheNavigationsSectionWhichTheViewFollows) {
    resize(900);
    for (auto section : settingsSections()) {
        // An activated button reports its click once its press has shown.
        view->sectionRow(section).activate();
        // Waits for the delayed click for two seconds at most. The expectation below reports a
        // click that never came, as the wait's own result is not used.
        MainLoop::runUntil([&] { return navigation->preferences.get() == section; }, std::chrono::seconds(2));
        settle();
        EXPECT_EQ(navigation->preferences.get(), section) << rawValue(section);
        EXPECT_EQ(view->shownSection(), section);
        // Looks at all rows, so a former row that kept its mark fails as well as a new one that
        // did not get it.
        for (auto other : settingsSections())
            EXPECT_EQ(view->sectionRow(other).has_css_class("selected"), other == section) << rawValue(other);
    }
    EXPECT_EQ(view->sectionRow(SettingsSection::debugLog).get_name(), "mac.settings.debugLog");

    resize(560);
    // Index 2 is the screen section, counted from 0 in list order.
    view->sectionPicker().set_selected(2);
    settle();
    EXPECT_EQ(navigation->preferences.get(), SettingsSection::screen);
    EXPECT_EQ(view->page()->get_name(), "mac.settings.screen");

    // Shown again later (the window left the settings and came back): the same section, a fresh page.
    // Held, so that the fresh page cannot be given the freed one's address.
    GObject* before = G_OBJECT(g_object_ref(view->page()->gobj()));
    view->rebuildPage();
    settle();
    EXPECT_EQ(view->shownSection(), SettingsSection::screen);
    EXPECT_NE(G_OBJECT(view->page()->gobj()), before);
    g_object_unref(before);
    // Rebuilding sets the picker again under the selecting_ flag, so its position and the
    // navigation's section must both have survived.
    EXPECT_EQ(view->sectionPicker().get_selected(), 2u);
}

// At 1100 the page area is well over 590 even beside a sidebar of 236, so the limit and the
// centring both show.
TEST_F(PreferencesViewTest, PagesAreAtMost590WideAndCentredButTheDebugLogTakesTheWidth) {
    resize(1100);
    for (auto section : settingsSections()) {
        select(section);
        const int area = view->pageArea().get_allocation().get_width();
        const int page = view->page()->get_allocation().get_width();
        if (section == SettingsSection::debugLog) {
            // A margin of two pixels is allowed. The other pages leave the loop body below with
            // exact widths, so this section is skipped there.
            EXPECT_GE(page, area - 2) << rawValue(section);
            continue;
        }
        EXPECT_EQ(page, 590) << rawValue(section);
        graphene_rect_t bounds;
        ASSERT_TRUE(gtk_widget_compute_bounds(view->page()->gobj(), view->pageArea().gobj(), &bounds));
        // The spare width is split evenly. An area of 863 would put the page at 136.5, and the
        // tolerance of one pixel absorbs such a half.
        EXPECT_NEAR(bounds.origin.x, (area - 590) / 2.0, 1.0) << rawValue(section);
    }
}

// The settings scroll their page; the debug log scrolls its own list, which builds rows only around what
// is on screen, so the page takes the settings' height instead of growing to every line.
TEST_F(PreferencesViewTest, TheDebugLogSectionShowsTheSharedLogInItsOwnScrolledList) {
    // Enough lines to need far more height than the window's 640, so a page that grew with its
    // lines would fail the height check below.
    for (int i = 0; i < 600; ++i) DebugLogStore::shared().append("settings.log." + std::to_string(i));
    resize(900);
    select(SettingsSection::debugLog);
    settle();
    auto* page = dynamic_cast<DebugLogView*>(view->page());
    ASSERT_TRUE(page);
    // At least, not exactly, 600: the log is shared by the whole process and may already hold
    // lines from elsewhere.
    ASSERT_GE(page->shownLines().size(), 600u);
    // The last line appended comes first, so the list runs from newest to oldest.
    EXPECT_NE(page->shownLines().front().find("settings.log.599"), std::string::npos);
    EXPECT_LE(page->get_allocation().get_height(), view->pageArea().get_allocation().get_height());
    EXPECT_TRUE(page->entries().get_mapped());
}

TEST_F(PreferencesViewTest, TheVersionLineAndTheLicencesButtonAreInBothFooters) {
    for (int width : {900, 560}) {
        resize(width);
        EXPECT_TRUE(view->versionLine().get_selectable());
        EXPECT_EQ(view->versionLine().get_name(), "mac.settings.appVersion");
        EXPECT_TRUE(ui::testing::showsInTextStyle(&view->versionLine(), view->versionLine().get_text(), "vexa-caption"));
        EXPECT_TRUE(ui::testing::showsInTextStyle(&view->widget(), localized("about.licenses"), "vexa-caption"));
    }
    // The licences button asks the application for its "licenses" action.
    bool shown = false;
    // The test has no application object. A group inserted at the window under the prefix "app"
    // answers instead, because the button's action is looked up through its ancestors.
    auto group = Gio::SimpleActionGroup::create();
    group->add_action("licenses", [&] { shown = true; });
    window->insert_action_group("app", group);
    // Both footers have a button of this name, so the search, depth first, also asks for mapped
    // and finds the one in the current layout. The loop above ended at 560, so here it is the
    // narrow footer's.
    std::function<Gtk::Widget*(Gtk::Widget&)> find = [&](Gtk::Widget& w) -> Gtk::Widget* {
        if (w.get_name() == "mac.settings.licenses" && w.get_mapped()) return &w;
        for (auto* c = w.get_first_child(); c; c = c->get_next_sibling())
            if (auto* f = find(*c)) return f;
        return nullptr;
    };
    auto* licenses = find(view->widget());
    ASSERT_NE(licenses, nullptr);
    static_cast<Gtk::Button*>(licenses)->activate();
    // Activating a button reports its click only after a delay, so the loop has to run until the
    // action has been called.
    MainLoop::runUntil([&] { return shown; }, std::chrono::seconds(2));
    EXPECT_TRUE(shown);
}

// The selected row and the licences link draw in the accent green of each look, not the brighter
// green of the form's switches.
TEST_F(PreferencesViewTest, TheSelectedRowAndTheLicencesLinkAreInTheAccentGreen) {
    resize(900);
    select(SettingsSection::terminal);
    struct Look {
        const char* scheme;
        // Each channel as a fraction of 1, as GTK reports it: 0x0D is 13, and 13 / 255 is about
        // 0.051.
        double red, green, blue;
    } looks[] = {{"light", 0x0D / 255.0, 0x71 / 255.0, 0x37 / 255.0}, {"dark", 0x72 / 255.0, 0xEC / 255.0, 0x7A / 255.0}};
    for (const auto& look : looks) {
        SCOPED_TRACE(look.scheme);
        // Written straight to the store; the appearance controller started in SetUp turns it into
        // the look. The same widgets are then read again, so the colours have to change without a
        // new page.
        defaults->set("vexa.appearance.scheme", std::string(look.scheme));
        settle();
        auto* row = view->sectionRow(SettingsSection::terminal).get_child();
        ASSERT_TRUE(row);
        auto* title = row->get_first_child()->get_next_sibling();  // after the symbol
        ASSERT_TRUE(title);
        std::function<Gtk::Widget*(Gtk::Widget&)> find = [&](Gtk::Widget& w) -> Gtk::Widget* {
            if (w.get_name() == "mac.settings.licenses" && w.get_mapped()) return &w;
            for (auto* c = w.get_first_child(); c; c = c->get_next_sibling())
                if (auto* f = find(*c)) return f;
            return nullptr;
        };
        auto* licenses = dynamic_cast<Gtk::Button*>(find(view->widget()));
        ASSERT_TRUE(licenses && licenses->get_child());
        // For the link it is the label inside the button that is read, since that is what draws
        // the text and it takes its colour from the button.
        for (auto* drawn : {title, licenses->get_child()}) {
            const auto colour = drawn->get_style_context()->get_color();
            // A tolerance of 0.01 is about two and a half steps of 255, enough for rounding but
            // not for another green.
            EXPECT_NEAR(colour.get_red(), look.red, 0.01);
            EXPECT_NEAR(colour.get_green(), look.green, 0.01);
            EXPECT_NEAR(colour.get_blue(), look.blue, 0.01);
        }
    }
}

TEST_F(PreferencesViewTest, TheAppearancePickerChangesTheWindowsLook) {
    resize(900);
    select(SettingsSection::general);
    auto* general = dynamic_cast<settings::views::GeneralSettingsPage*>(view->page());
    ASSERT_NE(general, nullptr);
    // Button 2 is the dark look and button 1 the light one. Going to dark and back shows that the
    // controller follows each change, whatever look the test began with.
    general->appearancePicker().button(2).set_active(true);
    settle();
    EXPECT_TRUE(appearance->isDark());
    general->appearancePicker().button(1).set_active(true);
    settle();
    EXPECT_FALSE(appearance->isDark());
}

TEST_F(PreferencesViewTest, TheAgentToolsSectionShowsTheAgentSettings) {
    // SetUp supplies agentSettings; without it this section would be a placeholder and the cast
    // would give null.
    select(SettingsSection::mcp);
    EXPECT_NE(dynamic_cast<agent::views::MCPSettingsView*>(view->page()), nullptr);
}

// The screen section holds the picture quality a viewer asks for and the limit a host sends, on the
// settings' own store.
TEST_F(PreferencesViewTest, TheScreenSectionSetsThePictureQualityBothWays) {
    select(SettingsSection::screen);
    auto* send = ui::testing::findNamed(view->page(), "screen.quality.send");
    ASSERT_TRUE(send);
    // Searched within the send group, not the page, so that an option belonging to the receive
    // group cannot be taken for it.
    auto* low = dynamic_cast<Gtk::CheckButton*>(ui::testing::findNamed(send, "screen.quality.option.low"));
    ASSERT_TRUE(low);
    low->set_active(true);
    // The fixture's store is read directly: the picker must write to the store the view was given.
    EXPECT_EQ(defaults->string("screen.video.sendQualityLimit"), "low");
    EXPECT_TRUE(ui::testing::findNamed(view->page(), "screen.quality.receive"));
}

// Injected input from a controlling viewer never reaches a settings page.
TEST_F(PreferencesViewTest, EveryPageRefusesInjectedInput) {
    resize(900);
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window->gobj()));
    ASSERT_TRUE(GDK_IS_X11_SURFACE(surface));
    const auto xid = gdk_x11_surface_get_xid(surface);
    Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    int x = 0, y = 0;
    Window child = 0;
    // Gives the position of the surface's top left corner on the root window, which is where
    // screen coordinates are counted from.
    XTranslateCoordinates(display, xid, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    double sx = 0, sy = 0;
    // The window's content need not start at the surface's corner, so this offset is added too.
    gtk_native_get_surface_transform(GTK_NATIVE(window->gobj()), &sx, &sy);
    auto windows = platform::input::gtkLocalWindows();
    for (auto section : settingsSections()) {
        select(section);
        auto* page = view->page();
        ASSERT_NE(page, nullptr);
        graphene_rect_t bounds;
        ASSERT_TRUE(gtk_widget_compute_bounds(page->gobj(), GTK_WIDGET(window->gobj()), &bounds));
        // The point is the middle of the page across, but at most 40 below its top. A page 60 high
        // is tested at 30; one 1000 high at 40 instead of 500, which could lie scrolled out of the
        // window.
        const platform::input::Point centre{x + sx + bounds.origin.x + bounds.size.width / 2,
                                            y + sy + bounds.origin.y + std::min(bounds.size.height / 2, 40.0f)};
        EXPECT_TRUE(windows->pointIsOnRefusingWindow(centre)) << int(section);
    }
}

// Goes through two looks, two widths and six sections, 24 pictures in all. It checks only that
// each can be drawn and saved, and leaves their appearance to whoever looks at the files.
TEST_F(PreferencesViewTest, EverySectionWideAndNarrowLightAndDark) {
    for (const char* look : {"light", "dark"}) {
        defaults->set(ui::kAppearanceSchemeKey.key, look);
        for (int width : {900, 560}) {
            resize(width);
            for (auto section : settingsSections()) {
                select(section);
                // The name carries all three choices, as in settings-screen-narrow-dark.png, so no
                // picture overwrites another.
                const auto file = ui::testing::artifacts() / ("settings-" + rawValue(section) + "-" +
                                                              (width >= 600 ? "wide" : "narrow") + "-" + look + ".png");
                std::string why;
                EXPECT_TRUE(ui::testing::savePng(*window, file, why)) << why;
            }
        }
    }
}

}  // namespace
}  // namespace vexa::app::views
