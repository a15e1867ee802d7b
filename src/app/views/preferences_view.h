#pragma once
// The settings page of a main window: the list of sections and the selected section's page, beside each
// other from 600 points of width (a sidebar 0.24 of the width within 180 ... 236 points), else a top bar
// with a section picker above the page. The footer shows the version and opens the licences. The selected
// section is the navigation's `preferences`, so it outlasts visits to other pages; each page is built
// anew whenever the section changes or the settings are shown again. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/mcp_settings.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "browser/distributed_authorities.h"
#include "lan/lan_connection_monitor.h"
#include "platform/power/display_awake_control.h"
#include "settings/login_item.h"
#include "terminal/terminal_appearance.h"
#include "ui/settings_section.h"
#include "workspace/navigation.h"

namespace vexa::session {
class SessionModel;
}

namespace vexa::app::views {

// The section list's width for a settings page `width` points wide: none below 600 points (the narrow
// layout), else 0.24 of the width raised to 180 and lowered to 236.
std::optional<double> settingsSidebarWidth(double width);

// The sections in list order, their identifiers ("connection" ...), title keys and symbols.
const std::vector<ui::SettingsSection>& settingsSections();
std::string rawValue(ui::SettingsSection section);
std::optional<ui::SettingsSection> settingsSectionFromRaw(const std::string& text);
std::string settingsSectionTitle(ui::SettingsSection section);
std::string settingsSectionSymbol(ui::SettingsSection section);
// "app.version.build" with the version and the build; the two joined when the catalogue lacks the text.
std::string settingsVersionLine(const std::string& version, const std::string& build);

struct SettingsServices {
    // Null: no lid, no lease.
    std::shared_ptr<platform::power::DisplayAwakeControl> displayAwake;
    // Lets go of what this computer holds down for a controlling viewer.
    std::function<void()> releaseHeldInput;
    std::shared_ptr<terminal::TerminalProfileStore> profiles;
    settings::LoginItem loginItem = settings::LoginItem::forUser();
    // The connection page's: this computer's own session model (none: the page shows its title only), the
    // allowed-network monitor, the authorities shared with peers and the removal of every pairing, which
    // gives the descriptions of what failed.
    std::shared_ptr<session::SessionModel> setup;
    std::shared_ptr<lan::LANConnectionMonitor> lanMonitor;
    std::shared_ptr<browser::MacBrowserAuthorities> browserAuthorities;
    std::function<Task<std::vector<std::string>>()> unregisterAll;
    // Registers for push again: the gateway's rows ask it after a change.
    std::function<void()> requestPushRegistration;
    // The agent tools page's settings; none: the page shows its title only.
    std::shared_ptr<agent::MCPSettings> agentSettings;
};

class MacPreferencesView {
public:
    MacPreferencesView(std::shared_ptr<workspace::MacWorkspaceNavigation> navigation,
                       std::shared_ptr<UserDefaults> defaults, SettingsServices services);
    ~MacPreferencesView();
    MacPreferencesView(const MacPreferencesView&) = delete;
    MacPreferencesView& operator=(const MacPreferencesView&) = delete;

    Gtk::Widget& widget() { return root_; }
    void setServices(SettingsServices services);
    // Builds the selected section's page again (the window shows the settings anew).
    void rebuildPage();

    // Lays the view out for that width (the view calls it as its width changes).
    void layout(double width);
    bool isWide() const { return wide_; }
    std::optional<double> sidebarWidth() const { return sidebarWidth_; }
    ui::SettingsSection shownSection() const { return shown_; }
    Gtk::Widget* page() const { return page_; }
    Gtk::Widget& sidebar() { return sidebar_; }
    Gtk::Button& sectionRow(ui::SettingsSection section);
    Gtk::DropDown& sectionPicker() { return picker_; }
    Gtk::Widget& topBar() { return topBar_; }
    Gtk::Label& versionLine() { return *versionLines_.front(); }
    Gtk::Widget& pageArea() { return content_; }

private:
    void build();
    void showSection(ui::SettingsSection section);
    Gtk::Box& footer(int padding);

    std::shared_ptr<workspace::MacWorkspaceNavigation> navigation_;
    std::shared_ptr<UserDefaults> defaults_;
    SettingsServices services_;
    Gtk::Box root_{Gtk::Orientation::HORIZONTAL, 0};
    Gtk::Box sidebar_{Gtk::Orientation::VERTICAL, 0};
    std::vector<Gtk::Button*> rows_;
    Gtk::Box topBar_{Gtk::Orientation::HORIZONTAL, 0};
    Gtk::DropDown picker_;
    Gtk::Separator divider_{Gtk::Orientation::VERTICAL};
    Gtk::ScrolledWindow content_;
    Gtk::Widget* page_ = nullptr;
    Gtk::Widget* narrowFooter_ = nullptr;
    std::vector<Gtk::Label*> versionLines_;
    ui::SettingsSection shown_ = ui::SettingsSection::connection;
    bool wide_ = true;
    std::optional<double> sidebarWidth_;
    double width_ = -1;
    bool selecting_ = false;
    guint tick_ = 0;
    Subscription sectionChanges_;
};

}  // namespace vexa::app::views
