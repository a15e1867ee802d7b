#include "pairing/views/widgets.h"

#include <cmath>
#include <mutex>

#include "base/main_loop.h"
#include "base/strings.h"
#include "pairing/views/pairing_layout.h"
#include "pairing/views/symbols.h"

namespace vexa::pairing::views {

namespace {

// The palette names the application defines for the current look; these light values stand in until it has.
constexpr const char* fallbackPalette = R"css(
@define-color vexa_primary_text #0E1411;
@define-color vexa_secondary_text #515B56;
@define-color vexa_surface #FFFFFF;
@define-color vexa_raised_surface #ECEEEA;
@define-color vexa_window_background #F3F4F1;
@define-color vexa_hairline rgba(12,20,16,0.09);
@define-color vexa_strong_hairline rgba(12,20,16,0.18);
@define-color vexa_accent #1FA855;
@define-color vexa_accent_text #0D7137;
@define-color vexa_accent_soft_fill rgba(22,150,74,0.11);
@define-color vexa_accent_border rgba(22,150,74,0.30);
@define-color vexa_danger #C4301F;
@define-color vexa_warning #8F5F08;
@define-color vexa_emphasis_fill #0E1411;
@define-color vexa_emphasis_text #72EC7A;
)css";

constexpr const char* styles = R"css(
.pairing-primary-text { color: @vexa_primary_text; }
.pairing-secondary-text { color: @vexa_secondary_text; }
.pairing-success-accent { color: @vexa_accent_text; }
.pairing-failure-text { color: @vexa_danger; }
.vexa-warning-text { color: @vexa_warning; }
.pairing-glyph { border-radius: 13px; background-color: @vexa_raised_surface; border: 1px solid @vexa_hairline; color: @vexa_secondary_text; }
.pairing-glyph.success { background-color: @vexa_accent_soft_fill; border-color: @vexa_accent_border; color: @vexa_accent_text; }
.pairing-glyph.accent { background-color: alpha(@vexa_accent, 0.09); border-color: alpha(@vexa_accent, 0.17); color: @vexa_accent; }
.pairing-badge { border-radius: 16px; border: 1.5px solid @vexa_strong_hairline; min-width: 32px; min-height: 32px; }
.pairing-badge.waiting { color: @vexa_accent_text; }
.pairing-badge.unconfirmed { color: @vexa_warning; border-color: @vexa_secondary_text; }
.pairing-badge.unconfirmed.text { border-style: none; padding: 0 8px; }
.pairing-badge.connected { color: @vexa_accent_text; border-color: @vexa_accent; }
.pairing-badge.failed { color: @vexa_danger; border-color: @vexa_danger; }
.pairing-tile { background-color: @vexa_raised_surface; border: 1px solid @vexa_strong_hairline; border-radius: 10px; padding: 10px 12px; font-family: monospace; font-weight: 600; color: @vexa_primary_text; }
.pairing-hint { background-color: alpha(@vexa_warning, 0.1); border-radius: 6px; padding: 8px 10px; color: @vexa_warning; }
.pairing-paste-panel { border: 1.5px dashed @vexa_strong_hairline; border-radius: 12px; padding: 26px 18px 18px 18px; }
.pairing-instructions { background-color: @vexa_surface; border: 1px solid @vexa_hairline; border-radius: 12px; padding: 15px 16px; }
.pairing-step-badge { border-radius: 13px; background-color: @vexa_raised_surface; border: 1px solid @vexa_hairline; color: @vexa_secondary_text; font-family: monospace; font-weight: 600; }
.pairing-step-badge.active { background-color: @vexa_emphasis_fill; border-color: transparent; color: @vexa_emphasis_text; }
.pairing-step-badge.complete { background-color: @vexa_accent_soft_fill; border-color: @vexa_accent_border; color: @vexa_accent_text; }
.pairing-step-title.pending { color: @vexa_secondary_text; }
.pairing-step-title.active, .pairing-step-title.complete { color: @vexa_primary_text; font-weight: 600; }
.pairing-step-number { background-color: @vexa_raised_surface; border-radius: 11px; min-width: 22px; min-height: 22px; font-family: monospace; font-weight: 600; color: @vexa_secondary_text; }
.pairing-segments { background-color: @vexa_raised_surface; border-radius: 11px; padding: 3px; }
.pairing-segment { min-height: 38px; border-radius: 8px; background: none; box-shadow: none; border: none; color: @vexa_secondary_text; font-weight: 600; }
.pairing-segment.selected { background-color: @vexa_surface; color: @vexa_accent_text; }
.pairing-scanner { background-color: black; color: white; border-radius: 15px; }
.pairing-scanner label { color: white; }
.pairing-qr-square { background-color: white; border-radius: 12px; padding: 6px; }
.pairing-sheet { background-color: @vexa_window_background; }
.pairing-sheet-header { background-color: @vexa_surface; padding: 16px; }
.vexa-primary-button { background-image: none; background-color: @vexa_emphasis_fill; color: @vexa_emphasis_text; font-weight: bold; padding: 6px 16px; border-radius: 8px; }
.vexa-primary-button label { color: @vexa_emphasis_text; }
.vexa-primary-button.toolbar { font-size: 13px; font-weight: 600; padding: 4px 12px; }
.vexa-primary-button:disabled { opacity: 0.45; }
.vexa-secondary-button { background-image: none; background-color: @vexa_surface; border: 1px solid @vexa_strong_hairline; border-radius: 8px; padding: 6px 16px; }
.vexa-secondary-button:disabled { opacity: 0.45; }
)css";

