/*
 * Builds the GTK widgets around a browsing tab, from the address toolbar and tab strip to the page
 * area, notices, find bar, bookmarks and menu. Most are handed a tab through setTab, which
 * subscribes to the tab's changed signal, and their refresh then reads the tab's state again and
 * writes it to the widgets. Input goes the other way: handlers call the tab or a shared model, and
 * the display follows when that reports a change. Handlers whose effect may destroy the widget
 * that is emitting the signal put their work off a turn.
 */
#include "browser/views/remote_browser_parts.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "base/error.h"
#include "base/strings.h"
#include "browser/address.h"
#include "platform/webview/webkit_browsing_view.h"
#include "protocol/text_rules.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/widgets.h"
#include "ui/width_clamp.h"

namespace vexa::browser::views {

namespace {

// Only the vexa-browser classes get their rules here. The colours named with @vexa_ must be
// defined by another style provider, and classes used below such as vexa-caption or
// vexa-secondary-text also need their rules from elsewhere.
const char* css = R"(
.vexa-browser-bar { background: @vexa_window_background; }
.vexa-browser-field { background: @vexa_raised_surface; border-radius: 6px; border: 1px solid @vexa_hairline; }
.vexa-browser-field.focused { border-color: @vexa_accent_text; }
.vexa-browser-tab { background: @vexa_raised_surface; border-radius: 6px; }
.vexa-browser-tab.selected { background: @vexa_accent_soft_fill; }
.vexa-browser-canvas { background: @vexa_browser_chrome; }
.vexa-browser-sidebar { background: @vexa_sidebar_background; border-right: 1px solid @vexa_strong_hairline; }
.vexa-browser-tile { background: @vexa_surface; border-radius: 14px; padding: 12px; }
.vexa-browser-tile-icon { background: @vexa_accent_soft_fill; border-radius: 8px; color: @vexa_accent_text; }
.vexa-browser-examples { background: @vexa_surface; border-radius: 6px; padding: 10px 14px; }
.vexa-browser-warning { color: @vexa_warning; }
.vexa-browser-accent { color: @vexa_accent_text; }
.vexa-browser-material { background: alpha(@vexa_surface, 0.9); }
.vexa-browser-error { background: alpha(@vexa_surface, 0.9); border-radius: 12px; padding: 10px; }
.vexa-browser-preview { background: @vexa_raised_surface; border-radius: 6px; border: 1px solid @vexa_strong_hairline;
  box-shadow: 0 1px 3px alpha(black, 0.35); }
.vexa-browser-icon { min-width: 28px; min-height: 24px; padding: 0; }
.vexa-browser-toggle-on { background: @vexa_accent_soft_fill; border-radius: 6px; }
.vexa-browser-plain { background: none; border: none; box-shadow: none; padding: 0; }
)";

void installCSS() { ui::addStyles(css); }

void setIcon(Gtk::Image& image, const std::string& symbol) { image.set_from_icon_name(ui::iconForSymbol(symbol)); }

// Peer texts are shown verbatim.
void plainText(Gtk::Label& label, const std::string& text) {
    // With markup off, an ampersand or angle bracket in a page title is an ordinary character and
    // cannot break or restyle the label.
    label.set_use_markup(false);
    label.set_text(text);
}

// A header for assistive technologies: a label's accessible role can only be given when it is made.
Gtk::Label* headingLabel(const std::string& text) {
    // The label comes back managed, so the container it is added to owns it. A caller has to give
    // it a parent.
    auto* label = Gtk::manage(Glib::wrap(GTK_LABEL(
        g_object_new(GTK_TYPE_LABEL, "accessible-role", GTK_ACCESSIBLE_ROLE_HEADING, nullptr))));
    plainText(*label, text);
    return label;
}

// Shows the first arrangement whose natural height fits; the last when none does.
class VerticalFits : public Gtk::Widget {
public:
    VerticalFits() : Glib::ObjectBase("VexaBrowserVerticalFits") {
        set_overflow(Gtk::Overflow::HIDDEN);
        // Children attached with set_parent must be detached before the widget is finalized, or
        // GTK warns about leftover children. Release runs on destroy and again in the destructor;
        // the second run finds nothing left to do.
        signal_destroy().connect([this] { release(); });
    }
    ~VerticalFits() override { release(); }
    void add(Gtk::Widget& child) {
        // The order of the calls is the order of preference: the roomiest arrangement first, and
        // last one that can live in any height, since the last is taken without checking that it
        // fits.
        child.set_parent(*this);
        children_.push_back(&child);
        // Until the first allocation has picked an arrangement, only the first one is visible.
        child.set_child_visible(children_.size() == 1);
    }
    // Index of the arrangement picked by the latest allocation: 0 before the first one, and -1
    // after an allocation without children.
    int shown() const { return shown_; }

protected:
    // The arrangements hold wrapping text, whose height depends on the width, so a height means
    // something only once the width is known.
    Gtk::SizeRequestMode get_request_mode_vfunc() const override { return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH; }
    // Asks for the natural size of the first arrangement but accepts any smaller one. If the
    // minimum were that of the first child, the parent could never hand out a height too small for
    // it, and the shorter arrangements would never be chosen.
    void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                       int& naturalBaseline) const override {
        minimum = natural = 0;
        minimumBaseline = naturalBaseline = -1;
        if (children_.empty()) return;
        int ignored = 0, childMinimum = 0, childNatural = 0;
        children_.front()->measure(orientation, forSize, childMinimum, childNatural, ignored, ignored);
        if (orientation == Gtk::Orientation::HORIZONTAL) {
            minimum = 0;
            natural = childNatural;
        } else {
            minimum = 0;  // the last arrangement scrolls
            natural = childNatural;
        }
    }
    // Tries the arrangements in order at the given width. With natural heights 340 and 220 and a
    // height of 300, the first fails, the second is chosen, and it is placed (300 - 220) / 2 = 40
    // from the top. With a height of 200 both fail and the last one is used.
    void size_allocate_vfunc(int width, int height, int baseline) override {
        shown_ = int(children_.size()) - 1;
        // The last arrangement is left out of the test because it is the fallback already stored
        // in shown_. Writing i + 1 < size, not i < size - 1, keeps an empty list from wrapping the
        // unsigned size around.
        for (std::size_t i = 0; i + 1 < children_.size(); ++i) {
            int minimum = 0, natural = 0, ignored = 0;
            children_[i]->measure(Gtk::Orientation::VERTICAL, width, minimum, natural, ignored, ignored);
            if (natural <= height) {
                shown_ = int(i);
                break;
            }
        }
        for (std::size_t i = 0; i < children_.size(); ++i) {
            const bool chosen = int(i) == shown_;
            // Visibility is set for every child on every allocation, since a resize can change the
            // choice. Hidden ones are not allocated.
            children_[i]->set_child_visible(chosen);
            if (!chosen) continue;
            int minimum = 0, natural = 0, ignored = 0;
            children_[i]->measure(Gtk::Orientation::VERTICAL, width, minimum, natural, ignored, ignored);
            // The last one, which scrolls, takes the whole height from the top.
            const bool last = i + 1 == children_.size();
            // A chosen arrangement other than the last is known to fit, so it gets its natural
            // height and is centred by the offset below.
            const int h = last ? height : std::min(height, std::max(natural, minimum));
            children_[i]->size_allocate(Gtk::Allocation(0, (height - h) / 2, width, h), baseline);
        }
    }

private:
    void release() {
        // Each unparent takes the child out of the widget's own child list, so the loop always
        // looks at a new first child and ends when there is none.
        children_.clear();
        while (auto* child = get_first_child()) child->unparent();
    }
    // Plain pointers in order of preference. The parent link made in add is what keeps the
    // children alive.
    std::vector<Gtk::Widget*> children_;
    int shown_ = 0;
};

// Fills a column with a bookmark's title above its address, for both the start page tiles and the
// bookmarks pane. Either class may be null: the pane passes no title class and only a weight.
void bookmarkText(Gtk::Box& column, const BrowserBookmark& bookmark, const char* titleClass,
                  const char* titleWeight = nullptr) {
    auto* title = Gtk::make_managed<Gtk::Label>();
    plainText(*title, bookmark.title);
    title->set_halign(Gtk::Align::FILL);
    title->set_ellipsize(Pango::EllipsizeMode::END);
    title->set_single_line_mode(true);
    // Ask for little: the texts take the width they are given and shorten within it.
    title->set_max_width_chars(1);
    title->set_hexpand(true);
    title->set_xalign(0);
    if (titleClass) title->add_css_class(titleClass);
    if (titleWeight) title->add_css_class(titleWeight);
    auto* address = Gtk::make_managed<Gtk::Label>();
    plainText(*address, bookmark.url);
    address->set_halign(Gtk::Align::FILL);
    // Shortening in the middle keeps the start of the address, with the host, and the end of its
    // path readable.
    address->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    address->set_single_line_mode(true);
    address->set_max_width_chars(1);
    address->set_hexpand(true);
    address->set_xalign(0);
    address->set_name("browser.bookmark.address");
    address->add_css_class("vexa-caption");
    address->add_css_class("vexa-secondary-text");
    column.append(*title);
    column.append(*address);
}

}  // namespace

// Gives a button its icon, its size, and one localized text used as both tooltip and accessible
// label, since an icon alone says nothing to a screen reader. It is callable from outside this
// source and so installs the styles itself. Calling it again on the same button replaces icon and
// texts.
void iconButton(Gtk::Button& button, const std::string& titleKey, const std::string& symbol,
                const std::string& identifier) {
    installCSS();
    button.set_icon_name(ui::iconForSymbol(symbol));
    button.set_has_frame(false);
    // The default size for the bars. The port notice and the find bar ask for 44 by 44 afterwards,
    // which works only because their call comes after this one.
    button.set_size_request(28, 24);
    button.add_css_class("vexa-browser-icon");
    button.set_tooltip_text(localized(titleKey));
    ui::identify(button, identifier, localized(titleKey));
}

// ---- address label

BrowserAddressLabel::BrowserAddressLabel() : Gtk::Box(Gtk::Orientation::HORIZONTAL, 5) {
    set_halign(Gtk::Align::CENTER);
    symbol_.set_pixel_size(12);
    text_.set_single_line_mode(true);
    append(symbol_);
    append(text_);
}

// Shows the host and a connection symbol when the address can be broken down for display.
// Otherwise it shows the raw address, or nothing for a missing one, without a symbol.
void BrowserAddressLabel::set(const std::optional<std::string>& address, bool securePage) {
    using Connection = BrowserAddress::Display::Connection;
    auto display = address ? BrowserAddress::display(*address, securePage) : std::nullopt;
    connection_ = display ? std::optional(display->connection) : std::nullopt;
    // The same image is reused for one address after another, so the warning colour of an earlier
    // insecure page has to go before the new state is known.
    symbol_.remove_css_class("vexa-browser-warning");
    symbol_.set_visible(display.has_value());
    if (!display) {
        plainText(text_, address.value_or(""));
        text_.set_ellipsize(Pango::EllipsizeMode::MIDDLE);
        return;
    }
    plainText(text_, display->host);
    // A host name is cut at its start, so the domain at its end stays visible: a long prefix
    // before example.com is what disappears. An IPv6 literal begins with a bracket and has no such
    // telling end, so it is cut in the middle.
    text_.set_ellipsize(display->host.starts_with('[') ? Pango::EllipsizeMode::MIDDLE : Pango::EllipsizeMode::START);
    switch (display->connection) {
        case Connection::secure:
            setIcon(symbol_, "lock.fill");
            ui::identify(symbol_, "browser.address.symbol", localized("browser.address.secure"));
            break;
        case Connection::unconfirmed:
            setIcon(symbol_, "globe");
            // The globe makes no statement about the connection, so it has no label and is kept
            // from screen readers, unlike the other three symbols.
            ui::identify(symbol_, "browser.address.symbol", "");
            ui::hideFromAccessibility(symbol_);
            break;
        case Connection::notSecure:
            setIcon(symbol_, "exclamationmark.triangle.fill");
            symbol_.add_css_class("vexa-browser-warning");
            ui::identify(symbol_, "browser.address.symbol", localized("browser.address.not.secure"));
            break;
        case Connection::local:
            setIcon(symbol_, "desktopcomputer");
            ui::identify(symbol_, "browser.address.symbol", localized("browser.address.local"));
            break;
    }
}

