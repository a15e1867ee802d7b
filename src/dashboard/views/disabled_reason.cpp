/*
 * Builds a notice that says why an action is disabled, with an optional link to the settings. The
 * message and link are made twice, once side by side and once stacked, and a FirstThatFits
 * container shows one of the two. Both links run the same stored function, so it makes no
 * difference which layout is on screen.
 */
#include "dashboard/views/disabled_reason.h"

#include "base/strings.h"
#include "ui/first_that_fits.h"
#include "ui/style_sheet.h"
#include "ui/widgets.h"

namespace vexa::dashboard::views {

MacDisabledReason::MacDisabledReason(const std::string& message, bool centered, std::function<void()> openSettings)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0), openSettings_(std::move(openSettings)) {
    ui::installStyles();
    add_css_class("vexa-disabled-reason");
    set_halign(centered ? Gtk::Align::CENTER : Gtk::Align::FILL);
    // Makes a new label per call, since a widget can have just one parent. The side by side one
    // does not wrap, so its width is that of the whole message.
    auto text = [&](bool wraps) {
        auto* label = Gtk::make_managed<Gtk::Label>(message);
        label->set_name("disabled.reason.message");
        label->add_css_class("dim-label");
        if (wraps) {
            // Stacked, the message wraps rather than being cut: it is read where the action would be.
            label->set_wrap(true);
            // A word longer than the line is broken inside rather than widening the notice.
            label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
            label->set_xalign(centered ? 0.5f : 0.0f);
            label->set_justify(centered ? Gtk::Justification::CENTER : Gtk::Justification::LEFT);
        }
        return label;
    };
    auto link = [&](Gtk::Align align) -> Gtk::Button* {
        if (!openSettings_) return nullptr;
        auto* button = Gtk::make_managed<Gtk::Button>();
        // Its label is markup in a child: the screen reader gets the name only when it is set on the button.
        ui::identify(*button, "disabled.reason.settings", localized("settings.open"));
        button->set_has_frame(false);
        button->set_halign(align);
        button->set_valign(Gtk::Align::CENTER);
        auto* label = Gtk::make_managed<Gtk::Label>();
        // The translated text is escaped, since a "&" or "<" in it would otherwise be read as
        // markup.
        label->set_markup("<b>" + Glib::Markup::escape_text(localized("settings.open")) + "</b>");
        // The palette's accent: the theme's own "accent" class paints nothing here.
        label->add_css_class("vexa-accent-text");
        button->set_child(*label);
        button->signal_clicked().connect([this] {
            if (openSettings_) openSettings_();
        });
        return button;
    };

    auto* fits = Gtk::make_managed<ui::FirstThatFits>();
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    row->set_halign(centered ? Gtk::Align::CENTER : Gtk::Align::START);
    row->append(*text(false));
    settings_ = link(Gtk::Align::START);
    if (settings_) row->append(*settings_);
    // The order of adding matters: the row is number 0 and the column number 1, which is what
    // form() returns.
    fits->add(*row);
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 3);
    message_ = text(true);
    column->append(*message_);
    if (auto* second = link(centered ? Gtk::Align::CENTER : Gtk::Align::START)) column->append(*second);
    fits->add(*column);
    fits_ = fits;
    append(*fits);
}

int MacDisabledReason::form() const { return static_cast<const ui::FirstThatFits*>(fits_)->shown(); }

}  // namespace vexa::dashboard::views
