/*
 * Shows one row per desktop action and records a new shortcut for it in a modal sheet. A key press
 * in the sheet is translated to a Mac key code, joined with the held and the clicked modifiers,
 * given a label and handed to the row through a callback. The row writes it to the defaults store
 * and redraws when the store reports the change, so the store stays the one source of the shown
 * text. A sheet ends once, by saving or by cancelling, and the row keeps it alive until its
 * handlers have returned.
 */
#include "settings/views/screen_shortcut_views.h"

#include <gdk/x11/gdkx.h>

#include "base/main_loop.h"
#include "base/strings.h"
#include "platform/input/x_input.h"
#include "settings/views/form_rows.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::settings::views {

using protocol::ScreenSystemAction;
using screen::MacScreenShortcut;
using Modifier = MacScreenShortcut::Modifier;

namespace {

constexpr std::uint16_t kEscape = 53;

struct FixedLabel {
    std::uint16_t code;
    const char* label;
};
// These codes are looked up before any text the key produces, so Return shows its symbol and not
// the control character it types.
constexpr FixedLabel kFixedLabels[] = {
    {36, "↩"}, {48, "⇥"}, {49, "␣"},  {51, "⌫"},  {53, "⎋"},  {76, "⌤"},  {115, "↖"}, {116, "⇞"},
    {117, "⌦"}, {119, "↘"}, {121, "⇟"}, {123, "←"}, {124, "→"}, {125, "↓"}, {126, "↑"},
};

struct ModifierFacts {
    Modifier modifier;
    const char* symbol;
    const char* labelKey;
    std::uint64_t flag;
};
// The recorder makes its toggle buttons in this order and selectedModifiers pairs them with the
// table by index.
constexpr ModifierFacts kModifiers[] = {
    {Modifier::control, "⌃", "screen.shortcut.modifier.control", screen::controlFlag},
    {Modifier::option, "⌥", "screen.shortcut.modifier.option", screen::optionFlag},
    {Modifier::shift, "⇧", "screen.shortcut.modifier.shift", screen::shiftFlag},
    {Modifier::command, "⌘", "screen.shortcut.modifier.command", screen::commandFlag},
};

// The order of the rows in the section; MacScreenShortcutSettings::row relies on the same
// positions.
constexpr ScreenSystemAction kActions[] = {ScreenSystemAction::missionControl, ScreenSystemAction::previousDesktop,
                                           ScreenSystemAction::nextDesktop};

bool isControlOrPrivateUse(gunichar c) {
    const auto type = g_unichar_type(c);
    return type == G_UNICODE_CONTROL || type == G_UNICODE_PRIVATE_USE;
}

// Alt stands for option and the Super or Meta key for command.
std::uint64_t flagsOfState(Gdk::ModifierType state) {
    const auto has = [state](Gdk::ModifierType m) { return (state & m) == m; };
    std::uint64_t flags = 0;
    if (has(Gdk::ModifierType::CONTROL_MASK)) flags |= screen::controlFlag;
    if (has(Gdk::ModifierType::ALT_MASK)) flags |= screen::optionFlag;
    if (has(Gdk::ModifierType::SHIFT_MASK)) flags |= screen::shiftFlag;
    if (has(Gdk::ModifierType::SUPER_MASK) || has(Gdk::ModifierType::META_MASK)) flags |= screen::commandFlag;
    return flags;
}

// The keyvals from F1 to F35 are consecutive. F5 lies four above F1, which gives 4 + 1 = 5.
std::optional<int> functionKeyNumber(unsigned keyval) {
    if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F35) return int(keyval - GDK_KEY_F1) + 1;
    return std::nullopt;
}

// The text the key gives on the first level of its group, with no modifier held.
std::string unmodifiedCharacters(unsigned keycode) {
    guint keyval = 0;
    int group = 0, level = 0;
    GdkModifierType consumed{};
    // State 0 and group 0 leave out held modifiers and the active layout: k gives "k" even while
    // Shift is down, and the label is upper-cased later.
    if (!gdk_display_translate_key(gdk_display_get_default(), keycode, GdkModifierType(0), 0, &keyval, &group, &level,
                                   &consumed))
        return {};
    const gunichar c = gdk_keyval_to_unicode(keyval);
    // Keys such as the arrows have no character; the empty result leads the label to another
    // source.
    if (c == 0) return {};
    char utf8[8] = {};
    // The conversion writes no terminating zero, so the returned byte count sets the string's
    // length.
    return std::string(utf8, g_unichar_to_utf8(c, utf8));
}

}  // namespace

