/*
 * Gives widgets their accessible names, states, style classes and palette colours, and builds the
 * small composite controls on top of those helpers. CopyButton and DeviceConnectionDiagram put
 * their children together once and afterwards show their fields through refresh(), which has to
 * follow a change of those fields. Drawing functions look up colour and state at the time they
 * paint, so a change needs a redraw and no stored colour. Work that ends later is tied to its
 * owner: the copy button cancels its timer when it goes, and a posted close of the details sheet
 * checks a weak guard first.
 */
#include "ui/widgets.h"

#include <algorithm>
#include <cmath>

#include "base/main_loop.h"
#include "base/strings.h"
#include "ui/appearance.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"

namespace vexa::ui {

// The identifier becomes the widget's name, by which it can be found, and also what is spoken when
// no label is given, so the control is not left nameless.
void identify(Gtk::Widget& widget, const std::string& identifier, const std::string& label) {
    widget.set_name(identifier);
    accessibleLabel(widget, label.empty() ? identifier : label);
}

// Sets the label on the control and again on the inner buttons that take its focus. The -1 ends
// GTK's variable argument list and must stay last.
void accessibleLabel(Gtk::Widget& widget, const std::string& label) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, label.c_str(), -1);
    for (GtkWidget* inner : focusedInnerButtons(widget))
        gtk_accessible_update_property(GTK_ACCESSIBLE(inner), GTK_ACCESSIBLE_PROPERTY_LABEL, label.c_str(), -1);
}

// Gives the direct child buttons of a drop-down or colour button and an empty list for other
// controls. The pointers are borrowed and hold no reference, so they must not outlive the control.
std::vector<GtkWidget*> focusedInnerButtons(Gtk::Widget& control) {
    std::vector<GtkWidget*> inner;
    GtkWidget* widget = control.gobj();
    // A drop-down and a colour button take the focus with a button of their own inside, which the
    // screen reader reads instead of the outer widget: it needs the outer widget's name too.
    if (!GTK_IS_DROP_DOWN(widget) && !GTK_IS_COLOR_BUTTON(widget)) return inner;
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
        if (GTK_IS_BUTTON(child)) inner.push_back(child);
    return inner;
}

// The value travels as the accessible description, beside the label. An empty string replaces what
// an earlier call set.
void accessibleValue(Gtk::Widget& widget, const std::string& value) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, value.c_str(),
                                   -1);
}

// Affects the screen reader alone: the widget is still drawn and still takes clicks.
void hideFromAccessibility(Gtk::Widget& widget) {
    gtk_accessible_update_state(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
}

// Tells the screen reader about the selection; the look has to be changed separately, for instance
// through setClass.
void setSelectedState(Gtk::Widget& widget, bool selected) {
    gtk_accessible_update_state(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_STATE_SELECTED, selected ? TRUE : FALSE,
                                -1);
}

void setClass(Gtk::Widget& widget, const char* name, bool on) {
    if (on) widget.add_css_class(name);
    else widget.remove_css_class(name);
}

// Asks the widget's style first, so the answer follows the look in use. The palette is the
// fallback when the style does not define the name, and it then gives the light variant.
Gdk::RGBA paletteColour(Gtk::Widget& widget, const char* name) {
    Gdk::RGBA colour;
    if (widget.get_style_context()->lookup_color(name, colour)) return colour;
    for (const auto& entry : palette())
        if (cssColorName(entry.name) == name)
            return Gdk::RGBA(entry.light.red / 255.0, entry.light.green / 255.0, entry.light.blue / 255.0,
                             entry.light.alpha);
    // An unknown name gives a fully transparent colour, so painting with it leaves no trace.
    colour.set_rgba(0, 0, 0, 0);
    return colour;
}

Gdk::RGBA textColour(Gtk::Widget& widget) {
    GdkRGBA colour{};
    gtk_style_context_get_color(gtk_widget_get_style_context(widget.gobj()), &colour);
    // The true asks for a copy: the wrapper must not take ownership of a variable on the stack.
    return Glib::wrap(&colour, true);
}

// Multiplies instead of replacing: a colour of alpha 0.5 given 0.5 ends at 0.25. The parameter is
// a copy, so the caller's colour stays as it was.
Gdk::RGBA withAlpha(Gdk::RGBA colour, double alpha) {
    colour.set_alpha(colour.get_alpha() * alpha);
    return colour;
}

void setSource(const Cairo::RefPtr<Cairo::Context>& cr, const Gdk::RGBA& colour) {
    cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), colour.get_alpha());
}