void addClass(Gtk::Widget& widget, const char* name) { widget.add_css_class(name); }

}  // namespace

void installPairingStyles() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto display = Gdk::Display::get_default();
        if (!display) return;
        auto fallback = Gtk::CssProvider::create();
        fallback->load_from_data(fallbackPalette);
        Gtk::StyleContext::add_provider_for_display(display, fallback, GTK_STYLE_PROVIDER_PRIORITY_FALLBACK + 1);
        auto provider = Gtk::CssProvider::create();
        provider->load_from_data(styles);
        Gtk::StyleContext::add_provider_for_display(display, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    });
}

void identify(Gtk::Widget& widget, const std::string& identifier, const std::string& label) {
    widget.set_name(identifier);
    accessibleLabel(widget, label.empty() ? identifier : label);
}

void accessibleLabel(Gtk::Widget& widget, const std::string& label) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, label.c_str(), -1);
}

void accessibleValue(Gtk::Widget& widget, const std::string& value) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, value.c_str(),
                                   -1);
}

void hideFromAccessibility(Gtk::Widget& widget) {
    gtk_accessible_update_state(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
}

double textScalingFactor() {
    auto settings = Gtk::Settings::get_default();
    if (!settings) return 1;
    const int dpi = settings->property_gtk_xft_dpi().get_value();
    if (dpi <= 0) return 1;
    return dpi / (96.0 * 1024.0);
}

void stylePrimary(Gtk::Button& button, bool toolbar) {
    installPairingStyles();
    button.add_css_class("vexa-primary-button");
    if (toolbar) button.add_css_class("toolbar");
}

void styleSecondary(Gtk::Button& button) {
    installPairingStyles();
    button.add_css_class("vexa-secondary-button");
}

// --- ConnectionGlyph -------------------------------------------------------------------------------------

ConnectionGlyph::ConnectionGlyph(const std::string& symbol, int size, Tone tone) {
    installPairingStyles();
    addClass(*this, "pairing-glyph");
    set_size_request(size, size);
    set_halign(Gtk::Align::CENTER);
    set_valign(Gtk::Align::CENTER);
    // The image expands to centre itself; without this the box would take that expansion as its own and
    // push the labels beside it away.
    set_hexpand(false);
    set_vexpand(false);
    image_.set_pixel_size(static_cast<int>(std::lround(0.51 * size)));
    image_.set_hexpand(true);
    image_.set_vexpand(true);
    append(image_);
    hideFromAccessibility(*this);
    set(symbol, tone);
}

void ConnectionGlyph::set(const std::string& symbol, Tone tone) {
    symbol_ = symbol;
    image_.set_from_icon_name(iconForSymbol(symbol));
    remove_css_class("success");
    remove_css_class("accent");
    tone_ = tone;
    if (tone == Tone::success) add_css_class("success");
    if (tone == Tone::accent) add_css_class("accent");
}

// --- BusyRow -----------------------------------------------------------------------------------------------

BusyRow::BusyRow(const std::string& text) : Gtk::Box(Gtk::Orientation::HORIZONTAL, 10), label_(text) {
    spinner_.start();
    spinner_.set_valign(Gtk::Align::CENTER);
    label_.set_wrap(true);
    label_.set_xalign(0);
    append(spinner_);
    append(label_);
}

// --- clipboard ---------------------------------------------------------------------------------------------

bool copyToPasteboard(const std::string& text) {
    if (text.empty()) return false;
    auto display = Gdk::Display::get_default();
    if (!display) return false;
    display->get_clipboard()->set_text(text);
    return true;
}

void readClipboardText(std::function<void(std::optional<std::string>)> done) {
    auto display = Gdk::Display::get_default();
    if (!display) {
        done(std::nullopt);
        return;
    }
    auto clipboard = display->get_clipboard();
    clipboard->read_text_async([clipboard, done = std::move(done)](Glib::RefPtr<Gio::AsyncResult>& result) {
        try {
            auto text = clipboard->read_text_finish(result);
            done(std::optional<std::string>(text.raw()));
        } catch (const Glib::Error&) {
            done(std::nullopt);
        }
    });
}

// --- CopyButton --------------------------------------------------------------------------------------------

CopyButton::CopyButton(std::string title, std::string value, std::function<void()> onCopy, std::shared_ptr<Clock> clock)
    : title_(std::move(title)), value_(std::move(value)), onCopy_(std::move(onCopy)), clock_(std::move(clock)) {
    content_.append(icon_);
    content_.append(label_);
    set_child(content_);
    signal_clicked().connect([this] { pressed(); });
    refresh();
}

CopyButton::~CopyButton() {
    if (cancelReset_) cancelReset_();
}

void CopyButton::setValue(std::string value) {
    value_ = std::move(value);
    refresh();
}

void CopyButton::pressed() {
    copied_ = write(value_);
    if (copied_ && onCopy_) onCopy_();
    ++copyCount_;
    if (cancelReset_) cancelReset_();
    cancelReset_ = nullptr;
    if (copied_)
        cancelReset_ = clock_->schedule(std::chrono::milliseconds(1500), [this] {
            cancelReset_ = nullptr;
            copied_ = false;
            refresh();
        });
    refresh();
}

void CopyButton::refresh() {
    icon_.set_from_icon_name(iconForSymbol(copied_ ? "checkmark" : "doc.on.doc"));
    label_.set_text(copied_ ? localized("clipboard.copied") : title_);
    set_sensitive(!value_.empty());
}

// --- paste controls ----------------------------------------------------------------------------------------

ExchangePasteButton::ExchangePasteButton(const std::string& identifier, std::function<void(const std::string&)> onPaste)
    : onPaste_(std::move(onPaste)) {
    set_label(localized("action.paste"));
    identify(*this, identifier, localized("action.paste"));
    stylePrimary(*this);
    signal_clicked().connect([this] {
        readClipboardText([this](std::optional<std::string> text) {
            if (text && onPaste_) onPaste_(*text);
        });
    });
}

TokenInput::TokenInput(const std::string& title, const std::string& identifier, bool showsPasteButton)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 8), showsPaste_(showsPasteButton) {
    const std::string label = showsPasteButton ? localizedFormat("action.paste.named", {title}) : title;
    placeholder_.set_text(label);
    placeholder_.set_xalign(0);
    placeholder_.add_css_class("dim-label");
    view_.set_monospace(true);
    view_.set_wrap_mode(Gtk::WrapMode::CHAR);
    view_.set_input_hints(Gtk::InputHints::NO_SPELLCHECK);
    identify(view_, identifier, label);
    scroll_.set_child(view_);
    scroll_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    // Two to five lines; longer text scrolls inside.
    scroll_.set_min_content_height(2 * 20);
    scroll_.set_max_content_height(5 * 20);
    scroll_.set_propagate_natural_height(true);
    scroll_.add_css_class("frame");
    append(placeholder_);
    append(scroll_);
    if (showsPasteButton) {
        paste_.set_label(localized("action.paste"));
        paste_.set_icon_name(iconForSymbol("doc.on.clipboard"));
        paste_.add_css_class("small");
        paste_.set_halign(Gtk::Align::START);
        paste_.signal_clicked().connect([this] {
            readClipboardText([this](std::optional<std::string> text) {
                if (text) setText(*text);
            });
        });
        append(paste_);
    }
}

