#include "terminal/terminal_appearance.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace vexa::terminal {

namespace {
constexpr std::array<std::string_view, 6> kThemes{"vexa", "basic", "pro", "homebrew", "solarizedDark",
                                                  "solarizedLight"};
constexpr std::array<std::string_view, 3> kFonts{"menlo", "monaco", "courier"};
constexpr std::array<std::string_view, 3> kCursors{"block", "underline", "bar"};

template <typename E, std::size_t N>
std::optional<E> fromRaw(const std::array<std::string_view, N>& names, std::string_view raw) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == raw) return static_cast<E>(i);
    }
    return std::nullopt;
}

constexpr std::array<std::string_view, 16> kVexaPalette{
    "#2e3436", "#cc0000", "#4e9a06", "#c4a000", "#3465a4", "#75507b", "#06989a", "#d3d7cf",
    "#555753", "#ef2929", "#8ae234", "#fce94f", "#729fcf", "#ad7fa8", "#34e2e2", "#eeeeec"};
constexpr std::array<std::string_view, 16> kBasicPalette{
    "#000000", "#991b1b", "#176b35", "#825c00", "#1348a1", "#842383", "#066b74", "#ababab",
    "#626262", "#b52c2c", "#208043", "#956e0c", "#2059b8", "#9d3097", "#137b85", "#d7d7d7"};
constexpr std::array<std::string_view, 16> kProPalette{
    "#000000", "#c23621", "#25bc24", "#adad27", "#4987e5", "#d338d3", "#33bbc8", "#cbcccd",
    "#818383", "#fc391f", "#31e722", "#eaec23", "#629deb", "#f65af6", "#5bffd8", "#ffffff"};
constexpr std::array<std::string_view, 16> kSolarizedPalette{
    "#073642", "#dc322f", "#859900", "#b58900", "#268bd2", "#d33682", "#2aa198", "#eee8d5",
    "#002b36", "#cb4b16", "#586e75", "#657b83", "#839496", "#6c71c4", "#93a1a1", "#fdf6e3"};
}  // namespace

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
        case TerminalTheme::vexa: return "#e3e9e8";
        case TerminalTheme::basic: return "#1d1d1f";
        case TerminalTheme::pro: return "#f2f2f2";
        case TerminalTheme::homebrew: return "#64ff66";
        case TerminalTheme::solarizedDark: return "#839496";
        case TerminalTheme::solarizedLight: return "#586e75";
    }
    return "#e3e9e8";
}
std::string defaultBackground(TerminalTheme theme) {
    switch (theme) {
        case TerminalTheme::vexa: return "#101416";
        case TerminalTheme::basic: return "#ffffff";
        case TerminalTheme::pro: return "#000000";
        case TerminalTheme::homebrew: return "#000000";
        case TerminalTheme::solarizedDark: return "#002b36";
        case TerminalTheme::solarizedLight: return "#fdf6e3";
    }
    return "#101416";
}
const std::array<std::string_view, 16>& ansiPalette(TerminalTheme theme) {
    switch (theme) {
        case TerminalTheme::vexa: return kVexaPalette;
        case TerminalTheme::basic: return kBasicPalette;
        case TerminalTheme::pro:
        case TerminalTheme::homebrew: return kProPalette;
        case TerminalTheme::solarizedDark:
        case TerminalTheme::solarizedLight: return kSolarizedPalette;
    }
    return kVexaPalette;
}
std::string cursorStyleTitleKey(TerminalCursorStyle style) { return "terminal.cursor." + std::string(rawValue(style)); }
std::string fontStack(TerminalFontFamily family) {
    switch (family) {
        case TerminalFontFamily::menlo: return "Menlo, monospace";
        case TerminalFontFamily::monaco: return "Monaco, Menlo, monospace";
        case TerminalFontFamily::courier: return "'Courier New', Courier, monospace";
    }
    return "monospace";
}