// Tries the fixed symbols, then the function key number, then the key's own text, and falls back
// to the code, so the result is never empty. For code 40 and "k" the first two do not apply and
// the label is "K".
std::string shortcutKeyLabel(std::uint16_t macKeyCode, std::optional<int> functionKey, const std::string& unmodified) {
    for (const auto& fixed : kFixedLabels)
        if (fixed.code == macKeyCode) return fixed.label;
    if (functionKey && *functionKey >= 1 && *functionKey <= 35) return "F" + std::to_string(*functionKey);
    // The check must come before the loop, since g_utf8_next_char and g_utf8_get_char expect valid
    // UTF-8.
    bool usable = !unmodified.empty() && g_utf8_validate(unmodified.data(), gssize(unmodified.size()), nullptr);
    // A single control or private-use character rules out the whole text.
    for (const char* p = unmodified.c_str(); usable && *p; p = g_utf8_next_char(p))
        if (isControlOrPrivateUse(g_utf8_get_char(p))) usable = false;
    if (usable) {
        // Upper-casing can change the length, as "ß" becomes "SS". The result is newly allocated,
        // so it is copied and then freed.
        gchar* upper = g_utf8_strup(unmodified.data(), gssize(unmodified.size()));
        std::string label(upper);
        g_free(upper);
        return label;
    }
    return "\u2328 " + std::to_string(macKeyCode);
}

std::optional<MacScreenShortcut> recordedShortcut(std::uint16_t macKeyCode, std::uint64_t flags, std::string label) {
    MacScreenShortcut shortcut{macKeyCode, MacScreenShortcut::modifiersOfFlags(flags), std::move(label)};
    // Tests the modifiers that were recognised, not the raw flags: Escape with just caps lock on
    // still returns nothing, which the sheet treats as cancelling.
    if (macKeyCode == kEscape && shortcut.modifiers.empty()) return std::nullopt;
    return shortcut;
}

// Searches the Mac-to-evdev mapping backwards, and the lowest matching Mac code wins. X keycodes
// are evdev codes plus 8, so the K key arrives as 45, becomes 37 and is found at Mac code 40.
std::optional<std::uint16_t> macKeyCodeOfXKeycode(unsigned keycode) {
    // Without this check the unsigned subtraction would wrap around to a huge number.
    if (keycode < 8) return std::nullopt;
    const unsigned evdev = keycode - 8;
    for (std::uint16_t mac = 0; mac < 128; ++mac)
        if (platform::input::evdevOfMacKeyCode(mac) == evdev) return mac;
    return std::nullopt;
}

// --- the recorder ------------------------------------------------------------------------------------

MacScreenShortcutRecorder::MacScreenShortcutRecorder(ScreenSystemAction action, std::function<void(MacScreenShortcut)> save,
                                                     std::function<void()> cancel)
    : save_(std::move(save)), cancelled_(std::move(cancel)) {
    const std::string title = localized(std::string(protocol::titleKey(action)));
    set_title(title);
    set_name("mac.settings.shortcut.recorder");
    set_modal(true);
    set_resizable(false);
    set_default_size(360, -1);
    content_.set_margin(22);
    auto* heading = Gtk::make_managed<Gtk::Label>(title);
    heading->add_css_class("vexa-headline");
    heading->set_xalign(0);
    content_.append(*heading);
    auto* hint = Gtk::make_managed<Gtk::Label>(localized("screen.shortcut.record.hint"));
    hint->set_xalign(0);
    hint->set_wrap(true);
    content_.append(*hint);
    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    for (const auto& facts : kModifiers) {
        auto* toggle = Gtk::make_managed<Gtk::ToggleButton>(facts.symbol);
        // The button shows a bare symbol, so a screen reader gets the modifier's name.
        ui::accessibleLabel(*toggle, localized(facts.labelKey));
        // Clicks go to the buttons; the keys stay with the sheet.
        toggle->set_focus_on_click(false);
        buttons->append(*toggle);
        modifiers_.emplace_back(facts.modifier, toggle);
    }
    content_.append(*buttons);
    auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
    cancel_.set_label(localized("action.cancel"));
    cancel_.set_halign(Gtk::Align::END);
    cancel_.set_hexpand(true);
    cancel_.set_focus_on_click(false);
    ui::identify(cancel_, "mac.settings.shortcut.cancel", localized("action.cancel"));
    cancel_.signal_clicked().connect([this] {
        if (done_) return;
        // Set before the callback runs, so that no later key or close request can end the sheet a
        // second time.
        done_ = true;
        cancelled_();
    });
    actions->append(cancel_);
    content_.append(*actions);
    set_child(content_);

    // Before any widget or the application's own shortcuts see the key.
    auto keys = Gtk::EventControllerKey::create();
    keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    // The false connects this handler ahead of the default one, so its return value can stop the
    // event.
    keys->signal_key_pressed().connect(
        [this](guint keyval, guint keycode, Gdk::ModifierType state) { return pressed(keyval, keycode, state); },
        false);
    // Matched by hardware keycode because the keyval of the same key may differ between press and
    // release, for instance when Shift is let go first.
    keys->signal_key_released().connect(
        [this](guint, guint keycode, Gdk::ModifierType) { std::erase(held_, keycode); });
    add_controller(keys);
    // Closing the window counts as cancelling unless the sheet has already ended. Returning false
    // lets the close go on.
    signal_close_request().connect(
        [this] {
            if (!done_) {
                done_ = true;
                cancelled_();
            }
            return false;
        },
        false);
    // The desktop's own shortcuts are held off just while the sheet is on screen; otherwise a
    // combination such as Ctrl+Right could switch desktops instead of being recorded.
    signal_map().connect([this] { inhibitShortcuts(true); });
    signal_unmap().connect([this] { inhibitShortcuts(false); });
}