// ---- toolbar

BrowserToolbar::BrowserToolbar(std::shared_ptr<RemoteBrowserTabs> tabs) : tabs_(std::move(tabs)) {
    installCSS();
    add_css_class("vexa-browser-bar");
    set_size_request(-1, 32);
    row_.set_margin_start(8);
    row_.set_margin_end(10);
    row_.set_valign(Gtk::Align::CENTER);
    iconButton(back_, "browser.page.back", "chevron.backward", "browser.page.back");
    iconButton(forward_, "browser.forward", "chevron.forward", "browser.forward");
    iconButton(newTab_, "browser.tab.new", "plus", "browser.tab.add");
    spacer_.set_hexpand(true);
    row_.append(back_);
    row_.append(forward_);
    row_.append(spacer_);
    row_.append(newTab_);
    set_child(row_);

    field_.add_css_class("vexa-browser-field");
    field_.set_size_request(-1, 24);
    // An empty spacer as wide as the 28 wide stop or reload button at the other end, so the
    // address is centred in the whole field and not only in what the button leaves over.
    balance_.set_size_request(28, -1);
    setIcon(placeholderIcon_, "magnifyingglass");
    placeholderIcon_.add_css_class("vexa-secondary-text");
    placeholderText_.set_text(localized("browser.url.placeholder"));
    placeholderText_.add_css_class("vexa-secondary-text");
    // The field is as wide as its toolbar allows, not as its text asks: a narrow one shortens the text
    // rather than pushing the reload button out of its frame.
    placeholderText_.set_ellipsize(Pango::EllipsizeMode::END);
    placeholderRow_.set_hexpand(false);
    placeholderRow_.append(placeholderIcon_);
    placeholderRow_.append(placeholderText_);
    placeholderRow_.set_halign(Gtk::Align::CENTER);
    displayContent_.add(placeholderRow_, "placeholder");
    displayContent_.add(label_, "address");
    display_.set_child(displayContent_);
    display_.add_css_class("vexa-browser-plain");
    display_.add_css_class("vexa-callout");
    display_.set_hexpand(true);
    display_.set_size_request(-1, 24);
    ui::identify(display_, "browser.address.display", localized("browser.url.placeholder"));
    editor_.set_has_frame(false);
    editor_.set_placeholder_text(localized("browser.url.placeholder"));
    editor_.set_margin_start(8);
    editor_.set_hexpand(true);
    editor_.set_input_hints(Gtk::InputHints::NO_SPELLCHECK);
    ui::identify(editor_, "browser.address", localized("browser.url.placeholder"));
    // The field holds both the display button and the editor, and refresh makes one of them
    // visible at a time according to editing_.
    editor_.set_visible(false);
    iconButton(stop_, "browser.stop.loading", "xmark", "browser.stop.loading");
    iconButton(reload_, "browser.reload", "arrow.clockwise", "browser.reload");
    field_.append(balance_);
    field_.append(display_);
    field_.append(editor_);
    field_.append(stop_);
    field_.append(reload_);
    fieldOverlay_.set_child(field_);
    progress_.set_valign(Gtk::Align::END);
    progress_.set_margin_start(6);
    progress_.set_margin_end(6);
    progress_.add_css_class("osd");
    // The progress bar lies over the field, so it must let pointer events through to the button
    // and editor beneath.
    progress_.set_can_target(false);
    fieldOverlay_.add_overlay(progress_);
    fieldOverlay_.set_overflow(Gtk::Overflow::HIDDEN);
    add_overlay(fieldOverlay_);
    // Places the address field over the row of buttons. It is connected ahead of the default
    // handler; returning true makes GTK use the rectangle, and false leaves any other overlay
    // child to the default placement.
    signal_get_child_position().connect(
        [this](Gtk::Widget* child, Gdk::Rectangle& allocation) {
            if (child != &fieldOverlay_) return false;
            const auto frame = addressFieldFrame(get_width());
            // Rounding turns the fractional frame into whole pixels. A centre of 300 and a width
            // of 400.6 give a left edge of 100 and a width of 401; in a bar 32 high the 24 high
            // field starts at 4.
            const int w = int(std::lround(frame.width));
            allocation =
                Gdk::Rectangle(int(std::lround(frame.centerX - frame.width / 2)), (get_height() - 24) / 2, w, 24);
            // A change of visibility lays the bar out again: only on a change.
            if (fieldOverlay_.get_child_visible() != (w > 0)) fieldOverlay_.set_child_visible(w > 0);
            return true;
        },
        false);

    back_.signal_clicked().connect([this] {
        if (tab_) tab_->go(false);
    });
    forward_.signal_clicked().connect([this] {
        if (tab_) tab_->go(true);
    });
    newTab_.signal_clicked().connect([this] { tabs_->openTab(); });
    display_.signal_clicked().connect([this] { beginEditing(); });
    editor_.signal_activate().connect([this] { commit(); });
    // The draft follows what the user types. Texts written by the toolbar itself are kept out by
    // refreshing_.
    editor_.signal_changed().connect([this] {
        if (!refreshing_) draft_ = editor_.get_text();
    });
    auto keys = Gtk::EventControllerKey::create();
    // Connected ahead of the default handlers, so Escape ends the editing before the entry or the
    // window can use the key.
    keys->signal_key_pressed().connect(
        [this](guint key, guint, Gdk::ModifierType) {
            if (key != GDK_KEY_Escape) return false;
            cancelEditing();
            return true;
        },
        false);
    editor_.add_controller(keys);
    auto focus = Gtk::EventControllerFocus::create();
    // Leaving the editor is judged a turn later, when the focus has settled and a commit may
    // already have ended the editing. Both conditions are therefore tested again in the deferred
    // call.
    focus->signal_leave().connect([this] {
        field_.remove_css_class("focused");
        // Losing the focus ends editing without loading.
        if (editing_)
            later(*this, [this] {
                if (editing_ && !editor_.has_focus()) cancelEditing();
            });
    });
    focus->signal_enter().connect([this] { field_.add_css_class("focused"); });
    editor_.add_controller(focus);
    stop_.signal_clicked().connect([this] {
        if (tab_) tab_->stopLoading();
    });
    reload_.signal_clicked().connect([this] { reloadOrNothing(); });

    // A two-finger swipe over the address: scroll-begin and scroll-end bound a touchpad gesture; the
    // kinetic deceleration after lifting is momentum and never counts.
    auto scroll = Gtk::EventControllerScroll::create();
    scroll->set_flags(Gtk::EventControllerScroll::Flags::BOTH_AXES);
    scroll->signal_scroll_begin().connect([this] {
        // A visible window that is transient for this one counts as an open sheet. The gesture is
        // told so at its start, because the state is not looked at again while it runs.
        auto* root = dynamic_cast<Gtk::Window*>(get_root());
        bool sheet = false;
        if (root)
            for (auto* w : Gtk::Window::list_toplevels())
                if (w != root && w->get_transient_for() == root && w->get_visible()) sheet = true;
        swipe_.begin(true, sheet);
    });
    scroll->signal_scroll().connect(
        [this](double dx, double dy) {
            swipe_.scroll(dx, dy);
            return false;  // scrolling goes on as usual
        },
        false);
    scroll->signal_scroll_end().connect([this] {
        // The end of the gesture yields a step only if the movement amounted to a swipe; without
        // one the tab stays as it is.
        if (auto step = swipe_.end()) selectNeighbor(*step);
    });
    display_.add_controller(scroll);

    // A mouse drag across the address: past 12 points it is a swipe, not a click.
    auto drag = Gtk::GestureDrag::create();
    // In the capture phase the gesture sees the press before the button it sits on, which lets it
    // take the sequence away from the button's own click handling.
    drag->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    drag->signal_drag_begin().connect([this](double, double) { dragClaimed_ = false; });
    // The callback is stored inside the gesture, so it holds a plain pointer. A counted reference
    // would make the gesture keep itself alive for good.
    drag->signal_drag_update().connect([this, weak = Glib::RefPtr<Gtk::GestureDrag>(drag).get()](double dx, double dy) {
        // The distance is measured in a straight line from the press. A move of (8, 8) is about
        // 11.3 and stays a click, while (9, 8) is about 12.04 and claims the sequence, which
        // cancels the click.
        if (!dragClaimed_ && std::hypot(dx, dy) >= 12) {
            dragClaimed_ = true;
            weak->set_state(Gtk::EventSequenceState::CLAIMED);
        }
    });
    drag->signal_drag_end().connect([this](double dx, double dy) {
        // A drag that never reached the threshold was a click and is left to the button.
        if (!dragClaimed_) return;
        dragClaimed_ = false;
        if (auto step = swipeStep(dx, dy)) selectNeighbor(*step);
    });
    display_.add_controller(drag);

    auto shortcuts = Gtk::ShortcutController::create();
    // With global scope the shortcuts work wherever the focus is in the window, for instance
    // inside the page. Returning false from an action lets the key go on to others.
    shortcuts->set_scope(Gtk::ShortcutScope::GLOBAL);
    shortcuts->add_shortcut(
        Gtk::Shortcut::create(Gtk::ShortcutTrigger::parse_string("<Control><Shift>l"),
                              Gtk::CallbackAction::create([this](Gtk::Widget&, const Glib::VariantBase&) {
                                  // A page in a hidden tab of the window takes no keys.
                                  if (!is_drawable() || editing_) return false;
                                  beginEditing();
                                  return true;
                              })));
    shortcuts->add_shortcut(
        Gtk::Shortcut::create(Gtk::ShortcutTrigger::parse_string("<Control><Shift>r"),
                              Gtk::CallbackAction::create([this](Gtk::Widget&, const Glib::VariantBase&) {
                                  if (!is_drawable()) return false;
                                  reloadOrNothing();
                                  return true;
                              })));
    add_controller(shortcuts);
}

// Binds the toolbar to another tab, or to none. Editing ends and the draft is dropped first, so
// text typed for one tab can never be loaded into another. Assigning changed_ replaces the
// subscription to the previous tab.
void BrowserToolbar::setTab(std::shared_ptr<RemoteBrowserWebTab> tab) {
    tab_ = std::move(tab);
    editing_ = false;
    draft_.clear();
    changed_ = tab_ ? tab_->changed.connect([this] { refresh(); }) : Subscription();
    refresh();
}

