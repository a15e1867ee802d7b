#pragma once
// The block with which the user lets one peer see this computer's screen and control it: the level
// picker, its note, the display picker, the screen-audio note, the hosted screen's microphone controls
// and the row of a missing permission. The
// owner hands in what it shares now and its two actions on every `update`; the block keeps its display
// list, picked display, permission issue and running change across updates. The display list is read
// again when the block is first shown, when the monitors change, when the screen saver ends and when the
// shared display changes; the permission issue is checked again when the window becomes active.
// Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/user_defaults.h"
#include "settings/views/hosted_screen_notes.h"
#include "settings/views/permission_picker.h"
#include "settings/views/receiver_rules.h"

namespace vexa::screen {
class ScreenSession;
}

namespace vexa::settings::views {

class ReceiverScreenControls : public Gtk::Box {
public:
    struct Options {
        bool showsDisplayPicker = true;
        bool showsLevelNote = false;
    };
    struct System {
        PermissionAccess permissions = PermissionAccess::live();
        // The shareable displays, main first; none: the X session's.
        std::function<std::vector<GuestScreenDisplayOption>()> displays;
        // Where "mac.screen.shareAudio" is read; none: a store of its own, in memory.
        std::shared_ptr<UserDefaults> defaults;
    };
    ReceiverScreenControls(Options options, System system);
    ReceiverScreenControls(Options options) : ReceiverScreenControls(options, System{}) {}
    ~ReceiverScreenControls() override;

    // The owner's state now; `hostedScreen` is the host side of this peer's screen connection, if any.
    void update(ScreenInputs inputs, std::shared_ptr<screen::ScreenSession> hostedScreen = nullptr);
    void refreshDisplays();

    ReceiverScreenState& state() { return *state_; }
    MacServicePicker& levelPicker() { return *picker_; }
    // None while the picker row is not shown.
    Gtk::DropDown* displayPicker() { return displayRow_.get_visible() ? &displayPicker_ : nullptr; }
    // The display each entry of the picker stands for.
    const std::vector<std::optional<std::uint32_t>>& displayEntries() const { return entries_; }
    Gtk::Box& issueRow() { return issueRow_; }
    Gtk::Label& issueLabel() { return issueLabel_; }
    // The audio note's row, shown while the screen is shared with "mac.screen.shareAudio" on.
    Gtk::Box& audioRow() { return audioRow_; }
    ScreenAudioNote* audioNote() { return audioNote_; }
    // The hosted screen's microphone controls; none without a hosted screen.
    HostedScreenMicrophoneControls* microphoneControls() { return microphoneControls_; }

private:
    void render();
    void placeHostedNotes();
    void displayPicked();
    void watchSystem();

    Options options_;
    System system_;
    std::shared_ptr<ReceiverScreenState> state_;
    ScreenInputs inputs_;
    std::shared_ptr<screen::ScreenSession> hostedScreen_;
    std::optional<std::uint32_t> lastDisplayID_;
    bool updated_ = false;

    MacServicePicker* picker_ = nullptr;
    std::unique_ptr<MacPermissionNote> note_;
    Gtk::Box noteRow_{Gtk::Orientation::VERTICAL, 0};
    Gtk::Box displayRow_{Gtk::Orientation::VERTICAL, 0};
    Gtk::DropDown displayPicker_;
    Glib::RefPtr<Gtk::StringList> displayNames_;
    std::vector<std::optional<std::uint32_t>> entries_;
    guint shownEntry_ = 0;
    bool rendering_ = false;
    Gtk::Box audioRow_{Gtk::Orientation::VERTICAL, 0};
    ScreenAudioNote* audioNote_ = nullptr;
    Gtk::Box microphoneRow_{Gtk::Orientation::VERTICAL, 0};
    HostedScreenMicrophoneControls* microphoneControls_ = nullptr;
    Gtk::Box issueRow_{Gtk::Orientation::VERTICAL, 4};
    Gtk::Label issueLabel_;
    Gtk::Box issueLinks_{Gtk::Orientation::VERTICAL, 4};

    Subscription stateChanged_;
    Subscription shareAudioChanged_;
    std::vector<sigc::connection> connections_;
    gulong monitorsChanged_ = 0;
    guint screenSaverWatch_ = 0;
    void unwatchWindow();
    // The window this view is in, held weakly, and the watch of its activity.
    GtkWindow* window_ = nullptr;
    gulong windowActive_ = 0;
    Glib::RefPtr<Gio::DBus::Connection> sessionBus_;
};

}  // namespace vexa::settings::views