// GTK gives the resolution in 1024ths of a dot per inch, with 96 as the ordinary value: 98304
// gives 1 and 147456 gives 1.5. Without settings, or with an unset (-1) or zero value, the factor
// is 1.
double textScalingFactor() {
    auto settings = Gtk::Settings::get_default();
    if (!settings) return 1;
    const int dpi = settings->property_gtk_xft_dpi().get_value();
    if (dpi <= 0) return 1;
    return dpi / (96.0 * 1024.0);
}

// Like the two below, this adds classes and removes none: a later call with the flag off leaves
// the extra class in place.
void stylePrimary(Gtk::Button& button, bool toolbar) {
    installStyles();
    button.add_css_class("vexa-primary-button");
    if (toolbar) button.add_css_class("toolbar");
}

void styleSecondary(Gtk::Button& button, bool destructive) {
    installStyles();
    button.add_css_class("vexa-secondary-button");
    if (destructive) button.add_css_class("destructive");
}

void styleToolbar(Gtk::Button& button, bool destructive) {
    installStyles();
    button.add_css_class("vexa-toolbar-button");
    if (destructive) button.add_css_class("destructive");
    button.set_valign(Gtk::Align::CENTER);
}

// --- the mark --------------------------------------------------------------------------------------------

void strokeMark(const Cairo::RefPtr<Cairo::Context>& cr, ScreenRect rect) {
    const MarkGeometry mark = vexaMark(rect);
    // Saved and restored so that the line settings do not leak into the caller's drawing. The
    // colour is whatever source the caller has set.
    cr->save();
    cr->set_line_width(mark.lineWidth);
    cr->set_line_cap(Cairo::Context::LineCap::ROUND);
    cr->set_line_join(Cairo::Context::LineJoin::ROUND);
    cr->set_miter_limit(10);
    for (const auto& stroke : mark.strokes) {
        // front() on an empty stroke would be undefined.
        if (stroke.empty()) continue;
        cr->move_to(stroke.front().x, stroke.front().y);
        for (std::size_t i = 1; i < stroke.size(); ++i) cr->line_to(stroke[i].x, stroke[i].y);
        cr->stroke();
    }
    cr->restore();
}

MarkIcon::MarkIcon(int side) {
    set_content_width(side);
    set_content_height(side);
    set_halign(Gtk::Align::CENTER);
    set_valign(Gtk::Align::CENTER);
    set_draw_func([this](const Cairo::RefPtr<Cairo::Context>& cr, int width, int height) {
        // Read at every paint, so the mark takes the text colour the style rules give at that
        // moment.
        Gdk::Cairo::set_source_rgba(cr, get_style_context()->get_color());
        strokeMark(cr, {0, 0, double(width), double(height)});
    });
    // A hover or a selection of the button around it changes the colour the rules give.
    signal_state_flags_changed().connect([this](Gtk::StateFlags) { queue_draw(); });
    hideFromAccessibility(*this);
}

// --- ConnectionGlyph -------------------------------------------------------------------------------------

ConnectionGlyph::ConnectionGlyph(const std::string& symbol, int size, Tone tone) {
    installStyles();
    add_css_class("pairing-glyph");
    set_size_request(size, size);
    set_halign(Gtk::Align::CENTER);
    set_valign(Gtk::Align::CENTER);
    // The image expands to centre itself; without this the box would take that expansion as its own and
    // push the labels beside it away.
    set_hexpand(false);
    set_vexpand(false);
    // The symbol takes about half the circle: a size of 44 gives 22.44, rounded to 22.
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
    // Both tone classes go first because tones exclude each other; neutral is the absence of both.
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
    label_.add_css_class("vexa-callout");
    // Never narrower than a short phrase: given only its minimum, a wrapping label stacks one word per line.
    label_.set_width_chars(std::min(20, static_cast<int>(g_utf8_strlen(text.c_str(), -1))));
    append(spinner_);
    append(label_);
}

