/*
 * Builds the general settings page, whose pickers read and write one shared settings store. A
 * picker stores the raw value of the button pressed and follows the store's change signal, so the
 * wide and narrow copies of one setting stay equal without knowing of each other. The login switch
 * takes its state from the login item instead and is read back after each attempt to change it.
 * Both set their widgets under a refreshing flag that their handlers test first, so showing a
 * stored value is not taken for a user's choice.
 */
#include "settings/views/general_page.h"

#include <functional>

#include "base/notification_center.h"
#include "base/strings.h"
#include "platform/power/lid_power_client.h"
#include "settings/views/form_rows.h"
#include "ui/appearance.h"
#include "ui/first_that_fits.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::settings::views {

// At least one choice is needed, since refresh presses the first button when no stored text
// matches.
SegmentedPicker::SegmentedPicker(std::shared_ptr<UserDefaults> defaults, std::string key,
                                 std::vector<Choice> choices, const std::string& identifier)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 0),
      defaults_(std::move(defaults)),
      key_(std::move(key)),
      choices_(std::move(choices)) {
    set_name(identifier);
    add_css_class("linked");
    set_valign(Gtk::Align::CENTER);
    for (std::size_t i = 0; i < choices_.size(); ++i) {
        auto* button = Gtk::make_managed<Gtk::ToggleButton>(choices_[i].title);
        button->set_name(identifier + "." + choices_[i].raw);
        // One group for the whole row: GTK releases the button that was down when another is
        // pressed.
        if (!buttons_.empty()) button->set_group(*buttons_.front());
        button->signal_toggled().connect([this, button, i] {
            // A press toggles two buttons, the one released and the one pressed, and only the
            // latter may write. Going from light to dark, the light button's call ends here and
            // the dark button's call stores "dark".
            if (refreshing_ || !button->get_active()) return;
            if (defaults_->string(key_) != choices_[i].raw) defaults_->set(key_, choices_[i].raw);
        });
        buttons_.push_back(button);
        append(*button);
    }
    // The signal names the key that changed. This is also how the other copy of the same picker
    // follows a press made here.
    storeChanges_ = defaults_->changed().connect([this](const std::string& changed) {
        if (changed == key_) refresh();
    });
    refresh();
}

// The callback holds a bare pointer to this picker, while the store is shared and may outlive it.
SegmentedPicker::~SegmentedPicker() { storeChanges_.cancel(); }

std::string SegmentedPicker::selected() const {
    for (std::size_t i = 0; i < buttons_.size(); ++i)
        if (buttons_[i]->get_active()) return choices_[i].raw;
    return {};
}

void SegmentedPicker::refresh() {
    const auto stored = defaults_->string(key_);
    // Index 0 stands unless a choice matches. With system, light and dark, a stored "dark" gives
    // 2; an absent or unknown text gives 0, and the store is left as it is.
    std::size_t shown = 0;
    for (std::size_t i = 0; i < choices_.size(); ++i)
        if (stored && *stored == choices_[i].raw) shown = i;
    whileRefreshing(refreshing_, [&] { buttons_[shown]->set_active(true); });
}

namespace {

// A picker's label: its symbol in the accent colour (silent to a screen reader) beside its title.
Gtk::Box& symbolLabel(std::string_view symbolName, const std::string& title) {
    // Made anew on each call, because a widget has one parent and labelledPicker needs the label
    // twice.
    auto* label = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto* symbol = Gtk::make_managed<Gtk::Image>();
    symbol->set_from_icon_name(ui::iconForSymbol(symbolName));
    symbol->add_css_class("vexa-accent-text");
    ui::hideFromAccessibility(*symbol);
    label->append(*symbol);
    auto* text = Gtk::make_managed<Gtk::Label>(title);
    text->set_wrap(false);
    label->append(*text);
    return *label;
}

SegmentedPicker* schemePicker(const std::shared_ptr<UserDefaults>& defaults) {
    // The order counts: "system" comes first and so is what shows while no scheme is stored.
    auto* picker = Gtk::make_managed<SegmentedPicker>(defaults, std::string(ui::kAppearanceSchemeKey.key),
                                                      std::vector<SegmentedPicker::Choice>{
                                                          {"system", localized("appearance.auto")},
                                                          {"light", localized("appearance.light")},
                                                          {"dark", localized("appearance.dark")}},
                                                      "appearance.scheme");
    // The hint is for a screen reader: the segments' titles say enough to the eye.
    ui::accessibleValue(*picker, localized("appearance.auto.hint"));
    return picker;
}

Gtk::Box& tabLayoutLabel() { return symbolLabel("sidebar.left", localized("workspace.tabs.layout")); }

// The label beside its picker where the width allows, else above it.
struct LabelledPicker {
    // The pointers own nothing: the widgets are managed, and both pickers live inside the row.
    Gtk::Widget* row;
    SegmentedPicker* wide;
    SegmentedPicker* narrow;
};

// Takes functions that make the widgets, not the widgets themselves: both arrangements exist at
// once, each with its own label and picker. The two pickers must be made on the same setting, or
// the choice shown would change with the width.
LabelledPicker labelledPicker(const std::function<Gtk::Box&()>& makeLabel,
                              const std::function<SegmentedPicker*()>& makePicker) {
    auto* fits = Gtk::make_managed<ui::FirstThatFits>();
    auto* wide = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto& wideLabel = makeLabel();
    wideLabel.set_hexpand(true);
    wideLabel.set_valign(Gtk::Align::CENTER);
    wide->append(wideLabel);
    auto* widePicker = makePicker();
    labelledBy(*widePicker, wideLabel);
    wide->append(*widePicker);
    auto* narrow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    auto& narrowLabel = makeLabel();
    narrowLabel.set_halign(Gtk::Align::START);
    narrow->append(narrowLabel);
    auto* narrowPicker = makePicker();
    narrowPicker->set_halign(Gtk::Align::START);
    labelledBy(*narrowPicker, narrowLabel);
    narrow->append(*narrowPicker);
    // The order fixes the indices that shown() reports, wide 0 and narrow 1, which
    // appearancePicker and tabLayoutPicker rely on.
    fits->add(*wide);
    fits->add(*narrow);
    return {fits, widePicker, narrowPicker};
}

}  // namespace

