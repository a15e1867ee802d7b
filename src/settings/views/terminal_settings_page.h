#pragma once
// The terminal page of the settings window:
//   "startup.title"                 skip the shell at launch, its hint; the command-line tool on PATH
//   (no header)                     inline images, its hint
//   "appearance.title"              the appearance editor
//   "terminal.cursor.keyboard.title" cursor shape, blink, Alt as Meta, visual bell
//   "terminal.scrollback.title"     scroll-back lines, its help
//   (no header)                     reset, insensitive while everything it resets is at its default
// The page keeps no copy: every control shows the shared profile store or the user defaults and writes
// straight back. Main thread only.
#include <gtkmm.h>

#include <memory>

#include "base/signal.h"
#include "base/user_defaults.h"
#include "settings/views/form_rows.h"
#include "settings/views/terminal_appearance_editor.h"
#include "terminal/terminal_appearance.h"

namespace vexa::settings::views {

// True when the reset would change nothing: the profile is the default one and both start-up switches
// are on. The inline-images switch is no part of it.
bool terminalSettingsAtDefaults(const terminal::TerminalAppearance& profile, bool skipShell, bool addCommandToPath);

class TerminalSettingsPage : public Gtk::Box {
public:
    // `defaults` holds the start-up switches; the store keeps the profile and inline images.
    TerminalSettingsPage(std::shared_ptr<terminal::TerminalProfileStore> store, std::shared_ptr<UserDefaults> defaults);
    ~TerminalSettingsPage() override;

    Gtk::Switch& skipShellSwitch() { return skipShell_->toggle(); }
    Gtk::Switch& commandPathSwitch() { return commandPath_->toggle(); }
    Gtk::Switch& inlineImagesSwitch() { return inlineImages_; }
    TerminalAppearanceEditor& appearance() { return *appearance_; }
    Gtk::DropDown& cursorPicker() { return cursor_; }
    Gtk::Switch& blinkSwitch() { return blink_; }
    Gtk::Switch& metaSwitch() { return meta_; }
    Gtk::Switch& bellSwitch() { return bell_; }
    Gtk::SpinButton& scrollbackField() { return scrollback_; }
    Gtk::Button& resetButton() { return reset_; }

    void reset();

private:
    void build();
    void refresh();

    std::shared_ptr<terminal::TerminalProfileStore> store_;
    std::shared_ptr<UserDefaults> defaults_;
    bool refreshing_ = false;
    std::unique_ptr<BoundSwitch> skipShell_, commandPath_;
    Gtk::Switch inlineImages_;
    TerminalAppearanceEditor* appearance_ = nullptr;
    Gtk::DropDown cursor_;
    Gtk::Switch blink_, meta_, bell_;
    Gtk::Box scrollbackRow_{Gtk::Orientation::HORIZONTAL, 6};
    Gtk::SpinButton scrollback_;
    Gtk::Button reset_;
    Subscription profileChanges_, inlineImagesChanges_, storeChanges_;
};

}  // namespace vexa::settings::views
