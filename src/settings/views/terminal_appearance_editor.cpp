/*
 * Edits the stored terminal profile and previews it. Each control's handler goes through
 * editProfile(), which changes a copy of the profile and hands it back to the store. The editor
 * observes that profile, and refresh() then writes the stored values into the controls and
 * restyles the preview. Since those writes set off the same change signals as the user does,
 * refreshing_ marks them so that the handlers do not store them again. build() has to run before
 * the first refresh(), which fills the widgets and lists it creates.
 */
#include "settings/views/terminal_appearance_editor.h"

#include <cmath>
#include <cstdio>

#include "base/strings.h"
#include "settings/views/form_rows.h"
#include "ui/style_sheet.h"

namespace vexa::settings::views {

using terminal::TerminalAppearance;
using terminal::TerminalFontFamily;
using terminal::TerminalTheme;

namespace {

// The position is the row number in the theme picker: row 2 is pro. Names, selection and the
// change handler all use this array, so a new theme needs an entry here and a case in themeName().
constexpr TerminalTheme themes[] = {TerminalTheme::vexa,     TerminalTheme::basic,         TerminalTheme::pro,
                                    TerminalTheme::homebrew, TerminalTheme::solarizedDark, TerminalTheme::solarizedLight};
constexpr TerminalFontFamily families[] = {TerminalFontFamily::menlo, TerminalFontFamily::monaco,
                                           TerminalFontFamily::courier};

// Turns a stored value into its picker row. A value missing from the array gives 0, so the picker
// shows the first entry.
template <typename T, std::size_t N>
guint indexOf(const T (&values)[N], T value) {
    for (std::size_t i = 0; i < N; ++i)
        if (values[i] == value) return static_cast<guint>(i);
    return 0;
}

// Scales channels of 0 to 255 to GTK's range of 0 to 1. The result is opaque, as opacity is a
// separate setting.
Gdk::RGBA rgba(const std::string& hex) {
    const auto c = terminal::colorFromHex(hex);
    Gdk::RGBA colour;
    colour.set_rgba(c.red / 255.0, c.green / 255.0, c.blue / 255.0, 1.0);
    return colour;
}

// Channels 255, 128, 0 with an alpha of 0.5 give "rgba(255,128,0,0.500)". Channels are whole
// numbers up to 255, while alpha runs from 0 to 1.
std::string cssColour(const std::string& hex, double alpha = 1) {
    const auto c = terminal::colorFromHex(hex);
    char text[64];
    std::snprintf(text, sizeof text, "rgba(%d,%d,%d,%.3f)", c.red, c.green, c.blue, alpha);
    return text;
}

int component(double c) {
    // Not a number fails the comparison and gives 0, as a negative component does.
    if (!(c >= 0)) return 0;
    // Capping at 1 before scaling keeps the result within 0 to 255, which is two hex digits. For
    // example 0.5 becomes 127.5 and rounds to 128, and 1.7 becomes 255.
    return static_cast<int>(std::lround(std::min(c, 1.0) * 255));
}

}  // namespace

std::string hexFromColor(double red, double green, double blue) {
    // Exactly the hash sign, six digits and the terminating zero; component() guarantees two
    // digits per channel. Red 1, green 0.5 and blue 0 give "#ff8000".
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", component(red), component(green), component(blue));
    return text;
}

// Switching the theme replaces both colours with the theme's defaults, so colours the user picked
// are lost. Opacity, font and size carry over.
TerminalAppearance withTheme(TerminalAppearance profile, TerminalTheme theme) {
    profile.theme = theme;
    profile.foreground = terminal::defaultForeground(theme);
    profile.background = terminal::defaultBackground(theme);
    return profile;
}

// The names are shown as they are, without localisation. A value outside the enum gives an empty
// string.
std::string themeName(TerminalTheme theme) {
    switch (theme) {
        case TerminalTheme::vexa:
            return "VEXA";
        case TerminalTheme::basic:
            return "Basic";
        case TerminalTheme::pro:
            return "Pro";
        case TerminalTheme::homebrew:
            return "Homebrew";
        case TerminalTheme::solarizedDark:
            return "Solarized Dark";
        case TerminalTheme::solarizedLight:
            return "Solarized Light";
    }
    return {};
}

std::string fontFamilyName(TerminalFontFamily family) {
    switch (family) {
        case TerminalFontFamily::menlo:
            return "Menlo";
        case TerminalFontFamily::monaco:
            return "Monaco";
        case TerminalFontFamily::courier:
            return "Courier New";
    }
    return {};
}

// The edit works on a fresh copy of the current profile, so fields it leaves alone keep their
// stored values. Nothing reaches the store until updateProfile() gets the finished copy.
void editProfile(terminal::TerminalProfileStore& store, const std::function<void(TerminalAppearance&)>& edit) {
    auto copy = store.profile().get();
    edit(copy);
    store.updateProfile(copy);
}

TerminalAppearanceEditor::TerminalAppearanceEditor(std::shared_ptr<terminal::TerminalProfileStore> store)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 10), store_(std::move(store)) {
    set_name("terminal.settings.appearance");
    ui::installStyles();
    build();
    profileChanges_ = store_->profile().observe([this](const TerminalAppearance&) { refresh(); });
    refresh();
}