// Writes the tab's state to the widgets and may run at any time, also while the user is editing:
// it does not touch the editor's text. Without a tab, navigation is disabled and the placeholder
// is shown.
void BrowserToolbar::refresh() {
    refreshing_ = true;
    const auto address = tab_ ? tab_->displayedAddress() : std::nullopt;
    const bool secure = tab_ && tab_->isSecurePage();
    back_.set_sensitive(tab_ && tab_->canGoBack());
    forward_.set_sensitive(tab_ && tab_->canGoForward());
    display_.set_visible(!editing_);
    // The spacer balances the centred address only. The editor starts at the left and can use that
    // room.
    balance_.set_visible(!editing_);
    editor_.set_visible(editing_);
    // The label is left alone when there is no address, since the placeholder page covers it then.
    if (address) {
        label_.set(address, secure);
        displayContent_.set_visible_child("address");
    } else {
        displayContent_.set_visible_child("placeholder");
    }
    const std::string summary = addressSummary(address, secure);
    display_.set_tooltip_text(summary);
    ui::accessibleValue(display_, address.value_or(""));
    const bool loading = tab_ && tab_->loading();
    // Stop and reload share one place: exactly one of them is visible, so the field keeps its
    // layout when loading starts or ends.
    stop_.set_visible(loading);
    reload_.set_visible(!loading);
    reload_.set_sensitive(address.has_value());
    progress_.set_visible(loading);
    // The entry point for odd values: anything the tab reports below 0 or above 1 is brought into
    // the range the progress bar takes.
    progress_.set_fraction(tab_ ? std::clamp(tab_->progress(), 0.0, 1.0) : 0);
    refreshing_ = false;
}

// Opens the editor with the displayed address, or with the text typed before when the current
// error asks for it to be kept. That way a mistyped address can be corrected instead of typed
// again.
void BrowserToolbar::beginEditing() {
    if (!tab_) return;
    const auto& error = tab_->pageError();
    if (!(error && error->keepsTypedAddress && !draft_.empty())) draft_ = tab_->displayedAddress().value_or("");
    editing_ = true;
    refreshing_ = true;
    // Replacing the text is not typing. The flag is up during the write so the changed handler
    // leaves draft_ alone while it is being read here.
    editor_.set_text(draft_);
    refreshing_ = false;
    // This makes the editor visible, and it must come before the focus is taken, because a hidden
    // widget cannot receive it.
    refresh();
    editor_.grab_focus();
    // An end of -1 means the end of the text, so everything is selected and the first key replaces
    // it.
    editor_.select_region(0, -1);
}

// Loads the typed text. It stores the draft before anything can fail, so that beginEditing can
// offer it again if the load ends in an error that keeps the address.
void BrowserToolbar::commit() {
    if (!tab_) return;
    std::string text = editor_.get_text();
    draft_ = text;
    if (protocol::trimWhitespaceAndNewlines(text).empty()) return;  // the editor stays open
    // Text that names no page still goes to the tab, which shows "browser.url.invalid" and keeps it.
    auto address = BrowserAddress::url(text);
    // Editing ends before refresh hides the editor. Hiding takes the focus away, and the focus
    // handler would otherwise see editing still on and cancel it.
    editing_ = false;
    refresh();
    tab_->load(address.value_or(text));
}

// Goes back to the address display without loading. The draft stays stored, but the next
// beginEditing overwrites it unless the page error keeps typed text.
void BrowserToolbar::cancelEditing() {
    if (!editing_) return;
    editing_ = false;
    refresh();
    // The editor that had the focus is hidden now, so the focus goes to the button in its place
    // and keyboard use can carry on from there.
    display_.grab_focus();
}

// Selects the tab that lies step places away in the list. There is no wrapping: from the first of
// three tabs, a step of -1 gives index -1 and does nothing, and from the second, +1 selects the
// third. While the address is being edited a swipe has no effect.
void BrowserToolbar::selectNeighbor(int step) {
    if (editing_ || !tab_) return;
    const auto& list = tabs_->tabs();
    auto found = std::find_if(list.begin(), list.end(), [&](const auto& t) { return t.get() == tab_.get(); });
    if (found == list.end()) return;
    // The iterator difference is signed, so a step to the left of the first tab becomes negative
    // and is caught by the test below rather than wrapping around.
    const auto index = (found - list.begin()) + step;
    if (index < 0 || index >= std::ptrdiff_t(list.size())) return;
    tabs_->select(list[std::size_t(index)]);
}

// Used by the button and by the shortcut. The shortcut is not held back by the button's disabled
// state, so the conditions are tested here again.
void BrowserToolbar::reloadOrNothing() {
    if (!tab_ || tab_->loading() || !tab_->displayedAddress()) return;
    tab_->reload();
}

// ---- tab strip

namespace {

// A tab's title: its page's or a globe's icon, tinted when selected, then its display title on one line.
Gtk::Box* tabTitle(const RemoteBrowserTab& tab, bool selected) {
    auto* title = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    title->set_size_request(-1, 26);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    setIcon(*icon, tab.displayedAddress() ? "globe" : "doc");
    icon->add_css_class(selected ? "vexa-browser-accent" : "vexa-secondary-text");
    auto* text = Gtk::make_managed<Gtk::Label>();
    // A tab that yields no display title, such as an empty one, is named like a new tab.
    plainText(*text, tabDisplayTitle(tab.title(), tab.displayedAddress()).value_or(localized("browser.tab.new")));
    text->set_ellipsize(Pango::EllipsizeMode::END);
    text->set_single_line_mode(true);
    text->set_hexpand(true);
    text->set_halign(Gtk::Align::START);
    text->add_css_class("vexa-callout");
    title->append(*icon);
    title->append(*text);
    return title;
}

// One slot of the strip, with its select, pin and close buttons. Its look is fixed when it is
// made: a change of title, pin or selection shows only when rebuild makes a new one. The handlers
// are connected by rebuild, not here.
class StripTab : public Gtk::Box {
public:
    StripTab(std::shared_ptr<RemoteBrowserTab> tab, bool selected)
        : Gtk::Box(Gtk::Orientation::HORIZONTAL, 0), tab(std::move(tab)) {
        add_css_class("vexa-browser-tab");
        if (selected) add_css_class("selected");
        // Inside the body, tab means the constructor's parameter, which has been moved from and is
        // empty. The member has to be reached through this.
        auto* title = tabTitle(*this->tab, selected);
        title->set_margin_start(8);
        const auto shown = tabDisplayTitle(this->tab->title(), this->tab->displayedAddress());
        selectButton.set_child(*title);
        selectButton.add_css_class("vexa-browser-plain");
        selectButton.set_hexpand(true);
        selectButton.set_tooltip_text(shown.value_or(localized("browser.tab.new")));
        ui::identify(selectButton, "browser.tab.select", shown.value_or(localized("browser.tab.new")));
        ui::setSelectedState(selectButton, selected);
        const bool pinned = this->tab->isPinned();
        iconButton(pin, pinned ? "browser.tab.unpin" : "browser.tab.pin", pinned ? "pin.fill" : "pin",
                   "browser.tab.pin");
        pin.add_css_class(pinned ? "vexa-browser-accent" : "vexa-secondary-text");
        // A tab without an address has nothing to pin.
        pin.set_sensitive(this->tab->url().has_value());
        iconButton(close, "browser.tab.close", "xmark", "browser.tab.close");
        append(selectButton);
        append(pin);
        append(close);
    }
    std::shared_ptr<RemoteBrowserTab> tab;
    Gtk::Button selectButton, pin, close;
};

// CSS's ease-out, cubic-bezier(0, 0, 0.58, 1): the share of the way done after `p` of the time.
double easeOut(double p) {
    p = std::clamp(p, 0.0, 1.0);
    // The horizontal part of the curve, with its control points at 0 and 0.58. It grows steadily
    // from 0 to 1, which is what makes the search below work.
    const auto x = [](double t) { return 3 * (1 - t) * t * t * 0.58 + t * t * t; };
    double low = 0, high = 1;
    // Halving the interval 30 times finds the curve parameter for the time p to about one part in
    // a billion. For p = 0.5 the parameter comes to about 0.626 and the result to about 0.68:
    // after half the time, some two thirds of the way is done.
    for (int i = 0; i < 30; ++i) (x((low + high) / 2) < p ? low : high) = (low + high) / 2;
    const double t = (low + high) / 2;
    return 3 * (1 - t) * t * t + t * t * t;
}

// A slide lasts 140 milliseconds, in the unit of the monotonic clock.
constexpr std::int64_t slideMicroseconds = 140'000;

}  // namespace

// The tab slots side by side at their natural widths, as a box lays them out; a slot told where it stood
// before a reorder is drawn from there and eases into its new place.
class SlidingRowLayout : public Gtk::LayoutManager {
public:
    static Glib::RefPtr<SlidingRowLayout> create() { return Glib::make_refptr_for_instance(new SlidingRowLayout()); }

    // The clock in microseconds. It can be replaced through setSlideClock, so slides can be run on
    // a time of the caller's choosing.
    std::function<std::int64_t()> now = [] { return g_get_monotonic_time(); };

    // The slots' places before a reorder: each one that lands elsewhere slides from there.
    void slideFrom(std::map<const Gtk::Widget*, int> places) {
        from_ = std::move(places);
        // One start time is taken for the whole reorder, so all the slots it moves run in step.
        started_ = now();
    }
    // A slide waits for the next layout or runs.
    bool sliding() const {
        // Waiting places count as sliding even before a layout has turned them into slides.
        // Otherwise the tick callback could stop before the first frame.
        return !from_.empty() ||
               std::any_of(slides_.begin(), slides_.end(), [this](const auto& s) { return offset(s.second) != 0; });
    }
    // How far from its final place a slot is at this moment: positive to the right, 0 when it has
    // no slide or its slide is over.
    double offsetOf(const Gtk::Widget& child) const {
        const auto found = slides_.find(&child);
        return found == slides_.end() ? 0 : offset(found->second);
    }
    // Slides are keyed by the slot's address. A slot must be forgotten before it is destroyed, or
    // a new one created at the same address would take over its slide.
    void forget(const Gtk::Widget& child) { slides_.erase(&child); }

protected:
    SlidingRowLayout() : Glib::ObjectBase("VexaSlidingRowLayout") {}

