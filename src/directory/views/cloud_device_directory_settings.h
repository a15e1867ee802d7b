#pragma once
// The directory settings: a settings row whose button opens a modal window listing the roster of this
// person's devices in the private cloud database, where any entry (this device's too) can be taken out
// of the roster after a confirmation. Removing an entry unpairs nothing and tells the device nothing.
// Widget names are the accessibility identifiers. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "directory/personal_device_directory_store.h"
#include "session/own_device.h"

namespace vexa::directory::views {

struct DirectorySettingsEnvironment {
    // A new directory for each list; none: a new cloud directory on the database `accountSettings` configure.
    std::function<std::shared_ptr<PersonalDeviceDirectoryManaging>()> makeDirectory;
    // The settings that name the cloud account, watched for account changes; none: the model's.
    std::shared_ptr<UserDefaults> accountSettings;
};

// The roster in the order that discovery lists devices: names by the locale's collation (digit runs by
// value, case ignored), equal names by id.
void sortRoster(std::vector<PersonalDevice>& devices);

// The list with its status line, loading indicator and removal confirmation.
class CloudDeviceDirectoryList : public Gtk::Box {
public:
    struct State {
        std::vector<PersonalDevice> devices;
        std::optional<PersonalDevice> selected;
        bool busy = false;
        bool loaded = false;
        std::optional<std::string> errorMessage;
        std::function<void()> changed;
    };

    CloudDeviceDirectoryList(std::shared_ptr<session::OwnDevice> model,
                             std::shared_ptr<PersonalDeviceDirectoryManaging> directory);
    ~CloudDeviceDirectoryList() override;

    const State& state() const { return *state_; }
    Gtk::Button& refreshButton() { return refresh_; }
    Gtk::Label& statusLine() { return status_; }
    Gtk::Spinner& spinner() { return spinner_; }
    Gtk::ListBox& rows() { return rows_; }
    // The remove button of the row with this id, or null.
    Gtk::Button* removeButton(const std::string& id);
    // The removal confirmation while one is shown.
    Gtk::MessageDialog* confirmation() { return confirmation_.get(); }

    // Reads the roster, or removes the entry with `id` and shows the roster after it. Returns at once
    // while another read or removal runs, and with the cloud route off.
    static Task<void> loadRoster(std::weak_ptr<State> state, std::shared_ptr<PersonalDeviceDirectoryManaging> directory,
                                 std::weak_ptr<session::OwnDevice> model, std::optional<std::string> id);

private:
    void refresh();
    void rebuildRows();
    void confirmRemoval(const PersonalDevice& device);

    std::shared_ptr<session::OwnDevice> model_;
    std::shared_ptr<PersonalDeviceDirectoryManaging> directory_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::vector<PersonalDevice> shownDevices_;
    std::string shownOwnFingerprint_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Gtk::Label status_;
    Gtk::Overlay overlay_;
    Gtk::ScrolledWindow scroller_;
    Gtk::ListBox rows_;
    Gtk::Spinner spinner_;
    Gtk::Button refresh_;
    std::vector<std::pair<std::string, Gtk::Button*>> removeButtons_;
    std::unique_ptr<Gtk::MessageDialog> confirmation_;
    ScopedTask appearance_;
    Subscription modelChanges_;
};

// The modal window of the list; an account change throws the list away and builds a new one.
class CloudDeviceDirectorySheet : public Gtk::Window {
public:
    CloudDeviceDirectorySheet(std::shared_ptr<session::OwnDevice> model, DirectorySettingsEnvironment environment);
    ~CloudDeviceDirectorySheet() override;

    int accountRevision() const { return accountRevision_; }
    CloudDeviceDirectoryList& list() { return *list_; }
    Gtk::Button& doneButton() { return done_; }

private:
    void buildList();

    std::shared_ptr<session::OwnDevice> model_;
    DirectorySettingsEnvironment environment_;
    int accountRevision_ = 0;
    Gtk::HeaderBar header_;
    Gtk::Button done_;
    Gtk::Box content_{Gtk::Orientation::VERTICAL};
    std::unique_ptr<CloudDeviceDirectoryList> list_;
    Subscription accountChanges_;
};

// The settings row: one button that opens the sheet, disabled while the cloud route is off.
class CloudDeviceDirectorySettings : public Gtk::Box {
public:
    explicit CloudDeviceDirectorySettings(std::shared_ptr<session::OwnDevice> model,
                                          DirectorySettingsEnvironment environment = {});
    ~CloudDeviceDirectorySettings() override;

    Gtk::Button& button() { return button_; }
    bool showingDirectory() const { return static_cast<bool>(sheet_); }
    CloudDeviceDirectorySheet* sheet() { return sheet_.get(); }
    void setShowingDirectory(bool showing);

private:
    void followRoute();

    std::shared_ptr<session::OwnDevice> model_;
    DirectorySettingsEnvironment environment_;
    Gtk::Button button_;
    std::unique_ptr<CloudDeviceDirectorySheet> sheet_;
    bool routeOn_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Subscription routeChanges_;
};

}  // namespace vexa::directory::views