std::string TokenInput::text() const { return view_.get_buffer()->get_text().raw(); }
void TokenInput::setText(const std::string& text) { view_.get_buffer()->set_text(text); }

InvitationPastePanel::InvitationPastePanel(const std::string& title, const std::string& guidance,
                                           const std::string& identifier,
                                           std::function<void(const std::string&)> onPaste)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 12),
      title_(title),
      guidance_(guidance),
      paste_(identifier, [onPaste = std::move(onPaste)](const std::string& text) {
          auto code = trimmed(text);
          if (!code.empty() && onPaste) onPaste(code);
      }) {
    installPairingStyles();
    add_css_class("pairing-paste-panel");
    title_.add_css_class("heading");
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
    installPairingStyles();
    icon_.set_from_icon_name(iconForSymbol("timer"));
    icon_.add_css_class("pairing-success-accent");
    label_.add_css_class("monospace");
    label_.add_css_class("caption-heading");
    append(icon_);
    append(label_);
    set_halign(Gtk::Align::END);
    identify(*this, identifier, localized(accessibilityName));
    tick();
}

GuestExchangeCountdown::~GuestExchangeCountdown() {
    if (cancel_) cancel_();
}

void GuestExchangeCountdown::setDeadline(Date deadline) {
    deadline_ = deadline;
    if (cancel_) cancel_();
    cancel_ = nullptr;
    tick();
}

