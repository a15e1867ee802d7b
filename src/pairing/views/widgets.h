#pragma once
// The small pieces of the pairing screens, on the widget kit: the paste controls, the countdown, the
// comparison code panel, numbered instructions and the steps of a manual exchange. Texts passed in are
// already localized. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "ui/first_that_fits.h"
#include "ui/widgets.h"

namespace vexa::pairing::views {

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

// What `appendCodeEntry` builds: a code field and the button beneath it that hands the code on.
struct CodeEntry {
    std::string title;  // the field's
    std::string fieldID = "token.input";
    bool showsPasteButton = false;
    std::string buttonTitle;  // none: "pairing.code.verify"
    std::string buttonID;
    // What else the button waits for; none: only the code.
    std::function<bool()> ready;
};

// Appends the field and its button to `into`; the button is enabled while the field holds more than
// blanks. `text` is the screen's own copy of the field, kept as typed so that a rebuilt screen shows it again.
TokenInput& appendCodeEntry(Gtk::Box& into, const CodeEntry& entry, std::string& text, std::function<void()> submit);

// A dashed panel whose only control pastes; hands on the pasted text trimmed, never an empty one.
class InvitationPastePanel : public Gtk::Box {
public:
    InvitationPastePanel(const std::string& title, const std::string& guidance, const std::string& identifier,
                         std::function<void(const std::string&)> onPaste);
    ExchangePasteButton& pasteButton() { return paste_; }

private:
    ui::ConnectionGlyph glyph_{"doc.on.clipboard", 44};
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

// The comparison code as tiles under the device diagram, with the prompt and, until confirmed, the
// mismatch hint.
class PairingCodePanel : public Gtk::Box {
public:
    PairingCodePanel(const std::string& code, const std::string& peerName, const std::string& peerSymbol,
                     const std::string& identifier, bool registers, bool confirmed, bool showsMismatchHint);
    void update(const std::string& code, const std::string& peerName, const std::string& peerSymbol, bool confirmed);
    ui::FirstThatFits& tiles() { return *tiles_; }
    ui::DeviceConnectionDiagram& diagram() { return diagram_; }
    Gtk::Widget& mismatchHint() { return hint_; }
    const Gtk::Label& prompt() const { return prompt_; }
    Gtk::Label& caption() { return caption_; }
    const std::vector<std::string>& groups() const { return groups_; }

private:
    void rebuildTiles();
    std::string identifier_;
    bool registers_, showsHint_;
    std::vector<std::string> groups_;
    // Declared so that the tile block goes before the arrangements it holds.
    std::vector<std::unique_ptr<Gtk::Widget>> owned_;
    std::vector<std::unique_ptr<Gtk::Box>> arrangements_;
    std::unique_ptr<ui::FirstThatFits> tiles_;
    ui::DeviceConnectionDiagram diagram_;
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

}  // namespace vexa::pairing::views
