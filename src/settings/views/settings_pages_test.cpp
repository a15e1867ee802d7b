/*
 * Checks the colour, reset and theme helpers as plain functions, then drives the terminal, screen
 * and general pages through their real widgets. The fixtures share one in-memory settings store,
 * and the page under test reads and writes it. Tests therefore go both ways: they operate a
 * control and look in the store, or change the store and look at the control. A test that replaces
 * the store must open a new page and subscribe again, because pages and subscriptions stay with
 * the store they were made on. The general page also gets a temporary folder for its autostart
 * entry.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string_view>
#include <map>

#include "base/notification_center.h"
#include "base/strings.h"
#include "settings/settings_keys.h"
#include "settings/views/general_page.h"
#include "settings/views/screen_settings_page.h"
#include "settings/views/terminal_settings_page.h"
#include "settings/views/testing/keep_awake_fixture.h"
#include "terminal/shell_host.h"
#include "platform/power/lid_power_client.h"
#include "ui/appearance.h"
#include "ui/first_that_fits.h"
#include "ui/style_sheet.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"

namespace vexa::settings::views {
namespace {

using terminal::TerminalAppearance;
using terminal::TerminalCursorStyle;
using terminal::TerminalFontFamily;
using terminal::TerminalTheme;

// The rows fix the order of limiting, scaling by 255 and rounding: 0.2 becomes 51, which is 33 in
// hex, and 0.6 becomes 153, which is 99. The row of halves tells the rounding modes apart: 0.5,
// 1.5 and 2.5 must give 1, 2 and 3, where rounding to even would give 0, 2 and 2.
TEST(HexFromColor, BoundsEachComponentAndRoundsHalvesAwayFromZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double red, green, blue;
        const char* hex;
    } cases[] = {
        {1, 0, 0, "#ff0000"},
        {0, 0, 0, "#000000"},
        {1.2, 1.0001, 7, "#ffffff"},          // wide-gamut components above 1
        {-0.1, -1, -0.0, "#000000"},          // below 0
        {nan, 0.5, 1, "#0080ff"},             // not a number is 0; 127.5 rounds up
        {0.5 / 255, 1.5 / 255, 2.5 / 255, "#010203"},
        {0.49 / 255, 0.2, 0.6, "#003399"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hexFromColor(c.red, c.green, c.blue), c.hex) << c.red << " " << c.green << " " << c.blue;
}

TEST(TerminalReset, IsNeededForAnyDifferenceButTheInlineImages) {
    const TerminalAppearance defaults;
    // Edits a copy of the defaults, so each row differs from them in just the field its lambda
    // sets.
    auto changed = [&](auto edit) {
        auto p = defaults;
        edit(p);
        return p;
    };
    // The shell and command path flags have columns of their own because they are passed beside
    // the profile and are not part of it. Either one being off is enough to need a reset, even
    // with a default profile.
    struct Case {
        const char* name;
        TerminalAppearance profile;
        bool skipShell, commandPath, atDefaults;
    } cases[] = {
        {"all defaults", defaults, true, true, true},
        {"skip shell off", defaults, false, true, false},
        {"command path off", defaults, true, false, false},
        {"font size", changed([](auto& p) { p.fontSize = 14; }), true, true, false},
        {"foreground", changed([](auto& p) { p.foreground = "#ffffff"; }), true, true, false},
        {"theme", changed([](auto& p) { p.theme = TerminalTheme::pro; }), true, true, false},
        {"opacity", changed([](auto& p) { p.backgroundOpacity = 99; }), true, true, false},
        {"scrollback", changed([](auto& p) { p.scrollback = 0; }), true, true, false},
        {"cursor", changed([](auto& p) { p.cursorStyle = TerminalCursorStyle::bar; }), true, true, false},
        {"blink", changed([](auto& p) { p.cursorBlink = false; }), true, true, false},
        {"meta", changed([](auto& p) { p.optionAsMeta = true; }), true, true, false},
        {"bell", changed([](auto& p) { p.visualBell = true; }), true, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(terminalSettingsAtDefaults(c.profile, c.skipShell, c.commandPath), c.atDefaults) << c.name;
}

TEST(TerminalThemes, ChoosingOneWritesItsOwnColoursAndKeepsTheRest) {
    // Every field set here differs from what the themes bring, so the test can tell a field the
    // theme replaced from one it left alone.
    TerminalAppearance picked;
    picked.foreground = "#123456";
    picked.background = "#654321";
    picked.fontSize = 20;
    picked.backgroundOpacity = 40;
    picked.fontFamily = TerminalFontFamily::courier;
    const struct {
        TerminalTheme theme;
        const char* name;
        const char* text;
        const char* background;
    } cases[] = {
        {TerminalTheme::vexa, "VEXA", "#e3e9e8", "#101416"},
        {TerminalTheme::basic, "Basic", "#1d1d1f", "#ffffff"},
        {TerminalTheme::pro, "Pro", "#f2f2f2", "#000000"},
        {TerminalTheme::homebrew, "Homebrew", "#64ff66", "#000000"},
        {TerminalTheme::solarizedDark, "Solarized Dark", "#839496", "#002b36"},
        {TerminalTheme::solarizedLight, "Solarized Light", "#586e75", "#fdf6e3"},
    };
    for (const auto& c : cases) {
        // Starts from the picked profile and replaces just the theme and its two colours.
        // Comparing whole profiles then also catches a change to the font, size or opacity.
        auto expected = picked;
        expected.theme = c.theme;
        expected.foreground = c.text;
        expected.background = c.background;
        EXPECT_EQ(withTheme(picked, c.theme), expected) << c.name;
        EXPECT_EQ(themeName(c.theme), c.name);
    }
}

class SettingsPageTest : public ui::testing::WindowTest {
protected:
    // The subscriptions go first, before the base fixture takes its window down, because their
    // callbacks write to this fixture's counts.
    void TearDown() override {
        posts.clear();
        WindowTest::TearDown();
    }
    // Ownership of the page moves into the window fixture. The reference returned is for use while
    // that window still holds the page.
    template <typename W>
    W& showPage(std::unique_ptr<W> page, int width = 560) {
        return show(std::move(page), width);
    }
    // Counts the posts of one notification on the current store. The callback keeps the bare
    // pointer, so the name must outlive the subscription, as the notification constants do. Call
    // it before opening a page if posts made during construction should count.
    void countPosts(const char* name) {
        posts.push_back(defaults->notifications().observe(
            name, nullptr, [this, name](const Notification&) { ++posted[name]; }));
    }

    // Each store has its own notification centre. After assigning a new store here, earlier
    // subscriptions hear nothing from it, so countPosts has to be called again.
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::vector<Subscription> posts;
    // A name gets an entry on its first post, so an empty map means that none of the observed
    // notifications was posted.
    std::map<std::string, int> posted;
};

// --- the terminal page ---

class TerminalPageTest : public SettingsPageTest {
protected:
    // Builds a new profile store over the current defaults on every call, so a test that swaps the
    // defaults gets a matching store and page by calling this again.
    TerminalSettingsPage& showTerminal() {
        store = std::make_shared<terminal::TerminalProfileStore>(defaults);
        return showPage(std::make_unique<TerminalSettingsPage>(store, defaults));
    }
    // Valid only after showTerminal, which creates the store; before that the pointer is null.
    const TerminalAppearance& profile() { return store->profile().get(); }
    // What the widget alone draws, without the window under it: premultiplied BGRA rows.
    static std::vector<guchar> drawn(Gtk::Widget& widget) {
        GdkPaintable* paintable = gtk_widget_paintable_new(GTK_WIDGET(widget.gobj()));
        GtkSnapshot* drawing = gtk_snapshot_new();
        const int width = widget.get_width(), height = widget.get_height();
        gdk_paintable_snapshot(paintable, drawing, width, height);
        // This consumes the snapshot, so it needs no release of its own. The node is null when the
        // widget drew nothing, which is why it is checked before rendering.
        GskRenderNode* node = gtk_snapshot_free_to_node(drawing);
        // The buffer starts as zeros, so a widget that drew nothing comes back as fully
        // transparent pixels after the failed expectation.
        std::vector<guchar> pixels(static_cast<std::size_t>(width) * height * 4);
        EXPECT_NE(node, nullptr);
        if (node) {
            // Fixed bounds keep the texture at exactly the widget's size and origin. Without them
            // it would cover whatever area the node covers, and the callers' pixel offsets would
            // not fit.
            graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
            GdkTexture* texture =
                gsk_renderer_render_texture(gtk_native_get_renderer(widget.get_native()->gobj()), node, &bounds);
            // The last argument is the length of a row in bytes, four for each pixel with no
            // padding, which is the layout the callers index by.
            gdk_texture_download(texture, pixels.data(), static_cast<gsize>(width) * 4);
            g_object_unref(texture);
            gsk_render_node_unref(node);
        }
        g_object_unref(paintable);
        return pixels;
    }
    std::shared_ptr<terminal::TerminalProfileStore> store;
};

// The store under the page is empty, so the values seen are the built-in defaults: 13 pt, full
// opacity, 10000 lines of scrollback and the first theme.
TEST_F(TerminalPageTest, AFreshInstallShowsTheDefaultsWithNothingToReset) {
    auto& page = showTerminal();
    EXPECT_TRUE(page.skipShellSwitch().get_active());
    EXPECT_TRUE(page.commandPathSwitch().get_active());
    EXPECT_FALSE(page.inlineImagesSwitch().get_active());
    EXPECT_FALSE(page.resetButton().get_sensitive());
    EXPECT_EQ(page.scrollbackField().get_value(), 10000);
    EXPECT_EQ(page.appearance().fontSizeLabel().get_text(), "13 pt");
    EXPECT_EQ(page.appearance().opacityLabel().get_text(), "100%");
    EXPECT_EQ(page.appearance().themePicker().get_selected(), 0u);
    EXPECT_TRUE(snapshot("settings-terminal-page.png"));
}

TEST_F(TerminalPageTest, ItsHintsAreCaptions) {
    auto& page = showTerminal();
    // The texts are looked up by their keys, so the check holds whatever the wording or language
    // is.
    ui::testing::expectTextStyles(&page, {{localized("startup.show.home.hint"), "vexa-caption"},
                                          {localized("terminal.inline.images.mac.hint"), "vexa-caption"},
                                          {localized("terminal.scrollback.help"), "vexa-caption"}});
}

TEST_F(TerminalPageTest, AnyChangeEnablesTheResetWhichRestoresAllButTheInlineImages) {
    // Each change takes the page as an argument because every case opens a new one.
    struct Case {
        const char* name;
        std::function<void(TerminalSettingsPage&)> change;
    } cases[] = {
        {"skip shell off", [](auto& p) { p.skipShellSwitch().set_active(false); }},
        {"command path off", [](auto& p) { p.commandPathSwitch().set_active(false); }},
        {"cursor", [](auto& p) { p.cursorPicker().set_selected(2); }},
        {"blink", [](auto& p) { p.blinkSwitch().set_active(false); }},
        {"meta", [](auto& p) { p.metaSwitch().set_active(true); }},
        {"bell", [](auto& p) { p.bellSwitch().set_active(true); }},
        {"scrollback", [](auto& p) { p.scrollbackField().set_value(500); }},
        {"theme", [](auto& p) { p.appearance().themePicker().set_selected(5); }},
        {"font", [](auto& p) { p.appearance().fontPicker().set_selected(1); }},
        {"size", [](auto& p) { p.appearance().fontSizeStepper().set_value(20); }},
        {"opacity", [](auto& p) { p.appearance().opacitySlider().set_value(50); }},
    };
    for (const auto& c : cases) {
        auto& page = showTerminal();
        // Switched on before the change for two reasons: it must not enable the reset by itself,
        // and the reset that follows must leave it on.
        page.inlineImagesSwitch().set_active(true);
        ASSERT_FALSE(page.resetButton().get_sensitive()) << c.name;
        c.change(page);
        EXPECT_TRUE(page.resetButton().get_sensitive()) << c.name;
        press(page.resetButton());
        // The whole profile is compared with a default one, so a reset that missed a field would
        // fail in the case that changed that field.
        EXPECT_EQ(profile(), TerminalAppearance{}) << c.name;
        EXPECT_TRUE(keys::skipShell.get(*defaults)) << c.name;
        EXPECT_TRUE(terminal::kAddCommandToPathKey.get(*defaults)) << c.name;
        EXPECT_TRUE(store->inlineImagesEnabled().get()) << c.name;
        EXPECT_TRUE(page.inlineImagesSwitch().get_active()) << c.name;
        EXPECT_FALSE(page.resetButton().get_sensitive()) << c.name;
        // The next case starts from an empty store. Otherwise the inline images stored by this
        // case would carry over.
        defaults = UserDefaults::inMemory();
    }
}

TEST_F(TerminalPageTest, ScrollbackTypedPastItsBoundIsStoredAndShownBounded) {
    auto& page = showTerminal();
    // The rows depend on their order: text that is not a number keeps the value before it, so the
    // last row expects the 2500 stored by the third. The first row is cut from 200000 to the bound
    // of 100000.
    struct Case {
        const char* typed;
        std::int64_t stored;
    } cases[] = {{"200000", 100000}, {"0", 0}, {"2500", 2500}, {"lines", 2500}};
    for (const auto& c : cases) {
        page.scrollbackField().set_text(c.typed);
        // Setting the text alone does not change a spin button's value. The update makes it read
        // the text, as leaving the field would.
        page.scrollbackField().update();
        catchUp();
        EXPECT_EQ(profile().scrollback, c.stored) << c.typed;
        EXPECT_EQ(page.scrollbackField().get_value(), static_cast<double>(c.stored)) << c.typed;
    }
}

TEST_F(TerminalPageTest, EachControlWritesOnlyItsOwnField) {
    auto& page = showTerminal();
    // Most fields get values other than the defaults, so a control that rebuilt the profile from
    // defaults instead of editing the current one would be noticed.
    TerminalAppearance start;
    start.fontSize = 17;
    start.foreground = "#111111";
    start.background = "#222222";
    start.theme = TerminalTheme::basic;
    start.backgroundOpacity = 70;
    start.scrollback = 1234;
    start.visualBell = true;
    // Stored after the page was opened, so the controls must first have taken over these values. A
    // control still holding an old value could write it back with its own change.
    store->updateProfile(start);
    auto& editor = page.appearance();
    // The changes hold references to one page and run one after another, so their effects add up.
    // The theme comes last because it replaces the two colours chosen just before it.
    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void(TerminalAppearance&)> expected;
    } cases[] = {
        {"cursor underline", [&] { page.cursorPicker().set_selected(1); },
         [](auto& p) { p.cursorStyle = TerminalCursorStyle::underline; }},
        {"blink off", [&] { page.blinkSwitch().set_active(false); }, [](auto& p) { p.cursorBlink = false; }},
        {"meta on", [&] { page.metaSwitch().set_active(true); }, [](auto& p) { p.optionAsMeta = true; }},
        {"bell off", [&] { page.bellSwitch().set_active(false); }, [](auto& p) { p.visualBell = false; }},
        {"font monaco", [&] { editor.fontPicker().set_selected(1); },
         [](auto& p) { p.fontFamily = TerminalFontFamily::monaco; }},
        {"opacity 44.5 rounds up", [&] { editor.opacitySlider().set_value(44.5); },
         [](auto& p) { p.backgroundOpacity = 45; }},
        {"text colour", [&] {
             Gdk::RGBA red;
             red.set_rgba(1, 0, 0, 1);
             editor.foregroundButton().set_rgba(red);
             // A colour button emits this signal only when the user picks a colour, not when the
             // program sets one, so the test emits it by hand.
             g_signal_emit_by_name(editor.foregroundButton().gobj(), "color-set");
         },
         [](auto& p) { p.foreground = "#ff0000"; }},
        {"background colour", [&] {
             Gdk::RGBA blue;
             blue.set_rgba(0, 0, 1, 1);
             editor.backgroundButton().set_rgba(blue);
             g_signal_emit_by_name(editor.backgroundButton().gobj(), "color-set");
         },
         [](auto& p) { p.background = "#0000ff"; }},
        {"solarized light", [&] { editor.themePicker().set_selected(5); },
         [](auto& p) {
             p.theme = TerminalTheme::solarizedLight;
             p.foreground = "#586e75";
             p.background = "#fdf6e3";
         }},
    };
    for (const auto& c : cases) {
        // Taken before the change and then edited in one place, so the comparison also shows any
        // other field the control touched.
        auto expected = profile();
        c.expected(expected);
        c.change();
        EXPECT_EQ(profile(), expected) << c.name;
        // Reads the stored bytes as well: a change that reached only the profile in memory would
        // pass the check above and fail here.
        const auto stored = defaults->data(terminal::TerminalProfileStore::kProfileKey);
        ASSERT_TRUE(stored) << c.name;
        EXPECT_EQ(TerminalAppearance::fromJson(nlohmann::json::parse(stored->begin(), stored->end())), expected)
            << c.name;
    }
}

TEST_F(TerminalPageTest, TheStepperAndTheSliderStopAtTheStoresBounds) {
    auto& page = showTerminal();
    auto& editor = page.appearance();
    // Forty steps of 1 go well past either end. From 13 pt it takes 9 steps down to reach 4, and
    // from there 28 steps up to reach 32; the remaining steps push against the bound.
    for (int i = 0; i < 40; ++i) editor.fontSizeStepper().spin(Gtk::SpinType::STEP_BACKWARD, 1);
    EXPECT_EQ(profile().fontSize, 4);
    EXPECT_EQ(editor.fontSizeLabel().get_text(), "4 pt");
    for (int i = 0; i < 40; ++i) editor.fontSizeStepper().spin(Gtk::SpinType::STEP_FORWARD, 1);
    EXPECT_EQ(profile().fontSize, 32);
    EXPECT_EQ(editor.fontSizeLabel().get_text(), "32 pt");
    // A value under the lower bound of 20 has to be raised in both the store and the label.
    editor.opacitySlider().set_value(5);
    EXPECT_EQ(profile().backgroundOpacity, 20);
    EXPECT_EQ(editor.opacityLabel().get_text(), "20%");
}

TEST_F(TerminalPageTest, ThePreviewDrawsTheBackgroundAtTheStoredOpacity) {
    auto& page = showTerminal();
    auto& preview = page.appearance().preview();
    // Full opacity alone would not show whether the stored value is used, so a low one is drawn
    // too.
    for (std::int64_t opacity : {100, 20}) {
        auto p = profile();
        p.backgroundOpacity = opacity;
        p.background = "#ff0000";
        store->updateProfile(p);
        // The drawing is taken from the widget as it is now, so the window must first catch up
        // with the new profile.
        settle();
        // A pixel of the preview's padding, clear of any text.
        const auto pixels = drawn(preview);
        // The byte offset of the pixel 6 columns in on the middle row: full rows times the width,
        // plus the column, times 4 bytes.
        const std::size_t at = (static_cast<std::size_t>(preview.get_height() / 2) * preview.get_width() + 6) * 4;
        // Premultiplied BGRA: alpha last, red carrying the same share.
        EXPECT_NEAR(pixels[at + 3], 255.0 * opacity / 100, 1.5) << opacity;
        // Premultiplied red equals alpha for pure red: at 20 percent both are 51, where plain red
        // would still be 255. The tolerance allows for rounding.
        EXPECT_NEAR(pixels[at + 2], 255.0 * opacity / 100, 1.5) << opacity;
        if (opacity == 20) {
            EXPECT_TRUE(snapshot("settings-terminal-preview-opacity-20.png"));
        }
    }
}

// The slider's filled trough takes the form's green in either look, where the toolkit draws its blue.
TEST_F(TerminalPageTest, TheOpacitySliderIsFilledInTheFormsGreen) {
    auto& page = showTerminal();
    // The cairo renderer (the sanitizer run's) smooths the thin trough into its border: no pixel of it is
    // the fill alone.
    if (const char* renderer = g_getenv("GSK_RENDERER"); renderer && std::string_view(renderer) == "cairo")
        GTEST_SKIP() << "the trough's fill is read from the GL renderer's drawing";
    auto& slider = page.appearance().opacitySlider();
    auto p = profile();
    p.backgroundOpacity = 100;  // filled from end to end, the knob at the far right
    store->updateProfile(p);
    auto look = Gtk::CssProvider::create();
    // Registered for the whole display, one step below the application's priority, so styles added
    // at that priority still win over this palette.
    Gtk::StyleContext::add_provider_for_display(slider.get_display(), look, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION - 1);
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // Loading replaces what the provider held before, so the second pass sees only the dark
        // palette.
        look->load_from_data(ui::paletteCSS(dark));
        settle();
        // Looked up by name and dereferenced at once, so the palette must contain this entry. It
        // carries a colour for each look.
        const auto green = *ui::paletteColor("accent");
        const auto& expected = dark ? green.dark : green.light;
        const auto pixels = drawn(slider);
        // The first opaque pixel down the middle of the trough's left half.
        const int width = slider.get_width(), height = slider.get_height(), x = width / 4;
        const guchar* found = nullptr;
        // Searches down the column because the trough's height and position come from the style.
        // Requiring full alpha skips the transparent area above it and any smoothed edge.
        for (int y = 0; y < height && !found; ++y) {
            const guchar* at = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            if (at[3] == 255) found = at;
        }
        ASSERT_NE(found, nullptr) << "an opaque trough at x " << x;
        // The bytes run blue, green, red, so red is at index 2 and blue at index 0. The pixel is
        // opaque, so premultiplying has not altered the colours.
        EXPECT_NEAR(found[2], expected.red, 2);
        EXPECT_NEAR(found[1], expected.green, 2);
        EXPECT_NEAR(found[0], expected.blue, 2);
        EXPECT_TRUE(snapshot(dark ? "settings-terminal-slider-dark.png" : "settings-terminal-slider-light.png"));
    }
    // The provider belongs to the display and not to this page, so without the removal it would go
    // on styling the windows of later tests.
    Gtk::StyleContext::remove_provider_for_display(slider.get_display(), look);
}

TEST_F(TerminalPageTest, InlineImagesWriteOnlyARealChange) {
    auto& page = showTerminal();
    // The switch is already off, so this changes nothing, and the key must stay absent rather than
    // be stored as false.
    page.inlineImagesSwitch().set_active(false);
    EXPECT_FALSE(defaults->has(terminal::TerminalProfileStore::kInlineImagesKey));
    page.inlineImagesSwitch().set_active(true);
    EXPECT_EQ(defaults->boolean(terminal::TerminalProfileStore::kInlineImagesKey), true);
    EXPECT_TRUE(store->inlineImagesEnabled().get());
}

TEST_F(TerminalPageTest, FollowsAProfileStoredElsewhere) {
    auto& page = showTerminal();
    // Edits a copy and stores it through the shared store, bypassing the page's controls. The
    // labels and pickers must follow at once, since nothing here waits for the window.
    auto p = profile();
    p.fontSize = 22;
    p.theme = TerminalTheme::homebrew;
    p.scrollback = 77;
    store->updateProfile(p);
    EXPECT_EQ(page.appearance().fontSizeLabel().get_text(), "22 pt");
    EXPECT_EQ(page.appearance().themePicker().get_selected(), 3u);
    EXPECT_EQ(page.scrollbackField().get_value(), 77);
    // Showing it wrote nothing back.
    EXPECT_EQ(profile(), p);
}

// --- the screen page ---

TEST_F(SettingsPageTest, TheScreenPageShowsAFreshInstallsValuesAndPostsNothingOnOpening) {
    // Subscribed before the page exists, so a post made while the page sets up its switches would
    // be counted.
    countPosts(notifications::screenAudioSharingDidChange);
    countPosts(notifications::screenMicrophoneDidChange);
    int released = 0;
    auto& page = showPage(std::make_unique<ScreenSettingsPage>(defaults, [&] { ++released; }));
    EXPECT_FALSE(page.blockSwitch().get_active());
    EXPECT_FALSE(page.shortcutsSwitch().get_active());
    EXPECT_TRUE(page.audioSwitch().get_active());
    EXPECT_FALSE(page.microphoneSwitch().get_active());
    EXPECT_FALSE(page.swipesSwitch().get_active());
    EXPECT_EQ(page.swipeModePicker().get_selected(), 1u);  // shortcut, after direct
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(released, 0);
    // Showing a default must not store it. If opening the page wrote its values, they would no
    // longer count as unset.
    EXPECT_TRUE(defaults->keys().empty());
    EXPECT_TRUE(snapshot("settings-screen-page.png"));
}

TEST_F(SettingsPageTest, TheScreenPagesHintsAreCaptions) {
    ui::installStyles();  // as the application does at its start
    // Set before the page opens, because the two swipe hints are hidden while swipes are off.
    keys::threeFingerSwipesEnabled.set(*defaults, true);
    auto& page = showPage(std::make_unique<ScreenSettingsPage>(defaults, [] {}));
    ui::testing::expectTextStyles(&page, {{localized("control.block.app.hint"), "vexa-caption"},
                                          {localized("screen.audio.share.allow.hint"), "vexa-caption"},
                                          {localized("screen.microphone.receive.hint"), "vexa-caption"},
                                          {localized("screen.capture.hint"), "vexa-caption"},
                                          {localized("screen.trackpad.swipes.hint"), "vexa-caption"},
                                          {localized("screen.gesture.swipe.shortcut.hint"), "vexa-caption"}});
}

TEST_F(SettingsPageTest, EachScreenToggleWritesItsKeyAndPostsOnce) {
    struct Case {
        const char* name;
        // A pointer to the accessor and not to a switch, because each case builds a new page and
        // the switch does not exist until then.
        Gtk::Switch& (ScreenSettingsPage::*toggle)();
        const SettingKey<bool>& key;
        const char* notification;  // none: posts nothing
    } cases[] = {
        {"audio", &ScreenSettingsPage::audioSwitch, keys::shareAudio, notifications::screenAudioSharingDidChange},
        {"microphone", &ScreenSettingsPage::microphoneSwitch, keys::receiveMicrophone,
         notifications::screenMicrophoneDidChange},
        {"shortcuts", &ScreenSettingsPage::shortcutsSwitch, keys::sendShortcuts, nullptr},
        {"swipes", &ScreenSettingsPage::swipesSwitch, keys::threeFingerSwipesEnabled, nullptr},
        {"block", &ScreenSettingsPage::blockSwitch, keys::blockScreenControlOfVEXA, nullptr},
    };
    for (const auto& c : cases) {
        defaults = UserDefaults::inMemory();
        posted.clear();
        // These subscriptions belong to the previous case's store, so they are dropped and made
        // again on the new one.
        posts.clear();
        countPosts(notifications::screenAudioSharingDidChange);
        countPosts(notifications::screenMicrophoneDidChange);
        auto& page = showPage(std::make_unique<ScreenSettingsPage>(defaults, [] {}));
        auto& toggle = (page.*c.toggle)();
        // Flipping the current state is always a real change, whichever way the default lies:
        // audio starts on and is switched off, while the others start off and are switched on.
        const bool flipped = !toggle.get_active();
        toggle.set_active(flipped);
        EXPECT_EQ(defaults->boolean(c.key.key), flipped) << c.name;
        // Comparing the whole map checks two things at once: the expected notification came
        // exactly once, and the other one did not come at all. A toggle without a notification
        // expects an empty map.
        std::map<std::string, int> expected;
        if (c.notification) expected[c.notification] = 1;
        EXPECT_EQ(posted, expected) << c.name;
        // A change made elsewhere is shown and posts nothing more.
        c.key.set(*defaults, !flipped);
        EXPECT_EQ(toggle.get_active(), !flipped) << c.name;
        EXPECT_EQ(posted, expected) << c.name;
    }
}

// The callback runs for a switch-on made at the page, not for a switch-off, nor when the page
// merely shows a value stored elsewhere. The count therefore stays at 1 through the last two
// steps.
TEST_F(SettingsPageTest, TheBlockReleasesHeldInputWhenSwitchedOnOnly) {
    int released = 0;
    auto& page = showPage(std::make_unique<ScreenSettingsPage>(defaults, [&] { ++released; }));
    page.blockSwitch().set_active(true);
    EXPECT_EQ(released, 1);
    page.blockSwitch().set_active(false);
    EXPECT_EQ(released, 1);
    // Stored on elsewhere: the page only shows it.
    keys::blockScreenControlOfVEXA.set(*defaults, true);
    EXPECT_TRUE(page.blockSwitch().get_active());
    EXPECT_EQ(released, 1);
}

TEST_F(SettingsPageTest, TheSwipeModeIsStoredByItsRawValue) {
    auto& page = showPage(std::make_unique<ScreenSettingsPage>(defaults, [] {}));
    auto& picker = page.swipeModePicker();
    // Direct first, then shortcut.
    auto* rows = GTK_STRING_LIST(gtk_drop_down_get_model(picker.gobj()));
    // Asserted before the rows are read: asking a string list for a row past its end gives null,
    // which cannot be turned into a string.
    ASSERT_EQ(g_list_model_get_n_items(G_LIST_MODEL(rows)), 2u);
    EXPECT_EQ(std::string(gtk_string_list_get_string(rows, 0)), localized("screen.gesture.swipe.direct"));
    EXPECT_EQ(std::string(gtk_string_list_get_string(rows, 1)), localized("screen.gesture.swipe.shortcut"));
    picker.set_selected(0);
    EXPECT_EQ(defaults->string(keys::swipeMode.key), "direct");
    picker.set_selected(1);
    EXPECT_EQ(defaults->string(keys::swipeMode.key), "shortcut");
    // Text that names no mode shows as shortcut, the same as a fresh install. The write after it
    // checks that the picker still follows the store.
    defaults->set(keys::swipeMode.key, "sideways");
    EXPECT_EQ(picker.get_selected(), 1u);
    defaults->set(keys::swipeMode.key, "direct");
    EXPECT_EQ(picker.get_selected(), 0u);
}

TEST_F(SettingsPageTest, HowSwipesTravelShowsWithItsHintOnlyWhileSwipesAreOn) {
    auto& page = showPage(std::make_unique<ScreenSettingsPage>(defaults, [] {}));
    // The accessor gives a pointer, so it is checked before the lines below dereference it.
    ASSERT_NE(page.swipesHint(), nullptr);
    EXPECT_FALSE(page.swipesHint()->get_visible());
    EXPECT_FALSE(page.swipeModeGroup().get_visible());

    page.swipesSwitch().set_active(true);
    EXPECT_TRUE(page.swipesHint()->get_visible());
    EXPECT_TRUE(page.swipeModeGroup().get_visible());
    EXPECT_EQ(std::string(page.swipeModeHint().get_text()), localized("screen.gesture.swipe.shortcut.hint"));
    // The mode's hint follows the chosen mode: it changes from the shortcut text to the direct
    // text without the page being reopened.
    page.swipeModePicker().set_selected(0);
    EXPECT_EQ(std::string(page.swipeModeHint().get_text()), localized("screen.trackpad.direct.hint"));
    EXPECT_TRUE(snapshot("settings-screen-swipes-on.png"));

    // Off hides the choice and keeps it.
    page.swipesSwitch().set_active(false);
    EXPECT_FALSE(page.swipesHint()->get_visible());
    EXPECT_FALSE(page.swipeModeGroup().get_visible());
    // Direct is not the default, so finding it still stored shows that hiding the group did not
    // reset the choice.
    EXPECT_EQ(defaults->string(keys::swipeMode.key), "direct");
    // Switched on elsewhere, the choice comes back as stored.
    keys::threeFingerSwipesEnabled.set(*defaults, true);
    EXPECT_TRUE(page.swipeModeGroup().get_visible());
    EXPECT_EQ(page.swipeModePicker().get_selected(), 0u);
}

// --- the general page ---

class GeneralPageTest : public SettingsPageTest {
protected:
    void SetUp() override {
        SettingsPageTest::SetUp();
        // The folder may remain from a run that was cut short and had the same process number, so
        // it is emptied before use.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        // The window goes before the folder, so no page is still open when its autostart entry
        // disappears.
        SettingsPageTest::TearDown();
        std::filesystem::remove_all(dir);
    }
    // The login item points into the test's own folder, so switching it never touches the user's
    // real autostart entry. SetUp leaves the autostart subfolder out, so creating an entry has to
    // create that too.
    GeneralSettingsPage& showGeneral(int width = 560) {
        return showPage(std::make_unique<GeneralSettingsPage>(
                            defaults, std::make_shared<testing::FakeDisplayAwakeControl>(true), "mac.workspace.tabLayout",
                            LoginItem{dir / "autostart" / kAutostartFileName, "/opt/vexa/bin/vexa"}),
                        width);
    }
    std::filesystem::path entry() const { return dir / "autostart" / kAutostartFileName; }

    // The process number and the test's name keep tests running at the same time in separate
    // folders.
    std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                ("general-page-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(GeneralPageTest, ThePickersWriteTheirSettingsAndFollowThem) {
    auto& page = showGeneral();
    EXPECT_EQ(page.appearancePicker().selected(), "system");
    EXPECT_EQ(page.tabLayoutPicker().selected(), "top");
    // Opening the page stores neither default, so both settings still count as unset.
    EXPECT_TRUE(defaults->keys().empty());
    EXPECT_TRUE(snapshot("settings-general-page.png"));

    // Button 2 is dark and button 1 is light. In the tab picker below, button 1 is the sidebar.
    page.appearancePicker().button(2).set_active(true);
    EXPECT_EQ(defaults->string(ui::kAppearanceSchemeKey.key), "dark");
    page.tabLayoutPicker().button(1).set_active(true);
    EXPECT_EQ(defaults->string("mac.workspace.tabLayout"), "sidebar");

    defaults->set(ui::kAppearanceSchemeKey.key, "light");
    EXPECT_EQ(page.appearancePicker().selected(), "light");
    // A layout name the picker does not know falls back to top. The sidebar was stored just
    // before, so this also shows that the picker does not simply keep its last choice.
    defaults->set("mac.workspace.tabLayout", "diagonal");
    EXPECT_EQ(page.tabLayoutPicker().selected(), "top");
}

// Searches the tree depth first for a label with exactly this text. A widget that is not mapped
// ends the search of its branch, so a label that exists in a hidden layout does not count as
// shown.
bool showsLabel(Gtk::Widget& widget, const std::string& text) {
    if (!widget.get_mapped()) return false;
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget); label && label->get_text().raw() == text) return true;
    for (auto* child = widget.get_first_child(); child; child = child->get_next_sibling())
        if (showsLabel(*child, text)) return true;
    return false;
}

// Each picker's label stands beside it where the page is wide enough and above it where not; the colour
// scheme's hint is for a screen reader, not a line on the page.
TEST_F(GeneralPageTest, EachPickersLabelMovesAboveItWhenNarrow) {
    auto& wide = showGeneral(560);
    settle();
    // The number of the layout in use: 0 has the label beside the picker, 1 has it above. It is
    // saved now because the narrow page is opened before the comparison. The cast is unchecked, so
    // the row must really be a FirstThatFits.
    const int wideTabs = static_cast<ui::FirstThatFits&>(wide.tabLayoutRow()).shown();
    const int wideScheme = static_cast<ui::FirstThatFits&>(wide.appearanceRow()).shown();
    EXPECT_TRUE(showsLabel(wide, localized("terminal.theme")));
    EXPECT_FALSE(showsLabel(wide, localized("appearance.auto.hint")));
    // At 180 wide the first layout no longer fits, so both rows must move on to their second one.
    auto& narrow = showGeneral(180);
    settle();
    EXPECT_EQ(wideTabs, 0);
    EXPECT_EQ(wideScheme, 0);
    EXPECT_EQ(static_cast<ui::FirstThatFits&>(narrow.tabLayoutRow()).shown(), 1);
    EXPECT_EQ(static_cast<ui::FirstThatFits&>(narrow.appearanceRow()).shown(), 1);
    // The picker shown is the one that writes the setting.
    narrow.appearancePicker().button(1).set_active(true);
    EXPECT_EQ(defaults->string(ui::kAppearanceSchemeKey.key), "light");
}

TEST_F(GeneralPageTest, TheLoginSwitchCreatesAndRemovesTheAutostartEntry) {
    auto& page = showGeneral();
    EXPECT_FALSE(page.loginSwitch().get_active());
    page.loginSwitch().set_active(true);
    ASSERT_TRUE(std::filesystem::exists(entry()));
    std::ifstream in(entry());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The program path is the one showGeneral passed in. Searching up to the line break makes sure
    // that nothing follows the argument.
    EXPECT_NE(text.find("Exec=/opt/vexa/bin/vexa --autostart\n"), std::string::npos) << text;
    EXPECT_FALSE(page.loginError().get_visible());
    page.loginSwitch().set_active(false);
    EXPECT_FALSE(std::filesystem::exists(entry()));

    // Written elsewhere while the window was in the background: shown when its application is active again,
    // not when another application is.
    LoginItem{entry(), "/x"}.setEnabled(true);
    // The page does not watch the file, so the switch keeps its old state until the application
    // becomes active.
    EXPECT_FALSE(page.loginSwitch().get_active());
    // A different store has a different notification centre, which here plays the part of another
    // application. Its post must not reach this page.
    UserDefaults::inMemory()->notifications().post(platform::power::applicationDidBecomeActive);
    EXPECT_FALSE(page.loginSwitch().get_active());
    defaults->notifications().post(platform::power::applicationDidBecomeActive);
    EXPECT_TRUE(page.loginSwitch().get_active());
}

TEST_F(GeneralPageTest, AFailedLoginChangeShowsItsErrorUntilTheNextSuccess) {
    // A plain file with the folder's name makes the entry impossible to create for any user.
    // Taking away write permission would not stop a test that runs as root.
    std::ofstream(dir / "autostart") << "a file where the folder belongs";
    auto& page = showGeneral();
    page.loginSwitch().set_active(true);
    // The switch has to return to off, since it shows whether the entry exists and not what was
    // asked for.
    EXPECT_FALSE(page.loginSwitch().get_active());
    EXPECT_TRUE(page.loginError().get_visible());
    // Only the path is looked for in the message, because the rest of the text may vary with the
    // system and language.
    EXPECT_NE(std::string(page.loginError().get_text()).find((dir / "autostart").string()), std::string::npos);
    EXPECT_TRUE(snapshot("settings-general-login-error.png"));

    // With the obstacle gone, the same switch must work on the same page, and that success hides
    // the earlier error.
    std::filesystem::remove(dir / "autostart");
    page.loginSwitch().set_active(true);
    EXPECT_TRUE(page.loginSwitch().get_active());
    EXPECT_FALSE(page.loginError().get_visible());
}

TEST_F(GeneralPageTest, ItsHintsAndTheKeepAwakeNotesAreCaptions) {
    ui::installStyles();  // as the application does at its start
    auto& page = showGeneral();
    ui::testing::expectTextStyles(&page, {{localized("workspace.tabs.hint"), "vexa-caption"},
                                          {localized("screen.lock.closed.lid.hint"), "vexa-caption"},
                                          {localized("screen.lock.closed.lid.caution"), "vexa-caption"}});
}

TEST_F(GeneralPageTest, TheKeepAwakeRowsWorkOnThePage) {
    auto& page = showGeneral();
    page.keepAwakeRows().keepAwakeSwitch().set_active(true);
    EXPECT_EQ(defaults->boolean(keys::displayAwakeEnabled.key), true);
    // Mapping follows the window's own processing, so it is read after things have settled. Being
    // mapped also requires every parent to be shown, which a widget's visible flag alone would not
    // tell.
    settle();
    EXPECT_TRUE(page.keepAwakeRows().closedLidRow().get_mapped());
    EXPECT_TRUE(page.keepAwakeRows().footer().get_mapped());
}

}  // namespace
}  // namespace vexa::settings::views
