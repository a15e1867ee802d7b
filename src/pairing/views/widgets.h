#pragma once
// The small pieces of the pairing screens: glyphs, busy rows, the copy button and paste controls, the
// countdown, the device diagram, the comparison code panel and numbered instructions. Widget names are
// the accessibility identifiers, and each named widget carries the same text as its accessible label.
// Texts passed in are already localized. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "pairing/views/first_that_fits.h"

namespace vexa::pairing::views {

// Loads the pairing views' colours and shapes once per display.
void installPairingStyles();
// Sets the widget name and the accessible label.
void identify(Gtk::Widget& widget, const std::string& identifier, const std::string& label = {});
void accessibleLabel(Gtk::Widget& widget, const std::string& label);
// The accessible description stands for the element's value.
void accessibleValue(Gtk::Widget& widget, const std::string& value);
void hideFromAccessibility(Gtk::Widget& widget);
// The current text-scaling factor of the desktop (1 when unknown).
double textScalingFactor();

// Primary, secondary and cancel buttons look the same on every screen.
void stylePrimary(Gtk::Button& button, bool toolbar = false);
void styleSecondary(Gtk::Button& button);

// A symbol centred on a rounded square; hidden from accessibility.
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

// A primary-styled paste button: the first text of the clipboard, as pasted.
class ExchangePasteButton : public Gtk::Button {
public:
    ExchangePasteButton(const std::string& identifier, std::function<void(const std::string&)> onPaste);

private:
    std::function<void(const std::string&)> onPaste_;
};

// A multi-line field for a typed or pasted code, with an optional paste button.
class TokenInput : public Gtk::Box {
public:
    TokenInput(const std::string& title, const std::string& identifier, bool showsPasteButton);
    std::string text() const;
    void setText(const std::string& text);
    Glib::RefPtr<Gtk::TextBuffer> buffer() { return view_.get_buffer(); }
    Gtk::TextView& field() { return view_; }
    Gtk::Button* pasteButton() { return showsPaste_ ? &paste_ : nullptr; }

private:
    bool showsPaste_;
    Gtk::Label placeholder_;
    Gtk::ScrolledWindow scroll_;
    Gtk::TextView view_;
    Gtk::Button paste_;
};

// A dashed panel whose only control pastes; hands on the pasted text trimmed, never an empty one.
class InvitationPastePanel : public Gtk::Box {
public:
    InvitationPastePanel(const std::string& title, const std::string& guidance, const std::string& identifier,
                         std::function<void(const std::string&)> onPaste);
    ExchangePasteButton& pasteButton() { return paste_; }

private:
    ConnectionGlyph glyph_{"doc.on.clipboard", 44};
    Gtk::Label title_;
    Gtk::Label guidance_;
    ExchangePasteButton paste_;
};

// Remaining whole seconds to a deadline as m:ss, redrawn each second; warning colour from 59 seconds.
class GuestExchangeCountdown : public Gtk::Box {
public:
    GuestExchangeCountdown(Date deadline, const std::string& accessibilityName, const std::string& identifier,
                           std::shared_ptr<Clock> clock = Clock::system());
    ~GuestExchangeCountdown() override;
    void setDeadline(Date deadline);
    std::string text() const { return label_.get_text(); }
    bool warning() const { return label_.has_css_class("vexa-warning-text"); }

private:
    void tick();
    Date deadline_;
    std::shared_ptr<Clock> clock_;
    std::function<void()> cancel_;
    Gtk::Image icon_;
    Gtk::Label label_;
};

// This device and the peer side by side with the state of the link between them.
class DeviceConnectionDiagram : public Gtk::Box {
public:
    enum class State { waiting, unconfirmed, connected, failed };
    DeviceConnectionDiagram(const std::string& localName, const std::string& peerName, const std::string& peerSymbol,
                            State state);
    void update(const std::string& peerName, const std::string& peerSymbol, State state);
    State state() const { return state_; }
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

// The comparison code as tiles under the device diagram, with the prompt and, until confirmed, the
// mismatch hint.
class PairingCodePanel : public Gtk::Box {
public:
    PairingCodePanel(const std::string& code, const std::string& peerName, const std::string& peerSymbol,
                     const std::string& identifier, bool registers, bool confirmed, bool showsMismatchHint);
    void update(const std::string& code, const std::string& peerName, const std::string& peerSymbol, bool confirmed);
    FirstThatFits& tiles() { return *tiles_; }
    DeviceConnectionDiagram& diagram() { return diagram_; }
    Gtk::Widget& mismatchHint() { return hint_; }
    const std::vector<std::string>& groups() const { return groups_; }

private:
    void rebuildTiles();
    std::string identifier_;
    bool registers_, showsHint_;
    std::vector<std::string> groups_;
    // Declared so that the tile block goes before the arrangements it holds.
    std::vector<std::unique_ptr<Gtk::Widget>> owned_;
    std::vector<std::unique_ptr<Gtk::Box>> arrangements_;
    std::unique_ptr<FirstThatFits> tiles_;
    DeviceConnectionDiagram diagram_;
    Gtk::Label caption_, prompt_, remoteHint_;
    Gtk::Box hint_{Gtk::Orientation::HORIZONTAL, 6};
    Gtk::Image hintIcon_;
    Gtk::Label hintText_;
};

// Numbered short instructions in a rounded panel.
class ExchangeInstructions : public Gtk::Box {
public:
    explicit ExchangeInstructions(const std::vector<std::string>& steps);

private:
    std::vector<std::unique_ptr<Gtk::Widget>> owned_;
};

// One numbered step of a manual exchange: a state badge, a title, content below it and, for steps 1 and 2
// and below, a connector line down to the next step.
class ExchangeStep : public Gtk::Box {
public:
    enum class State { pending, active, complete };
    ExchangeStep(int number, const std::string& title, State state, Gtk::Widget& content, int badgeSize = 26);
    void setState(State state);
    State state() const { return state_; }
    bool hasConnector() const { return number_ <= 2; }
    // The connector's colour: success under a complete step, the strong border otherwise.
    bool connectorIsSuccess() const { return state_ == State::complete; }
    std::string badgeText() const;

private:
    int number_;
    State state_;
    int badgeSize_;
    Gtk::Overlay overlay_;
    Gtk::DrawingArea connector_;
    Gtk::Box row_{Gtk::Orientation::HORIZONTAL, 12};
    Gtk::Box badge_;
    Gtk::Label badgeNumber_;
    Gtk::Image badgeCheck_;
    Gtk::Box column_{Gtk::Orientation::VERTICAL, 8};
    Gtk::Label title_;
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

}  // namespace vexa::pairing::views
