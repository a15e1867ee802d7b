/*
 * Lays out the notice as two frameless buttons, one to open it and one to close it, and keeps it
 * in step with the fallback banner of the notifications object. The constructor draws the banner
 * present at that time and then subscribes, so later changes arrive through show(). show() also
 * stores the notice's id, which the click handlers read when they run, so a click acts on the
 * notice on display at that moment.
 */
#include "app/views/terminal_banner.h"

#include "base/strings.h"
#include "ui/form_layout.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::app::views {

namespace {

// Icons here are decoration: hidden from assistive technology, they leave the button's label to
// speak for it.
Gtk::Image* symbol(const char* name) {
    auto* image = Gtk::make_managed<Gtk::Image>();
    image->set_from_icon_name(ui::iconForSymbol(name));
    ui::hideFromAccessibility(*image);
    return image;
}

}  // namespace

TerminalNotificationBanner::TerminalNotificationBanner(std::shared_ptr<notifications::TerminalNotifications> notices)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 8), notices_(std::move(notices)) {
    ui::installStyles();
    set_name("terminal.notification.banner");
    add_css_class("vexa-terminal-banner");
    set_halign(Gtk::Align::END);
    set_valign(Gtk::Align::START);
    set_margin(14);
    // 320 wide whatever the texts: their natural widths are kept small so that a long title or body
    // ellipsizes or wraps inside the banner instead of widening it.
    set_size_request(width, -1);

    auto* label = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
    auto* bell = symbol("bell.fill");
    bell->add_css_class("vexa-accent-text");
    label->append(*bell);
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 3);
    // Takes the width left beside the bell; without it the labels would shrink towards their
    // natural width of one character.
    texts->set_hexpand(true);
    title_.add_css_class("vexa-headline");
    title_.set_xalign(0);
    title_.set_ellipsize(Pango::EllipsizeMode::END);
    title_.set_max_width_chars(1);
    body_.add_css_class("vexa-callout");
    body_.set_xalign(0);
    body_.set_max_width_chars(1);
    body_.set_wrap(true);
    body_.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    // The line limit takes effect because the label wraps and ellipsizes: a longer body ends in an
    // ellipsis on the third line.
    body_.set_lines(3);
    body_.set_ellipsize(Pango::EllipsizeMode::END);
    texts->append(title_);
    texts->append(body_);
    label->append(*texts);
    open_.set_has_frame(false);
    open_.set_hexpand(true);
    open_.set_child(*label);
    open_.set_name("terminal.notification.banner.open");
    // The notice's title names the button, its body tells more.
    ui::labelledBy(open_, title_);
    gtk_accessible_update_relation(GTK_ACCESSIBLE(open_.gobj()), GTK_ACCESSIBLE_RELATION_DESCRIBED_BY, body_.gobj(),
                                   nullptr, -1);
    open_.signal_clicked().connect([this] {
        if (!id_.empty()) notices_->open(id_);
    });
    append(open_);

    close_.set_has_frame(false);
    close_.set_valign(Gtk::Align::START);
    close_.set_child(*symbol("xmark"));
    close_.set_name("terminal.notification.banner.close");
    ui::identify(close_, "terminal.notification.banner.close", localized("action.close"));
    close_.signal_clicked().connect([this] {
        if (!id_.empty()) notices_->removeAction(id_);
    });
    append(close_);

    show(notices_->fallback().get());
    // The callback holds a bare this. The subscription is the last member declared, so it is
    // destroyed before the labels that show() writes to.
    subscription_ = notices_->observeFallback([this](const auto& banner) { show(banner); });
}

// Without a banner the widget is hidden and the id emptied, which turns both click handlers into
// no-ops.
void TerminalNotificationBanner::show(const std::optional<notifications::TerminalNotifications::Banner>& banner) {
    set_visible(banner.has_value());
    id_ = banner ? banner->id : std::string();
    title_.set_text(banner ? banner->title : std::string());
    body_.set_text(banner ? banner->body : std::string());
}

}  // namespace vexa::app::views