// Covers a sheet destroyed while it still has a surface; without one the call does nothing.
MacScreenShortcutRecorder::~MacScreenShortcutRecorder() { inhibitShortcuts(false); }

void MacScreenShortcutRecorder::inhibitShortcuts(bool on) {
    auto surface = get_surface();
    // A window has no surface until it is realized, so there may be nothing to ask.
    if (!surface || !GDK_IS_TOPLEVEL(surface->gobj())) return;
    if (on) gdk_toplevel_inhibit_system_shortcuts(GDK_TOPLEVEL(surface->gobj()), nullptr);
    else gdk_toplevel_restore_system_shortcuts(GDK_TOPLEVEL(surface->gobj()));
}

// Returns true on every path, so no key travels further into the sheet. Tab and Space are
// therefore recorded like other keys and do not move the focus or press a button.
bool MacScreenShortcutRecorder::pressed(guint keyval, guint keycode, Gdk::ModifierType state) {
    // A modifier alone records nothing; it counts through the next key's state.
    switch (keyval) {
        case GDK_KEY_Shift_L: case GDK_KEY_Shift_R: case GDK_KEY_Control_L: case GDK_KEY_Control_R:
        case GDK_KEY_Alt_L: case GDK_KEY_Alt_R: case GDK_KEY_Meta_L: case GDK_KEY_Meta_R:
        case GDK_KEY_Super_L: case GDK_KEY_Super_R: case GDK_KEY_ISO_Level3_Shift: case GDK_KEY_Caps_Lock:
            return true;
        default:
            break;
    }
    // Another press without a release between is the key repeating.
    if (std::find(held_.begin(), held_.end(), keycode) != held_.end()) return true;
    // The keycode stays listed until the release handler erases it, even if the key could not be
    // recorded.
    held_.push_back(keycode);
    record(keycode, keyval, state);
    return true;
}

void MacScreenShortcutRecorder::record(unsigned keycode, unsigned keyval, Gdk::ModifierType state) {
    if (done_) return;
    const auto code = macKeyCodeOfXKeycode(keycode);
    // A key with no Mac counterpart leaves the sheet open, waiting for another one.
    if (!code) return;
    // The two sources are joined bit by bit: the command button together with a held Ctrl gives
    // control and command, and a modifier present in both counts once.
    const std::uint64_t flags = selectedModifiers() | flagsOfState(state);
    auto shortcut = recordedShortcut(*code, flags, shortcutKeyLabel(*code, functionKeyNumber(keyval),
                                                                     unmodifiedCharacters(keycode)));
    done_ = true;
    // An empty result stands for plain Escape and keeps the stored value. Escape with the command
    // button on is a shortcut and is saved.
    if (shortcut) save_(*shortcut);
    else cancelled_();
}

Gtk::ToggleButton& MacScreenShortcutRecorder::modifierButton(Modifier modifier) {
    for (auto& [m, button] : modifiers_)
        if (m == modifier) return *button;
    // The list is filled in the constructor, so there is a first button to fall back on.
    return *modifiers_.front().second;
}

std::uint64_t MacScreenShortcutRecorder::selectedModifiers() const {
    std::uint64_t flags = 0;
    // Index i names the same modifier in both lists, because the constructor went through
    // kModifiers in order.
    for (std::size_t i = 0; i < modifiers_.size(); ++i)
        if (modifiers_[i].second->get_active()) flags |= kModifiers[i].flag;
    return flags;
}

// --- a row -------------------------------------------------------------------------------------------

