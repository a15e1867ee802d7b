#pragma once
// The agent section of the settings: the service switch, the approved sessions with their revoke buttons,
// the tools on this computer, the registration commands for coding agents and the upload folder. Every
// control reads the settings and writes through their edits, so changes made elsewhere show at once.
#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/mcp_settings.h"
#include "base/signal.h"

namespace vexa::agent::views {

// The hour, minute and second of `time` as the locale writes them ("3:04:05 PM" in en_US).
std::string approvedTimeText(Date time, const char* locale = nullptr);

class MCPSettingsView : public Gtk::Box {
public:
    // `tool` is the command-line tool the registration commands name.
    MCPSettingsView(std::shared_ptr<MCPSettings> settings, std::filesystem::path tool = commandLineToolPath());

    // What choosing a folder does once a folder was picked (the chooser's own answer); public for tests.
    void chooseFolder(const std::string& path);
    const std::optional<std::string>& error() const { return error_; }

private:
    void refresh();
    void refreshSessions();
    void refreshFolder();
    void openChooser();
    Gtk::Box& section(const std::string& header, const std::string& footer = {});

    std::shared_ptr<MCPSettings> settings_;
    std::optional<std::string> error_;
    bool refreshing_ = false;
    Gtk::Switch enabled_;
    std::vector<std::pair<MCPCommonAccess, Gtk::Switch*>> common_;
    Gtk::Switch browser_;
    Gtk::Switch file_;
    Gtk::Box* sessions_ = nullptr;
    Gtk::Box* folder_ = nullptr;
    Gtk::Label errorLabel_;
    Glib::RefPtr<Gtk::FileChooserNative> chooser_;
    Subscription configChanges_;
    Subscription sessionChanges_;
};

}  // namespace vexa::agent::views
