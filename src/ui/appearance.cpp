/*
 * Turns the stored colour-scheme text into a light or dark decision, renders the palette as GTK
 * colour definitions and computes the brand mark's strokes. The setting passes through
 * storedAppearance and appearanceFromRaw, then resolvesToDark combines it with the desktop's
 * value; its result has the same meaning as the flag paletteCSS takes to pick a column. The
 * palette is one constant table built on first use, and the other results are computed from the
 * arguments.
 */
#include "ui/appearance.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace vexa::ui {

std::string rawValue(VEXAAppearance appearance) {
    switch (appearance) {
        case VEXAAppearance::system:
            return "system";
        case VEXAAppearance::light:
            return "light";
        case VEXAAppearance::dark:
            return "dark";
    }
    // Reached only by a value outside the enumerators, which a cast can produce; it then reads as
    // the default.
    return "system";
}

std::optional<VEXAAppearance> appearanceFromRaw(const std::string& text) {
    if (text == "system") return VEXAAppearance::system;
    if (text == "light") return VEXAAppearance::light;
    if (text == "dark") return VEXAAppearance::dark;
    return std::nullopt;
}

VEXAAppearance storedAppearance(const UserDefaults& defaults) {
    auto text = defaults.string(kAppearanceSchemeKey.key);
    if (!text) return VEXAAppearance::system;
    // The comparison is exact, so "Dark" gives nullopt here and ends as system, just like an
    // absent key.
    return appearanceFromRaw(*text).value_or(VEXAAppearance::system);
}

bool resolvesToDark(VEXAAppearance appearance, std::optional<std::uint32_t> desktopColorScheme) {
    switch (appearance) {
        case VEXAAppearance::light:
            return false;
        case VEXAAppearance::dark:
            return true;
        case VEXAAppearance::system:
            // An empty optional compares unequal to 1, so a missing preference gives light, as 0
            // and 2 do.
            return desktopColorScheme == 1u;
    }
    return false;
}

namespace {
constexpr RGBA hex(std::uint32_t rgb, double alpha = 1) {
    // For example 0x72EC7A splits into 114, 236 and 122. The red byte needs no mask because the
    // cast drops whatever lies above it.
    return RGBA{std::uint8_t(rgb >> 16), std::uint8_t((rgb >> 8) & 0xFF), std::uint8_t(rgb & 0xFF), alpha};
}
}  // namespace

const std::vector<PaletteColor>& palette() {
    // The columns are filled by position, dark first and light second; swapping them still
    // compiles. Being a function-local static, the table is built once and references to it stay
    // valid.
    static const std::vector<PaletteColor> colors = {
        {"windowBackground", hex(0x0B0E0D), hex(0xF3F4F1)},
        {"surface", hex(0x141817), hex(0xFFFFFF)},
        {"raisedSurface", hex(0x1C2120), hex(0xECEEEA)},
        {"sidebarBackground", hex(0x101312), hex(0xE9EBE7)},
        {"primaryText", hex(0xEEF2F0), hex(0x0E1411)},
        {"secondaryText", hex(0xA2ABA7), hex(0x515B56)},
        {"tertiaryText", hex(0x8A948F), hex(0x667069)},
        {"accent", hex(0x72EC7A), hex(0x1FA855)},
        {"accentText", hex(0x72EC7A), hex(0x0D7137)},
        {"accentSoftFill", hex(0x72EC7A, 0.12), hex(0x16964A, 0.11)},
        {"accentBorder", hex(0x72EC7A, 0.32), hex(0x16964A, 0.30)},
        {"hairline", hex(0xFFFFFF, 0.08), hex(0x0C1410, 0.09)},
        {"strongHairline", hex(0xFFFFFF, 0.16), hex(0x0C1410, 0.18)},
        {"danger", hex(0xFF6B5E), hex(0xC4301F)},
        {"warning", hex(0xF2B94B), hex(0x8F5F08)},
        {"primaryButtonFill", hex(0x72EC7A), hex(0x0D7137)},
        {"primaryButtonText", hex(0x062A10), hex(0xFFFFFF)},
        {"selectedFill", hex(0x72EC7A), hex(0x0D7137)},
        {"selectedText", hex(0x062A10), hex(0xFFFFFF)},
        {"emphasisFill", hex(0x72EC7A), hex(0x0E1411)},
        {"emphasisText", hex(0x062A10), hex(0x72EC7A)},
        {"browserChrome", hex(0x252729), hex(0xE7E8EA)},
        {"brandGreen", hex(0x72EC7A), hex(0x72EC7A)},
        {"terminalChrome", hex(0x161A19), hex(0x161A19)},
        {"darkCanvas", hex(0x111416), hex(0x111416)},
    };
    return colors;
}

std::optional<PaletteColor> paletteColor(const std::string& name) {
    for (const auto& c : palette())
        if (name == c.name) return c;
    return std::nullopt;
}

std::string cssColorName(const std::string& name) {
    std::string out = "vexa_";
    for (char c : name) {
        // The cast matters: a negative char passed to isupper or tolower is undefined behaviour.
        if (std::isupper(static_cast<unsigned char>(c))) {
            out += '_';
            out += char(std::tolower(static_cast<unsigned char>(c)));
        } else {
            out += c;
        }
    }
    return out;
}

std::string paletteCSS(bool dark) {
    std::string css;
    for (const auto& color : palette()) {
        const RGBA& v = dark ? color.dark : color.light;
        // snprintf cuts a longer line instead of overrunning the buffer, and the cut would lose
        // the closing semicolon and newline, so colour names must stay short.
        char line[160];
        // The six-digit form cannot carry alpha, so only opaque colours use it.
        if (v.alpha >= 1) {
            std::snprintf(line, sizeof line, "@define-color %s #%02X%02X%02X;\n", cssColorName(color.name).c_str(),
                          v.red, v.green, v.blue);
        } else {
            std::snprintf(line, sizeof line, "@define-color %s rgba(%u,%u,%u,%.2f);\n",
                          cssColorName(color.name).c_str(), v.red, v.green, v.blue, v.alpha);
        }
        css += line;
    }
    return css;
}

MarkGeometry vexaMark(ScreenRect rect) {
    const double side = std::min(rect.width, rect.height);
    // The mark is designed on a 100 by 100 grid and u is one grid unit. In a 200 by 100 rectangle
    // side is 100, u is 1 and left is 50, so grid point (13, 29) lands at (63, 29).
    const double u = side / 100;
    const double left = rect.x + (rect.width - side) / 2;
    const double top = rect.y + (rect.height - side) / 2;
    auto at = [&](double x, double y) { return ScreenPoint{left + x * u, top + y * u}; };
    MarkGeometry mark;
    // The prompt chevron.
    mark.strokes.push_back({at(13, 29), at(34, 47), at(13, 65)});
    // The brand glyph: three straight runs joined by two bends (rounded by the round joins).
    mark.strokes.push_back({at(47, 25), at(80, 25), at(47, 74), at(80, 74)});
    // The width scales with the square as the points do, which keeps the mark's proportions at
    // every size.
    mark.lineWidth = 11 * u;
    return mark;
}

}  // namespace vexa::ui