// --- clipboard ---------------------------------------------------------------------------------------------

bool copyToPasteboard(const std::string& text) {
    // Empty text is refused, which leaves the present clipboard content alone.
    if (text.empty()) return false;
    auto display = Gdk::Display::get_default();
    if (!display) return false;
    display->get_clipboard()->set_text(text);
    return true;
}

// Without a display `done` runs before this returns, otherwise later from the main loop; a caller
// has to cope with both.
void readClipboardText(std::function<void(std::optional<std::string>)> done) {
    auto display = Gdk::Display::get_default();
    if (!display) {
        done(std::nullopt);
        return;
    }
    auto clipboard = display->get_clipboard();
    // The callback holds the clipboard, which keeps it alive until the read has finished.
    clipboard->read_text_async([clipboard, done = std::move(done)](Glib::RefPtr<Gio::AsyncResult>& result) {
        try {
            auto text = clipboard->read_text_finish(result);
            done(std::optional<std::string>(text.raw()));
        } catch (const Glib::Error&) {
            // A clipboard without text, such as one holding an image, ends here too, so nullopt
            // differs from an empty string.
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
    // The pending timer refers to this button and must not fire after it is gone.
    if (cancelReset_) cancelReset_();
}

// A confirmation still showing is not cut short; it stays until its timer ends.
void CopyButton::setValue(std::string value) {
    value_ = std::move(value);
    refresh();
}

void CopyButton::pressed() {
    copied_ = write(value_);
    if (copied_ && onCopy_) onCopy_();
    ++copyCount_;
    // A new press restarts the confirmation: after presses at 0 and 1000 ms the title returns at
    // 2500 ms, not at 1500.
    if (cancelReset_) cancelReset_();
    cancelReset_ = nullptr;
    if (copied_)
        cancelReset_ = clock_->schedule(std::chrono::milliseconds(1500), [this] {
            // The timer has fired, so its handle is dropped before a later press or the destructor
            // could cancel it.
            cancelReset_ = nullptr;
            copied_ = false;
            refresh();
        });
    refresh();
}

void CopyButton::refresh() {
    icon_.set_from_icon_name(iconForSymbol(copied_ ? "checkmark" : "doc.on.doc"));
    label_.set_text(copied_ ? localized("clipboard.copied") : title_);
    // Its child is a box, which names nothing: the screen reader reads what the button shows.
    accessibleLabel(*this, label_.get_text());
    // With nothing to copy the button cannot be pressed.
    set_sensitive(!value_.empty());
}

// --- diagram -------------------------------------------------------------------------------------------------

const std::string& thisMacName() {
    // Translated at the first call and kept for the life of the program, so the reference stays
    // valid.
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
    // Reached by a value outside the enumerators. The switch has no default, so a compiler can
    // point out a state that was added without a symbol.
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
    setSource(cr, paletteColour(widget, name));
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
    // The text scale was read once, in the initializers; a later change of the desktop's scaling
    // does not rearrange this diagram.
    installStyles();
    set_hexpand(true);
    set_halign(Gtk::Align::FILL);
    for (auto* label : {&localLabel_, &peerLabel_}) {
        label->set_wrap(true);
        label->set_justify(Gtk::Justification::CENTER);
        label->add_css_class("vexa-caption");
        label->add_css_class("vexa-medium");
        label->add_css_class("pairing-secondary-text");
        // -1 lifts the limit at accessibility sizes; otherwise a name wraps at about 12
        // characters.
        label->set_max_width_chars(accessible_ ? -1 : 12);
    }
    localColumn_.append(localGlyph_);
    localColumn_.append(localLabel_);
    peerColumn_.append(peerGlyph_);
    peerColumn_.append(peerLabel_);
    // At least 52 wide; the names' wrapping width keeps the natural width near 88.
    for (auto* column : {&localColumn_, &peerColumn_}) column->set_size_request(52, -1);
    for (auto* line : {&leftLine_, &rightLine_}) {
        // At accessibility sizes the links stay short and leave the width to the names.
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
    badgeText_.add_css_class("vexa-caption");
    badgeText_.add_css_class("vexa-semibold");
    badge_.append(badgeImage_);
    badge_.append(badgeText_);
    connector_.append(leftLine_);
    connector_.append(badge_);
    connector_.append(rightLine_);
    connector_.set_hexpand(!accessible_);
    // The links and the badge are silent because refresh() puts the names, and the unconfirmed
    // state, on the diagram itself.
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
    // No symbol means the badge shows words instead. That happens for an unconfirmed connection at
    // ordinary sizes; at accessibility sizes it gets the question mark.
    if (state_ == State::unconfirmed && !accessible_) return std::nullopt;
    return badgeSymbolFor(state_);
}

void DeviceConnectionDiagram::refresh() {
    const auto tone = state_ == State::connected ? ConnectionGlyph::Tone::success : ConnectionGlyph::Tone::neutral;
    localGlyph_.set("laptopcomputer", tone);
    peerGlyph_.set(peerSymbol_, tone);
    localLabel_.set_text(localName_);
    peerLabel_.set_text(peerName_);
    // Cleared first, so the badge carries the class of one state at a time and loses "text" when
    // it returns to a symbol.
    for (const char* name : {"waiting", "unconfirmed", "connected", "failed", "text"}) badge_.remove_css_class(name);
    static const char* names[] = {"waiting", "unconfirmed", "connected", "failed"};
    // Indexed by the enumerator's value, so the names must stand in the order State declares them,
    // and a new state needs an entry here and in the list above.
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
    // GTK cannot know that the drawing functions read state_, so the links are told to repaint.
    leftLine_.queue_draw();
    rightLine_.queue_draw();
    accessibleLabel(*this, localizedFormat("list.two.items", {localName_, peerName_}));
    // Other states pass an empty string, which wipes the description left by an unconfirmed one.
    accessibleValue(*this, state_ == State::unconfirmed ? localized("pairing.unconfirmed") : std::string());
}

// --- details button -------------------------------------------------------------------------------------------

ConnectionDetailsButton::ConnectionDetailsButton(const std::string& title, Builder details)
    : details_(std::move(details)) {
    installStyles();
    auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(iconForSymbol("info.circle"));
    content->append(*icon);
    content->append(*Gtk::make_managed<Gtk::Label>(title));
    set_child(*content);
    identify(*this, "peer.connection.details", title);
    signal_clicked().connect([this] { present(); });
}

// An open sheet goes with its button, since its handlers refer back to it.
ConnectionDetailsButton::~ConnectionDetailsButton() { dismiss(); }

void ConnectionDetailsButton::present() {
    // A second click raises the open sheet instead of building another.
    if (sheet_) return sheet_->present();
    sheet_ = std::make_unique<Gtk::Window>();
    sheet_->set_modal(true);
    sheet_->set_name("peer.connection.details.sheet");
    if (auto* window = dynamic_cast<Gtk::Window*>(get_root())) sheet_->set_transient_for(*window);
    sheet_->set_default_size(790, 590);
    // Closing goes through the main loop: the page may ask from inside one of its own handlers.
    auto later = [this, guard = std::weak_ptr<bool>(alive_)] {
        MainLoop::post([this, guard] {
            // When the button is gone before the main loop gets here, the guard fails and the dead
            // object is not touched.
            if (guard.lock()) dismiss();
        });
    };
    // The page gets the same deferred close that the window's own close request uses. Without a
    // builder the sheet opens empty.
    page_ = details_ ? details_(later) : nullptr;
    if (page_) sheet_->set_child(*page_);
    sheet_->signal_close_request().connect(
        [later] {
            later();
            // True stops GTK from closing the window itself; the posted dismiss() does it.
            return true;
        },
        false);
    sheet_->present();
}

void ConnectionDetailsButton::dismiss() {
    if (!sheet_) return;
    // Moving the pointer out first makes a nested call return at the check above. The page then
    // leaves the window before it is destroyed, and the window itself goes last, at the end of the
    // scope.
    auto sheet = std::move(sheet_);
    sheet->unset_child();
    page_.reset();
}

}  // namespace vexa::ui
