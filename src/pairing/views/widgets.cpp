/*
 * Builds the GTK widgets with which two sides exchange pairing text and compare a code: paste
 * buttons, a multi-line code entry, a countdown, the code shown as tiles, numbered instructions
 * and the steps of an exchange. Text comes in by typing or from the clipboard, whose reader
 * answers through a callback, and goes on to the owner's callback or to a string the owner holds.
 * The countdown and the code panel can be updated in place, and a step changes its look through
 * setState. Child widgets are members, managed by their GTK parent, or kept in owning lists beside
 * the widget that shows them.
 */
#include "pairing/views/widgets.h"

#include <cmath>

#include "base/main_loop.h"
#include "base/strings.h"
#include "pairing/views/pairing_layout.h"
#include "protocol/text_rules.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"

namespace vexa::pairing::views {

// --- paste controls ----------------------------------------------------------------------------------------

ExchangePasteButton::ExchangePasteButton(const std::string& identifier, std::function<void(const std::string&)> onPaste)
    : onPaste_(std::move(onPaste)) {
    // A click starts a clipboard read and the result arrives in the callback. No text at all is
    // dropped, while an empty or blank string is still handed to onPaste_ untrimmed, so the
    // receiver has to deal with it.
    set_label(localized("action.paste"));
    ui::identify(*this, identifier, localized("action.paste"));
    ui::stylePrimary(*this);
    signal_clicked().connect([this] {
        ui::readClipboardText([this](std::optional<std::string> text) {
            if (text && onPaste_) onPaste_(*text);
        });
    });
}

// The title is shown as a label above the field, not inside it. With a paste button the same label
// becomes the "action.paste.named" sentence around the title, and it also serves as the accessible
// name of the text view.
TokenInput::TokenInput(const std::string& title, const std::string& identifier, bool showsPasteButton)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 8), showsPaste_(showsPasteButton) {
    const std::string label = showsPasteButton ? localizedFormat("action.paste.named", {title}) : title;
    placeholder_.set_text(label);
    placeholder_.set_xalign(0);
    placeholder_.add_css_class("dim-label");
    view_.set_monospace(true);
    view_.set_wrap_mode(Gtk::WrapMode::CHAR);
    view_.set_input_hints(Gtk::InputHints::NO_SPELLCHECK);
    ui::identify(view_, identifier, label);
    scroll_.set_child(view_);
    scroll_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    // Two to five lines; longer text scrolls inside.
    scroll_.set_min_content_height(2 * 20);
    scroll_.set_max_content_height(5 * 20);
    // Lets the scroller grow with its text between the two limits, 40 and 100 pixels; without it
    // the field would stay at the minimum height however much is typed.
    scroll_.set_propagate_natural_height(true);
    scroll_.add_css_class("frame");
    append(placeholder_);
    append(scroll_);
    if (showsPasteButton) {
        // Icon and caption together: the button's own icon would replace its label.
        auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
        auto* icon = Gtk::make_managed<Gtk::Image>();
        icon->set_from_icon_name(ui::iconForSymbol("doc.on.clipboard"));
        content->append(*icon);
        content->append(*Gtk::make_managed<Gtk::Label>(localized("action.paste")));
        paste_.set_child(*content);
        ui::accessibleLabel(paste_, localized("action.paste"));
        paste_.add_css_class("vexa-small-control");
        paste_.set_halign(Gtk::Align::START);
        paste_.signal_clicked().connect([this] {
            ui::readClipboardText([this](std::optional<std::string> text) {
                // Pasting replaces the whole content, and the buffer signals the change just as
                // for typing, so handlers connected through buffer() see pasted text too.
                if (text) setText(*text);
            });
        });
        append(paste_);
    }
}

std::string TokenInput::text() const { return view_.get_buffer()->get_text().raw(); }
void TokenInput::setText(const std::string& text) { view_.get_buffer()->set_text(text); }