    Gtk::SizeRequestMode get_request_mode_vfunc(const Gtk::Widget&) const override {
        return Gtk::SizeRequestMode::CONSTANT_SIZE;
    }
    // Adds up the widths of the children and takes the largest height. The minimum width is
    // reported as the natural width too, so the row never grows beyond the sizes the strip has
    // set.
    void measure_vfunc(const Gtk::Widget& widget, Gtk::Orientation orientation, int, int& minimum, int& natural,
                       int& minimumBaseline, int& naturalBaseline) const override {
        minimum = natural = 0;
        minimumBaseline = naturalBaseline = -1;
        for (const auto* child = widget.get_first_child(); child; child = child->get_next_sibling()) {
            if (!child->should_layout()) continue;
            int low = 0, high = 0, b1 = -1, b2 = -1;
            child->measure(orientation, -1, low, high, b1, b2);
            if (orientation == Gtk::Orientation::HORIZONTAL) {
                // A slot is as wide as the strip sizes it (its minimum), never as its title would like.
                minimum += low;
                natural += low;
            } else {
                minimum = std::max(minimum, low);
                natural = std::max(natural, high);
            }
        }
    }
    // Puts the slots in child order from the left, then moves each by what is left of its slide.
    // Only the drawn place moves; x advances by full widths, so neighbours and the size of the row
    // are not affected by a slide.
    void allocate_vfunc(const Gtk::Widget& widget, int, int height, int baseline) override {
        int x = 0;
        // The layout manager receives the widget as const, but its children have to be changed to
        // allocate them.
        auto& row = const_cast<Gtk::Widget&>(widget);
        for (auto* child = row.get_first_child(); child; child = child->get_next_sibling()) {
            if (!child->should_layout()) continue;
            int width = 0, natural = 0, b1 = -1, b2 = -1;
            child->measure(Gtk::Orientation::HORIZONTAL, height, width, natural, b1, b2);
            // A slide starts only where the place really changed. A slot noted at 200 that now
            // belongs at 100 gets a distance of 100, so it begins at its old place and ends at the
            // new one. An entry already present is overwritten, which restarts that slot's motion.
            if (const auto before = from_.find(child); before != from_.end() && before->second != x)
                slides_[child] = Slide{double(before->second - x), started_};
            const double shift = offsetOf(*child);
            child->size_allocate(Gtk::Allocation(x + int(std::lround(shift)), 0, width, height), baseline);
            x += width;
        }
        // The noted places apply to a single layout. If they were kept, the next allocation would
        // start the same slides again.
        from_.clear();
        // Finished slides are removed here, which keeps the map from growing and lets sliding turn
        // false.
        std::erase_if(slides_, [this](const auto& s) { return offset(s.second) == 0; });
    }

private:
    struct Slide {
        double distance;
        std::int64_t start;
    };
    // The part of the distance still to go. For a distance of 100 after 70 of the 140
    // milliseconds, about 0.68 of the way is done and about 32 remain.
    double offset(const Slide& slide) const {
        const double p = double(now() - slide.start) / double(slideMicroseconds);
        // Past the end the result is exactly 0, not merely small. The comparisons with 0 in
        // sliding and allocate_vfunc depend on that.
        return p >= 1 ? 0 : slide.distance * (1 - easeOut(p));
    }

    // Places waiting for the next layout. The pointers serve as keys only and are not followed.
    std::map<const Gtk::Widget*, int> from_;
    std::int64_t started_ = 0;
    std::map<const Gtk::Widget*, Slide> slides_;
};

BrowserTabStrip::BrowserTabStrip(std::shared_ptr<RemoteBrowserTabs> tabs, std::function<void(bool)> setBookmarksShown,
                                 Gtk::Widget& trailing)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 6),
      tabs_(std::move(tabs)),
      setBookmarksShown_(std::move(setBookmarksShown)) {
    // The trailing widget is placed at the end but belongs to the caller. The strip itself follows
    // two sources, the list of tabs and the selection, and rebuilds its slots for either.
    installCSS();
    add_css_class("vexa-browser-bar");
    set_size_request(-1, 34);
    set_margin_start(0);
    iconButton(toggle_, "browser.bookmarks.title", "sidebar.left", "browser.bookmarks.toggle");
    toggle_.set_margin_start(8);
    toggle_.set_valign(Gtk::Align::CENTER);
    divider_.set_size_request(-1, 16);
    divider_.set_valign(Gtk::Align::CENTER);
    // An external policy leaves the strip scrollable from code and gestures but shows no
    // scrollbar.
    scroller_.set_policy(Gtk::PolicyType::EXTERNAL, Gtk::PolicyType::NEVER);
    scroller_.set_hexpand(true);
    ui::identify(scroller_, "browser.tabStrip");
    // The preview floats over the scroller, not inside it: an overlay in the viewport is laid out anew
    // whenever the viewport's adjustment changes.
    rowLayout_ = SlidingRowLayout::create();
    row_.set_layout_manager(rowLayout_);
    scroller_.set_child(row_);
    rowOverlay_.set_child(scroller_);
    rowOverlay_.set_hexpand(true);
    trailing.set_valign(Gtk::Align::CENTER);
    trailing.set_margin_end(8);
    append(toggle_);
    append(divider_);
    append(rowOverlay_);
    append(trailing);
    // Asks for the opposite of the state shown now and does not change it. The button changes only
    // when the owner calls setBookmarksShown, so it cannot disagree with the pane if the request
    // is turned down.
    toggle_.signal_clicked().connect([this] { setBookmarksShown_(!toggle_.has_css_class("vexa-browser-toggle-on")); });
    // Places the floating preview during a drag. Anything else, or a missing drag, is left to
    // GTK's default placement.
    rowOverlay_.signal_get_child_position().connect(
        [this](Gtk::Widget* child, Gdk::Rectangle& allocation) {
            if (!preview_ || child != preview_.get() || !drag_) return false;
            const double w = tabWidth();
            const double centre = dragPreviewCenterX(drag_->x, drag_->grabOffset, w, tabs_->tabs().size(), spacing);
            const int width = int(w - spacing - 4);
            const double offset = scroller_.get_hadjustment()->get_value();
            // The centre is in the coordinates of the scrolled row, so the scroll offset is
            // subtracted to get those of the overlay. A centre of 250, an offset of 80 and a width
            // of 120 give a left edge of 250 - 80 - 60 = 110.
            allocation = Gdk::Rectangle(int(centre - offset - width / 2.0),
                                        int(rowOverlay_.get_height() / 2.0 - 1 - 13.5), width, 27);
            return true;
        },
        false);

    // A box is laid out by its layout manager, never through a size-allocate override: the scroller's
    // page follows its width, so a change of the page is where a new width shows. The tabs are sized
    // after this layout, not inside it.
    scroller_.get_hadjustment()->signal_changed().connect([this] {
        // The adjustment also reports changes other than its page size, such as a new content
        // width after the tabs were resized. Comparing with the last width lets only a real resize
        // through and keeps the sizing from triggering itself.
        if (scroller_.get_width() == lastWidth_) return;
        lastWidth_ = scroller_.get_width();
        later(*this, [this] {
            layoutWidths();
            scrollSelectionIntoView();
        });
    });
    tabsChanged_ = tabs_->observeTabs([this] { rebuild(); });
    // The rebuild makes new slots that have not been laid out yet, so scrolling to the selected
    // one waits a turn.
    selection_ = tabs_->observeSelection([this] {
        rebuild();
        later(*this, [this] { scrollSelectionIntoView(); });
    });
    rebuild();
}


// Shows the state given by the owner, to the eye through the class and to assistive technologies
// through the selected state. The class is also what the click handler reads, so it is the strip's
// only record of the state.
void BrowserTabStrip::setBookmarksShown(bool shown) {
    ui::setClass(toggle_, "vexa-browser-toggle-on", shown);
    ui::setSelectedState(toggle_, shown);
}

// The width of one slot including its gap, worked out from the strip's width and the number of
// tabs. Before the scroller has a width, the last known one is used.
double BrowserTabStrip::tabWidth() const {
    const double width = scroller_.get_width() > 0 ? scroller_.get_width() : lastWidth_;
    return browser::tabWidth(width, tabs_->tabs().size());
}

void BrowserTabStrip::layoutWidths() {
    // Each slot asks for the rounded-down width less the gap, and its end margin adds the gap
    // again. With a width of 150.7 and a gap of 6 it asks for 144 and takes up 150 in the row.
    const int w = int(std::floor(tabWidth()));
    for (auto& [id, slot] : slots_) slot->set_size_request(w - int(spacing), -1);
}

// The slots as they stand in the row, which during a drag can differ from the order of the tab
// list.
std::vector<Gtk::Widget*> BrowserTabStrip::slots() {
    std::vector<Gtk::Widget*> out;
    for (auto* child = row_.get_first_child(); child; child = child->get_next_sibling()) out.push_back(child);
    return out;
}

// Throws away all slots and makes new ones from the tab list. Anything that runs inside a slot's
// own signal must not call this directly, since the slot would be destroyed while still emitting;
// those callers put it off a turn.
void BrowserTabStrip::rebuild() {
    tabWatches_.clear();
    // The order matters: slots_ holds plain pointers to widgets owned by owned_. They are first
    // forgotten by the layout and taken out of the row, then the pointers are dropped, and only
    // then are the widgets destroyed.
    for (auto& [id, slot] : slots_) {
        rowLayout_->forget(*slot);
        row_.remove(*slot);
    }
    slots_.clear();
    owned_.clear();
    std::vector<Uuid> ids;
    for (const auto& tab : tabs_->tabs()) ids.push_back(tab->id);
    auto order = ids;
    // If a rebuild happens in the middle of a drag, the new slots take the order the drag shows at
    // the moment, the same one applyOrder uses, and not the stored order.
    if (drag_) order = dragDisplayOrder(ids, drag_->source, tabWidth(), row_.get_height(), drag_->x, drag_->y);
    for (const auto& id : order) {
        auto found =
            std::find_if(tabs_->tabs().begin(), tabs_->tabs().end(), [&](const auto& t) { return t->id == id; });
        if (found == tabs_->tabs().end()) continue;
        auto tab = *found;
        auto widget = std::make_unique<StripTab>(tab, tab == tabs_->selectedTab());
        widget->set_margin_end(int(spacing));
        widget->set_hexpand(false);
        // The dragged tab's slot is made transparent but keeps its width. It is the gap where the
        // tab would land, while the preview stands for the tab itself.
        if (drag_ && drag_->source == id) widget->set_opacity(0);
        // The handlers live as long as the slot. Holding the tab weakly, they act on nothing once
        // the tab is gone.
        std::weak_ptr<RemoteBrowserTab> weak = tab;
        // The strip rebuilds on a new selection: the button goes, so the work waits a turn.
        widget->selectButton.signal_clicked().connect([this, weak] {
            later(*this, [this, weak] {
                if (auto t = weak.lock()) tabs_->select(t);
            });
        });
        widget->pin.signal_clicked().connect([this, weak] {
            // Pinning takes effect at once; only the rebuild, which destroys this button, has to
            // wait.
            if (auto t = weak.lock()) tabs_->togglePin(t);
            later(*this, [this] { rebuild(); });
        });
        widget->close.signal_clicked().connect([this, weak] {
            // The lock is taken now and kept by the deferred call, so the tab still exists when it
            // is closed.
            if (auto t = weak.lock()) later(*this, [this, t] { tabs_->closeTab(t); });
        });
        auto gesture = Gtk::GestureDrag::create();
        auto* button = &widget->selectButton;
        // The gesture reports its start in the button's coordinates, which are turned into those
        // of the row, because dragTab and the order of the slots work in row coordinates.
        gesture->signal_drag_update().connect([this, id, button, g = gesture.get()](double dx, double dy) {
            double sx = 0, sy = 0, rx = 0, ry = 0;
            g->get_start_point(sx, sy);
            button->translate_coordinates(row_, sx, sy, rx, ry);
            // Below a distance of 5 the press is still a click: (3, 3) is about 4.2 and does
            // nothing, (4, 4) is about 5.7 and starts the drag. Once it has started the threshold
            // no longer applies, so the tab can be brought back to where it began.
            if (!drag_ && std::hypot(dx, dy) < 5) return;
            g->set_state(Gtk::EventSequenceState::CLAIMED);
            dragTab(id, rx, ry, dx, dy, false);
        });
        gesture->signal_drag_end().connect([this, id, button, g = gesture.get()](double dx, double dy) {
            // A press that never turned into a drag ends here and is left to the button's click.
            if (!drag_) return;
            double sx = 0, sy = 0, rx = 0, ry = 0;
            g->get_start_point(sx, sy);
            button->translate_coordinates(row_, sx, sy, rx, ry);
            // Ending the drag rebuilds the strip and destroys this button along with its gesture.
            // The coordinates are therefore worked out beforehand, and the rest waits a turn.
            later(*this, [this, id, rx, ry, dx, dy] { dragTab(id, rx, ry, dx, dy, true); });
        });
        widget->selectButton.add_controller(gesture);
        if (auto web = std::dynamic_pointer_cast<RemoteBrowserWebTab>(tab)) {
            // Only what the tab shows of itself: a page's progress changes nothing here.
            auto shown = [w = std::weak_ptr<RemoteBrowserWebTab>(web)] {
                auto t = w.lock();
                return t ? std::make_tuple(t->title(), t->displayedAddress(), t->url().has_value(), t->isPinned())
                         : std::make_tuple(std::optional<std::string>(), std::optional<std::string>(), false, false);
            };
            // Each watch carries the values it last saw, starting with those the slot was built
            // from. A signal that leaves them equal, such as progress, causes no rebuild, which
            // would interrupt a press on a slot for nothing.
            tabWatches_.push_back(web->changed.connect([this, shown, last = shown()]() mutable {
                auto now = shown();
                if (now == last) return;
                last = now;
                later(*this, [this] { rebuild(); });
            }));
        }
        row_.append(*widget);
        // The id and a plain pointer go into slots_ for looking up; the widget itself is owned by
        // owned_.
        slots_.emplace_back(id, widget.get());
        owned_.push_back(std::move(widget));
    }
    layoutWidths();
}

