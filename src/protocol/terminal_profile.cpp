/*
 * Translates a terminal's appearance to and from JSON and brings its values into range. Three name
 * arrays, indexed by enumerator value, serve both directions, so writing and parsing agree on
 * every name. Parsing checks that the keys are present, convert to their types and name known
 * enumerators, but leaves number ranges and colour syntax alone; those belong to normalized(),
 * which returns a corrected copy. toJson() writes fields as they stand, so a caller wanting
 * clamped output normalizes first.
 */
#include "protocol/terminal_profile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include "base/wire.h"

namespace vexa::protocol {

namespace {
// The order must match the enumerators of TerminalTheme: "homebrew" sits at index 3 because
// TerminalTheme::homebrew has the value 3. A change on one side alone shifts names onto other
// themes. Renaming an entry makes fromJson() reject JSON that holds the former name.
constexpr std::array<std::string_view, 6> kThemes{"vexa",     "basic",         "pro",
                                                  "homebrew", "solarizedDark", "solarizedLight"};
constexpr std::array<std::string_view, 3> kFonts{"menlo", "monaco", "courier"};
constexpr std::array<std::string_view, 3> kCursors{"block", "underline", "bar"};

// Compares exactly, case included, and turns the index of the match into the enumerator: in
// kCursors "underline" is found at 1 and becomes TerminalCursorStyle::underline, while "Underline"
// gives nullopt.
template <typename E, std::size_t N>
std::optional<E> fromRaw(const std::array<std::string_view, N>& names, std::string_view raw) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == raw) return static_cast<E>(i);
    }
    return std::nullopt;
}

}  // namespace

// The index is not range-checked, so the argument must be a declared enumerator.
std::string_view rawValue(TerminalTheme t) { return kThemes[static_cast<std::size_t>(t)]; }
std::string_view rawValue(TerminalFontFamily f) { return kFonts[static_cast<std::size_t>(f)]; }
std::string_view rawValue(TerminalCursorStyle c) { return kCursors[static_cast<std::size_t>(c)]; }
std::optional<TerminalTheme> themeFromRaw(std::string_view raw) { return fromRaw<TerminalTheme>(kThemes, raw); }
std::optional<TerminalFontFamily> fontFamilyFromRaw(std::string_view raw) {
    return fromRaw<TerminalFontFamily>(kFonts, raw);
}
std::optional<TerminalCursorStyle> cursorStyleFromRaw(std::string_view raw) {
    return fromRaw<TerminalCursorStyle>(kCursors, raw);
}

std::string defaultForeground(TerminalTheme theme) {
    switch (theme) {
        case TerminalTheme::vexa:
            return "#e3e9e8";
        case TerminalTheme::basic:
            return "#1d1d1f";
        case TerminalTheme::pro:
            return "#f2f2f2";
        case TerminalTheme::homebrew:
            return "#64ff66";
        case TerminalTheme::solarizedDark:
            return "#839496";
        case TerminalTheme::solarizedLight:
            return "#586e75";
    }
    // Reached only by a value outside the enumerators, which gets the vexa colour.
    return "#e3e9e8";
}
std::string defaultBackground(TerminalTheme theme) {
    switch (theme) {
        case TerminalTheme::vexa:
            return "#101416";
        case TerminalTheme::basic:
            return "#ffffff";
        case TerminalTheme::pro:
            return "#000000";
        case TerminalTheme::homebrew:
            return "#000000";
        case TerminalTheme::solarizedDark:
            return "#002b36";
        case TerminalTheme::solarizedLight:
            return "#fdf6e3";
    }
    return "#101416";
}
bool isHexColor(std::string_view text) {
    // The length is tested first, so text[0] exists even for empty input; "#fff" fails here.
    if (text.size() != 7 || text[0] != '#') return false;
    return std::all_of(text.begin() + 1, text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

static std::string lower(std::string text) {
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // may hold.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Idempotent. Each colour is judged separately: with theme pro, "red" becomes "#f2f2f2" while a
// valid background of "#00AAFF" is kept as "#00aaff". Lower case matters because operator==
// compares the strings byte by byte.
TerminalAppearance TerminalAppearance::normalized() const {
    TerminalAppearance n = *this;
    n.foreground = isHexColor(foreground) ? lower(foreground) : defaultForeground(theme);
    n.background = isHexColor(background) ? lower(background) : defaultBackground(theme);
    // Out-of-range numbers move to the nearest bound, so a size of 2 becomes 4 and 40 becomes 32.
    n.fontSize = std::clamp<std::int64_t>(fontSize, 4, 32);
    n.backgroundOpacity = std::clamp<std::int64_t>(backgroundOpacity, 20, 100);
    n.scrollback = std::clamp<std::int64_t>(scrollback, 0, 100000);
    return n;
}

nlohmann::ordered_json TerminalAppearance::toJson() const {
    // ordered_json keeps insertion order, so these assignments fix the key order of the output.
    nlohmann::ordered_json j;
    j["fontSize"] = fontSize;
    j["foreground"] = foreground;
    j["background"] = background;
    j["theme"] = rawValue(theme);
    j["fontFamily"] = rawValue(fontFamily);
    j["backgroundOpacity"] = backgroundOpacity;
    j["scrollback"] = scrollback;
    j["cursorStyle"] = rawValue(cursorStyle);
    j["cursorBlink"] = cursorBlink;
    j["optionAsMeta"] = optionAsMeta;
    j["visualBell"] = visualBell;
    return j;
}

std::optional<TerminalAppearance> TerminalAppearance::fromJson(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    // Returns a pointer into j rather than a copy, or null for an absent key.
    auto get = [&](const char* key) -> const nlohmann::json* {
        auto it = j.find(key);
        return it == j.end() ? nullptr : &*it;
    };
    TerminalAppearance a;
    auto integer = [&](const char* key, std::int64_t& out) {
        auto v = get(key);
        if (!v) return false;
        auto i = wire::int64Of(*v);
        if (!i) return false;
        out = *i;
        return true;
    };
    auto text = [&](const char* key, std::string& out) {
        auto v = get(key);
        if (!v || !v->is_string()) return false;
        out = v->get<std::string>();
        return true;
    };
    auto boolean = [&](const char* key, bool& out) {
        auto v = get(key);
        if (!v || !v->is_boolean()) return false;
        out = v->get<bool>();
        return true;
    };
    std::string theme, font, cursor;
    // Stops at the first key that fails; the partly filled a is then discarded, so defaults never
    // stand in for missing keys.
    if (!integer("fontSize", a.fontSize) || !text("foreground", a.foreground) || !text("background", a.background) ||
        !text("theme", theme) || !text("fontFamily", font) || !integer("backgroundOpacity", a.backgroundOpacity) ||
        !integer("scrollback", a.scrollback) || !text("cursorStyle", cursor) ||
        !boolean("cursorBlink", a.cursorBlink) || !boolean("optionAsMeta", a.optionAsMeta) ||
        !boolean("visualBell", a.visualBell)) {
        return std::nullopt;
    }
    auto t = themeFromRaw(theme);
    auto f = fontFamilyFromRaw(font);
    auto c = cursorStyleFromRaw(cursor);
    if (!t || !f || !c) return std::nullopt;
    a.theme = *t;
    a.fontFamily = *f;
    a.cursorStyle = *c;
    return a;
}

}  // namespace vexa::protocol
