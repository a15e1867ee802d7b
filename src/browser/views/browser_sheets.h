#pragma once
// The remote browser window's sheets and page dialogs: the port sheet of a tab, the settings sheet
// with its authority page, and the presenter of a tab's site dialogs and file chooser. Each is a
// modal window over the browser window. Widget names are the accessibility identifiers. Main thread.
#include <gtkmm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/task.h"
#include "browser/authorities.h"
#include "browser/preferences.h"
#include "browser/web_tab.h"
#include "browser/website_data.h"

namespace vexa::browser::views {

// The extra loopback ports one tab may reach: the ports its page uses, a field for another, the
// allowed ones with a way to withdraw each, and a reload.
class BrowserPortSettingsView : public Gtk::Window {
public:
    BrowserPortSettingsView(std::shared_ptr<RemoteBrowserWebTab> tab, Gtk::Window* parent);
    ~BrowserPortSettingsView() override;

    // The field's port when it is one to allow: digits only, 1 to 65535, not the page's own port and
    // not allowed already.
    static std::optional<std::uint16_t> parsedPort(const std::string& text, std::optional<std::uint16_t> pagePort,
                                                   const std::vector<std::uint16_t>& allowed);
    void addPort();
    void change(std::uint16_t port, bool allowed);
    void reloadPage();

    Gtk::Entry& field() { return field_; }
    Gtk::Button& addButton() { return add_; }
    Gtk::Box& suggestedRows() { return suggestedRows_; }
    Gtk::Box& allowedRows() { return allowedRows_; }
    Gtk::Label& errorLabel() { return error_; }
    Gtk::Label& inactiveLabel() { return inactive_; }
    Gtk::Button& reloadButton() { return reload_; }
    const std::optional<std::string>& error() const { return errorText_; }

private:
    void refresh();
    void fieldChanged();
    static Task<void> runChange(std::weak_ptr<RemoteBrowserWebTab> tab, std::weak_ptr<bool> alive,
                                BrowserPortSettingsView* sheet, std::uint16_t port, bool allowed,
                                BrowserLoopbackOrigin origin);

    std::shared_ptr<RemoteBrowserWebTab> tab_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Gtk::Box form_{Gtk::Orientation::VERTICAL, 12};
    Gtk::Label inactive_;
    Gtk::Box suggested_{Gtk::Orientation::VERTICAL, 6};
    Gtk::Box suggestedRows_{Gtk::Orientation::VERTICAL, 6};
    Gtk::Label originHeader_;
    Gtk::Box fieldRow_{Gtk::Orientation::HORIZONTAL, 8};
    Gtk::Entry field_;
    Gtk::Button add_;
    Gtk::Box allowed_{Gtk::Orientation::VERTICAL, 6};
    Gtk::Box allowedRows_{Gtk::Orientation::VERTICAL, 6};
    Gtk::Button reload_;
    Gtk::Label error_;
    std::optional<std::string> errorText_;
    // The ports the rows show: the rows are made again only when these change, so a click on a row's
    // button is not lost to a change of the tab that leaves them (its title, its loading).
    std::optional<std::vector<std::uint16_t>> shownSuggested_, shownAllowed_;
    Subscription changed_;
};

// The trusted authorities of the peer, each with a switch; trusting one waits for a confirmation.
class BrowserAuthoritySettings : public Gtk::Box {
public:
    BrowserAuthoritySettings(std::shared_ptr<BrowserAuthorities> store, std::optional<std::string> peerName);
    ~BrowserAuthoritySettings() override;

    void switched(const std::string& id, bool on);
    void confirm();
    void cancelConfirmation();

    const std::optional<BrowserAuthority>& pending() const { return pending_; }
    Gtk::Window* confirmation() { return confirmation_.get(); }
    Gtk::Box& sections() { return sections_; }
    // The switch shown for an authority; none when it is not listed.
    Gtk::Switch* toggle(const std::string& id) const {
        for (const auto& [shown, toggle] : toggles_)
            if (shown == id) return toggle;
        return nullptr;
    }

private:
    void rebuild();
    void showConfirmation();
    void closeConfirmation();