void GuestExchangeCountdown::tick() {
    cancel_ = nullptr;
    const double left = std::chrono::duration<double>(deadline_ - clock_->now()).count();
    const auto shown = countdownText(left);
    label_.set_text(shown.text);
    if (shown.warning) {
        label_.remove_css_class("pairing-secondary-text");
        label_.add_css_class("vexa-warning-text");
    } else {
        label_.remove_css_class("vexa-warning-text");
        label_.add_css_class("pairing-secondary-text");
    }
    accessibleValue(*this, localizedFormat("duration.minutes.seconds",
                                           {std::to_string(shown.minutes), std::to_string(shown.seconds)}));
    cancel_ = clock_->schedule(std::chrono::seconds(1), [this] { tick(); });
}

// --- diagram -------------------------------------------------------------------------------------------------

const std::string& thisMacName() {
    static const std::string name = localized("device.this.mac");
    return name;
}

std::string DeviceConnectionDiagram::badgeSymbolFor(State state) {
    switch (state) {
        case State::waiting:
            return "ellipsis";
        case State::unconfirmed:
            return "questionmark";
        case State::connected:
            return "lock";
        case State::failed:
            return "xmark";
    }
    return "ellipsis";
}

namespace {
// The link takes the palette colour of its state in the current look.
void drawLine(Gtk::Widget& widget, const Cairo::RefPtr<Cairo::Context>& cr, int width, int height,
              DeviceConnectionDiagram::State state) {
    const char* name = "vexa_secondary_text";
    switch (state) {
        case DeviceConnectionDiagram::State::connected:
            name = "vexa_accent";
            break;
        case DeviceConnectionDiagram::State::failed:
            name = "vexa_danger";
            cr->set_dash(std::vector<double>{6, 6}, 0);
            break;
        default:
            cr->set_dash(std::vector<double>{6, 6}, 0);
    }
    Gdk::RGBA colour;
    if (!widget.get_style_context()->lookup_color(name, colour)) colour.set_rgba(0.5, 0.5, 0.5, 1);
    cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), colour.get_alpha());
    cr->set_line_width(2);
    cr->move_to(0, height / 2.0);
    cr->line_to(width, height / 2.0);
    cr->stroke();
}
}  // namespace

