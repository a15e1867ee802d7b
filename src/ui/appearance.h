#pragma once
// The application's look: the user's colour-scheme setting, the shared palette of light and dark
// colours, and the brand mark's geometry. No GTK here; the style sheet and the views apply them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/setting_key.h"
#include "base/user_defaults.h"

namespace vexa::ui {

// A point and a rectangle on the screen, in logical pixels.
struct ScreenPoint {
    double x = 0, y = 0;
};
struct ScreenRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool contains(ScreenPoint p) const { return p.x >= x && p.y >= y && p.x < x + width && p.y < y + height; }
};

enum class VEXAAppearance { system, light, dark };

inline constexpr SettingKey<std::string_view> kAppearanceSchemeKey{"vexa.appearance.scheme", "system"};

std::string rawValue(VEXAAppearance appearance);
// Exactly "system", "light" or "dark".
std::optional<VEXAAppearance> appearanceFromRaw(const std::string& text);
// `system` when absent or anything else.
VEXAAppearance storedAppearance(const UserDefaults& defaults);

// The desktop's preference as the org.freedesktop.appearance "color-scheme" setting gives it:
// 0 no preference, 1 prefer dark, 2 prefer light; none when no portal answers.
bool resolvesToDark(VEXAAppearance appearance, std::optional<std::uint32_t> desktopColorScheme);

struct RGBA {
    std::uint8_t red = 0, green = 0, blue = 0;
    double alpha = 1;
    bool operator==(const RGBA&) const = default;
};
struct PaletteColor {
    const char* name;  // as views refer to it: "windowBackground"
    RGBA dark;
    RGBA light;
};
const std::vector<PaletteColor>& palette();
std::optional<PaletteColor> paletteColor(const std::string& name);
// "vexa_window_background" for "windowBackground".
std::string cssColorName(const std::string& name);
// @define-color lines of the whole palette for one look.
std::string paletteCSS(bool dark);

// The brand mark: a prompt chevron and the brand glyph, stroked with round caps and joins, in the
// square of side min(width, height) centred in `rect`.
struct MarkGeometry {
    std::vector<std::vector<ScreenPoint>> strokes;
    double lineWidth = 0;
};
MarkGeometry vexaMark(ScreenRect rect);

}  // namespace vexa::ui