// The observer captures this, so it is cancelled before the widgets it would refresh are
// destroyed.
TerminalAppearanceEditor::~TerminalAppearanceEditor() { profileChanges_.cancel(); }

void TerminalAppearanceEditor::build() {
    std::vector<Glib::ustring> themeNames, familyNames;
    for (auto t : themes) themeNames.push_back(themeName(t));
    for (auto f : families) familyNames.push_back(fontFamilyName(f));

    // The row indexes themes directly, which works because themeNames was filled from the same
    // array in the same order.
    setUpPicker(theme_, themeNames, "terminal.settings.theme", refreshing_, [this](guint row) {
        editProfile(*store_, [theme = themes[row]](TerminalAppearance& p) { p = withTheme(p, theme); });
    });
    append(*labelledRow(localized("terminal.theme"), {}, theme_).row);

    for (auto* button : {&foreground_, &background_}) {
        button->set_use_alpha(false);
        // Worked out once per button and captured by value, so each handler knows which of the two
        // colours it edits after the loop has ended.
        const bool isForeground = button == &foreground_;
        button->set_name(isForeground ? "terminal.settings.foreground" : "terminal.settings.background");
        button->signal_color_set().connect([this, button, isForeground] { colourPicked(*button, isForeground); });
        append(*labelledRow(localized(isForeground ? "terminal.text.color" : "terminal.background.color"), {}, *button)
                    .row);
    }

    // Whole percent, the unit the profile stores; refresh() divides by 100 for the CSS alpha.
    opacity_.set_range(20, 100);
    opacity_.set_increments(1, 10);
    opacity_.set_digits(0);
    opacity_.set_draw_value(false);
    opacity_.set_size_request(120, -1);
    opacity_.set_name("terminal.settings.opacity");
    opacity_.add_css_class("vexa-form-tint");
    opacity_.signal_value_changed().connect([this] {
        // set_value() in refresh() emits this signal too. Without the check, showing a profile
        // would write it straight back to the store.
        if (refreshing_) return;
        // The slider holds a double. Rounding avoids the loss a bare cast would cause, where
        // 62.9999 would become 62 and not 63.
        const auto value = static_cast<std::int64_t>(std::lround(opacity_.get_value()));
        editProfile(*store_, [value](TerminalAppearance& p) { p.backgroundOpacity = value; });
    });
    opacityLabel_.set_size_request(42, -1);
    opacityLabel_.set_xalign(1);
    opacityLabel_.add_css_class("numeric");
    opacityRow_.append(opacity_);
    opacityRow_.append(opacityLabel_);
    const auto opacity = labelledRow(localized("terminal.background.opacity"), {}, opacityRow_);
    // The title is tied to the slider itself, because the row's control is a box that also holds
    // the percentage label.
    labelledBy(opacity_, *opacity.title);
    append(*opacity.row);

    setUpPicker(font_, familyNames, "terminal.settings.font", refreshing_, [this](guint row) {
        editProfile(*store_, [family = families[row]](TerminalAppearance& p) { p.fontFamily = family; });
    });
    append(*labelledRow(localized("terminal.font.title"), {}, font_).row);

    fontSize_.set_range(4, 32);
    fontSize_.set_increments(1, 4);
    fontSize_.set_digits(0);
    fontSize_.set_numeric(true);
    fontSize_.set_name("terminal.settings.fontSize");
    fontSize_.signal_value_changed().connect([this] {
        // The same guard as for the opacity: a size set by refresh() is not an edit.
        if (refreshing_) return;
        const auto value = static_cast<std::int64_t>(std::lround(fontSize_.get_value()));
        editProfile(*store_, [value](TerminalAppearance& p) { p.fontSize = value; });
    });
    fontSizeLabel_.add_css_class("numeric");
    fontSizeRow_.append(fontSizeLabel_);
    fontSizeRow_.append(fontSize_);
    const auto size = labelledRow(localized("terminal.font.size"), {}, fontSizeRow_);
    labelledBy(fontSize_, *size.title);
    append(*size.row);

    // The preview: a prompt line over the theme's colours.
    preview_.set_name("terminal.preview");
    gtk_accessible_update_property(GTK_ACCESSIBLE(preview_.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   localized("terminal.preview").c_str(), -1);
    dollar_.set_markup("<span weight=\"semibold\">$</span>");
    prompt_.append(home_);
    prompt_.append(dollar_);
    prompt_.append(command_);
    preview_.append(prompt_);
    swatches_.set_name("terminal.colors.swatches");
    gtk_accessible_update_property(GTK_ACCESSIBLE(swatches_.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   localized("terminal.colors.swatches").c_str(), -1);
    // One box for each of the 16 palette entries, in palette order. They expand equally, so the
    // strip fills the preview's width.
    for (int i = 0; i < 16; ++i) {
        auto* swatch = Gtk::make_managed<Gtk::Box>();
        swatch->set_hexpand(true);
        swatch->set_size_request(-1, 8);
        swatchBoxes_.push_back(swatch);
        swatches_.append(*swatch);
    }
    // Gives each box an empty provider slot with the same index. restyle() fills the slot on the
    // first refresh(), so the two lists must keep the same length.
    swatchStyles_.resize(16);
    preview_.append(swatches_);
    append(preview_);
}

void TerminalAppearanceEditor::colourPicked(Gtk::ColorButton& button, bool foreground) {
    if (refreshing_) return;
    // The chooser works in sRGB already.
    const auto colour = button.get_rgba();
    const auto hex = hexFromColor(colour.get_red(), colour.get_green(), colour.get_blue());
    // The conditional picks the field itself, not a copy, so the assignment lands in the profile.
    // The lambda captures by reference, which is fine because editProfile() runs it before
    // returning.
    editProfile(*store_, [&](TerminalAppearance& p) { (foreground ? p.foreground : p.background) = hex; });
}

// Creates the provider on first use and attaches it once; later calls load new rules into the same
// one, replacing the old. Adding one per refresh would pile up providers on the widget. The
// priority is one above the application level, so these rules win over application styles.
void TerminalAppearanceEditor::restyle(Gtk::Widget& widget, Glib::RefPtr<Gtk::CssProvider>& provider,
                                       const std::string& css) {
    if (!provider) {
        provider = Gtk::CssProvider::create();
        widget.get_style_context()->add_provider(provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    }
    provider->load_from_data(css);
}

void TerminalAppearanceEditor::refresh() {
    // Taken once as a copy, so the controls and the preview below show the same state of the
    // profile.
    const auto p = store_->profile().get();
    whileRefreshing(refreshing_, [&] {
        theme_.set_selected(indexOf(themes, p.theme));
        foreground_.set_rgba(rgba(p.foreground));
        background_.set_rgba(rgba(p.background));
        opacity_.set_value(static_cast<double>(p.backgroundOpacity));
        opacityLabel_.set_text(std::to_string(p.backgroundOpacity) + "%");
        font_.set_selected(indexOf(families, p.fontFamily));
        fontSize_.set_value(static_cast<double>(p.fontSize));
        fontSizeLabel_.set_text(std::to_string(p.fontSize) + " pt");
    });
    const auto& palette = terminal::ansiPalette(p.theme);
    // An opacity of 80 becomes an alpha of 0.8 on the background, while the text stays opaque. A
    // provider added to a widget's style context styles that widget alone, so "box" here does not
    // match the swatches. Text colour and font still reach the prompt labels by CSS inheritance.
    restyle(preview_, previewStyle_,
            "box { background-color: " + cssColour(p.background, static_cast<double>(p.backgroundOpacity) / 100.0) +
                "; border-radius: 8px; padding: 14px; color: " + cssColour(p.foreground) +
                "; font-family: " + terminal::fontStack(p.fontFamily) + "; font-size: " +
                std::to_string(p.fontSize) + "px; }");
    // This label gets its own rule to replace the text colour it would inherit from the preview
    // with palette entry 4.
    restyle(home_, homeStyle_, "label { color: " + cssColour(std::string(palette[4])) + "; }");
    // Box, provider and palette entry share the index i, so the palette must hold at least as many
    // colours as there are swatches.
    for (std::size_t i = 0; i < swatchBoxes_.size(); ++i)
        restyle(*swatchBoxes_[i], swatchStyles_[i],
                "box { background-color: " + cssColour(std::string(palette[i])) + "; border-radius: 2px; }");
}

}  // namespace vexa::settings::views