// Handles one step of a drag, or its end. The start and the distances are in row coordinates, so x
// and y are where the pointer is now. While it runs, only the display changes; the tab list is
// changed once, at the end.
void BrowserTabStrip::dragTab(const Uuid& tab, double startX, double startY, double dx, double dy, bool ended) {
    const auto& list = tabs_->tabs();
    auto found = std::find_if(list.begin(), list.end(), [&](const auto& t) { return t->id == tab; });
    if (found == list.end()) return;
    const double w = tabWidth(), h = row_.get_height();
    const double x = startX + dx, y = startY + dy;
    if (ended) {
        // The drag is cleared before the tab is moved. Moving may notify the strip, and a rebuild
        // that still saw a drag would lay the slots out in the drag's order.
        drag_.reset();
        if (preview_) {
            rowOverlay_.remove_overlay(*preview_);
            preview_.reset();
        }
        // A drop that gives no insertion place moves nothing, and the rebuild then puts the slots
        // back in the stored order.
        if (auto d = dragInsertion(list.size(), w, h, x, y)) tabs_->moveTab(tab, *d);
        rebuild();
        return;
    }
    const std::size_t i = std::size_t(found - list.begin());
    // Starts the record of a drag with how far from the tab's centre it was grabbed. For the tab
    // at index 2, a width of 100 and a start at 230, the centre is 250 and the offset -20. With it
    // the preview stays under the pointer without jumping to be centred on it.
    if (!drag_ || drag_->source != tab) drag_ = Drag{tab, x, y, startX - (double(i) + 0.5) * w};
    drag_->x = x;
    drag_->y = y;
    if (!preview_) {
        // A copy of the tab as if selected, with the pin of a pinned one.
        preview_ = std::make_unique<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
        preview_->add_css_class("vexa-browser-preview");
        // The preview lies under the pointer, so it must not take the events meant for the strip.
        preview_->set_can_target(false);
        auto* title = tabTitle(**found, true);
        title->set_margin_start(8);
        preview_->append(*title);
        if ((*found)->isPinned()) {
            auto* pin = Gtk::make_managed<Gtk::Image>();
            setIcon(*pin, "pin.fill");
            pin->set_pixel_size(12);  // a symbol of the caption's size
            pin->add_css_class("vexa-browser-accent");
            preview_->append(*pin);
        }
        // The last child is the pin for a pinned tab and otherwise the title, so the end margin
        // goes on whichever was added last.
        preview_->get_last_child()->set_margin_end(8);
        ui::hideFromAccessibility(*preview_);
        rowOverlay_.add_overlay(*preview_);
    }
    applyOrder();
    // The preview's place is worked out only during an allocation of the overlay, so one is
    // requested for each movement of the pointer.
    rowOverlay_.queue_allocate();
    // Follow the pointer while it stays near the strip.
    if (y >= -12 && y <= h + 12 && w > 0) {
        // Looks half a tab ahead in the direction of the drag. With a width of 100 and the pointer
        // at 230, a drag to the right gives floor(2.8) = 2 and one to the left floor(1.8) = 1.
        // That slot is then scrolled into view, so the strip moves on before the pointer reaches
        // its edge.
        const double e = dx < 0 ? -w : w;
        auto k =
            std::clamp<std::ptrdiff_t>(std::ptrdiff_t(std::floor((x + e / 2) / w)), 0, std::ptrdiff_t(list.size()) - 1);
        auto adjustment = scroller_.get_hadjustment();
        const double left = double(k) * w, right = left + w;
        // Without a page size the scroller has not been laid out, and there is nothing to scroll
        // against.
        if (adjustment->get_page_size() <= 0) return;
        if (left < adjustment->get_value()) adjustment->set_value(left);
        else if (right > adjustment->get_value() + adjustment->get_page_size())
            adjustment->set_value(right - adjustment->get_page_size());
    }
}

// Moves the slots into the drag's order; the dragged tab's own slot, which carries the gesture, stays alive.
void BrowserTabStrip::applyOrder() {
    // Reorders the existing widgets instead of calling rebuild, because the gesture that drives
    // the drag sits in one of them and would end with it.
    std::vector<Uuid> ids;
    for (const auto& tab : tabs_->tabs()) ids.push_back(tab->id);
    auto order = ids;
    if (drag_) order = dragDisplayOrder(ids, drag_->source, tabWidth(), row_.get_height(), drag_->x, drag_->y);
    // While a drag runs, a changed order slides the slots to their new places, unless the desktop asks
    // for less motion.
    std::vector<Gtk::Widget*> before = slots(), after;
    for (const auto& id : order)
        if (auto found = std::find_if(slots_.begin(), slots_.end(), [&](const auto& slot) { return slot.first == id; });
            found != slots_.end())
            after.push_back(found->second);
    auto settings = Gtk::Settings::get_default();
    // The slide is skipped outside a drag, when the order is unchanged, and when animations are
    // turned off or the settings are not available. The slots then simply appear in their new
    // places.
    if (drag_ && before != after && settings && settings->property_gtk_enable_animations().get_value()) {
        std::map<const Gtk::Widget*, int> places;
        for (auto* slot : before)
            places[slot] = int(std::lround(slot->get_allocation().get_x() + rowLayout_->offsetOf(*slot)));
        rowLayout_->slideFrom(std::move(places));
        // One tick callback serves every slide. A reorder during a running slide joins the
        // callback that is already there instead of adding a second.
        if (!slideTick_)
            slideTick_ = row_.add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
                // Offsets are read only when the row is allocated, so each frame asks for an
                // allocation. The callback removes itself by returning false once nothing slides,
                // and clears its id so that the next reorder can start a new one.
                row_.queue_allocate();
                if (rowLayout_->sliding()) return true;
                slideTick_ = 0;
                return false;
            });
    }
    // Each slot is placed after the one before it, the first at the start, so after the loop the
    // child order equals the wanted order whatever it was before.
    Gtk::Widget* previous = nullptr;
    for (const auto& id : order) {
        auto found = std::find_if(slots_.begin(), slots_.end(), [&](const auto& slot) { return slot.first == id; });
        if (found == slots_.end()) continue;
        if (previous) row_.reorder_child_after(*found->second, *previous);
        else row_.reorder_child_at_start(*found->second);
        // Opacity is set for each slot in both directions, so one that was hidden as the gap
        // becomes visible again when it no longer is.
        found->second->set_opacity(drag_ && drag_->source == id ? 0 : 1);
        previous = found->second;
    }
}

void BrowserTabStrip::setSlideClock(std::function<std::int64_t()> now) { rowLayout_->now = std::move(now); }

double BrowserTabStrip::slideOffset(const Gtk::Widget& slot) const { return rowLayout_->offsetOf(slot); }

// Scrolls just far enough to bring the whole selected tab into view, and not at all when it
// already is. With a width of 100 and a page of 300 at offset 0, the tab at index 4 ends at 500,
// so the offset becomes 200.
void BrowserTabStrip::scrollSelectionIntoView() {
    const auto& list = tabs_->tabs();
    auto found = std::find(list.begin(), list.end(), tabs_->selectedTab());
    if (found == list.end()) return;
    const double w = tabWidth();
    const double left = double(found - list.begin()) * w, right = left + w;
    auto adjustment = scroller_.get_hadjustment();
    if (adjustment->get_page_size() <= 0) return;  // not laid out yet: the width change comes back here
    if (left < adjustment->get_value()) adjustment->set_value(left);
    else if (right > adjustment->get_value() + adjustment->get_page_size())
        adjustment->set_value(right - adjustment->get_page_size());
}

// ---- canvas and start page

BrowserCanvas::BrowserCanvas(std::shared_ptr<BrowserBookmarks> bookmarks, std::optional<std::string> macName)
    : bookmarks_(std::move(bookmarks)), macName_(std::move(macName)) {
    installCSS();
    background_.add_css_class("vexa-browser-canvas");
    background_.set_hexpand(true);
    background_.set_vexpand(true);
    set_child(background_);
    set_hexpand(true);
    set_vexpand(true);
    // A change to the bookmarks rebuilds the start page, also while a page covers it; the refresh
    // at the end of the build decides whether it is visible.
    items_ = bookmarks_->items.observe([this](const auto&) { buildStartPage(); });
}

// The weak pointer registered with the web view is the address of a member of this object. It has
// to be withdrawn before the canvas goes, or GLib would later write into freed memory.
BrowserCanvas::~BrowserCanvas() { setPage(nullptr); }

// The web view belongs to its tab and may go with it: it is held weakly and only leaves this overlay.
void BrowserCanvas::setPage(GtkWidget* view) {
    // GLib sets page_ to null when the view is finalized, so a value other than null still refers
    // to a living widget.
    if (page_) {
        g_object_remove_weak_pointer(G_OBJECT(page_), reinterpret_cast<gpointer*>(&page_));
        // The view is removed only if this overlay is still its parent, as it may have been placed
        // elsewhere in the meantime.
        if (gtk_widget_get_parent(page_) == GTK_WIDGET(gobj())) gtk_overlay_remove_overlay(gobj(), page_);
    }
    page_ = view;
    if (!page_) return;
    g_object_add_weak_pointer(G_OBJECT(page_), reinterpret_cast<gpointer*>(&page_));
    // A widget can have only one parent, so a view shown in another place is taken from there
    // first.
    if (gtk_widget_get_parent(page_)) gtk_widget_unparent(page_);
    gtk_widget_set_hexpand(page_, TRUE);
    gtk_widget_set_vexpand(page_, TRUE);
    // Beneath the start page when there is one, which stays where it is: moved, its tiles would be
    // unrealized, and a press on one under way when the page arrives would be lost.
    GtkWidget* start = start_ && gtk_widget_get_parent(start_->gobj()) == GTK_WIDGET(gobj()) ? start_->gobj() : nullptr;
    gtk_widget_insert_before(page_, GTK_WIDGET(gobj()), start);
}