DeviceConnectionDiagram::DeviceConnectionDiagram(const std::string& localName, const std::string& peerName,
                                                 const std::string& peerSymbol, State state)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 0),
      localName_(localName),
      peerName_(peerName),
      peerSymbol_(peerSymbol),
      state_(state),
      accessible_(isAccessibilitySize(textScalingFactor())) {
    installPairingStyles();
    set_hexpand(true);
    set_halign(Gtk::Align::FILL);
    for (auto* label : {&localLabel_, &peerLabel_}) {
        label->set_wrap(true);
        label->set_justify(Gtk::Justification::CENTER);
        label->add_css_class("caption");
        label->add_css_class("pairing-secondary-text");
        label->set_max_width_chars(accessible_ ? -1 : 12);
    }
    localColumn_.append(localGlyph_);
    localColumn_.append(localLabel_);
    peerColumn_.append(peerGlyph_);
    peerColumn_.append(peerLabel_);
    // At least 52 wide; the names' wrapping width keeps the natural width near 88.
    for (auto* column : {&localColumn_, &peerColumn_}) column->set_size_request(52, -1);
    for (auto* line : {&leftLine_, &rightLine_}) {
        line->set_hexpand(!accessible_);
        line->set_content_height(44);
        line->set_content_width(6);
        line->set_draw_func(
            [this](const Cairo::RefPtr<Cairo::Context>& cr, int w, int h) { drawLine(*this, cr, w, h, state_); });
    }
    badge_.add_css_class("pairing-badge");
    badge_.set_valign(Gtk::Align::CENTER);
    badgeImage_.set_pixel_size(14);
    badgeImage_.set_hexpand(true);
    badgeText_.add_css_class("caption-heading");
    badge_.append(badgeImage_);
    badge_.append(badgeText_);
    connector_.append(leftLine_);
    connector_.append(badge_);
    connector_.append(rightLine_);
    connector_.set_hexpand(!accessible_);
    hideFromAccessibility(connector_);
    append(localColumn_);
    append(connector_);
    append(peerColumn_);
    refresh();
}

void DeviceConnectionDiagram::update(const std::string& peerName, const std::string& peerSymbol, State state) {
    peerName_ = peerName;
    peerSymbol_ = peerSymbol;
    state_ = state;
    refresh();
}

std::optional<std::string> DeviceConnectionDiagram::badgeSymbol() const {
    if (state_ == State::unconfirmed && !accessible_) return std::nullopt;
    return badgeSymbolFor(state_);
}

void DeviceConnectionDiagram::refresh() {
    const auto tone = state_ == State::connected ? ConnectionGlyph::Tone::success : ConnectionGlyph::Tone::neutral;
    localGlyph_.set("laptopcomputer", tone);
    peerGlyph_.set(peerSymbol_, tone);
    localLabel_.set_text(localName_);
    peerLabel_.set_text(peerName_);
    for (const char* name : {"waiting", "unconfirmed", "connected", "failed", "text"}) badge_.remove_css_class(name);
    static const char* names[] = {"waiting", "unconfirmed", "connected", "failed"};
    badge_.add_css_class(names[static_cast<int>(state_)]);
    if (auto symbol = badgeSymbol()) {
        badgeImage_.set_from_icon_name(iconForSymbol(*symbol));
        badgeImage_.set_visible(true);
        badgeText_.set_visible(false);
    } else {
        badge_.add_css_class("text");
        badgeText_.set_text(localized("pairing.unconfirmed"));
        badgeText_.set_visible(true);
        badgeImage_.set_visible(false);
    }
    leftLine_.queue_draw();
    rightLine_.queue_draw();
    accessibleLabel(*this, localizedFormat("list.two.items", {localName_, peerName_}));
    accessibleValue(*this, state_ == State::unconfirmed ? localized("pairing.unconfirmed") : std::string());
}

// --- code panel ------------------------------------------------------------------------------------------------

