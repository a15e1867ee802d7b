#pragma once
// The application's workspace windows and menus: the main window (created on first need and only hidden
// when closed), further windows of its family, the window the user works in, the menu actions with
// their enablement, and quitting (asked while a shell is busy or a connection is live, never at the
// end of the session).
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/views/licenses_window.h"
#include "app/views/main_menu.h"
#include "app/views/peer_browser.h"
#include "app/views/peer_tools.h"
#include "app/views/sheets.h"
#include "app/views/text_actions.h"
#include "app/views/workspace_window.h"
#include "files/views/presentation_windows.h"

namespace vexa::app::views {

// The product web site's pages: the root, "en/" unless the language is Japanese, then the page.
inline constexpr const char* kSiteRoot = "https://vexa.quenmor.dev/";
std::string siteURL(const std::string& page, const std::optional<std::string>& language);

class AppWindows : public std::enable_shared_from_this<AppWindows> {
public:
    AppWindows(GtkApplication* app, std::shared_ptr<VEXAAppDelegate> delegate);
    ~AppWindows();
    AppWindows(const AppWindows&) = delete;
    AppWindows& operator=(const AppWindows&) = delete;

    // Builds the menu bar and its actions; once, when launch has finished.
    void installMainMenu();

    std::shared_ptr<UnifiedWorkspaceWindow> ensureMainWindow();
    const std::shared_ptr<UnifiedWorkspaceWindow>& mainWindow() const { return mainWindow_; }
    std::shared_ptr<UnifiedWorkspaceWindow> keyWorkspaceWindow() const;
    void bringForward(const std::shared_ptr<UnifiedWorkspaceWindow>& window);
    void showHome();
    void showTerminal();
    // A launch or a second start of the app: the main window, on home or with a shell as the settings say.
    void openMainWindow();
    void reopen();
    void newWorkspaceWindow();
    std::shared_ptr<UnifiedWorkspaceWindow> openAdditionalWindow(const std::shared_ptr<UnifiedWorkspaceWindow>& source,
                                                                 std::pair<int, int> topLeft);
    void newTerminalTab();
    void openNewTab(UnifiedWorkspaceWindow& window);
    void openPreferences();

    // Quits at once when nothing is busy, else asks first.
    void requestQuit();
    // The session ends: quits without asking.
    void sessionEnds();

    // What a terminal text action (copy, paste, find, text size...) does; none does nothing.
    void setTextAction(const std::string& action, std::function<void()> run);
    // Runs an application action by name, when it is enabled; false otherwise.
    bool activate(const std::string& action);
    // Recomputes the enablement of the menu items from the windows, the terminal and the clipboard.
    void refreshMenu();
    MenuInputs menuInputs() const;
    std::shared_ptr<workspace::TerminalWorkspace> activeTerminalWorkspace() const;
    const std::vector<std::shared_ptr<UnifiedWorkspaceWindow>>& windows() const { return windows_; }

private:
    std::shared_ptr<UnifiedWorkspaceWindow> makeWorkspaceWindow(
        std::shared_ptr<workspace::TerminalWorkspace> workspace,
        std::shared_ptr<workspace::MacWorkspaceNavigation> navigation, const std::string& autosaveName, bool isMain);
    bool windowCloseRequested(UnifiedWorkspaceWindow& window);
    void forget(UnifiedWorkspaceWindow& window);
    bool dropTab(UnifiedWorkspaceWindow& target, int sourceID, const Uuid& tab, int index);
    // A tab dropped where no window took it: on the desktop it gets a window of its own there.
    void dropTabOutside(UnifiedWorkspaceWindow& source, const Uuid& tab, std::pair<int, int> point);
    void watchInputs(UnifiedWorkspaceWindow& window);
    void addAction(const std::string& name, std::function<void()> run);
    void installTextActions();

    GtkApplication* app_;
    std::shared_ptr<VEXAAppDelegate> delegate_;
    // What the tool tabs of every window show, on the delegate's services.
    workspace::views::TerminalWorkspaceView::ToolPaneFactory toolPanes_;
    // The windows of what peers ask this computer to show.
    std::unique_ptr<files::views::PresentationWindows> presentations_ =
        std::make_unique<files::views::PresentationWindows>(
            presentedBrowserPages(delegate_->services().browserPreferences, delegate_->services().contentRules));
    std::shared_ptr<workspace::MacWorkspaceNavigation> navigation_;
    std::shared_ptr<UnifiedWorkspaceWindow> mainWindow_;
    std::vector<std::shared_ptr<UnifiedWorkspaceWindow>> windows_;  // every window alive
    std::set<UnifiedWorkspaceWindow*> openWindows_;                 // the ones shown
    std::int64_t nextWindowNumber_ = 2;
    GMenu* menuBar_ = nullptr;
    std::shared_ptr<Alert> quitAlert_;
    std::shared_ptr<TerminalTextActions> textCommands_;
    OpenSourceLicensesWindow licenses_;
    bool quitting_ = false;
    bool destroying_ = false;
    std::vector<Subscription> observations_;
    gulong clipboardHandler_ = 0;
    std::map<std::string, std::function<void()>> textActions_;
};

}  // namespace vexa::app::views