// Adds a code field and its button to `into`. Both are managed, so `into` owns them and the
// returned reference is good only while the field lives. The handlers keep a reference to `text`,
// which must therefore outlive the field and the button.
TokenInput& appendCodeEntry(Gtk::Box& into, const CodeEntry& entry, std::string& text, std::function<void()> submit) {
    auto* input = Gtk::make_managed<TokenInput>(entry.title, entry.fieldID, entry.showsPasteButton);
    // Filled before the change handler is connected, so the starting text is not written back into
    // the string it is being read from.
    input->setText(text);
    auto* button = Gtk::make_managed<Gtk::Button>(entry.buttonTitle.empty() ? localized("pairing.code.verify")
                                                                            : entry.buttonTitle);
    ui::styleSecondary(*button);
    ui::identify(*button, entry.buttonID);
    // The button needs both a true `ready`, if one was given, and text that is more than white
    // space: "  \n" trims to nothing and leaves it insensitive. This runs once at the start and
    // again on text changes, so a `ready` whose answer changes in between shows at the next edit.
    const auto enable = [&text, ready = entry.ready, button] {
        button->set_sensitive((!ready || ready()) && !protocol::trimWhitespaceAndNewlines(text).empty());
    };
    enable();
    input->buffer()->signal_changed().connect([&text, input, enable] {
        // Stored first, because enable() judges the string and not the field. It is stored
        // untrimmed; trimming is done just for the test.
        text = input->text();
        enable();
    });
    button->signal_clicked().connect(std::move(submit));
    into.append(*input);
    into.append(*button);
    return *input;
}

InvitationPastePanel::InvitationPastePanel(const std::string& title, const std::string& guidance,
                                           const std::string& identifier,
                                           std::function<void(const std::string&)> onPaste)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 12),
      title_(title),
      guidance_(guidance),
      paste_(identifier, [onPaste = std::move(onPaste)](const std::string& text) {
          // Surrounding white space often comes along with copied text: " ABC\n" reaches onPaste
          // as "ABC". A clipboard of nothing but white space is ignored.
          auto code = protocol::trimWhitespaceAndNewlines(text);
          if (!code.empty() && onPaste) onPaste(code);
      }) {
    ui::installStyles();
    add_css_class("pairing-paste-panel");
    title_.add_css_class("vexa-headline");
    guidance_.add_css_class("vexa-footnote");
    guidance_.add_css_class("pairing-secondary-text");
    guidance_.set_wrap(true);
    guidance_.set_justify(Gtk::Justification::CENTER);
    paste_.set_halign(Gtk::Align::CENTER);
    append(glyph_);
    append(title_);
    append(guidance_);
    append(paste_);
}

// --- countdown ---------------------------------------------------------------------------------------------

GuestExchangeCountdown::GuestExchangeCountdown(Date deadline, const std::string& accessibilityName,
                                               const std::string& identifier, std::shared_ptr<Clock> clock)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 4), deadline_(deadline), clock_(std::move(clock)) {
    ui::installStyles();
    icon_.set_from_icon_name(ui::iconForSymbol("timer"));
    icon_.add_css_class("pairing-success-accent");
    label_.add_css_class("monospace");
    label_.add_css_class("vexa-footnote");
    label_.add_css_class("vexa-semibold");
    append(icon_);
    append(label_);
    set_halign(Gtk::Align::END);
    ui::identify(*this, identifier, localized(accessibilityName));
    // Shows the remaining time at once and starts the chain of one-second calls.
    tick();
}

// The scheduled call holds a bare `this`, so it must be cancelled before the widget goes.
GuestExchangeCountdown::~GuestExchangeCountdown() {
    if (cancel_) cancel_();
}

// Cancels the pending call before ticking again. Otherwise the old chain would run on beside the
// new one, and its cancel function would be lost when tick() stores the next.
void GuestExchangeCountdown::setDeadline(Date deadline) {
    deadline_ = deadline;
    if (cancel_) cancel_();
    cancel_ = nullptr;
    tick();
}

