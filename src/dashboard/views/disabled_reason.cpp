#include "dashboard/views/disabled_reason.h"

#include "base/strings.h"
#include "ui/style_sheet.h"
#include "ui/widgets.h"

namespace vexa::dashboard::views {

MacDisabledReason::MacDisabledReason(const std::string& message, bool centered, std::function<void()> openSettings)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 3), openSettings_(std::move(openSettings)) {
    ui::installStyles();
    add_css_class("vexa-disabled-reason");
    set_halign(centered ? Gtk::Align::CENTER : Gtk::Align::FILL);
    // The message wraps rather than being cut: the notice is read where the action would be.
    message_.set_name("disabled.reason.message");
    message_.set_text(message);
    message_.set_wrap(true);
    message_.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    message_.set_xalign(centered ? 0.5f : 0.0f);
    message_.set_justify(centered ? Gtk::Justification::CENTER : Gtk::Justification::LEFT);
    message_.add_css_class("dim-label");
    append(message_);
    if (!openSettings_) return;
    settings_ = Gtk::make_managed<Gtk::Button>();
    // Its label is markup in a child: the screen reader gets the name only when it is set on the button.
    ui::identify(*settings_, "disabled.reason.settings", localized("settings.open"));
    settings_->set_has_frame(false);
    settings_->set_halign(centered ? Gtk::Align::CENTER : Gtk::Align::START);
    auto* label = Gtk::make_managed<Gtk::Label>();
    label->set_markup("<b>" + Glib::Markup::escape_text(localized("settings.open")) + "</b>");
    // The palette's accent: the theme's own "accent" class paints nothing here.
    label->add_css_class("vexa-accent-text");
    settings_->set_child(*label);
    settings_->signal_clicked().connect([this] {
        if (openSettings_) openSettings_();
    });
    append(*settings_);
}

}  // namespace vexa::dashboard::views
