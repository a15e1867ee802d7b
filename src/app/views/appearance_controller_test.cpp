/*
 * Checks against a live GTK display that the scheme setting and the desktop's preference turn into
 * the right theme variant and palette. The fixture builds one window of styled widgets and
 * in-memory preferences; a test starts a controller on them, changes the setting or feeds in a
 * desktop value, then reads back the resolved widget colours and GTK's dark-theme property. No bus
 * is passed, so desktop values arrive by direct call. A changed setting is followed by a drain of
 * the main loop before anything is checked.
 */
#include "app/views/appearance_controller.h"
#include "base/testing/build_tree.h"

#include <gtest/gtest.h>

#include <gtkmm/init.h>

#include "base/main_loop.h"
#include "ui/widgets.h"

namespace vexa::app::views {
namespace {

struct AppearanceControllerTest : ::testing::Test {
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        // Skipping here also skips the test body, but TearDown still runs, with the controller and
        // the window both null.
        if (!gtk_init_check()) GTEST_SKIP() << "no display";
        Gtk::init_gtkmm_internals();
        // Widgets exist only once GTK is initialised.
        window = std::make_unique<Gtk::Window>();
        auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
        hint = Gtk::make_managed<Gtk::Label>("hint");
        primary = Gtk::make_managed<Gtk::Button>("Connect");
        secondary = Gtk::make_managed<Gtk::Button>("Remove");
        window->set_child(*box);
        box->append(*hint);
        box->append(*primary);
        box->append(*secondary);
        auto* plain = Gtk::make_managed<Gtk::Button>("Cancel");
        ui::styleSecondary(*plain);
        box->append(*plain);
        hint->add_css_class("vexa-secondary-text");
        box->add_css_class("vexa-window-background");
        box->set_spacing(12);
        box->set_margin(24);
        auto* disabled = Gtk::make_managed<Gtk::Button>("Disabled");
        ui::stylePrimary(*disabled);
        disabled->set_sensitive(false);
        auto* toolbar = Gtk::make_managed<Gtk::Button>("Toolbar");
        ui::stylePrimary(*toolbar, true);
        box->append(*disabled);
        box->append(*toolbar);
        ui::stylePrimary(*primary);
        ui::styleSecondary(*secondary, true);
        window->present();
    }
    void TearDown() override {
        // The controller goes first, while the widgets it styles still exist; the drain then runs
        // what the two destructions left queued.
        controller.reset();
        window.reset();
        MainLoop::drain();
    }
    std::string colorOf(Gtk::Widget& widget) {
        const auto c = widget.get_style_context()->get_color();
        // Room for "#", six hex digits and the terminator.
        char text[8];
        // Channels run from 0 to 1. Adding 0.5 rounds to the nearest byte: 0x51 is 81, and a float
        // that comes back as 80.9999 would otherwise be cut to 80.
        std::snprintf(text, sizeof text, "#%02X%02X%02X", int(c.get_red() * 255 + 0.5), int(c.get_green() * 255 + 0.5),
                      int(c.get_blue() * 255 + 0.5));
        return text;
    }
    // Styles are recomputed when the window next draws.
    std::string settledColorOf(Gtk::Widget& widget, const std::string& expected) {
        // Running out of time is not reported here: the colour of that moment is returned, so the
        // caller's comparison fails showing the actual value.
        MainLoop::runUntil([&] { return colorOf(widget) == expected; }, std::chrono::seconds(5));
        return colorOf(widget);
    }
    // Saves what the window shows, for a person to look at (build/test-output/).
    void savePicture(const std::string& name) {
        auto* widget = GTK_WIDGET(window->get_child()->gobj());
        MainLoop::runUntil([&] { return gtk_widget_get_width(widget) > 0 && gtk_widget_get_mapped(widget); });
        MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(200));  // let a frame draw
        GdkPaintable* paintable = gtk_widget_paintable_new(widget);
        const int width = gtk_widget_get_width(widget), height = gtk_widget_get_height(widget);
        GtkSnapshot* snapshot = gtk_snapshot_new();
        gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width, height);
        // This consumes the snapshot, so it isn't released separately, and gives null when nothing
        // was drawn; hence the checks on the node below.
        GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
        // Borrowed from the window's native surface, unlike the texture, node and paintable, which
        // are released here.
        GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget));
        if (node && renderer && width > 0 && height > 0) {
            GdkTexture* texture = gsk_renderer_render_texture(renderer, node, nullptr);
            const auto dir = std::filesystem::path(::vexa::testing::binaryDir()) / "test-output";
            std::filesystem::create_directories(dir);
            gdk_texture_save_to_png(texture, (dir / name).c_str());
            g_object_unref(texture);
        }
        if (node) gsk_render_node_unref(node);
        g_object_unref(paintable);
    }
    // Reads the display-wide GTK setting, which is what the theme follows, and not the
    // controller's own idea of it.
    bool preferDark() { return Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme().get_value(); }

    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::unique_ptr<AppearanceController> controller;
    std::unique_ptr<Gtk::Window> window;
    // Borrowed: the window's widget tree owns these, so they dangle once TearDown has reset the
    // window.
    Gtk::Label* hint = nullptr;
    Gtk::Button* primary = nullptr;
    Gtk::Button* secondary = nullptr;
};