    std::shared_ptr<BrowserAuthorities> store_;
    std::optional<std::string> peerName_;
    Gtk::Box sections_{Gtk::Orientation::VERTICAL, 12};
    std::optional<BrowserAuthority> pending_;
    std::unique_ptr<Gtk::Window> confirmation_;
    std::vector<std::string> shownIds_;
    bool rebuilding_ = false;
    Subscription items_;
    void showStoredValues();
    std::vector<std::pair<std::string, Gtk::Switch*>> toggles_;  // the shown switches, by authority id
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The settings sheet: the user agent, the authority page, clearing the cache, clearing all data.
class BrowserSettingsView : public Gtk::Window {
public:
    // Clears that kind of the peer's website data; false when any part of it failed.
    using ClearData = std::function<Task<bool>(BrowserWebsiteData::Kind)>;
    // Clearing through the window's gateway: every store of the peer, its loopback cookies planted again.
    static ClearData clearingThrough(std::weak_ptr<BrowserLocalGateway> gateway);

    BrowserSettingsView(std::shared_ptr<BrowserAuthorities> authorities, std::optional<std::string> peerName,
                        ClearData clearData, BrowserPreferences& preferences, Gtk::Window* parent);
    ~BrowserSettingsView() override;

    void clear(BrowserWebsiteData::Kind kind);
    void askToClearAll();
    void answerClearAll(bool clear);
    void showAuthorities();
    void showSettings();

    bool clearing() const { return clearing_; }
    // The key of the last finished clear's message.
    const std::optional<std::string>& completion() const { return completion_; }
    Gtk::DropDown& userAgentPicker() { return picker_; }
    Gtk::Button& cacheButton() { return cache_; }
    Gtk::Button& clearAllButton() { return clearAll_; }
    Gtk::Button* authoritiesButton() { return authorities_ ? &authoritiesLink_ : nullptr; }
    Gtk::Label& status() { return status_; }
    Gtk::Box& form() { return form_; }
    Gtk::MessageDialog* confirmation() { return confirming_.get(); }
    BrowserAuthoritySettings* authorityPage() { return authorityPage_.get(); }
    Gtk::Stack& pages() { return stack_; }

private:
    void showStatus();
    static Task<void> runClear(ClearData clearData, BrowserWebsiteData::Kind kind, std::weak_ptr<bool> alive,
                               BrowserSettingsView* sheet);

    std::shared_ptr<BrowserAuthorities> authorities_;
    std::optional<std::string> peerName_;
    ClearData clearData_;
    BrowserPreferences& preferences_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool clearing_ = false;
    std::optional<std::string> completion_;
    Gtk::HeaderBar header_;
    Gtk::Button back_;
    Gtk::Button done_;
    Gtk::Stack stack_;
    Gtk::Box page_{Gtk::Orientation::VERTICAL, 0};
    Gtk::Box form_{Gtk::Orientation::VERTICAL, 16};
    Gtk::DropDown picker_;
    Gtk::Button authoritiesLink_;
    Gtk::Button cache_;
    Gtk::Button clearAll_;
    Gtk::Box statusLine_{Gtk::Orientation::HORIZONTAL, 8};
    Gtk::Spinner spinner_;
    Gtk::Image statusIcon_;
    Gtk::Label status_;
    std::unique_ptr<Gtk::MessageDialog> confirming_;
    std::unique_ptr<BrowserAuthoritySettings> authorityPage_;
    bool picking_ = false;
    Subscription agent_;
};

// Shows a tab's page dialog as an alert over the window and its file chooser as a native chooser,
// while `available`; gone or unavailable, what is pending is answered as cancelled.
class BrowserSiteDialogPresenter {
public:
    BrowserSiteDialogPresenter(BrowserSiteDialogs& dialogs, Gtk::Window& window);
    ~BrowserSiteDialogPresenter();

    void setAvailable(bool available);
    Gtk::MessageDialog* alert() { return alert_.get(); }
    Gtk::Entry* field() { return field_; }
    // The chooser's answer (tests call it as the chooser would).
    void fileChosen(std::optional<std::vector<std::string>> paths);

private:
    void requestChanged();
    void closeAlert();
    bool presentChooser(const BrowserSiteDialogs::FileRequest& request);

    BrowserSiteDialogs& dialogs_;
    Gtk::Window& window_;
    std::unique_ptr<Gtk::MessageDialog> alert_;
    Gtk::Entry* field_ = nullptr;
    std::optional<Uuid> shown_;
    std::optional<Uuid> chooserRequest_;
    Glib::RefPtr<Gtk::FileChooserNative> chooser_;
    Subscription request_;
};

}  // namespace vexa::browser::views
