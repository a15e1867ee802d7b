#pragma once
// The terminal page's appearance group: theme, text and background colours, background opacity, font
// and size, and a live preview of a prompt line and the theme's sixteen colours. Every control but the
// theme edits one field of the shared profile (copy, set, hand to the store, which bounds and stores it);
// a theme writes itself and its two colours at once. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/signal.h"
#include "terminal/terminal_appearance.h"

namespace vexa::settings::views {

// "#rrggbb" for sRGB components: each is bounded to 0 ... 1 (a negative one or not a number gives 0), then
// scaled to 255 and rounded halves away from zero.
std::string hexFromColor(double red, double green, double blue);
// The profile with `theme` and that theme's own text and background colours; the rest unchanged.
terminal::TerminalAppearance withTheme(terminal::TerminalAppearance profile, terminal::TerminalTheme theme);
// Shown verbatim, not localized.
std::string themeName(terminal::TerminalTheme theme);
std::string fontFamilyName(terminal::TerminalFontFamily family);
// Copies the store's profile, edits the copy and hands it to the store.
void editProfile(terminal::TerminalProfileStore& store,
                 const std::function<void(terminal::TerminalAppearance&)>& edit);

class TerminalAppearanceEditor : public Gtk::Box {
public:
    explicit TerminalAppearanceEditor(std::shared_ptr<terminal::TerminalProfileStore> store);
    ~TerminalAppearanceEditor() override;

    Gtk::DropDown& themePicker() { return theme_; }
    Gtk::ColorButton& foregroundButton() { return foreground_; }
    Gtk::ColorButton& backgroundButton() { return background_; }
    Gtk::Scale& opacitySlider() { return opacity_; }
    Gtk::Label& opacityLabel() { return opacityLabel_; }
    Gtk::DropDown& fontPicker() { return font_; }
    Gtk::SpinButton& fontSizeStepper() { return fontSize_; }
    Gtk::Label& fontSizeLabel() { return fontSizeLabel_; }
    Gtk::Box& preview() { return preview_; }
    Gtk::Box& swatches() { return swatches_; }

    // Brings every control and the preview in line with the store's profile.
    void refresh();

private:
    void build();
    void colourPicked(Gtk::ColorButton& button, bool foreground);
    void restyle(Gtk::Widget& widget, Glib::RefPtr<Gtk::CssProvider>& provider, const std::string& css);

    std::shared_ptr<terminal::TerminalProfileStore> store_;
    bool refreshing_ = false;
    Gtk::DropDown theme_;
    Gtk::ColorButton foreground_;
    Gtk::ColorButton background_;
    Gtk::Box opacityRow_{Gtk::Orientation::HORIZONTAL, 8};
    Gtk::Scale opacity_;
    Gtk::Label opacityLabel_;
    Gtk::DropDown font_;
    Gtk::Box fontSizeRow_{Gtk::Orientation::HORIZONTAL, 8};
    Gtk::SpinButton fontSize_;
    Gtk::Label fontSizeLabel_;
    Gtk::Box preview_{Gtk::Orientation::VERTICAL, 14};
    Gtk::Box prompt_{Gtk::Orientation::HORIZONTAL, 6};
    Gtk::Label home_{"~"}, dollar_{"$"}, command_{"echo VEXA"};
    Gtk::Box swatches_{Gtk::Orientation::HORIZONTAL, 2};
    std::vector<Gtk::Box*> swatchBoxes_;
    Glib::RefPtr<Gtk::CssProvider> previewStyle_, homeStyle_;
    std::vector<Glib::RefPtr<Gtk::CssProvider>> swatchStyles_;
    Subscription profileChanges_;
};

}  // namespace vexa::settings::views