// Walks the setting through system, dark, system again and light, checking the theme variant at
// each stop and colours that differ between the palettes.
TEST_F(AppearanceControllerTest, TheSettingChoosesTheThemeAndThePalette) {
    controller = std::make_unique<AppearanceController>(defaults, nullptr);
    controller->start();
    EXPECT_FALSE(preferDark());  // system without a portal: light
    EXPECT_EQ(settledColorOf(*hint, "#515B56"), "#515B56");
    EXPECT_EQ(settledColorOf(*secondary, "#C4301F"), "#C4301F");  // destructive label in the danger colour
    savePicture("appearance-light.png");

    defaults->set("vexa.appearance.scheme", "dark");
    MainLoop::drain();
    EXPECT_TRUE(preferDark());
    EXPECT_TRUE(controller->isDark());
    EXPECT_EQ(settledColorOf(*hint, "#A2ABA7"), "#A2ABA7");
    EXPECT_EQ(settledColorOf(*primary, "#062A10"), "#062A10");
    savePicture("appearance-dark.png");

    defaults->set("vexa.appearance.scheme", "system");
    MainLoop::drain();
    EXPECT_FALSE(preferDark());
    // No drain is needed before the check: a desktop value takes effect within the call.
    controller->setDesktopColorScheme(1);  // the desktop prefers dark
    EXPECT_TRUE(preferDark());
    controller->setDesktopColorScheme(2);
    EXPECT_FALSE(preferDark());

    defaults->set("vexa.appearance.scheme", "light");
    // The desktop turns dark while the setting says light; after the drain the explicit setting
    // must have won.
    controller->setDesktopColorScheme(1);
    MainLoop::drain();
    EXPECT_FALSE(preferDark());
    EXPECT_EQ(settledColorOf(*primary, "#FFFFFF"), "#FFFFFF");
}

// The desktop's own look (its panel's, where the status icon is drawn) is told apart from the one this
// application shows, and a change of it is announced once.
TEST_F(AppearanceControllerTest, TheDesktopsLookIsKeptApartFromTheApplications) {
    controller = std::make_unique<AppearanceController>(defaults, nullptr);
    controller->start();
    int changes = 0;
    auto counting = controller->desktopLookChanged.connect([&] { ++changes; });
    struct Step {
        const char* scheme;  // the application's setting
        std::optional<std::uint32_t> desktop;
        bool applicationDark, desktopDark;
        int changes;
    };
    // The last column is the running total of announcements. The desktop goes 1, 1, 2, none, 1:
    // turning dark counts 1, the repeat adds nothing, light makes 2, "none" is still not dark so
    // it stays 2, and dark again makes 3. The third row shows a dark application on a light
    // desktop.
    const Step steps[] = {
        {"light", 1, false, true, 1},  {"light", 1, false, true, 1}, {"dark", 2, true, false, 2},
        {"dark", std::nullopt, true, false, 2}, {"system", 1, true, true, 3},
    };
    for (const auto& step : steps) {
        defaults->set("vexa.appearance.scheme", step.scheme);
        MainLoop::drain();
        controller->setDesktopColorScheme(step.desktop);
        EXPECT_EQ(controller->isDark(), step.applicationDark) << step.scheme;
        EXPECT_EQ(controller->desktopIsDark(), step.desktopDark) << step.scheme;
        EXPECT_EQ(changes, step.changes) << step.scheme;
    }
}

TEST_F(AppearanceControllerTest, PortalValuesAreUnwrapped) {
    // New variants are floating; sinking makes them this test's to release. The nested ones are
    // taken over by their containers, so four releases at the end are enough.
    GVariant* plain = g_variant_ref_sink(g_variant_new_uint32(1));
    GVariant* once = g_variant_ref_sink(g_variant_new_variant(g_variant_new_uint32(2)));
    // A tuple holding a variant within a variant, since "v" wraps its argument, itself a variant,
    // once more: the unwrapping must go through both layers.
    GVariant* reply = g_variant_ref_sink(g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(1))));
    GVariant* text = g_variant_ref_sink(g_variant_new_string("dark"));
    EXPECT_EQ(colorSchemeFromVariant(plain), 1u);
    EXPECT_EQ(colorSchemeFromVariant(once), 2u);
    EXPECT_EQ(colorSchemeFromVariant(reply), 1u);
    // A value of another type counts as no preference, even when its text looks meaningful.
    EXPECT_EQ(colorSchemeFromVariant(text), std::nullopt);
    EXPECT_EQ(colorSchemeFromVariant(nullptr), std::nullopt);
    for (GVariant* v : {plain, once, reply, text}) g_variant_unref(v);
}

}  // namespace
}  // namespace vexa::app::views
