#include "settings/views/keep_awake_rows.h"

#include <optional>

#include "base/strings.h"
#include "settings/settings_keys.h"
#include "ui/form_layout.h"

namespace vexa::settings::views {

namespace {

using platform::power::MacLidPowerStatus;

constexpr int indent = 16;

void styleNote(Gtk::Label& label) {
    label.add_css_class("vexa-caption");
    label.add_css_class("dim-label");
    label.set_xalign(0);
    label.set_wrap(true);
}

std::optional<std::string> statusLineKey(MacLidPowerStatus status) {
    switch (status) {
        case MacLidPowerStatus::requiresApproval:
            return "screen.lock.closed.lid.approval";
        case MacLidPowerStatus::failed:
            return "screen.lock.closed.lid.failed";
        case MacLidPowerStatus::pending:
            return "screen.lock.closed.lid.checking";
        case MacLidPowerStatus::idle:
        case MacLidPowerStatus::held:
            break;
    }
    return std::nullopt;
}

// The picker's rows, in the order the modes are offered.
constexpr MacDisplayAwakeMode periods[] = {MacDisplayAwakeMode::whileRunning, MacDisplayAwakeMode::whileSharing};

}  // namespace

KeepAwakeRows::KeepAwakeRows(std::shared_ptr<UserDefaults> defaults,
                             std::shared_ptr<platform::power::DisplayAwakeControl> controller)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 10),
      defaults_(std::move(defaults)),
      controller_(std::move(controller)),
      hasLid_(controller_ && controller_->supportsLid()) {
    build();
    storeChanges_ = defaults_->changed().connect([this](const std::string& key) {
        if (key == keys::displayAwakeEnabled.key || key == keys::displayAwakeMode.key ||
            key == keys::keepAwakeWithLidClosed.key)
            refresh();
    });
    if (controller_)
        lidStatusChanges_ = controller_->lidStatus().observe([this](const MacLidPowerStatus&) { refresh(); });
    refresh();
}

KeepAwakeRows::~KeepAwakeRows() {
    storeChanges_.cancel();
    lidStatusChanges_.cancel();
}

void KeepAwakeRows::build() {
    set_name("mac.settings.screen.keepAwake");

    keepAwakeTitle_.set_text(localized("screen.lock.prevent"));
    keepAwakeTitle_.set_xalign(0);
    keepAwakeTitle_.set_hexpand(true);
    keepAwakeSwitch_.set_name("mac.settings.screen.displayAwakeEnabled");
    keepAwakeSwitch_.set_valign(Gtk::Align::CENTER);
    keepAwakeSwitch_.property_active().signal_changed().connect([this] { keepAwakeToggled(); });
    keepAwakeRow_.append(keepAwakeTitle_);
    keepAwakeRow_.append(keepAwakeSwitch_);
    ui::labelledBy(keepAwakeSwitch_, keepAwakeTitle_);
    append(keepAwakeRow_);

    periodTitle_.set_text(localized("screen.lock.prevention.period"));
    periodTitle_.set_xalign(0);
    periodTitle_.set_hexpand(true);
    std::vector<Glib::ustring> choices = {localized("screen.lock.while.running"),
                                          localized("screen.lock.while.sharing")};
    periodPicker_.set_model(Gtk::StringList::create(choices));
    periodPicker_.set_name("mac.settings.screen.displayAwakeMode");
    periodPicker_.set_valign(Gtk::Align::CENTER);
    periodPicker_.property_selected().signal_changed().connect([this] { periodChosen(); });
    periodRow_.set_margin_start(indent);
    periodRow_.append(periodTitle_);
    periodRow_.append(periodPicker_);
    ui::labelledBy(periodPicker_, periodTitle_);
    append(periodRow_);

    closedLidTitle_.set_text(localized("screen.lock.closed.lid"));
    closedLidTitle_.set_xalign(0);
    closedLidHint_.set_text(localized("screen.lock.closed.lid.hint"));
    closedLidCaution_.set_text(localized("screen.lock.closed.lid.caution"));
    styleNote(closedLidHint_);
    styleNote(closedLidCaution_);
    styleNote(statusLine_);
    statusLine_.set_name("mac.settings.screen.keepAwakeWithLidClosed.status");
    closedLidLabel_.set_hexpand(true);
    closedLidLabel_.append(closedLidTitle_);
    closedLidLabel_.append(closedLidHint_);
    closedLidLabel_.append(closedLidCaution_);
    closedLidLabel_.append(statusLine_);
    closedLidSwitch_.set_name("mac.settings.screen.keepAwakeWithLidClosed");
    closedLidSwitch_.set_valign(Gtk::Align::CENTER);
    closedLidSwitch_.property_active().signal_changed().connect([this] { closedLidToggled(); });
    closedLidRow_.set_margin_start(indent);
    closedLidRow_.append(closedLidLabel_);
    closedLidRow_.append(closedLidSwitch_);
    ui::labelledBy(closedLidSwitch_, closedLidTitle_);
    append(closedLidRow_);

    // Installing the daemon is the administrator's approval here: the rows show what to run.
    openSettingsButton_.set_label(localized("screen.lock.closed.lid.install"));
    openSettingsButton_.set_name("mac.settings.screen.keepAwakeWithLidClosed.open");
    openSettingsButton_.add_css_class("vexa-secondary-button");
    openSettingsButton_.signal_clicked().connect([this] { installPanel_.set_visible(!installPanel_.get_visible()); });
    retryButton_.set_label(localized("action.try.again"));
    retryButton_.set_name("mac.settings.screen.keepAwakeWithLidClosed.retry");
    retryButton_.add_css_class("vexa-secondary-button");
    retryButton_.signal_clicked().connect([this] {
        if (auto controller = controller_) controller->retryLidPower();
    });
    actionRow_.set_name("mac.settings.screen.keepAwakeWithLidClosed.actions");
    actionRow_.set_margin_start(indent);
    actionRow_.set_valign(Gtk::Align::CENTER);
    actionRow_.append(openSettingsButton_);
    actionRow_.append(retryButton_);
    append(actionRow_);

    installHint_.set_text(localized("screen.lock.closed.lid.install.hint"));
    styleNote(installHint_);
    installCommand_.set_text(lidDaemonInstallCommand);
    installCommand_.set_selectable(true);
    installCommand_.add_css_class("monospace");
    installCommand_.set_xalign(0);
    installCommand_.set_hexpand(true);
    copyButton_.set_label(localized("action.copy"));
    copyButton_.set_name("mac.settings.screen.keepAwakeWithLidClosed.copy");
    copyButton_.add_css_class("vexa-secondary-button");
    copyButton_.signal_clicked().connect([this] { get_clipboard()->set_text(lidDaemonInstallCommand); });
    installCommandRow_.append(installCommand_);
    installCommandRow_.append(copyButton_);
    installPanel_.set_name("mac.settings.screen.keepAwakeWithLidClosed.install");
    installPanel_.set_margin_start(indent);
    installPanel_.append(installHint_);
    installPanel_.append(installCommandRow_);
    installPanel_.set_visible(false);
    append(installPanel_);

    footer_.set_name("mac.settings.screen.displayAwake.footer");
    styleNote(footer_);
    append(footer_);
}

