#pragma once
// The cloud database the cloud route and the device directory use: a folder (the default), or a WebDAV
// collection of the user's. The choice, the folder and its account name, the collection's address and
// its user are settings; the WebDAV password goes to the Secret Service, where the backend reads it,
// and is never shown or kept in the settings. "Connect" saves what was typed and checks the database:
// it shows the account, or the error the database or its server gave. Main thread only.
#include <gtkmm.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/signal.h"
#include "base/task.h"
#include "base/user_defaults.h"

namespace vexa::directory::views {

class CloudDatabaseSettings : public Gtk::Box {
public:
    // `container`: the container whose database the check opens.
    CloudDatabaseSettings(std::shared_ptr<UserDefaults> defaults, std::string container);
    ~CloudDatabaseSettings() override;

    Gtk::DropDown& backendPicker() { return backend_; }
    Gtk::Entry& folderPath() { return folderPath_; }
    Gtk::Entry& folderAccount() { return folderAccount_; }
    Gtk::Entry& webdavURL() { return url_; }
    Gtk::Entry& webdavUser() { return user_; }
    Gtk::PasswordEntry& webdavPassword() { return password_; }
    Gtk::Button& connectButton() { return connect_; }
    Gtk::Label& statusLine() { return status_; }
    bool checking() const { return checking_; }

    // Writes the typed settings that changed.
    void save();
    // Saves, stores a typed password, then checks the database.
    void connect();

private:
    static Task<void> check(std::weak_ptr<bool> alive, CloudDatabaseSettings* view, std::shared_ptr<UserDefaults> defaults,
                            std::string container, std::optional<std::string> password);
    void refresh();
    void showResult(bool ok, const std::string& text);

    std::shared_ptr<UserDefaults> defaults_;
    std::string container_;
    bool refreshing_ = false;
    // What each field last showed of the stored settings: a refresh for another change keeps unsaved text.
    std::map<const Gtk::Entry*, std::string> shown_;
    bool checking_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Gtk::DropDown backend_;
    Gtk::Box folderRows_{Gtk::Orientation::VERTICAL, 10};
    Gtk::Box webdavRows_{Gtk::Orientation::VERTICAL, 10};
    Gtk::Entry folderPath_;
    Gtk::Entry folderAccount_;
    Gtk::Entry url_;
    Gtk::Entry user_;
    Gtk::PasswordEntry password_;
    Gtk::Button connect_;
    Gtk::Spinner spinner_;
    Gtk::Label status_;
    ScopedTask task_;
    Subscription changes_;
};

}  // namespace vexa::directory::views
