/*
 * Builds a peer's page once, in the constructor, from a frame that is not changed afterwards. The
 * header comes either inside a card with the actions below it, or in two complete arrangements
 * from which one is shown by width. Content follows in the same column, which is then clamped to a
 * width or left to fill the page.
 */
#include "dashboard/views/peer_detail_page.h"

#include "base/strings.h"
#include "dashboard/connection_metrics.h"
#include "dashboard/palette.h"
#include "dashboard/views/drawing.h"
#include "dashboard/views/status_sections.h"
#include "ui/first_that_fits.h"
#include "ui/style_sheet.h"
#include "ui/widgets.h"
#include "ui/width_clamp.h"

namespace vexa::dashboard::views {

MacPeerDetailPage::MacPeerDetailPage(Frame frame, const Builder& actions, const Builder& content)
    : frame_(std::move(frame)) {
    // The frame parameter has been moved from by now, so everything below reads the member.
    ui::installStyles();
    set_name("mac.peer.page");
    add_css_class("vexa-window-background");
    set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    set_hexpand(true);
    set_vexpand(true);
    // The side margins of 26 are counted again in the clamp at the end, so change both together.
    column_.set_margin_start(26);
    column_.set_margin_end(26);
    column_.set_margin_top(24);
    column_.set_margin_bottom(24);
    column_.set_valign(Gtk::Align::START);

    if (frame_.showsConnectionCard) {
        auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
        card->add_css_class("vexa-card");
        card->append(*makeHeader(true));
        // An empty builder and one that returns null are treated alike: nothing is appended.
        if (auto* a = actions ? actions() : nullptr) card->append(*a);
        column_.append(*card);
    } else {
        // Beside the header while both fit the width, else under it.
        auto* top = Gtk::make_managed<ui::FirstThatFits>();
        auto* beside = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
        // One line here: a name too long for it moves the actions under the header.
        beside->append(*makeHeader(false));
        auto* spacer = Gtk::make_managed<Gtk::Box>();
        spacer->set_hexpand(true);
        beside->append(*spacer);
        if (auto* a = actions ? actions() : nullptr) {
            a->set_valign(Gtk::Align::CENTER);
            beside->append(*a);
        }
        // The order of adding is the order of preference: beside is arrangement 0, below is 1.
        top->add(*beside);
        auto* below = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
        below->append(*makeHeader(true));
        // This is a second call of the same builder, which has to return a new widget each time,
        // since a GTK widget can have only one parent.
        if (auto* a = actions ? actions() : nullptr) {
            a->set_halign(Gtk::Align::START);
            below->append(*a);
        }
        top->add(*below);
        column_.append(*top);
    }
    if (auto* c = content ? content() : nullptr) column_.append(*c);

    // The card fixes the width at 720 and ignores the frame's own; a missing width becomes -1,
    // which skips the clamp.
    const int width = frame_.showsConnectionCard ? 720 : frame_.contentWidth.value_or(-1);
    if (width > 0) {
        // Leading inside its column, the column centred in the page; the clamp counts the padding.
        column_.set_hexpand(true);
        // A content width of 632 gives a clamp of 632 + 52 = 684, leaving the column itself 632
        // wide inside its margins.
        set_child(*Gtk::make_managed<ui::WidthClamp>(column_, width + 2 * 26));
    } else {
        set_child(column_);
    }
}

// Makes a fresh header on every call, so the page without a card holds two, with the same widget
// names in both. Wrapping is off only for the arrangement with the actions beside it.
Gtk::Widget* MacPeerDetailPage::makeHeader(bool wraps) {
    const bool live = frame_.transport != nullptr;
    auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 16);
    header->set_name("mac.peer.header");
    header->set_valign(Gtk::Align::CENTER);
    using Glyph = ConnectionGlyph;
    header->append(*Gtk::make_managed<Glyph>(
        frame_.symbol, frame_.showsConnectionCard ? 54 : 68,
        live ? Glyph::Colours{palette::activeTint, palette::activeFill, palette::activeBorder}
             : Glyph::Colours{palette::mutedText, palette::inactiveFill, palette::cardBorder}));
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 3);
    texts->set_valign(Gtk::Align::CENTER);
    auto* name = Gtk::make_managed<Gtk::Label>(frame_.name);
    name->set_name("mac.detail.title");
    name->set_xalign(0);
    name->add_css_class("vexa-peer-title");
    name->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    if (wraps) {
        // At most two lines, shortened in the middle.
        name->set_wrap(true);
        // Breaking inside a word is allowed, so a long name without blanks can still use the
        // second line.
        name->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
        name->set_lines(2);
    }
    texts->append(*name);
    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    line->add_css_class("vexa-peer-status");
    auto* dot = Gtk::make_managed<Gtk::Label>("●");
    dot->add_css_class(live ? "vexa-positive-text" : "vexa-secondary-text");
    // The dot repeats by colour what the status text says, so a screen reader skips it.
    ui::hideFromAccessibility(*dot);
    line->append(*dot);
    auto* status = Gtk::make_managed<Gtk::Label>(localized(frame_.status));
    status->set_name("receive.device.status");
    status->add_css_class("vexa-secondary-text");
    line->append(*status);
    if (live) {
        auto* separator = Gtk::make_managed<Gtk::Label>("·");
        separator->add_css_class("vexa-secondary-text");
        line->append(*separator);
        auto* latency = Gtk::make_managed<ConnectionLatencyLabel>(ConnectionMetrics::forTransport(frame_.transport), true);
        latency->add_css_class("vexa-secondary-text");
        line->append(*latency);
        // With two headers the first one built is kept, which is the one with the actions beside
        // it; without a transport the pointer stays null.
        if (!latency_) latency_ = latency;
    }
    texts->append(*line);
    header->append(*texts);
    return header;
}

}  // namespace vexa::dashboard::views
