/*
 * Builds a switch tied to one boolean in the shared defaults store and keeps the two in step in
 * both directions. A flip by the user is written from the switch's own signal; a change to the
 * same key made elsewhere arrives through the store's signal and is shown by refresh(). The
 * refreshing_ flag tells the two directions apart, so that showing a value does not count as
 * choosing one.
 */
#include "files/views/gatekeeper_check_toggle.h"

#include "base/strings.h"
#include "files/host/received_file_mark.h"
#include "ui/form_layout.h"

namespace vexa::files::views {

GatekeeperCheckToggle::GatekeeperCheckToggle(std::shared_ptr<UserDefaults> defaults, Uuid registrationID, bool compact)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 3), defaults_(std::move(defaults)), registrationID_(registrationID) {
    set_name("files.gatekeeper");
    title_.set_text(localized("files.gatekeeper.check"));
    title_.set_halign(Gtk::Align::START);
    switch_.set_valign(Gtk::Align::CENTER);
    ui::labelledBy(switch_, title_);
    if (compact) {
        switch_.set_tooltip_text(localized("files.gatekeeper.check.hint"));
        switch_.add_css_class("compact");
        row_.append(title_);
        row_.append(switch_);
        append(row_);
    } else {
        auto icon = Gtk::make_managed<Gtk::Image>();
        icon->set_from_icon_name("security-high-symbolic");
        title_.add_css_class("heading");
        row_.append(*icon);
        row_.append(title_);
        row_.append(switch_);
        hint_.set_text(localized("files.gatekeeper.check.hint.destination"));
        hint_.set_wrap(true);
        hint_.set_halign(Gtk::Align::START);
        hint_.add_css_class("vexa-callout");
        append(row_);
        append(hint_);
    }
    set_halign(Gtk::Align::START);
    refresh();
    // Setting the switch from refresh() fires this signal too. Without the flag, a mistyped value
    // such as "no" arriving while the switch is off would be shown as on and then overwritten with
    // true.
    switch_.property_active().signal_changed().connect([this] {
        if (!refreshing_) defaults_->set(receivedFileCheckKey(registrationID_), switch_.get_active());
    });
    const std::string key = receivedFileCheckKey(registrationID_);
    changes_ = defaults_->changed().connect([this, key](const std::string& changed) {
        if (changed == key) refresh();
    });
}

void GatekeeperCheckToggle::refresh() {
    refreshing_ = true;
    switch_.set_active(receivedFileCheckSetting(registrationID_, *defaults_));
    refreshing_ = false;
}

}  // namespace vexa::files::views
