/*
 * Turns a profile's theme, font and colours into palettes, CSS text and message keys, and loads
 * and saves the profile itself. The store reads the user's defaults once, in its constructor,
 * taking a stored profile whole or else building one from older single-value keys. After that its
 * published values are the working copy. A change is compared with that copy first, then written
 * to the defaults and only then published, so an unchanged value causes neither a write nor a
 * notification.
 */
#include "terminal/terminal_appearance.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/wire.h"

namespace vexa::terminal {

HexColor colorFromHex(std::string_view rest) {
    // Dropped whatever it is, so "x0000ff" reads like "#0000ff".
    if (!rest.empty()) rest.remove_prefix(1);
    // std::from_chars accepts no plus sign, so a single one is skipped here; a second makes the
    // parse fail.
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    std::uint32_t value = 0;
    if (!rest.empty()) {
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value, 16);
        // The end must be checked as well as the error: "12g456" parses without error up to the
        // "g" and would leave 0x12 in `value`.
        if (error != std::errc() || end != rest.data() + rest.size()) value = 0;
    }
    // Short texts are not widened: "#fff" is 0x000fff and gives 0, 15, 255. With eight digits the
    // top two are ignored.
    return {int((value >> 16) & 255), int((value >> 8) & 255), int(value & 255)};
}

std::string backgroundRule(const std::string& selector, const std::string& colour, std::int64_t opacity) {
    const auto c = colorFromHex(colour);
    // Dividing by 100.0 keeps the fraction, so an opacity of 85 is written as 0.850000.
    return selector + " { background-color: rgba(" + std::to_string(c.red) + "," + std::to_string(c.green) + "," +
           std::to_string(c.blue) + "," + std::to_string(static_cast<double>(opacity) / 100.0) + "); }";
}

namespace {
constexpr std::array<std::string_view, 16> kVexaPalette{
    "#2e3436", "#cc0000", "#4e9a06", "#c4a000", "#3465a4", "#75507b", "#06989a", "#d3d7cf",
    "#555753", "#ef2929", "#8ae234", "#fce94f", "#729fcf", "#ad7fa8", "#34e2e2", "#eeeeec"};
constexpr std::array<std::string_view, 16> kBasicPalette{
    "#000000", "#991b1b", "#176b35", "#825c00", "#1348a1", "#842383", "#066b74", "#ababab",
    "#626262", "#b52c2c", "#208043", "#956e0c", "#2059b8", "#9d3097", "#137b85", "#d7d7d7"};
constexpr std::array<std::string_view, 16> kProPalette{"#000000", "#c23621", "#25bc24", "#adad27", "#4987e5", "#d338d3",
                                                       "#33bbc8", "#cbcccd", "#818383", "#fc391f", "#31e722", "#eaec23",
                                                       "#629deb", "#f65af6", "#5bffd8", "#ffffff"};
constexpr std::array<std::string_view, 16> kSolarizedPalette{
    "#073642", "#dc322f", "#859900", "#b58900", "#268bd2", "#d33682", "#2aa198", "#eee8d5",
    "#002b36", "#cb4b16", "#586e75", "#657b83", "#839496", "#6c71c4", "#93a1a1", "#fdf6e3"};
}  // namespace

// The reference is to a constant with static lifetime, so callers may keep it. Some themes share
// one palette.
const std::array<std::string_view, 16>& ansiPalette(TerminalTheme theme) {
    switch (theme) {
        case TerminalTheme::vexa:
            return kVexaPalette;
        case TerminalTheme::basic:
            return kBasicPalette;
        case TerminalTheme::pro:
        case TerminalTheme::homebrew:
            return kProPalette;
        case TerminalTheme::solarizedDark:
        case TerminalTheme::solarizedLight:
            return kSolarizedPalette;
    }
    // A value without a case above gets this palette.
    return kVexaPalette;
}
std::string cursorStyleTitleKey(TerminalCursorStyle style) { return "terminal.cursor." + std::string(rawValue(style)); }
std::string fontStack(TerminalFontFamily family) {
    switch (family) {
        case TerminalFontFamily::menlo:
            return "Menlo, monospace";
        case TerminalFontFamily::monaco:
            return "Monaco, Menlo, monospace";
        case TerminalFontFamily::courier:
            return "'Courier New', Courier, monospace";
    }
    return "monospace";
}

TerminalProfileStore::TerminalProfileStore(std::shared_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) {
    // Must stay ahead of the profile, because a stored profile that decodes returns early below.
    inlineImages_.set(defaults_->boolean(kInlineImagesKey).value_or(false));
    if (auto data = defaults_->data(kProfileKey)) {
        std::string text(data->begin(), data->end());
        // With exceptions turned off, malformed text gives a discarded value and loading goes on
        // to the older keys.
        auto json = nlohmann::json::parse(text, nullptr, false);
        if (!json.is_discarded()) {
            if (auto decoded = TerminalAppearance::fromJson(json)) {
                profile_.set(decoded->normalized());
                return;
            }
        }
    }
    // Starts from the standard profile, so each key that is absent or unusable leaves its default
    // in place.
    TerminalAppearance legacy;
    if (auto size = defaults_->object("terminal.appearance.fontSize")) {
        if (auto i = wire::int64Of(*size)) {
            legacy.fontSize = *i;
        } else if (size->is_number_float()) {
            double d = size->get<double>();
            // Only whole numbers count: 14.0 becomes 14, while 14.5 is ignored. The bound lies
            // below 2^63, about 9.22e18, so the cast cannot overflow.
            if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e18)
                legacy.fontSize = static_cast<std::int64_t>(d);
        }
    }
    if (auto fg = defaults_->string("terminal.appearance.foreground")) legacy.foreground = *fg;
    if (auto bg = defaults_->string("terminal.appearance.background")) legacy.background = *bg;
    profile_.set(legacy.normalized());
}

std::shared_ptr<TerminalProfileStore> TerminalProfileStore::inMemory() {
    return std::make_shared<TerminalProfileStore>(UserDefaults::inMemory());
}

void TerminalProfileStore::updateProfile(const TerminalAppearance& appearance) {
    // Normalised before comparing, so a colour that differs only in letter case is no change.
    auto n = appearance.normalized();
    if (n == profile_.get()) return;
    std::string text;
    try {
        text = n.toJson().dump();
    } catch (...) {
        // dump() throws on text that is not valid UTF-8; the stored and published profiles then
        // both stay as they were.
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