void GuestExchangeCountdown::tick() {
    // When the timer brought us here, the stored cancel function belongs to a call that has
    // already fired.
    cancel_ = nullptr;
    // Seconds with their fraction, 90.5 for a deadline a minute and a half and a bit away. Past
    // the deadline the value is negative and goes to countdownText as it is; ticking does not stop
    // there.
    const double left = std::chrono::duration<double>(deadline_ - clock_->now()).count();
    const auto shown = countdownText(left);
    label_.set_text(shown.text);
    if (shown.warning) {
        // One class is removed as the other is added, so the two colours never apply together,
        // also when a new deadline takes the label back out of the warning.
        label_.remove_css_class("pairing-secondary-text");
        label_.add_css_class("vexa-warning-text");
    } else {
        label_.remove_css_class("vexa-warning-text");
        label_.add_css_class("pairing-secondary-text");
    }
    ui::accessibleValue(*this, shown.spoken);
    // Each tick schedules just the next one, so at most one call is pending.
    cancel_ = clock_->schedule(std::chrono::seconds(1), [this] { tick(); });
}

// --- code panel ------------------------------------------------------------------------------------------------

PairingCodePanel::PairingCodePanel(const std::string& code, const std::string& peerName, const std::string& peerSymbol,
                                   const std::string& identifier, bool registers, bool confirmed,
                                   bool showsMismatchHint)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 14),
      identifier_(identifier),
      registers_(registers),
      showsHint_(showsMismatchHint),
      diagram_(
          ui::thisMacName(), peerName, peerSymbol,
          confirmed ? ui::DeviceConnectionDiagram::State::connected : ui::DeviceConnectionDiagram::State::unconfirmed) {
    ui::installStyles();
    set_margin_top(6);
    set_margin_bottom(6);
    set_hexpand(true);
    caption_.set_text(localized("pairing.verification.code"));
    caption_.add_css_class("vexa-caption");
    caption_.add_css_class("pairing-secondary-text");
    caption_.add_css_class("pairing-code-caption");
    prompt_.add_css_class("vexa-headline");
    prompt_.set_wrap(true);
    prompt_.set_justify(Gtk::Justification::CENTER);
    remoteHint_.set_text(localized("pairing.compare.remotely.hint"));
    remoteHint_.add_css_class("vexa-footnote");
    remoteHint_.add_css_class("pairing-secondary-text");
    remoteHint_.set_wrap(true);
    remoteHint_.set_justify(Gtk::Justification::CENTER);
    hint_.add_css_class("pairing-hint");
    hintIcon_.set_from_icon_name(ui::iconForSymbol("exclamationmark.shield"));
    // The wording of the hint is chosen here once; update() changes only whether it is visible.
    hintText_.set_text(localized(registers_ ? "pairing.codes.mismatch.hint" : "guest.codes.mismatch.hint"));
    hintText_.add_css_class("vexa-footnote");
    hintText_.set_wrap(true);
    hintText_.set_xalign(0);
    hintText_.set_hexpand(true);
    // The icon goes in a box of its own, which reports no baseline: given a width, the row lines up the
    // baselines its children report (the icon's sits a pixel above the text's) and comes out a pixel
    // taller than it measures with no width, which GTK warns of on every layout.
    auto* iconBox = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
    iconBox->set_valign(Gtk::Align::CENTER);  // beside the middle of a text that wraps, as the icon alone was
    iconBox->append(hintIcon_);
    hint_.append(*iconBox);
    hint_.append(hintText_);
    // The hint's identifier is derived from the panel's: "code" gives "code.mismatchHint". The
    // tile block carries the plain one.
    ui::identify(hint_, identifier + ".mismatchHint", hintText_.get_text());
    append(diagram_);
    append(caption_);
    append(prompt_);
    append(remoteHint_);
    append(hint_);
    // Must come after the appends: it builds the tiles, which are inserted behind caption_, and
    // that needs caption_ to be a child already.
    update(code, peerName, peerSymbol, confirmed);
}

