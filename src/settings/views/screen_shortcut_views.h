#pragma once
// The screen page's shortcuts for the three desktop actions a viewer may ask this computer for: one row
// per action shows its shortcut, records a new one in a modal sheet, clears it or restores the default.
// The sheet takes every key press while it has the focus (the desktop's own shortcuts are inhibited, so
// Ctrl+Right reaches it): one press records, plain Escape leaves without storing, a held key's repeats
// are swallowed. Modifier buttons add modifiers the keyboard cannot give. Main thread only.
#include <gtkmm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/user_defaults.h"
#include "protocol/guest_input_frame.h"
#include "screen/screen_shortcut.h"

namespace vexa::settings::views {

// The label of a key: a fixed symbol for Return, Tab, Space, the deleting, paging and arrow keys and
// Escape; "F<n>" for a function key; else the characters it gives without modifiers, upper-cased; else
// "⌨ " and the key code.
std::string shortcutKeyLabel(std::uint16_t macKeyCode, std::optional<int> functionKey, const std::string& unmodified);
// One recorded press: none (leave without storing) for Escape without any modifier.
std::optional<screen::MacScreenShortcut> recordedShortcut(std::uint16_t macKeyCode, std::uint64_t flags,
                                                          std::string label);
// The viewer's key code of an X key code; none for a key without one.
std::optional<std::uint16_t> macKeyCodeOfXKeycode(unsigned keycode);

class MacScreenShortcutRecorder : public Gtk::Window {
public:
    MacScreenShortcutRecorder(protocol::ScreenSystemAction action, std::function<void(screen::MacScreenShortcut)> save,
                              std::function<void()> cancel);
    ~MacScreenShortcutRecorder() override;

    // One key press: the X key code, the key's symbol and the modifiers held.
    void record(unsigned keycode, unsigned keyval, Gdk::ModifierType state);
    Gtk::ToggleButton& modifierButton(screen::MacScreenShortcut::Modifier modifier);
    Gtk::Button& cancelButton() { return cancel_; }
    std::uint64_t selectedModifiers() const;

private:
    bool pressed(guint keyval, guint keycode, Gdk::ModifierType state);
    void inhibitShortcuts(bool on);

    std::function<void(screen::MacScreenShortcut)> save_;
    std::function<void()> cancelled_;
    std::vector<std::pair<screen::MacScreenShortcut::Modifier, Gtk::ToggleButton*>> modifiers_;
    std::vector<guint> held_;
    bool done_ = false;
    Gtk::Box content_{Gtk::Orientation::VERTICAL, 14};
    Gtk::Button cancel_;
};

class MacScreenShortcutRow : public Gtk::Box {
public:
    MacScreenShortcutRow(protocol::ScreenSystemAction action, std::shared_ptr<UserDefaults> defaults);
    ~MacScreenShortcutRow() override;

    Gtk::Button& shortcutButton() { return button_; }
    Gtk::MenuButton& optionsButton() { return options_; }
    Gtk::Button& unassignButton() { return unassign_; }
    Gtk::Button& restoreButton() { return restore_; }
    MacScreenShortcutRecorder* recorder() { return recorder_.get(); }
    std::string shownText() const { return text_; }
    // Stores the optional shortcut as JSON (null for none).
    void save(const std::optional<screen::MacScreenShortcut>& shortcut);
    void setRecording(bool recording);

private:
    void refresh();

    protocol::ScreenSystemAction action_;
    std::shared_ptr<UserDefaults> defaults_;
    std::string text_;
    Gtk::Button button_;
    Gtk::MenuButton options_;
    Gtk::Popover menu_;
    Gtk::Box items_{Gtk::Orientation::VERTICAL, 2};
    Gtk::Button unassign_;
    Gtk::Button restore_;
    std::unique_ptr<MacScreenShortcutRecorder> recorder_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Subscription storeChanges_;
};

// The section of the three rows, in the order Mission Control, previous desktop, next desktop.
class MacScreenShortcutSettings : public Gtk::Box {
public:
    explicit MacScreenShortcutSettings(std::shared_ptr<UserDefaults> defaults);
    MacScreenShortcutRow& row(protocol::ScreenSystemAction action);

private:
    std::vector<MacScreenShortcutRow*> rows_;
};

}  // namespace vexa::settings::views
