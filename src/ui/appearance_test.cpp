/*
 * Checks the appearance code from the stored setting to the generated CSS and the mark's
 * coordinates. The setting cases go through a fresh in-memory UserDefaults, while the rest calls
 * the functions directly and compares with values worked out by hand.
 */
#include "ui/appearance.h"

#include <gtest/gtest.h>

namespace vexa::ui {
namespace {

TEST(Appearance, OnlyExactRawValuesCount) {
    struct Case {
        std::optional<nlohmann::json> stored;
        VEXAAppearance expected;
    };
    // Near misses matter as much as valid words: wrong case, empty text and a number must all end
    // as system.
    const std::vector<Case> cases = {
        {std::nullopt, VEXAAppearance::system},
        {"system", VEXAAppearance::system},
        {"light", VEXAAppearance::light},
        {"dark", VEXAAppearance::dark},
        {"Dark", VEXAAppearance::system},
        {"", VEXAAppearance::system},
        {1, VEXAAppearance::system},
    };
    for (const auto& c : cases) {
        auto defaults = UserDefaults::inMemory();
        // For nullopt nothing is written, so the key is really absent and not merely empty.
        if (c.stored) defaults->set(kAppearanceSchemeKey.key, *c.stored);
        EXPECT_EQ(storedAppearance(*defaults), c.expected) << (c.stored ? c.stored->dump() : "absent");
    }
    // Writing and reading must stay inverse, or a saved choice would come back as another one.
    for (auto a : {VEXAAppearance::system, VEXAAppearance::light, VEXAAppearance::dark})
        EXPECT_EQ(appearanceFromRaw(rawValue(a)), a);
}

TEST(Appearance, SystemFollowsTheDesktopPreferenceElseLight) {
    struct Case {
        VEXAAppearance appearance;
        std::optional<std::uint32_t> desktop;
        bool dark;
    };
    // The explicit choices are paired with an opposite desktop preference, so a result that
    // followed the desktop would fail.
    const Case cases[] = {
        {VEXAAppearance::system, std::nullopt, false},
        {VEXAAppearance::system, 0u, false},
        {VEXAAppearance::system, 1u, true},
        {VEXAAppearance::system, 2u, false},
        {VEXAAppearance::light, 1u, false},
        {VEXAAppearance::dark, 2u, true},
        {VEXAAppearance::dark, std::nullopt, true},
    };
    for (const auto& c : cases) EXPECT_EQ(resolvesToDark(c.appearance, c.desktop), c.dark);
}

TEST(Appearance, PaletteDefinesEveryColourForBothLooks) {
    // The count is fixed on purpose: adding or removing a palette entry means changing it here
    // too.
    EXPECT_EQ(palette().size(), 25u);
    EXPECT_EQ(cssColorName("windowBackground"), "vexa_window_background");
    const std::string light = paletteCSS(false), dark = paletteCSS(true);
    EXPECT_NE(light.find("@define-color vexa_window_background #F3F4F1;"), std::string::npos);
    EXPECT_NE(dark.find("@define-color vexa_window_background #0B0E0D;"), std::string::npos);
    EXPECT_NE(light.find("@define-color vexa_accent_soft_fill rgba(22,150,74,0.11);"), std::string::npos);
    EXPECT_NE(dark.find("@define-color vexa_hairline rgba(255,255,255,0.08);"), std::string::npos);
    for (const char* fixed : {"brandGreen", "terminalChrome", "darkCanvas"}) {
        auto c = paletteColor(fixed);
        // ASSERT stops the test here, since the next line dereferences the optional.
        ASSERT_TRUE(c);
        EXPECT_EQ(c->dark, c->light) << fixed;
    }
    // Every colour the shared styles use is defined.
    for (const auto& c : palette()) EXPECT_NE(light.find(cssColorName(c.name) + " "), std::string::npos);
}

TEST(Appearance, MarkIsDrawnInTheCentredSquare) {
    // The centred square spans x from 50 to 150 and y from 0 to 100, with one pixel per grid unit.
    const auto mark = vexaMark(ScreenRect{0, 0, 200, 100});
    ASSERT_EQ(mark.strokes.size(), 2u);
    EXPECT_DOUBLE_EQ(mark.lineWidth, 11);
    EXPECT_DOUBLE_EQ(mark.strokes[0][0].x, 63);  // 50 + 13
    EXPECT_DOUBLE_EQ(mark.strokes[0][0].y, 29);
    EXPECT_DOUBLE_EQ(mark.strokes[0][1].x, 84);
    for (const auto& stroke : mark.strokes)
        for (const auto& p : stroke) {
            EXPECT_GE(p.x, 50);
            EXPECT_LE(p.x, 150);
            EXPECT_GE(p.y, 0);
            EXPECT_LE(p.y, 100);
        }
    // The glyph's grid columns 47 and 80 shift by 50 to 97 and 130. These bounds hold for the
    // stroke's points, not for its painted width.
    for (const auto& p : mark.strokes[1]) {
        EXPECT_GE(p.x, 97);
        EXPECT_LE(p.x, 130);
        EXPECT_GE(p.y, 25);
        EXPECT_LE(p.y, 74);
    }
}

}  // namespace
}  // namespace vexa::ui