bool isHexColor(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return false;
    return std::all_of(text.begin() + 1, text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

static std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TerminalAppearance TerminalAppearance::normalized() const {
    TerminalAppearance n = *this;
    n.foreground = isHexColor(foreground) ? lower(foreground) : defaultForeground(theme);
    n.background = isHexColor(background) ? lower(background) : defaultBackground(theme);
    n.fontSize = std::clamp<std::int64_t>(fontSize, 4, 32);
    n.backgroundOpacity = std::clamp<std::int64_t>(backgroundOpacity, 20, 100);
    n.scrollback = std::clamp<std::int64_t>(scrollback, 0, 100000);
    return n;
}

nlohmann::ordered_json TerminalAppearance::toJson() const {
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

static std::optional<std::int64_t> int64Of(const nlohmann::json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

std::optional<TerminalAppearance> TerminalAppearance::fromJson(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    auto get = [&](const char* key) -> const nlohmann::json* {
        auto it = j.find(key);
        return it == j.end() ? nullptr : &*it;
    };
    TerminalAppearance a;
    auto integer = [&](const char* key, std::int64_t& out) {
        auto v = get(key);
        if (!v) return false;
        auto i = int64Of(*v);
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
    if (!integer("fontSize", a.fontSize) || !text("foreground", a.foreground) || !text("background", a.background) ||
        !text("theme", theme) || !text("fontFamily", font) || !integer("backgroundOpacity", a.backgroundOpacity) ||
        !integer("scrollback", a.scrollback) || !text("cursorStyle", cursor) || !boolean("cursorBlink", a.cursorBlink) ||
        !boolean("optionAsMeta", a.optionAsMeta) || !boolean("visualBell", a.visualBell)) {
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

TerminalProfileStore::TerminalProfileStore(std::shared_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) {
    inlineImages_.set(defaults_->boolean(kInlineImagesKey).value_or(false));
    if (auto data = defaults_->data(kProfileKey)) {
        std::string text(data->begin(), data->end());
        auto json = nlohmann::json::parse(text, nullptr, false);
        if (!json.is_discarded()) {
            if (auto decoded = TerminalAppearance::fromJson(json)) {
                profile_.set(decoded->normalized());
                return;
            }
        }
    }
    TerminalAppearance legacy;
    if (auto size = defaults_->object("terminal.appearance.fontSize")) {
        if (auto i = int64Of(*size)) {
            legacy.fontSize = *i;
        } else if (size->is_number_float()) {
            double d = size->get<double>();
            if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e18) legacy.fontSize = static_cast<std::int64_t>(d);
        }
    }
    if (auto fg = defaults_->string("terminal.appearance.foreground")) legacy.foreground = *fg;
    if (auto bg = defaults_->string("terminal.appearance.background")) legacy.background = *bg;
    profile_.set(legacy.normalized());
}

static std::shared_ptr<TerminalProfileStore>& sharedSlot() {
    static std::shared_ptr<TerminalProfileStore> store;
    return store;
}

const std::shared_ptr<TerminalProfileStore>& TerminalProfileStore::shared() {
    auto& slot = sharedSlot();
    if (!slot) slot = std::make_shared<TerminalProfileStore>(UserDefaults::standard());
    return slot;
}

void TerminalProfileStore::setShared(std::shared_ptr<TerminalProfileStore> store) { sharedSlot() = std::move(store); }

void TerminalProfileStore::updateProfile(const TerminalAppearance& appearance) {
    auto n = appearance.normalized();
    if (n == profile_.get()) return;
    std::string text;
    try {
        text = n.toJson().dump();
    } catch (...) {
        return;
    }
    defaults_->setData(kProfileKey, Bytes(text.begin(), text.end()));
    profile_.set(n);
}

void TerminalProfileStore::setInlineImagesEnabled(bool enabled) {
    if (inlineImages_.get() == enabled) return;
    defaults_->set(kInlineImagesKey, enabled);
    inlineImages_.set(enabled);
}

}  // namespace vexa::terminal
