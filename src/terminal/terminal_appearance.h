#pragma once
// The terminal profile (font, colours, theme, scroll-back, cursor) and the process-wide store that
// keeps it in the user's defaults under "terminal.appearance.profile", with the inline-images switch.
#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/signal.h"
#include "base/user_defaults.h"

namespace vexa::terminal {

enum class TerminalTheme { vexa, basic, pro, homebrew, solarizedDark, solarizedLight };
enum class TerminalFontFamily { menlo, monaco, courier };
enum class TerminalCursorStyle { block, underline, bar };

std::string_view rawValue(TerminalTheme theme);
std::string_view rawValue(TerminalFontFamily family);
std::string_view rawValue(TerminalCursorStyle style);
std::optional<TerminalTheme> themeFromRaw(std::string_view raw);
std::optional<TerminalFontFamily> fontFamilyFromRaw(std::string_view raw);
std::optional<TerminalCursorStyle> cursorStyleFromRaw(std::string_view raw);

std::string defaultForeground(TerminalTheme theme);
std::string defaultBackground(TerminalTheme theme);
const std::array<std::string_view, 16>& ansiPalette(TerminalTheme theme);
std::string cursorStyleTitleKey(TerminalCursorStyle style);
// The page's font stack for a family.
std::string fontStack(TerminalFontFamily family);

// "#" and six ASCII hexadecimal digits, seven bytes in all.
bool isHexColor(std::string_view text);

struct TerminalAppearance {
    std::int64_t fontSize = 13;
    std::string foreground = "#e3e9e8";
    std::string background = "#101416";
    TerminalTheme theme = TerminalTheme::vexa;
    TerminalFontFamily fontFamily = TerminalFontFamily::menlo;
    std::int64_t backgroundOpacity = 100;
    std::int64_t scrollback = 10000;
    TerminalCursorStyle cursorStyle = TerminalCursorStyle::block;
    bool cursorBlink = true;
    bool optionAsMeta = false;
    bool visualBell = false;

    bool operator==(const TerminalAppearance&) const = default;
    TerminalAppearance normalized() const;

    nlohmann::ordered_json toJson() const;
    // All eleven keys are required with their types; other keys are ignored.
    static std::optional<TerminalAppearance> fromJson(const nlohmann::json& json);
};

class TerminalProfileStore {
public:
    explicit TerminalProfileStore(std::shared_ptr<UserDefaults> defaults);
    static const std::shared_ptr<TerminalProfileStore>& shared();
    // Replaces the shared store (tests, and an app that keeps its defaults elsewhere).
    static void setShared(std::shared_ptr<TerminalProfileStore> store);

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