// The old tab's view leaves the overlay before the tab is let go. Building the start page ends in
// refresh, which brings in the new tab's view.
void BrowserCanvas::setTab(std::shared_ptr<RemoteBrowserWebTab> tab) {
    setPage(nullptr);
    tab_ = std::move(tab);
    changed_ = tab_ ? tab_->changed.connect([this] { refresh(); }) : Subscription();
    buildStartPage();
}

// Brings the overlay in line with the tab: the right web view, and either the page or the start
// page on show. The tab may create or replace its view at any time, so the view is compared on
// each change.
void BrowserCanvas::refresh() {
    GtkWidget* view = tab_ && tab_->view() ? platform::webview::widgetOf(*tab_->view()) : nullptr;
    if (view != page_) setPage(view);
    const bool hasAddress = tab_ && tab_->url().has_value();
    if (page_) {
        // A view without an address stays in the overlay but is made transparent, lets clicks
        // through to the start page, and is hidden from screen readers. All three change together.
        gtk_widget_set_opacity(page_, hasAddress ? 1 : 0);
        gtk_widget_set_can_target(page_, hasAddress);
        gtk_accessible_update_state(GTK_ACCESSIBLE(page_), GTK_ACCESSIBLE_STATE_HIDDEN, !hasAddress, -1);
    }
    const bool withBookmarks = !bookmarks_->items.get().empty();
    // The start page is built only when it is needed and missing, or when it is of the wrong kind
    // because bookmarks have appeared or gone.
    if (!hasAddress && (!start_ || withBookmarks != startWithBookmarks_)) buildStartPage();
    if (start_) start_->set_visible(!hasAddress);
}

// Replaces the start page: a grid of tiles when there are bookmarks, otherwise a hint that adapts
// to the height. The old page leaves the overlay before it is destroyed.
void BrowserCanvas::buildStartPage() {
    if (start_) remove_overlay(*start_);
    start_.reset();
    owned_.clear();
    startWithBookmarks_ = !bookmarks_->items.get().empty();
    // The tab is looked up when a tile is clicked, not when it is built. Each tile's handler gets
    // its own copy of this function, because the local one ends with the build.
    auto open = [this](const std::string& address) {
        if (tab_) tab_->load(address);
    };
    if (startWithBookmarks_) {
        auto scroller = std::make_unique<Gtk::ScrolledWindow>();
        scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
        ui::identify(*scroller, "browser.start.bookmarks");
        auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
        auto* heading = headingLabel(localized("browser.bookmarks.title"));
        heading->add_css_class("vexa-title-2");
        heading->add_css_class("vexa-bold");
        heading->set_halign(Gtk::Align::START);
        ui::identify(*heading, "browser.start.bookmarks.title", localized("browser.bookmarks.title"));
        column->append(*heading);
        auto* grid = Gtk::make_managed<Gtk::FlowBox>();
        grid->set_selection_mode(Gtk::SelectionMode::NONE);
        grid->set_column_spacing(10);
        grid->set_row_spacing(10);
        grid->set_homogeneous(true);
        grid->set_min_children_per_line(1);
        grid->set_max_children_per_line(4);  // 760 holds at most four columns of 166
        for (const auto& bookmark : bookmarks_->items.get()) {
            auto* tile = Gtk::make_managed<Gtk::Button>();
            tile->add_css_class("vexa-browser-tile");
            tile->set_size_request(166, -1);
            ui::identify(*tile, "browser.start.tile", bookmark.title);
            auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
            auto* icon = Gtk::make_managed<Gtk::Image>();
            setIcon(*icon, "bookmark.fill");
            icon->add_css_class("vexa-browser-tile-icon");
            icon->set_size_request(32, 36);
            auto* text = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 3);
            text->set_hexpand(true);
            bookmarkText(*text, bookmark, "vexa-subheadline", "vexa-semibold");
            row->append(*icon);
            row->append(*text);
            tile->set_child(*row);
            tile->signal_clicked().connect([open, url = bookmark.url] { open(url); });
            grid->append(*tile);
        }
        column->append(*grid);
        // At most 760 wide; the padding lies outside.
        auto* clamp = Gtk::make_managed<ui::WidthClamp>(*column, 760);
        clamp->set_valign(Gtk::Align::START);
        clamp->set_margin_start(18);
        clamp->set_margin_end(18);
        clamp->set_margin_top(16);
        clamp->set_margin_bottom(16);
        scroller->set_child(*clamp);
        start_ = std::move(scroller);
    } else {
        // Offers three arrangements: one with icon and examples, a short one, and the short one
        // inside a scroller for heights that hold neither.
        auto fits = std::make_unique<VerticalFits>();
        ui::identify(*fits, "browser.start.empty");
        const std::string title =
            macName_ ? localizedFormat("browser.start.via", {*macName_}) : localized("browser.start.via.unnamed");
        // Makes a new set of widgets on each call. The short arrangement is needed twice, on its
        // own and in the scroller, and a widget cannot have two parents.
        auto build = [&](bool full) {
            auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, full ? 12 : 8);
            box->set_halign(Gtk::Align::CENTER);
            box->set_valign(Gtk::Align::CENTER);
            // At most 420 wide, so long texts wrap instead of widening it; the padding lies outside.
            auto* clamp = Gtk::make_managed<ui::WidthClamp>(*box, 420);
            clamp->set_margin_start(24);
            clamp->set_margin_end(24);
            clamp->set_margin_top(12);
            clamp->set_margin_bottom(12);
            if (full) {
                auto* icon = Gtk::make_managed<Gtk::Image>();
                setIcon(*icon, "desktopcomputer");
                icon->set_pixel_size(40);
                icon->add_css_class("vexa-secondary-text");
                ui::hideFromAccessibility(*icon);
                box->append(*icon);
            }
            auto* heading = headingLabel(title);
            heading->add_css_class("vexa-title-3");
            heading->add_css_class("vexa-semibold");
            ui::identify(*heading, "browser.start.title", title);
            heading->set_wrap(true);
            heading->set_justify(Gtk::Justification::CENTER);
            box->append(*heading);
            auto* hint = Gtk::make_managed<Gtk::Label>(localized("browser.start.hint"));
            hint->add_css_class("vexa-callout");
            hint->add_css_class("vexa-secondary-text");
            hint->set_wrap(true);
            hint->set_max_width_chars(50);
            hint->set_justify(Gtk::Justification::CENTER);
            box->append(*hint);
            if (full) {
                auto* examples = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
                examples->add_css_class("vexa-browser-examples");
                examples->set_halign(Gtk::Align::CENTER);
                ui::identify(*examples, "browser.start.examples");
                auto* head = Gtk::make_managed<Gtk::Label>(localized("browser.start.examples"));
                head->add_css_class("vexa-caption");
                head->add_css_class("vexa-secondary-text");
                head->set_halign(Gtk::Align::START);
                examples->append(*head);
                // Read as one element: the caption, then the examples.
                std::string spoken = localized("browser.start.examples");
                ui::hideFromAccessibility(*head);
                for (const char* example : {"localhost:3000", "192.168.1.10:8080", "dashboard.example"}) {
                    auto* line = Gtk::make_managed<Gtk::Label>(example);
                    line->add_css_class("monospace");
                    line->add_css_class("vexa-callout");
                    line->set_halign(Gtk::Align::START);
                    ui::hideFromAccessibility(*line);
                    examples->append(*line);
                    spoken += std::string(", ") + example;
                }
                // The parts are each hidden from screen readers, so this label is the only way the
                // examples are read out. It is built up in the loop that makes the lines, which
                // keeps the two the same.
                ui::accessibleLabel(*examples, spoken);
                box->append(*examples);
                auto* note = Gtk::make_managed<Gtk::Label>(localized("browser.bookmarks.empty"));
                note->add_css_class("vexa-footnote");
                note->add_css_class("vexa-secondary-text");
                note->set_wrap(true);
                note->set_justify(Gtk::Justification::CENTER);
                box->append(*note);
            }
            return clamp;
        };
        // The alternatives are managed: they go with the arrangement that holds them.
        auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
        // Scrolls vertically without showing a scrollbar.
        scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::EXTERNAL);
        scroller->set_child(*build(false));
        fits->add(*build(true));
        fits->add(*build(false));
        fits->add(*scroller);
        start_ = std::move(fits);
    }
    start_->set_hexpand(true);
    start_->set_vexpand(true);
    add_overlay(*start_);
    // Refresh can call this method in turn, but not from here: start_ is set and
    // startWithBookmarks_ matches the current bookmarks, so its condition for building is false
    // and the two do not go round in circles.
    refresh();
}

// ---- page error

BrowserPageErrorBox::BrowserPageErrorBox() : Gtk::Box(Gtk::Orientation::VERTICAL, 0) {
    installCSS();
    box_.add_css_class("vexa-browser-error");
    box_.add_css_class("vexa-callout");
    // At the leading edge, its padding outside its width.
    clamp_.set_halign(Gtk::Align::START);
    clamp_.set_margin_start(12);
    clamp_.set_margin_end(12);
    clamp_.set_margin_top(6);
    clamp_.set_margin_bottom(6);
    message_.set_wrap(true);
    message_.set_max_width_chars(60);
    message_.set_selectable(true);
    message_.set_halign(Gtk::Align::START);
    ui::identify(message_, "browser.page.error");
    certificate_.set_label(localized("browser.certificate.show"));
    certificate_.set_halign(Gtk::Align::START);
    ui::identify(certificate_, "browser.certificate.show", localized("browser.certificate.show"));
    certificate_.signal_clicked().connect([this] { showCertificate(); });
    box_.append(message_);
    box_.append(certificate_);
    append(clamp_);
    set_visible(false);
}

// A change of tab also goes through refresh, where the new tab's error differs from the old one or
// is missing, and a sheet still open for the old one is closed.
void BrowserPageErrorBox::setTab(std::shared_ptr<RemoteBrowserWebTab> tab) {
    tab_ = std::move(tab);
    changed_ = tab_ ? tab_->changed.connect([this] { refresh(); }) : Subscription();
    refresh();
}

void BrowserPageErrorBox::refresh() {
    // The choice between the tab's error and an empty value yields a temporary, whose life the
    // reference extends to the end of the method.
    const auto& error = tab_ ? tab_->pageError() : std::optional<BrowserPageError>();
    set_visible(error.has_value());
    const std::optional<Uuid> id = error ? std::optional(error->id) : std::nullopt;
    // Errors are told apart by id, not by message. This runs on each change of the tab, and the
    // comparison keeps the sheet open as long as the same error stands.
    if (id != shownError_) sheet_.reset();  // a new error closes the sheet of the old one
    shownError_ = id;
    if (!error) return;
    plainText(message_, error->message);
    certificate_.set_visible(error->certificate.has_value());
}