MacScreenShortcutRow::MacScreenShortcutRow(ScreenSystemAction action, std::shared_ptr<UserDefaults> defaults)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 6), action_(action), defaults_(std::move(defaults)) {
    const std::string title = localized(std::string(protocol::titleKey(action)));
    button_.set_name("mac.settings.shortcut." + std::string(protocol::wireName(action)));
    button_.add_css_class("monospace");
    ui::accessibleLabel(button_, title);
    button_.signal_clicked().connect([this] { setRecording(true); });
    append(button_);
    options_.set_icon_name(ui::iconForSymbol("ellipsis"));
    options_.set_has_frame(false);
    options_.set_always_show_arrow(false);
    options_.set_name("mac.settings.shortcut." + std::string(protocol::wireName(action)) + ".options");
    ui::accessibleLabel(options_, localized("screen.shortcut.options"));
    unassign_.set_label(localized("screen.shortcut.unassigned"));
    restore_.set_label(localized("settings.restore.defaults"));
    for (auto* item : {&unassign_, &restore_}) {
        item->set_has_frame(false);
        item->set_halign(Gtk::Align::FILL);
        items_.append(*item);
    }
    unassign_.signal_clicked().connect([this] {
        menu_.popdown();
        // Stores an explicit "null", so the action has no shortcut instead of going back to its
        // default.
        save(std::nullopt);
    });
    restore_.signal_clicked().connect([this] {
        menu_.popdown();
        // With the key gone, the stored lookup gives the default again.
        defaults_->remove(MacScreenShortcut::key(action_));
    });
    menu_.set_child(items_);
    options_.set_popover(menu_);
    append(options_);
    // The handlers above do not touch the label themselves. Their writes come back through this
    // signal, as do changes made elsewhere.
    storeChanges_ = defaults_->changed().connect([this](const std::string& key) {
        if (key == MacScreenShortcut::key(action_)) refresh();
    });
    refresh();
}

MacScreenShortcutRow::~MacScreenShortcutRow() {
    // Ends the token first, so that a callback from the sheet finds it expired and leaves this row
    // alone.
    alive_.reset();
    storeChanges_.cancel();
    if (recorder_) recorder_->hide();
}

// An empty shortcut here means the action is unassigned; the shown text is kept in text_ and is
// also the button's accessible value.
void MacScreenShortcutRow::refresh() {
    const auto shortcut = MacScreenShortcut::stored(action_, *defaults_);
    text_ = shortcut ? shortcut->displayText() : localized("screen.shortcut.unassigned");
    button_.set_label(text_);
    ui::accessibleValue(button_, text_);
}

void MacScreenShortcutRow::save(const std::optional<MacScreenShortcut>& shortcut) {
    const std::string json = shortcut ? shortcut->encoded() : "null";
    defaults_->setData(MacScreenShortcut::key(action_), Bytes(json.begin(), json.end()));
}

// Opens or ends the sheet. Both directions may be repeated: ending without a sheet and opening a
// second one do nothing.
void MacScreenShortcutRow::setRecording(bool recording) {
    if (!recording) {
        if (recorder_) {
            // Moving the pointer out makes recorder_ null at once, so the row counts as closed and
            // can open a new sheet while the old one is still finishing its handler.
            auto closing = std::shared_ptr<MacScreenShortcutRecorder>(std::move(recorder_));
            closing->hide();
            // The empty function exists for what it captures: its copy of the pointer keeps the
            // sheet alive until the main loop has run it. Destroying the sheet here would pull it
            // from under the callback that is still executing.
            MainLoop::post([closing] {});
        }
        return;
    }
    if (recorder_) return;
    // The sheet ends itself from its own handlers: it is let go on the next turn.
    auto alive = std::weak_ptr(alive_);
    recorder_ = std::make_unique<MacScreenShortcutRecorder>(
        action_,
        [this, alive](MacScreenShortcut shortcut) {
            // The weak token is checked before any use of the row, since the callback belongs to
            // the sheet and captures a bare this.
            if (!alive.lock()) return;
            save(shortcut);
            setRecording(false);
        },
        [this, alive] {
            if (alive.lock()) setRecording(false);
        });
    // Outside a window the cast gives null and the sheet opens without a parent.
    if (auto* window = dynamic_cast<Gtk::Window*>(get_root())) recorder_->set_transient_for(*window);
    recorder_->present();
}

// --- the section -------------------------------------------------------------------------------------

MacScreenShortcutSettings::MacScreenShortcutSettings(std::shared_ptr<UserDefaults> defaults)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0) {
    auto& card = formSection(*this, localized("screen.shortcut.section"), localized("screen.shortcut.settings.hint"));
    for (auto action : kActions) {
        auto* row = Gtk::make_managed<MacScreenShortcutRow>(action, defaults);
        card.append(*labelledRow(localized(std::string(protocol::titleKey(action))), {}, *row).row);
        // The rows are kept in the order of kActions, which lets row() find them by index; the
        // pointers do not own the widgets.
        rows_.push_back(row);
    }
}

MacScreenShortcutRow& MacScreenShortcutSettings::row(ScreenSystemAction action) {
    for (std::size_t i = 0; i < std::size(kActions); ++i)
        if (kActions[i] == action) return *rows_[i];
    // An action that has no row here gets the first one, so callers should pass one listed in
    // kActions.
    return *rows_.front();
}

}  // namespace vexa::settings::views