// Brings the panel to a new peer, code or confirmation. Diagram, prompt and hint are set on every
// call, the tiles only when the code's groups differ.
void PairingCodePanel::update(const std::string& code, const std::string& peerName, const std::string& peerSymbol,
                              bool confirmed) {
    diagram_.update(
        peerName, peerSymbol,
        confirmed ? ui::DeviceConnectionDiagram::State::connected : ui::DeviceConnectionDiagram::State::unconfirmed);
    // An unnamed peer's label is a title ("Other computer"); inside the sentence it is "the other computer".
    prompt_.set_text(peerName == localized("device.remote.mac")
                         ? localized("pairing.compare.other.computer.prompt")
                         : localizedFormat("pairing.compare.device.prompt", {peerName}));
    hint_.set_visible(!confirmed && showsHint_);
    auto groups = codeGroups(code);
    // The second test covers the first call with a code that gives no groups: the lists are then
    // equal, yet no tile block exists.
    if (groups != groups_ || arrangements_.empty()) {
        groups_ = std::move(groups);
        rebuildTiles();
    }
}

void PairingCodePanel::rebuildTiles() {
    // The tile block is rebuilt whole: a new code is rare and the block is small.
    if (tiles_) remove(*tiles_);
    tiles_ = std::make_unique<ui::FirstThatFits>();
    arrangements_.clear();
    owned_.clear();
    // The same groups are laid out three times, widest first, for FirstThatFits to choose from. A
    // GTK widget has a single parent, so every arrangement needs labels of its own.
    for (std::size_t perRow : {3u, 2u, 1u}) {
        auto arrangement = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
        arrangement->set_halign(Gtk::Align::CENTER);
        for (const auto& row : codeRows(groups_, perRow)) {
            auto rowBox = std::make_unique<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
            rowBox->set_halign(Gtk::Align::CENTER);
            for (const auto& group : row) {
                auto tile = std::make_unique<Gtk::Label>(group);
                tile->add_css_class("pairing-tile");
                rowBox->append(*tile);
                // These widgets are not managed: owned_ keeps the tiles and rows alive while they
                // are shown, and arrangements_ does so for the outer boxes.
                owned_.push_back(std::move(tile));
            }
            arrangement->append(*rowBox);
            owned_.push_back(std::move(rowBox));
        }
        tiles_->add(*arrangement);
        arrangements_.push_back(std::move(arrangement));
    }
    std::string value;
    // Joins the groups with single spaces for assistive technology: "12" and "34" are reported as
    // "12 34".
    for (const auto& group : groups_) value += (value.empty() ? "" : " ") + group;
    ui::identify(*tiles_, identifier_, localized("pairing.verification.code"));
    ui::accessibleValue(*tiles_, value);
    tiles_->set_hexpand(true);
    // Appending would put a rebuilt block below the prompt and the hints; this keeps it directly
    // under the caption.
    insert_child_after(*tiles_, caption_);
}

// --- instructions ------------------------------------------------------------------------------------------------

ExchangeInstructions::ExchangeInstructions(const std::vector<std::string>& steps)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 11) {
    ui::installStyles();
    add_css_class("pairing-instructions");
    set_hexpand(true);
    // Steps are numbered from 1 in the order given; an empty list leaves the box without rows.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        auto row = std::make_unique<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
        auto number = std::make_unique<Gtk::Label>(std::to_string(i + 1));
        number->add_css_class("pairing-step-number");
        number->add_css_class("vexa-caption");
        number->set_valign(Gtk::Align::CENTER);
        auto text = std::make_unique<Gtk::Label>(steps[i]);
        text->add_css_class("vexa-subheadline");
        text->set_wrap(true);
        text->set_xalign(0);
        text->set_hexpand(true);
        row->append(*number);
        row->append(*text);
        // Number and text are separate labels, so the row gets one name that holds both, such as
        // "1 Open the app".
        ui::accessibleLabel(*row, std::to_string(i + 1) + " " + steps[i]);
        append(*row);
        owned_.push_back(std::move(number));
        owned_.push_back(std::move(text));
        owned_.push_back(std::move(row));
    }
}