// Shows the certificate that came with the current error in a window of its own. The error is read
// again here, since it may have changed since the button was shown. Assigning sheet_ destroys a
// sheet that is still open.
void BrowserPageErrorBox::showCertificate() {
    const auto& error = tab_ ? tab_->pageError() : std::optional<BrowserPageError>();
    if (!error || !error->certificate) return;
    const auto& certificate = *error->certificate;
    sheet_ = std::make_unique<Gtk::Window>();
    sheet_->set_title(localized("browser.certificate.title"));
    sheet_->set_modal(true);
    sheet_->set_default_size(450, 310);
    sheet_->set_size_request(380, 310);
    if (auto* root = dynamic_cast<Gtk::Window*>(get_root())) sheet_->set_transient_for(*root);
    ui::identify(*sheet_, "browser.certificate.sheet", localized("browser.certificate.title"));
    auto* header = Gtk::make_managed<Gtk::HeaderBar>();
    auto* done = Gtk::make_managed<Gtk::Button>(localized("action.done"));
    ui::identify(*done, "action.done", localized("action.done"));
    header->pack_end(*done);
    sheet_->set_titlebar(*header);
    auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
    column->set_margin_start(20);
    column->set_margin_end(20);
    column->set_margin_top(20);
    column->set_margin_bottom(20);
    // Adds a caption with its value below it. The key serves as both the text to translate and the
    // identifier, and the value is shown without markup and can be selected for copying.
    auto addRow = [&](const std::string& key, const std::string& value, bool mono) {
        auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
        auto* label = Gtk::make_managed<Gtk::Label>(localized(key));
        label->add_css_class("vexa-caption");
        label->add_css_class("vexa-secondary-text");
        label->set_halign(Gtk::Align::START);
        auto* text = Gtk::make_managed<Gtk::Label>();
        plainText(*text, value);
        text->set_selectable(true);
        text->set_wrap(true);
        // A fingerprint or a long host has no spaces to break at, so a line may also break within
        // a word.
        text->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
        text->set_halign(Gtk::Align::START);
        text->set_xalign(0);
        if (mono) text->add_css_class("monospace");
        ui::identify(*text, key, value);
        row->append(*label);
        row->append(*text);
        column->append(*row);
    };
    if (certificate.host) addRow("browser.certificate.site", *certificate.host, false);
    if (certificate.subject) addRow("browser.certificate.subject", *certificate.subject, false);
    // The issuer and the fingerprint always get a row, with a placeholder text for a missing
    // issuer, while site and subject are left out when missing.
    addRow("browser.certificate.issuer", certificate.issuer.value_or(localized("status.unavailable")), false);
    addRow("browser.certificate.fingerprint", certificate.fingerprint, true);
    scroller->set_child(*column);
    sheet_->set_child(*scroller);
    // Resetting destroys the window together with the button that is emitting this signal, so it
    // waits a turn.
    done->signal_clicked().connect([this] { later(*this, [this] { sheet_.reset(); }); });
    // The window belongs to sheet_, so closing it goes through there. Returning true stops GTK
    // from destroying it on its own.
    sheet_->signal_close_request().connect(
        [this] {
            later(*this, [this] { sheet_.reset(); });
            return true;
        },
        false);
    sheet_->present();
}

// ---- port notice

BrowserPortNotice::BrowserPortNotice(std::function<void()> show)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 8), show_(std::move(show)) {
    installCSS();
    add_css_class("vexa-browser-material");
    set_margin_start(0);
    setIcon(icon_, "network");
    icon_.set_margin_start(12);
    icon_.add_css_class("vexa-secondary-text");
    message_.set_wrap(true);
    message_.set_hexpand(true);
    message_.set_xalign(0);
    message_.add_css_class("vexa-subheadline");
    ui::identify(message_, "browser.ports.message");
    spacer_.set_visible(false);
    iconButton(close_, "action.close", "xmark", "browser.ports.close");
    close_.set_size_request(44, 44);
    append(icon_);
    append(message_);
    append(spacer_);
    append(action_);
    append(close_);
    action_.set_valign(Gtk::Align::CENTER);
    // The button is connected once and runs whatever refresh has stored last. Connecting a new
    // handler on each refresh would make old actions run along with the new one.
    action_.signal_clicked().connect([this] {
        if (actionRun_) actionRun_();
    });
    close_.signal_clicked().connect([this] { dismissAll(); });
    // A failure belongs to the time the notice was on screen, so it is forgotten when the notice
    // is unmapped and does not greet the user later.
    signal_unmap().connect([this] { failure_.reset(); });
    set_visible(false);
}

// Everything remembered belongs to one tab and is dropped with it. The origin is taken over at
// once, so the refresh below does not see a change.
void BrowserPortNotice::setTab(std::shared_ptr<RemoteBrowserWebTab> tab) {
    tab_ = std::move(tab);
    dismissed_.clear();
    justAllowed_.reset();
    failure_.reset();
    origin_ = tab_ ? tab_->pageOrigin() : std::nullopt;
    changed_ = tab_ ? tab_->changed.connect([this] { refresh(); }) : Subscription();
    refresh();
}

// Dismisses the ports suggested at this moment only. If 3000 is dismissed and the page later asks
// for 5173, the notice comes back for 5173.
void BrowserPortNotice::dismissAll() {
    if (tab_)
        for (auto port : tab_->suggestedPorts()) dismissed_.insert(port);
    justAllowed_.reset();
    failure_.reset();
    refresh();
}

// Allows a port for the origin the page has now. The origin is passed along, so the answer can be
// compared with the page's origin when it arrives.
void BrowserPortNotice::allow(std::uint16_t port) {
    auto origin = tab_ ? tab_->pageOrigin() : std::nullopt;
    if (!origin) return;
    allowing_ = spawn(runAllow(tab_, alive_, this, port, *origin));
}

// Holds the tab weakly and the notice as a plain pointer with a token for its life, as both may go
// while the request is under way. The notice must not be touched before the token has been
// checked.
Task<void> BrowserPortNotice::runAllow(std::weak_ptr<RemoteBrowserWebTab> weak, std::weak_ptr<bool> alive,
                                       BrowserPortNotice* notice, std::uint16_t port, BrowserLoopbackOrigin origin) {
    std::optional<std::string> failure;
    try {
        co_await RemoteBrowserWebTab::setPortAllowed(weak, port, true, origin);
    } catch (const CancellationError&) {
        // A cancelled request is no failure and has nothing to report.
        co_return;
    } catch (const KeyedError& error) {
        failure = error.localizedDescription();
    } catch (const std::exception& error) {
        failure = std::string(error.what());
    }
    // After the wait, the answer counts only if the notice and the tab still exist, the notice
    // still shows this tab, and the page still has the same origin.
    auto tab = weak.lock();
    // The page may have moved to another origin meanwhile: the answer is for the old one.
    if (alive.expired() || !tab || tab != notice->tab_ || tab->pageOrigin() != origin) co_return;
    if (failure) notice->failure_ = failure;
    else notice->justAllowed_ = port;
    notice->refresh();
}

// Works out what to say from the suggested ports, those dismissed, the last grant and the last
// failure, and sets the message, the button and its action together. With 3000 and 5173 suggested
// and 3000 dismissed, one port is pending and the button allows 5173 directly.
void BrowserPortNotice::refresh() {
    const auto origin = tab_ ? tab_->pageOrigin() : std::nullopt;
    // Dismissals, grants and failures apply to one origin. When the page moves to another, they
    // are cleared before the pending ports are counted.
    if (origin != origin_) {
        origin_ = origin;
        dismissed_.clear();
        justAllowed_.reset();
        failure_.reset();
    }
    std::vector<std::uint16_t> pending;
    if (tab_)
        for (auto port : tab_->suggestedPorts())
            if (!dismissed_.contains(port)) pending.push_back(port);
    std::optional<std::uint16_t> granted;
    // A grant is shown only while the tab still lists the port. With 3000 just allowed, a list of
    // 3000 and 5173 confirms it, while a list with 5173 alone clears it.
    if (tab_ && justAllowed_) {
        const auto& allowed = tab_->additionalPorts();
        // A grant withdrawn since is forgotten: allowing the port again must not show it granted before the
        // new grant is through.
        if (std::find(allowed.begin(), allowed.end(), *justAllowed_) != allowed.end()) granted = justAllowed_;
        else justAllowed_.reset();
    }
    const bool shown = origin && (!pending.empty() || granted || failure_);
    set_visible(shown && (!pending.empty() || granted));
    if (!get_visible()) return;
    // Only the single port case disables the button, so it is enabled again here before the cases
    // are told apart.
    action_.set_sensitive(true);
    // A failure comes before pending ports and grants, so the user sees why the last attempt did
    // not work instead of the same question again.
    if (failure_) {
        plainText(message_, *failure_);
        action_.set_label(localized("browser.ports.review"));
        ui::identify(action_, "browser.ports.review", localized("browser.ports.review"));
        actionRun_ = [this] {
            failure_.reset();
            if (show_) show_();
        };
    } else if (pending.size() == 1) {
        plainText(message_, localizedFormat("browser.ports.requested", {std::to_string(pending[0])}));
        action_.set_label(localized("browser.ports.allow"));
        ui::identify(action_, "browser.ports.allow", localized("browser.ports.allow"));
        // While a change of ports is under way the button is off, so the same port cannot be
        // requested twice.
        action_.set_sensitive(!tab_->updatingPorts());
        // The port is copied into the action. The list it comes from is local to this method and
        // gone by the time of the click.
        actionRun_ = [this, port = pending[0]] { allow(port); };
    } else if (pending.size() >= 2) {
        plainText(message_, localized("browser.ports.notice"));
        action_.set_label(localized("browser.ports.review"));
        ui::identify(action_, "browser.ports.review", localized("browser.ports.review"));
        actionRun_ = [this] {
            if (show_) show_();
        };
    } else {
        // With no port pending, a visible notice implies a grant, so the value is present here.
        plainText(message_, localizedFormat("browser.ports.granted", {std::to_string(*granted)}));
        action_.set_label(localized("browser.reload"));
        ui::identify(action_, "browser.ports.reload", localized("browser.reload"));
        actionRun_ = [this] {
            // The grant has served its purpose once the page is reloaded. Clearing it before the
            // refresh lets the notice disappear.
            justAllowed_.reset();
            if (tab_) tab_->reload();
            refresh();
        };
    }
}

// ---- find bar