PairingCodePanel::PairingCodePanel(const std::string& code, const std::string& peerName, const std::string& peerSymbol,
                                   const std::string& identifier, bool registers, bool confirmed,
                                   bool showsMismatchHint)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 14),
      identifier_(identifier),
      registers_(registers),
      showsHint_(showsMismatchHint),
      diagram_(thisMacName(), peerName, peerSymbol,
               confirmed ? DeviceConnectionDiagram::State::connected : DeviceConnectionDiagram::State::unconfirmed) {
    installPairingStyles();
    set_margin_top(6);
    set_margin_bottom(6);
    set_hexpand(true);
    caption_.set_text(localized("pairing.verification.code"));
    caption_.add_css_class("caption");
    caption_.add_css_class("pairing-secondary-text");
    prompt_.add_css_class("heading");
    prompt_.set_wrap(true);
    prompt_.set_justify(Gtk::Justification::CENTER);
    remoteHint_.set_text(localized("pairing.compare.remotely.hint"));
    remoteHint_.add_css_class("pairing-secondary-text");
    remoteHint_.set_wrap(true);
    remoteHint_.set_justify(Gtk::Justification::CENTER);
    hint_.add_css_class("pairing-hint");
    hintIcon_.set_from_icon_name(iconForSymbol("exclamationmark.shield"));
    hintText_.set_text(localized(registers_ ? "pairing.codes.mismatch.hint" : "guest.codes.mismatch.hint"));
    hintText_.set_wrap(true);
    hintText_.set_xalign(0);
    hintText_.set_hexpand(true);
    hint_.append(hintIcon_);
    hint_.append(hintText_);
    identify(hint_, identifier + ".mismatchHint", hintText_.get_text());
    append(diagram_);
    append(caption_);
    append(prompt_);
    append(remoteHint_);
    append(hint_);
    update(code, peerName, peerSymbol, confirmed);
}

void PairingCodePanel::update(const std::string& code, const std::string& peerName, const std::string& peerSymbol,
                              bool confirmed) {
    diagram_.update(
        peerName, peerSymbol,
        confirmed ? DeviceConnectionDiagram::State::connected : DeviceConnectionDiagram::State::unconfirmed);
    prompt_.set_text(localizedFormat("pairing.compare.device.prompt", {peerName}));
    hint_.set_visible(!confirmed && showsHint_);
    auto groups = codeGroups(code);
    if (groups != groups_ || arrangements_.empty()) {
        groups_ = std::move(groups);
        rebuildTiles();
    }
}

void PairingCodePanel::rebuildTiles() {
    // The tile block is rebuilt whole: a new code is rare and the block is small.
    if (tiles_) remove(*tiles_);
    tiles_ = std::make_unique<FirstThatFits>();
    arrangements_.clear();
    owned_.clear();
    for (std::size_t perRow : {3u, 2u, 1u}) {
        auto arrangement = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
        arrangement->set_halign(Gtk::Align::CENTER);
        for (const auto& row : codeRows(groups_, perRow)) {
            auto rowBox = std::make_unique<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
            rowBox->set_halign(Gtk::Align::CENTER);
            for (const auto& group : row) {
                auto tile = std::make_unique<Gtk::Label>(group);
                tile->add_css_class("pairing-tile");
                tile->add_css_class("title-2");
                rowBox->append(*tile);
                owned_.push_back(std::move(tile));
            }
            arrangement->append(*rowBox);
            owned_.push_back(std::move(rowBox));
        }
        tiles_->add(*arrangement);
        arrangements_.push_back(std::move(arrangement));
    }
    std::string value;
    for (const auto& group : groups_) value += (value.empty() ? "" : " ") + group;
    identify(*tiles_, identifier_, localized("pairing.verification.code"));
    accessibleValue(*tiles_, value);
    tiles_->set_hexpand(true);
    insert_child_after(*tiles_, caption_);
}

// --- instructions ------------------------------------------------------------------------------------------------

ExchangeInstructions::ExchangeInstructions(const std::vector<std::string>& steps)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 11) {
    installPairingStyles();
    add_css_class("pairing-instructions");
    set_hexpand(true);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        auto row = std::make_unique<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
        auto number = std::make_unique<Gtk::Label>(std::to_string(i + 1));
        number->add_css_class("pairing-step-number");
        number->add_css_class("caption");
        number->set_valign(Gtk::Align::CENTER);
        auto text = std::make_unique<Gtk::Label>(steps[i]);
        text->set_wrap(true);
        text->set_xalign(0);
        text->set_hexpand(true);
        row->append(*number);
        row->append(*text);
        accessibleLabel(*row, std::to_string(i + 1) + " " + steps[i]);
        append(*row);
        owned_.push_back(std::move(number));
        owned_.push_back(std::move(text));
        owned_.push_back(std::move(row));
    }
}

// --- exchange step -------------------------------------------------------------------------------------------