GeneralSettingsPage::GeneralSettingsPage(std::shared_ptr<UserDefaults> defaults,
                                         std::shared_ptr<platform::power::DisplayAwakeControl> controller,
                                         std::string tabLayoutKey, LoginItem loginItem)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 18), defaults_(std::move(defaults)), loginItem_(std::move(loginItem)) {
    set_name("mac.settings.general");

    auto& appearance = formSection(*this, localized("appearance.app.title"));
    const auto scheme = labelledPicker(
        []() -> Gtk::Box& { return symbolLabel("circle.lefthalf.filled", localized("terminal.theme")); },
        [this] { return schemePicker(defaults_); });
    // Kept as a plain widget; appearancePicker casts it back to the FirstThatFits made in
    // labelledPicker, so nothing else may be stored here.
    appearanceRow_ = scheme.row;
    appearanceWide_ = scheme.wide;
    appearanceNarrow_ = scheme.narrow;
    appearance.append(*scheme.row);

    const std::vector<SegmentedPicker::Choice> layouts{{"top", localized("workspace.tabs.top")},
                                                       {"sidebar", localized("workspace.tabs.sidebar")}};
    const auto tabs = labelledPicker(tabLayoutLabel, [this, tabLayoutKey, layouts] {
        return Gtk::make_managed<SegmentedPicker>(defaults_, tabLayoutKey, layouts, "mac.settings.tabLayout");
    });
    tabLayoutWide_ = tabs.wide;
    tabLayoutNarrow_ = tabs.narrow;
    tabLayoutRow_ = tabs.row;
    auto* tabLayout = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    tabLayout->append(*tabs.row);
    tabLayout->append(note(localized("workspace.tabs.hint")));
    appearance.append(*tabLayout);

    auto& startup = formSection(*this, localized("startup.title"));
    loginSwitch_.set_name("mac.settings.openAtLogin");
    // Connected before the first refreshLoginItem: without the refreshing_ test in loginToggled,
    // merely showing an enabled login item would count as a request to enable it.
    loginSwitch_.property_active().signal_changed().connect([this] { loginToggled(); });
    startup.append(*labelledRow(localized("startup.at.login"), {}, loginSwitch_).row);
    loginError_.set_name("mac.settings.openAtLogin.error");
    loginError_.add_css_class("vexa-danger-text");
    loginError_.set_xalign(0);
    loginError_.set_wrap(true);
    loginError_.set_selectable(true);
    loginError_.set_visible(false);
    startup.append(loginError_);
    refreshLoginItem();
    becameActive_ = defaults_->notifications().observe(platform::power::applicationDidBecomeActive, nullptr,
                                                       [this](const Notification&) { refreshLoginItem(); });

    auto& device = formSection(*this, ui::thisMacName());
    keepAwake_ = Gtk::make_managed<KeepAwakeRows>(defaults_, std::move(controller));
    device.append(*keepAwake_);
}

// Index 1 is the narrow arrangement; whatever else shown() reports gives the wide one.
SegmentedPicker& GeneralSettingsPage::appearancePicker() {
    return static_cast<ui::FirstThatFits*>(appearanceRow_)->shown() == 1 ? *appearanceNarrow_ : *appearanceWide_;
}

SegmentedPicker& GeneralSettingsPage::tabLayoutPicker() {
    return static_cast<ui::FirstThatFits*>(tabLayoutRow_)->shown() == 1 ? *tabLayoutNarrow_ : *tabLayoutWide_;
}

void GeneralSettingsPage::refreshLoginItem() {
    whileRefreshing(refreshing_, [this] { loginSwitch_.set_active(loginItem_.enabled()); });
}

// Asks the login item for the switch's new state and shows its error, or clears the last one on
// success. The closing refresh may move the switch and so call this again; that call ends at the
// refreshing_ test, so a refused change is not followed by a second request and its error text
// stays.
void GeneralSettingsPage::loginToggled() {
    if (refreshing_) return;
    const auto error = loginItem_.setEnabled(loginSwitch_.get_active());
    loginError_.set_text(error.value_or(""));
    loginError_.set_visible(error.has_value());
    // The file decides: a refused change turns the switch back.
    refreshLoginItem();
}

}  // namespace vexa::settings::views