BrowserPageFindBar::BrowserPageFindBar(std::shared_ptr<BrowserPageFind> search,
                                       std::shared_ptr<RemoteBrowserWebTab> tab)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 4), search_(std::move(search)), tab_(std::move(tab)) {
    installCSS();
    add_css_class("vexa-browser-material");
    setIcon(icon_, "magnifyingglass");
    icon_.add_css_class("vexa-secondary-text");
    icon_.set_margin_start(12);
    field_.set_placeholder_text(localized("browser.find.title"));
    field_.set_hexpand(true);
    ui::identify(field_, "browser.find.field", localized("browser.find.title"));
    noMatches_.set_text(localized("search.no.matches"));
    noMatches_.add_css_class("vexa-caption");
    noMatches_.add_css_class("vexa-secondary-text");
    ui::identify(noMatches_, "search.no.matches", localized("search.no.matches"));
    iconButton(previous_, "search.previous", "chevron.up", "search.previous");
    iconButton(next_, "search.next", "chevron.down", "search.next");
    iconButton(close_, "search.close", "xmark", "search.close");
    for (auto* b : {&previous_, &next_, &close_}) b->set_size_request(44, 44);
    close_.set_margin_end(4);
    append(icon_);
    append(field_);
    append(noMatches_);
    append(previous_);
    append(next_);
    append(close_);
    // Typing goes to the shared search, which reports back through refresh. Text that refresh
    // itself writes into the field is not sent back as if it had been typed.
    field_.signal_changed().connect([this] {
        if (writing_) return;
        search_->setQuery(field_.get_text());
    });
    field_.signal_activate().connect([this] { search_->search(BrowserPageFind::Direction::forwards); });
    previous_.signal_clicked().connect([this] { search_->search(BrowserPageFind::Direction::backwards); });
    next_.signal_clicked().connect([this] { search_->search(BrowserPageFind::Direction::forwards); });
    close_.signal_clicked().connect([this] { search_->close(); });
    // Escape closes the bar from wherever its focus is: the field or one of its buttons.
    auto keys = Gtk::EventControllerKey::create();
    keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    keys->signal_key_pressed().connect(
        [this](guint key, guint, Gdk::ModifierType) {
            if (key != GDK_KEY_Escape) return false;
            search_->close();
            return true;
        },
        false);
    add_controller(keys);
    query_ = search_->observeQuery([this](const std::string&) { refresh(); });
    match_ = search_->matchFound.observe([this](const auto&) { refresh(); });
    // A new request moves the focus to the field even when the bar is already open and the focus
    // is elsewhere.
    focus_ = search_->focusRequest.observe([this](int) { field_.grab_focus(); });
    // Taken before the subscription, so a page that is still loading when the bar opens is
    // searched when it finishes.
    wasLoading_ = tab_ && tab_->loading();
    if (tab_)
        tabChanged_ = tab_->changed.connect([this] {
            const bool loading = tab_->loading();
            // A page that finished loading is searched again with the same text.
            if (wasLoading_ && !loading && !search_->query().get().empty())
                search_->search(BrowserPageFind::Direction::forwards);
            // Remembering the state makes the search run once, on the step from loading to loaded,
            // and not on each later change of an idle tab.
            wasLoading_ = loading;
        });
    signal_map().connect([this] { field_.grab_focus(); });
    refresh();
}

// Brings the field and buttons in line with the search, which holds the query; the field is only a
// view of it.
void BrowserPageFindBar::refresh() {
    const auto& query = search_->query().get();
    // The field is written only when its text differs. Writing back what the user has just typed
    // would move the cursor to the end on each key.
    if (std::string(field_.get_text()) != query) {
        writing_ = true;
        field_.set_text(query);
        field_.set_position(-1);
        writing_ = false;
    }
    // The result has three states. Only a search that found nothing shows the label; before there
    // is a result, it stays hidden as it does after a match.
    noMatches_.set_visible(search_->matchFound.get() == std::optional<bool>(false));
    previous_.set_sensitive(!query.empty());
    next_.set_sensitive(!query.empty());
}

// ---- bookmarks pane

BrowserBookmarksContent::BrowserBookmarksContent(std::shared_ptr<BrowserBookmarks> bookmarks,
                                                 std::function<void(std::string)> open)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0),
      bookmarks_(std::move(bookmarks)),
      open_(std::move(open)),
      heading_(*headingLabel(localized("browser.bookmarks.title"))) {
    installCSS();
    heading_.add_css_class("vexa-headline");
    heading_.set_hexpand(true);
    heading_.set_halign(Gtk::Align::START);
    header_.set_margin_start(12);
    header_.set_margin_end(12);
    header_.set_size_request(-1, 38);
    add_.set_has_frame(false);
    add_.set_valign(Gtk::Align::CENTER);
    add_.signal_clicked().connect([this] { addCurrentPage(); });
    header_.append(heading_);
    header_.append(add_);
    empty_.set_text(localized("browser.bookmarks.empty"));
    empty_.add_css_class("vexa-callout");
    empty_.add_css_class("vexa-secondary-text");
    empty_.set_wrap(true);
    empty_.set_halign(Gtk::Align::START);
    empty_.set_valign(Gtk::Align::START);
    empty_.set_margin_start(12);
    empty_.set_margin_end(12);
    empty_.set_margin_top(12);
    empty_.set_margin_bottom(12);
    ui::identify(empty_, "browser.bookmarks.empty", localized("browser.bookmarks.empty"));
    scroller_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scroller_.set_vexpand(true);
    scroller_.set_child(list_);
    append(header_);
    append(divider_);
    append(empty_);
    append(scroller_);
    // The pane follows two sources: the bookmarks here, and the tab through setTab, since the add
    // button depends on both.
    items_ = bookmarks_->items.observe([this](const auto&) { refresh(); });
    refresh();
}

void BrowserBookmarksContent::setTab(std::shared_ptr<RemoteBrowserWebTab> tab) {
    tab_ = std::move(tab);
    changed_ = tab_ ? tab_->changed.connect([this] { refresh(); }) : Subscription();
    refresh();
}

// Saves the page under its current title. Without a tab or an address nothing happens, whatever
// the state of the button.
void BrowserBookmarksContent::addCurrentPage() {
    if (!tab_) return;
    if (auto url = tab_->url()) bookmarks_->add(*url, tab_->title());
}

// Sets up the add button for the current page and builds the list anew. It runs on each change of
// the tab as well as of the bookmarks.
void BrowserBookmarksContent::refresh() {
    const auto url = tab_ ? tab_->url() : std::nullopt;
    const bool saved = url && bookmarks_->bookmark(*url);
    const std::string key = saved ? "browser.bookmarks.saved" : "browser.bookmarks.add";
    add_.set_icon_name(ui::iconForSymbol(saved ? "bookmark.fill" : "bookmark"));
    add_.set_tooltip_text(localized(key));
    ui::identify(add_, "browser.bookmarks.add", localized(key));
    // The button works only for a page with an address that is not saved yet, so clicking it twice
    // cannot save the page twice. When saved, its filled icon serves as an indicator.
    add_.set_sensitive(url.has_value() && !saved);

    // The rows are taken out of the list before the vector that owns them destroys them.
    for (auto& row : rows_) list_.remove(*row);
    rows_.clear();
    const auto& items = bookmarks_->items.get();
    empty_.set_visible(items.empty());
    scroller_.set_visible(!items.empty());
    for (const auto& bookmark : items) {
        auto row = std::make_unique<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
        row->set_margin_start(8);
        row->set_margin_end(8);
        row->set_margin_top(2);
        row->set_margin_bottom(2);
        auto* openButton = Gtk::make_managed<Gtk::Button>();
        openButton->add_css_class("flat");
        openButton->set_hexpand(true);
        auto* text = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 3);
        bookmarkText(*text, bookmark, nullptr, "vexa-medium");
        openButton->set_child(*text);
        ui::identify(*openButton, "browser.bookmarks.open", bookmark.title);
        openButton->signal_clicked().connect([this, url = bookmark.url] {
            if (open_) open_(url);
        });
        auto* remove = Gtk::make_managed<Gtk::Button>();
        iconButton(*remove, "browser.bookmarks.remove", "trash", "browser.bookmarks.remove");
        remove->add_css_class("destructive-action");
        // Each remove button has the same label, so the bookmark's title as its value tells a
        // screen reader which one it removes.
        ui::accessibleValue(*remove, bookmark.title);
        remove->signal_clicked().connect([this, url = bookmark.url] {
            // Removing a bookmark rebuilds the rows and with them this button, so it waits until
            // the main loop is idle. The callback shares ownership of the bookmarks and does not
            // need the pane to exist any more.
            Glib::signal_idle().connect_once([bookmarks = bookmarks_, url] { bookmarks->remove(url); });
        });
        row->append(*openButton);
        row->append(*remove);
        list_.append(*row);
        rows_.push_back(std::move(row));
    }
}

// ---- menu

std::function<bool(const std::string&)>& BrowserMenu::clipboardWriter() {
    // Shared by all menus and returned by reference, so that a caller can put another writer in
    // its place. The writer reports whether the text was handed over; the default one refuses an
    // empty text and fails without a display.
    static std::function<bool(const std::string&)> writer = [](const std::string& text) {
        auto display = Gdk::Display::get_default();
        if (!display || text.empty()) return false;
        display->get_clipboard()->set_text(text);
        return true;
    };
    return writer;
}

BrowserMenu::BrowserMenu(std::string backTitle, Actions actions)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0), backTitle_(std::move(backTitle)), actions_(std::move(actions)) {
    installCSS();
    refresh();
}

// The panel is owned by a member and is also a child of this box, so it is taken out of the box
// before the member destroys it.
BrowserMenu::~BrowserMenu() {
    if (panel_) remove(*panel_);
}

void BrowserMenu::setTab(std::shared_ptr<RemoteBrowserWebTab> tab) {
    tab_ = std::move(tab);
    changed_ = tab_ ? tab_->changed.connect([this] { refresh(); }) : Subscription();
    refresh();
}

// Copies the tab's address and closes the menu only if that worked. The result tells the caller
// whether anything was copied; a missing or empty address counts as not copied.
bool BrowserMenu::copyAddress() {
    const auto url = tab_ ? tab_->url() : std::nullopt;
    if (!url || url->empty()) return false;
    if (!clipboardWriter()(*url)) return false;
    if (actions_.close) actions_.close();
    return true;
}

// Builds the whole panel again on each change of the tab, because the address and the origin
// decide which rows there are and how high the menu is.
void BrowserMenu::refresh() {
    const auto url = tab_ ? tab_->url() : std::nullopt;
    content_ = browserMenuContent(url, tab_ && tab_->pageOrigin());
    auto& rows = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    using Row = BrowserMenuRow;
    // Adds a row that runs the given action. A missing action leaves the row in place but without
    // effect.
    auto add = [this, &rows](const std::string& key, const std::string& symbol, const std::string& id,
                             std::function<void()> action) {
        rows.append(*Gtk::make_managed<ui::ViewerMenuAction>(
            key, symbol, id, [this, action = std::move(action)] {
                // An action may close the menu or change the tab, which would destroy the row
                // being clicked, so it runs a turn later. It is copied into the deferred call,
                // since the row's own copy may be gone by then.
                if (action) later(*this, [action] { action(); });
            }));
    };
    // The content decides which rows appear and in what order. A new kind of row shows nothing
    // until it is given a case here.
    for (auto row : content_.rows) {
        switch (row) {
            case Row::bookmarks:
                add("browser.bookmarks.title", "book", "browser.bookmarks.show", actions_.bookmarks);
                break;
            case Row::find:
                add("browser.find.title", "magnifyingglass", "browser.find.show", actions_.find);
                break;
            case Row::copyAddress:
                add("browser.url.copy", "doc.on.doc", "browser.url.copy", [this] { copyAddress(); });
                break;
            case Row::ports:
                add("browser.ports.title", "network", "browser.ports.show", actions_.ports);
                break;
            case Row::settings:
                add("browser.settings.title", "gearshape", "browser.settings.show", actions_.settings);
                break;
            case Row::divider:
                rows.append(*Gtk::make_managed<Gtk::Separator>());
                break;
            case Row::back:
                add(backTitle_, "chevron.backward", "browser.back", actions_.back);
                break;
        }
    }
    // The old panel has to leave the box before the assignment below destroys it, and the new one
    // is appended after that.
    if (panel_) remove(*panel_);
    rows_ = &rows;
    panel_ = std::make_unique<ui::ViewerMenuPanel>(
        ui::ViewerMenuLayout::menu("browser.title", int(content_.height)), std::nullopt,
        "browser.menu.close",
        [this] {
            if (actions_.close) actions_.close();
        },
        rows);
    append(*panel_);
}

}  // namespace vexa::browser::views