ExchangeStep::ExchangeStep(int number, const std::string& title, State state, Gtk::Widget& content, int badgeSize)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0), number_(number), state_(state), badgeSize_(badgeSize), title_(title) {
    installPairingStyles();
    set_hexpand(true);
    badge_.add_css_class("pairing-step-badge");
    badge_.set_size_request(badgeSize, badgeSize);
    badge_.set_hexpand(false);
    badge_.set_halign(Gtk::Align::START);
    badge_.set_valign(Gtk::Align::START);
    badgeNumber_.set_text(std::to_string(number));
    badgeNumber_.set_hexpand(true);
    badgeCheck_.set_from_icon_name(iconForSymbol("checkmark"));
    badgeCheck_.set_hexpand(true);
    badge_.append(badgeNumber_);
    badge_.append(badgeCheck_);
    title_.set_wrap(true);
    title_.set_xalign(0);
    title_.set_size_request(-1, badgeSize);
    title_.add_css_class("pairing-step-title");
    column_.append(title_);
    column_.append(content);
    column_.set_hexpand(true);
    row_.append(badge_);
    row_.append(column_);
    // Under the badge's centre, from below the badge to the bottom of the step.
    connector_.set_draw_func([this](const Cairo::RefPtr<Cairo::Context>& cr, int, int height) {
        if (!hasConnector()) return;
        if (state_ == State::complete) cr->set_source_rgb(0x1F / 255.0, 0xA8 / 255.0, 0x55 / 255.0);
        else cr->set_source_rgba(0x0C / 255.0, 0x14 / 255.0, 0x10 / 255.0, 0.18);
        const double x = badgeSize_ / 2.0 - 1, top = badgeSize_ + 6;
        if (height > top) {
            cr->rectangle(x, top, 2, height - top);
            cr->fill();
        }
    });
    connector_.set_can_target(false);
    overlay_.set_child(connector_);
    overlay_.add_overlay(row_);
    overlay_.set_measure_overlay(row_, true);
    append(overlay_);
    setState(state);
}

void ExchangeStep::setState(State state) {
    state_ = state;
    for (auto* widget : {static_cast<Gtk::Widget*>(&badge_), static_cast<Gtk::Widget*>(&title_)})
        for (const char* name : {"pending", "active", "complete"}) widget->remove_css_class(name);
    static const char* names[] = {"pending", "active", "complete"};
    badge_.add_css_class(names[static_cast<int>(state)]);
    title_.add_css_class(names[static_cast<int>(state)]);
    badgeNumber_.set_visible(state != State::complete);
    badgeCheck_.set_visible(state == State::complete);
    connector_.queue_draw();
}

std::string ExchangeStep::badgeText() const {
    return state_ == State::complete ? "checkmark" : std::to_string(number_);
}

// --- details button -------------------------------------------------------------------------------------------

ConnectionDetailsButton::ConnectionDetailsButton(const std::string& title, Builder details)
    : details_(std::move(details)) {
    installPairingStyles();
    auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(iconForSymbol("info.circle"));
    content->append(*icon);
    content->append(*Gtk::make_managed<Gtk::Label>(title));
    set_child(*content);
    identify(*this, "peer.connection.details", title);
    signal_clicked().connect([this] { present(); });
}

ConnectionDetailsButton::~ConnectionDetailsButton() { dismiss(); }

void ConnectionDetailsButton::present() {
    if (sheet_) return sheet_->present();
    sheet_ = std::make_unique<Gtk::Window>();
    sheet_->set_modal(true);
    sheet_->set_name("peer.connection.details.sheet");
    if (auto* window = dynamic_cast<Gtk::Window*>(get_root())) sheet_->set_transient_for(*window);
    sheet_->set_default_size(790, 590);
    // Closing goes through the main loop: the page may ask from inside one of its own handlers.
    auto later = [this, guard = std::weak_ptr<bool>(alive_)] {
        MainLoop::post([this, guard] {
            if (guard.lock()) dismiss();
        });
    };
    page_ = details_ ? details_(later) : nullptr;
    if (page_) sheet_->set_child(*page_);
    sheet_->signal_close_request().connect(
        [later] {
            later();
            return true;
        },
        false);
    sheet_->present();
}

void ConnectionDetailsButton::dismiss() {
    if (!sheet_) return;
    auto sheet = std::move(sheet_);
    sheet->unset_child();
    page_.reset();
}

}  // namespace vexa::pairing::views
