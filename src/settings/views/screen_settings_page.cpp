/*
 * Lays out the page as sections of switches bound to keys in one shared defaults store, plus a
 * drop-down for the swipe mode. The constructor builds the widgets from top to bottom, then
 * subscribes to the store and calls refresh once. A pick in the drop-down is written to the store
 * as a string; the store's change signal leads back to refresh, which shows the stored mode, its
 * hint and the group's visibility. The picker and refresh share one flag that marks selections
 * made by code.
 */
#include "settings/views/screen_settings_page.h"

#include "base/notification_center.h"
#include "base/strings.h"
#include "settings/settings_keys.h"
#include "settings/views/screen_shortcut_views.h"

namespace vexa::settings::views {

namespace {

// The picker's rows, in the order shown.
constexpr ScreenSwipeMode swipeModes[] = {ScreenSwipeMode::direct, ScreenSwipeMode::shortcut};

// The closure holds a bare pointer and does not keep the store alive. The page does: defaults_ is
// declared before the switches, so it is destroyed after them and their callbacks. The new switch
// value is ignored; listeners get the store as the second argument.
std::function<void(bool)> posting(const std::shared_ptr<UserDefaults>& defaults, const char* notification) {
    return [defaults = defaults.get(), notification](bool) { defaults->notifications().post(notification, defaults); };
}

}  // namespace

ScreenSwipeMode storedSwipeMode(const UserDefaults& defaults) {
    return keys::swipeMode.get(defaults) == "direct" ? ScreenSwipeMode::direct : ScreenSwipeMode::shortcut;
}

// These strings must match the literal storedSwipeMode compares with, or a picked "direct" would
// read back as shortcut.
const char* rawValue(ScreenSwipeMode mode) { return mode == ScreenSwipeMode::direct ? "direct" : "shortcut"; }

ScreenSettingsPage::ScreenSettingsPage(std::shared_ptr<UserDefaults> defaults, std::function<void()> releaseHeldInput)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 18),
      defaults_(std::move(defaults)),
      releaseHeldInput_(std::move(releaseHeldInput)) {
    set_name("mac.settings.screen");

    auto& device = formSection(*this, localized("device.this.mac"));
    block_ = std::make_unique<BoundSwitch>(defaults_, keys::blockScreenControlOfVEXA, localized("control.block.app"),
                                           localized("control.block.app.hint"),
                                           "mac.settings.screen.blockScreenControlOfVEXA", [this](bool on) {
                                               // Turning it on also lets go of what the viewer holds now;
                                               // later input aimed at this application is refused.
                                               if (on && releaseHeldInput_) releaseHeldInput_();
                                           });
    device.append(block_->row());
    audio_ = std::make_unique<BoundSwitch>(defaults_, keys::shareAudio, localized("screen.audio.share.allow"),
                                           localized("screen.audio.share.allow.hint"),
                                           "mac.settings.screen.shareAudio",
                                           posting(defaults_, notifications::screenAudioSharingDidChange));
    device.append(audio_->row());
    microphone_ = std::make_unique<BoundSwitch>(defaults_, keys::receiveMicrophone,
                                                localized("screen.microphone.receive"),
                                                localized("screen.microphone.receive.hint"),
                                                "mac.settings.screen.receiveMicrophone",
                                                posting(defaults_, notifications::screenMicrophoneDidChange));
    device.append(microphone_->row());

    auto& keyboard = formSection(*this, localized("screen.keyboard.section"));
    shortcuts_ = std::make_unique<BoundSwitch>(defaults_, keys::sendShortcuts, localized("screen.capture.title"),
                                               localized("screen.capture.hint"), "mac.settings.screen.sendShortcuts");
    // The hint is also given to assistive technology as the switch's description. The -1 ends the
    // variadic list of property and value pairs and must stay last.
    gtk_accessible_update_property(GTK_ACCESSIBLE(shortcuts_->toggle().gobj()), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                   localized("screen.capture.hint").c_str(), -1);
    keyboard.append(shortcuts_->row());

    auto& swipes = formSection(*this, localized("screen.trackpad.swipes"));
    swipes_ = std::make_unique<BoundSwitch>(defaults_, keys::threeFingerSwipesEnabled,
                                            localized("screen.trackpad.three.finger.swipes"),
                                            localized("screen.trackpad.swipes.hint"),
                                            "mac.settings.screen.threeFingerSwipes");
    swipes.append(swipes_->row());
    // The labels must follow the order of swipeModes, because the callback uses the row number as
    // an index into it: row 0 is direct, row 1 is shortcut.
    setUpPicker(swipeMode_, {localized("screen.gesture.swipe.direct"), localized("screen.gesture.swipe.shortcut")},
                "mac.settings.screen.swipeMode", refreshing_, [this](guint row) {
                    // Picking what already applies writes nothing. With an unknown string stored,
                    // the mode reads as shortcut, so picking row 1 leaves that string as it is.
                    if (swipeModes[row] != storedSwipeMode(*defaults_))
                        keys::swipeMode.set(*defaults_, rawValue(swipeModes[row]));
                });
    // How the swipes travel matters only while they are on.
    swipeModeGroup_.append(*labelledRow(localized("screen.gesture.swipe.mode"), {}, swipeMode_).row);
    // The label starts without text; refresh fills it in for the current mode.
    swipeModeHint_ = &note({});
    swipeModeGroup_.append(*swipeModeHint_);
    swipes.append(swipeModeGroup_);
    // This section listens to the store itself, so the handler below has no need to look for the
    // shortcut keys.
    append(*Gtk::make_managed<MacScreenShortcutSettings>(defaults_));

    // Both keys decide what the swipe group shows, whichever code changed them.
    storeChanges_ = defaults_->changed().connect([this](const std::string& key) {
        if (key == keys::swipeMode.key || key == keys::threeFingerSwipesEnabled.key) refresh();
    });
    // This has to come last: refresh dereferences swipes_ and swipeModeHint_, which are set above.
    refresh();
}

// The handler captures this, so it is cancelled before the members it uses are destroyed.
ScreenSettingsPage::~ScreenSettingsPage() { storeChanges_.cancel(); }

void ScreenSettingsPage::refresh() {
    whileRefreshing(refreshing_, [this] {
        const auto mode = storedSwipeMode(*defaults_);
        // The positions 0 and 1 repeat the order of swipeModes; a change there must be made here
        // too.
        swipeMode_.set_selected(mode == ScreenSwipeMode::direct ? 0 : 1);
        swipeModeHint_->set_text(localized(mode == ScreenSwipeMode::direct ? "screen.trackpad.direct.hint"
                                                                           : "screen.gesture.swipe.shortcut.hint"));
    });
    const bool swipes = keys::threeFingerSwipesEnabled.get(*defaults_);
    // The switch may have no hint label, hence the check. When there is one, it is hidden together
    // with the mode group while swipes are off.
    if (auto* hint = swipes_->hint()) hint->set_visible(swipes);
    swipeModeGroup_.set_visible(swipes);
}

}  // namespace vexa::settings::views
