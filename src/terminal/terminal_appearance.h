#pragma once
// The terminal profile (font, colours, theme, scroll-back, cursor) and the store that keeps it in the
// user's defaults under "terminal.appearance.profile", with the inline-images switch. The application
// makes one store from its services and hands it to every terminal it shows.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/signal.h"
#include "base/user_defaults.h"
#include "protocol/terminal_profile.h"

namespace vexa::terminal {

using protocol::cursorStyleFromRaw;
using protocol::defaultBackground;
using protocol::defaultForeground;
using protocol::fontFamilyFromRaw;
using protocol::isHexColor;
using protocol::rawValue;
using protocol::TerminalAppearance;
using protocol::TerminalCursorStyle;
using protocol::TerminalFontFamily;
using protocol::TerminalTheme;
using protocol::themeFromRaw;

const std::array<std::string_view, 16>& ansiPalette(TerminalTheme theme);

// sRGB from a colour text: the first character is dropped, the rest read as hexadecimal; anything
// malformed gives black.
struct HexColor {
    int red = 0, green = 0, blue = 0;
    bool operator==(const HexColor&) const = default;
};
HexColor colorFromHex(std::string_view text);
// A CSS rule giving `selector` that colour at `opacity` percent as its background.
std::string backgroundRule(const std::string& selector, const std::string& colour, std::int64_t opacity);
std::string cursorStyleTitleKey(TerminalCursorStyle style);
// The page's font stack for a family.
std::string fontStack(TerminalFontFamily family);

class TerminalProfileStore {
public:
    explicit TerminalProfileStore(std::shared_ptr<UserDefaults> defaults);
    // A store of its own on settings in memory: the standard profile until something changes it.
    static std::shared_ptr<TerminalProfileStore> inMemory();

    Published<TerminalAppearance>& profile() { return profile_; }
    Published<bool>& inlineImagesEnabled() { return inlineImages_; }
    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }

    void updateProfile(const TerminalAppearance& appearance);
    // The settings' write of the switch: stores and publishes only a different value.
    void setInlineImagesEnabled(bool enabled);

    static constexpr const char* kProfileKey = "terminal.appearance.profile";
    static constexpr const char* kInlineImagesKey = "terminal.inlineImages.enabled";

private:
    std::shared_ptr<UserDefaults> defaults_;
    Published<TerminalAppearance> profile_;
    Published<bool> inlineImages_;
};

}  // namespace vexa::terminal
