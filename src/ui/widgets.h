#pragma once
// The widget kit every view is written with: accessibility identity (widget names are the accessibility
// identifiers, and each named widget carries its text as its accessible label), the primary and secondary
// button styles, glyphs, busy rows, the clipboard and copy button, the device diagram and the details
// sheet button. Texts passed in are already localized. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "ui/appearance.h"

namespace vexa::ui {

// Sets the widget name and the accessible label (the identifier when `label` is empty).
void identify(Gtk::Widget& widget, const std::string& identifier, const std::string& label = {});
// A drop-down's or colour button's inner button is labelled with it.
void accessibleLabel(Gtk::Widget& widget, const std::string& label);
// The buttons inside a drop-down or a colour button that take its focus; none for other widgets.
std::vector<GtkWidget*> focusedInnerButtons(Gtk::Widget& control);
// The accessible description stands for the element's value.
void accessibleValue(Gtk::Widget& widget, const std::string& value);
void hideFromAccessibility(Gtk::Widget& widget);
void setSelectedState(Gtk::Widget& widget, bool selected);
// Adds or removes one CSS class.
void setClass(Gtk::Widget& widget, const char* name, bool on);

// Colours for drawing, so that a drawing follows the light and the dark look as the style sheet does: a
// palette colour by its CSS name ("vexa_accent") as the widget's look defines it, and the widget's own text
// colour. A name the look lacks falls back to the light palette's value, then to clear.
Gdk::RGBA paletteColour(Gtk::Widget& widget, const char* name);
Gdk::RGBA textColour(Gtk::Widget& widget);
Gdk::RGBA withAlpha(Gdk::RGBA colour, double alpha);
void setSource(const Cairo::RefPtr<Cairo::Context>& cr, const Gdk::RGBA& colour);

// The current text-scaling factor of the desktop (1 when unknown).
double textScalingFactor();
// Text scaling at or above this counts as an accessibility size.
inline constexpr double accessibilityTextScale = 1.5;
constexpr bool isAccessibilitySize(double textScale) { return textScale >= accessibilityTextScale; }

// Primary, secondary and cancel buttons look the same on every screen. `toolbar`: smaller and tighter;
// `destructive`: the label in the danger colour.
void stylePrimary(Gtk::Button& button, bool toolbar = false);
void styleSecondary(Gtk::Button& button, bool destructive = false);
// The dashboard's small action button: 28 high on the control fill, its label in the danger colour when
// `destructive`; drawn fainter while pressed or disabled.
void styleToolbar(Gtk::Button& button, bool destructive = false);

// Strokes the brand mark in `rect` with the context's current source.
void strokeMark(const Cairo::RefPtr<Cairo::Context>& cr, ScreenRect rect);

// The brand mark as an icon of `side` pixels, in the widget's own foreground colour, so that the style
// rules colour it as they colour a symbol; hidden from accessibility.
class MarkIcon : public Gtk::DrawingArea {
public:
    explicit MarkIcon(int side);
};

// A symbol at 0.51 of the side centred on a square whose corners are rounded by 0.3 of it; hidden from
// accessibility.
class ConnectionGlyph : public Gtk::Box {
public:
    enum class Tone { neutral, success, accent };
    ConnectionGlyph(const std::string& symbol, int size, Tone tone = Tone::neutral);
    void set(const std::string& symbol, Tone tone);
    const std::string& symbol() const { return symbol_; }

private:
    Gtk::Image image_;
    std::string symbol_;
    Tone tone_ = Tone::neutral;
};

// A spinner and a text while a step waits.
class BusyRow : public Gtk::Box {
public:
    explicit BusyRow(const std::string& text);
    Gtk::Label& label() { return label_; }

private:
    Gtk::Spinner spinner_;
    Gtk::Label label_;
};

// False for an empty text (the clipboard is left alone); otherwise puts the text on the clipboard.
bool copyToPasteboard(const std::string& text);

// Copies its value and says so for 1.5 seconds after the last successful press.
class CopyButton : public Gtk::Button {
public:
    CopyButton(std::string title, std::string value, std::function<void()> onCopy = {},
               std::shared_ptr<Clock> clock = Clock::system());
    ~CopyButton() override;
    void setValue(std::string value);
    bool copied() const { return copied_; }
    int copyCount() const { return copyCount_; }
    // The clipboard write; tests replace it.
    std::function<bool(const std::string&)> write = copyToPasteboard;

private:
    void pressed();
    void refresh();

    std::string title_;
    std::string value_;
    std::function<void()> onCopy_;
    std::shared_ptr<Clock> clock_;
    bool copied_ = false;
    int copyCount_ = 0;
    std::function<void()> cancelReset_;
    Gtk::Box content_{Gtk::Orientation::HORIZONTAL, 6};
    Gtk::Image icon_;
    Gtk::Label label_;
};

// Reads the first text of the clipboard, only when asked; calls back on the main thread with none when
// the clipboard holds no text.
void readClipboardText(std::function<void(std::optional<std::string>)> done);

// This device and the peer side by side with the state of the link between them.
class DeviceConnectionDiagram : public Gtk::Box {
public:
    enum class State { waiting, unconfirmed, connected, failed };
    DeviceConnectionDiagram(const std::string& localName, const std::string& peerName, const std::string& peerSymbol,
                            State state);
    void update(const std::string& peerName, const std::string& peerSymbol, State state);
    State state() const { return state_; }
    const std::string& peerName() const { return peerName_; }
    const std::string& peerSymbol() const { return peerSymbol_; }
    // The badge's symbol, or none while the badge is the "unconfirmed" text.
    std::optional<std::string> badgeSymbol() const;
    static std::string badgeSymbolFor(State state);

private:
    void refresh();
    std::string localName_, peerName_, peerSymbol_;
    State state_;
    bool accessible_ = false;
    Gtk::Box localColumn_{Gtk::Orientation::VERTICAL, 7};
    Gtk::Box peerColumn_{Gtk::Orientation::VERTICAL, 7};
    ConnectionGlyph localGlyph_{"laptopcomputer", 44};
    ConnectionGlyph peerGlyph_{"desktopcomputer", 44};
    Gtk::Label localLabel_, peerLabel_;
    Gtk::Box connector_{Gtk::Orientation::HORIZONTAL, 0};
    Gtk::DrawingArea leftLine_, rightLine_;
    Gtk::Box badge_;
    Gtk::Image badgeImage_;
    Gtk::Label badgeText_;
};

// An information button that opens a connection's details page in a sheet: a modal window over the
// button's window. The page is built anew at each opening by the builder its owner gives (the
// connection status views give theirs); it closes the sheet through `dismiss`, as does closing the
// window.
class ConnectionDetailsButton : public Gtk::Button {
public:
    // Builds the page; the sheet owns what it returns.
    using Builder = std::function<std::unique_ptr<Gtk::Widget>(std::function<void()> dismiss)>;
    ConnectionDetailsButton(const std::string& title, Builder details);
    ~ConnectionDetailsButton() override;
    bool showing() const { return sheet_ != nullptr; }
    Gtk::Window* sheet() const { return sheet_.get(); }
    void dismiss();

private:
    void present();
    Builder details_;
    std::unique_ptr<Gtk::Window> sheet_;
    std::unique_ptr<Gtk::Widget> page_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// "device.this.mac", looked up once per process.
const std::string& thisMacName();

}  // namespace vexa::ui
