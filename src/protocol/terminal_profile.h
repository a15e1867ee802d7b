#pragma once
// The terminal profile as it travels between peers: font, colours, theme, scroll-back and cursor, with
// their raw names and the JSON form that an appearance frame carries.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::protocol {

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

}  // namespace vexa::protocol