void KeepAwakeRows::refresh() {
    refreshing_ = true;
    const bool enabled = keys::displayAwakeEnabled.get(*defaults_);
    const auto mode = storedDisplayAwakeMode(*defaults_);
    const bool closedLid = keys::keepAwakeWithLidClosed.get(*defaults_);
    const auto status = controller_ ? controller_->lidStatus().get() : MacLidPowerStatus::idle;

    keepAwakeSwitch_.set_active(enabled);
    periodPicker_.set_selected(mode == MacDisplayAwakeMode::whileSharing ? 1 : 0);

    const bool lidRow = enabled && hasLid_;
    closedLidRow_.set_visible(lidRow);
    closedLidSwitch_.set_active(closedLid);
    const auto line = closedLid ? statusLineKey(status) : std::nullopt;
    statusLine_.set_visible(line.has_value());
    statusLine_.set_text(line ? localized(*line) : std::string());

    const bool stuck = status == MacLidPowerStatus::requiresApproval || status == MacLidPowerStatus::failed;
    const bool actions = lidRow && closedLid && stuck;
    actionRow_.set_visible(actions);
    retryButton_.set_visible(status == MacLidPowerStatus::failed);
    if (!actions) installPanel_.set_visible(false);

    footer_.set_visible(enabled);
    footer_.set_text(enabled ? localized(mode == MacDisplayAwakeMode::whileSharing ? "screen.lock.while.sharing.hint"
                                                                                   : "screen.lock.while.waiting.hint")
                             : std::string());
    refreshing_ = false;
}

void KeepAwakeRows::keepAwakeToggled() {
    if (refreshing_) return;
    setDisplayAwakeEnabled(keepAwakeSwitch_.get_active(), *defaults_);
    refresh();
}

void KeepAwakeRows::periodChosen() {
    if (refreshing_) return;
    const auto selected = periodPicker_.get_selected();
    if (selected >= std::size(periods)) return;
    storeDisplayAwakeMode(periods[selected], *defaults_);
    refresh();
}

void KeepAwakeRows::closedLidToggled() {
    if (refreshing_) return;
    setKeepAwakeWithLidClosed(closedLidSwitch_.get_active(), *defaults_);
    refresh();
}

}  // namespace vexa::settings::views