// --- exchange step -------------------------------------------------------------------------------------------

ExchangeStep::ExchangeStep(int number, const std::string& title, State state, Gtk::Widget& content, int badgeSize)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0), number_(number), state_(state), badgeSize_(badgeSize), title_(title) {
    ui::installStyles();
    set_hexpand(true);
    badge_.add_css_class("pairing-step-badge");
    badge_.set_size_request(badgeSize, badgeSize);
    // Set explicitly because the number and the check mark inside do expand, and GTK passes a
    // child's expand flag up to parents that have not set their own.
    badge_.set_hexpand(false);
    badge_.set_halign(Gtk::Align::START);
    badge_.set_valign(Gtk::Align::START);
    badgeNumber_.set_text(std::to_string(number));
    badgeNumber_.set_hexpand(true);
    badgeNumber_.add_css_class("vexa-caption");
    badgeCheck_.set_from_icon_name(ui::iconForSymbol("checkmark"));
    badgeCheck_.set_hexpand(true);
    badge_.append(badgeNumber_);
    badge_.append(badgeCheck_);
    title_.set_wrap(true);
    title_.set_xalign(0);
    // At least as tall as the badge, so a title of one line sits level with it; -1 leaves the
    // width to the layout.
    title_.set_size_request(-1, badgeSize);
    title_.add_css_class("pairing-step-title");
    title_.add_css_class("vexa-subheadline");
    column_.append(title_);
    // The step keeps no handle on the content. Unless it is a managed widget, the caller must keep
    // it alive as long as the step shows it.
    column_.append(content);
    column_.set_hexpand(true);
    row_.append(badge_);
    row_.append(column_);
    // Under the badge's centre, from below the badge to the bottom of the step.
    connector_.set_draw_func([this](const Cairo::RefPtr<Cairo::Context>& cr, int, int height) {
        if (!hasConnector()) return;
        const char* colour = state_ == State::complete ? "vexa_accent" : "vexa_strong_hairline";
        ui::setSource(cr, ui::paletteColour(connector_, colour));
        // For a badge of 24 the line starts at x = 11 and is 2 wide, so it is centred on 12, and
        // it begins at y = 30, 6 below the badge. A step 80 high gets a line of 50; one of 30 or
        // less gets none.
        const double x = badgeSize_ / 2.0 - 1, top = badgeSize_ + 6;
        if (height > top) {
            cr->rectangle(x, top, 2, height - top);
            cr->fill();
        }
    });
    connector_.set_can_target(false);
    overlay_.set_child(connector_);
    overlay_.add_overlay(row_);
    // An overlay normally takes its size from its main child alone, here the drawing of the line.
    // Measuring the row as well makes the step as tall as its content, and the line then fills
    // that height.
    overlay_.set_measure_overlay(row_, true);
    append(overlay_);
    setState(state);
}

void ExchangeStep::setState(State state) {
    // Stored before the redraw is queued, since the draw function picks the line's colour from it.
    state_ = state;
    for (auto* widget : {static_cast<Gtk::Widget*>(&badge_), static_cast<Gtk::Widget*>(&title_)})
        for (const char* name : {"pending", "active", "complete"}) widget->remove_css_class(name);
    // Indexed by the value of State, so the names must stand in the order of that enum. A new
    // state also has to go into the removal list above, or its class would stay on after a change.
    static const char* names[] = {"pending", "active", "complete"};
    badge_.add_css_class(names[static_cast<int>(state)]);
    title_.add_css_class(names[static_cast<int>(state)]);
    // The number and the check mark share the badge, and exactly one of them is visible in any
    // state.
    badgeNumber_.set_visible(state != State::complete);
    badgeCheck_.set_visible(state == State::complete);
    connector_.queue_draw();
}

// Gives the state of the badge as text: the symbol's name "checkmark" once complete, otherwise the
// number, "2" for the second step.
std::string ExchangeStep::badgeText() const {
    return state_ == State::complete ? "checkmark" : std::to_string(number_);
}

}  // namespace vexa::pairing::views
